#!/usr/bin/env bash
# Installs the Debian packages the build needs; with "test" also the test oracles.
set -euo pipefail
# dpkg-dev: cpack's Depends come from its dpkg-shlibdeps; without it a package would
# claim less than it needs.
pkgs=(cmake g++ ninja-build pkg-config libjpeg62-turbo-dev libpng-dev zlib1g-dev libzstd-dev libwebp-dev libdeflate-dev liblzma-dev liblerc-dev qt6-base-dev
      fonts-dejavu-core dpkg-dev gzip)
if [ "${1:-}" = "test" ]; then
  pkgs+=(libgtest-dev libgmock-dev libtiff-tools libtiff-dev imagemagick libjpeg-turbo-progs
         pngcheck libimage-exiftool-perl strace xvfb xauth dpkg-dev desktop-file-utils groff-base
         gdal-bin python3-gdal python3-tifffile python3-pil python3-numpy libvips-tools netpbm
         python3 python3-jsonschema appstream lintian mmdebstrap man-db)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
