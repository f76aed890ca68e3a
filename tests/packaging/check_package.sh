#!/usr/bin/env bash
# Builds the .deb from a configured build folder and checks what it installs:
# programs, manual, man page, bash completion, desktop entry and icon.
set -euo pipefail
build="$1"; src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb="$(ls "$work"/*.deb)"
dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/quirepage /usr/bin/quirepage-batch \
         /usr/share/doc/quirepage/quirepage2help.pdf \
         /usr/share/man/man1/quirepage-batch.1 \
         /usr/share/bash-completion/completions/quirepage-batch \
         /usr/share/applications/quirepage.desktop \
         /usr/share/icons/hicolor/scalable/apps/quirepage.svg; do
  grep -qx "$f" "$work/contents" || { echo "missing from the package: $f"; cat "$work/contents"; exit 1; }
done
depends="$(dpkg-deb --field "$deb" Depends)"
for d in libqt6widgets6 libjpeg62-turbo libpng16-16 zlib1g qt6-qpa-plugins; do
  case "$depends" in *"$d"*) ;; *) echo "Depends lacks $d: $depends"; exit 1 ;; esac
done
desktop-file-validate "$src/packaging/quirepage.desktop"
# The man page renders without warnings.
groff -man -ww -z "$build/cli/quirepage-batch.1"
# The completion script is valid bash and registers itself.
bash -n "$build/cli/quirepage-batch.bash"
bash -c "source '$build/cli/quirepage-batch.bash' && complete -p quirepage-batch" >/dev/null
echo "package ok: $(basename "$deb")"
