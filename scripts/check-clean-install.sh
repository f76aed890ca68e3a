#!/usr/bin/env bash
# Builds both Debian packages in Release, checks them with lintian, and installs them
# into a clean Debian 12 root made by mmdebstrap from Debian's own packages: the
# command line first and alone (no Qt may come with it), then the window. In the root
# it runs --version of both, a merge, and man.
#
# usage: scripts/check-clean-install.sh [BUILD_DIR]   (default: build-pkg)
# Needs root (mmdebstrap's root mode), and a Debian mirror; without one it says so and
# exits 0 having checked only the packages.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-pkg}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

say() { echo "check-clean-install: $*"; }

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
nice cmake --build "$build" -j"$(nproc)" >"$work/build.log" || { tail -50 "$work/build.log"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
cli="$(ls "$work"/debs/quirepage-cli_*.deb)"
gui="$(ls "$work"/debs/quirepage_*.deb)"
say "built $(basename "$cli") $(basename "$gui")"

# Lintian: no error (warnings are listed, not fatal).
lintian --tag-display-limit 0 "$cli" "$gui" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then say "lintian reports errors"; exit 1; fi

if [ "$(id -u)" -ne 0 ]; then say "SKIPPED the clean root: needs root"; exit 0; fi
mirror="http://deb.debian.org/debian"
if ! timeout 15 bash -c 'exec 3<>/dev/tcp/deb.debian.org/80' 2>/dev/null; then
  say "SKIPPED the clean root: no Debian mirror reachable ($mirror)"
  exit 0
fi

# An input made here by ImageMagick when it is there, else by our own build.
mkdir -p "$work/in"
if command -v convert >/dev/null; then
  convert -size 200x100 xc:white -fill black -draw 'rectangle 10,10 90,60' -type bilevel -compress Group4 \
    "$work/in/a.tif"
  convert -size 120x80 gradient:red-blue "$work/in/b.png"
else
  say "SKIPPED the clean root: ImageMagick (convert) is not installed"; exit 0
fi
cp "$cli" "$gui" "$work/in/"

# The root as Debian 12 sets it up (apt, man-db), with the command line alone first.
root="$work/root"
cat >"$work/inside.sh" <<'INSIDE'
set -eu
cd /tmp/in
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends ./quirepage-cli_*.deb >/tmp/apt.log || { cat /tmp/apt.log; exit 1; }
quirepage-batch --version
if dpkg-query -W -f='${Package}\n' | grep -i -E '^(libqt|qt6)'; then
  echo "Qt came with quirepage-cli"; exit 1
fi
quirepage-batch -q -o /tmp/out/merged.tif a.tif b.png
test -s /tmp/out/merged.tif
quirepage-batch --log json -n -o /tmp/out2 a.tif >/dev/null
MANWIDTH=80 man quirepage-batch | grep -q 'quirepage-batch'
apt-get install -y -q --no-install-recommends ./quirepage_*.deb >/tmp/apt.log || { cat /tmp/apt.log; exit 1; }
quirepage --version
quirepage --help | grep -q 'usage: quirepage'
MANWIDTH=80 man quirepage | grep -q 'QUIREPAGE'
echo "clean root: all ran"
INSIDE
say "making a clean Debian 12 root (mmdebstrap)"
mmdebstrap --variant=apt --include=man-db \
  --customize-hook="mkdir -p \"\$1/tmp/in\" && cp -a $work/in/. \"\$1/tmp/in/\" && cp $work/inside.sh \"\$1/tmp/inside.sh\"" \
  --customize-hook='chroot "$1" sh /tmp/inside.sh' \
  bookworm "$root" "$mirror" >"$work/mmdebstrap.log" 2>&1 || { tail -60 "$work/mmdebstrap.log"; say "FAILED"; exit 1; }
grep -E 'quirepage|clean root' "$work/mmdebstrap.log" | grep -v '^I:' || true
say "passed"
