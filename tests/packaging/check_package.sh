#!/usr/bin/env bash
# Builds the two .debs from a configured build folder and checks what each installs
# and declares: quirepage-cli (command line, no Qt) and quirepage (window).
set -euo pipefail
build="$1"; src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
cli="$(ls "$work"/quirepage-cli_*.deb)"
gui="$(ls "$work"/quirepage_*.deb)"
expect_files() {
  local deb="$1"; shift
  dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
  for f in "$@"; do
    grep -qx "$f" "$work/contents" || { echo "missing from $(basename "$deb"): $f"; cat "$work/contents"; exit 1; }
  done
}
expect_files "$cli" /usr/bin/quirepage-batch /usr/share/man/man1/quirepage-batch.1.gz \
  /usr/share/bash-completion/completions/quirepage-batch /usr/share/quirepage/quirepage-batch-log.schema.json \
  /usr/share/doc/quirepage-cli/copyright /usr/share/doc/quirepage-cli/changelog.gz
expect_files "$gui" /usr/bin/quirepage /usr/share/doc/quirepage/quirepage2help.pdf \
  /usr/share/man/man1/quirepage.1.gz /usr/share/applications/quirepage.desktop \
  /usr/share/icons/hicolor/scalable/apps/quirepage.svg /usr/share/metainfo/io.quirepage.Quirepage.metainfo.xml \
  /usr/share/doc/quirepage/copyright /usr/share/doc/quirepage/changelog.gz
if dpkg-deb --contents "$gui" | grep -q 'quirepage-batch'; then echo "the window's package holds the command line"; exit 1; fi
cli_depends="$(dpkg-deb --field "$cli" Depends)"
gui_depends="$(dpkg-deb --field "$gui" Depends)"
# The command line links no Qt; its Depends come from the libraries it links.
case "$cli_depends" in *qt*|*Qt*) echo "quirepage-cli depends on Qt: $cli_depends"; exit 1 ;; esac
for d in libjpeg62-turbo libpng16-16 zlib1g libwebp7 libzstd1 libdeflate0 libc6 libstdc++6; do
  case "$cli_depends" in *"$d"*) ;; *) echo "quirepage-cli Depends lacks $d: $cli_depends"; exit 1 ;; esac
done
for d in "quirepage-cli (= " libqt6widgets6 libqt6core6 qt6-qpa-plugins; do
  case "$gui_depends" in *"$d"*) ;; *) echo "quirepage Depends lacks $d: $gui_depends"; exit 1 ;; esac
done
if readelf -d "$build/cli/quirepage-batch" | grep -qi 'qt6'; then echo "quirepage-batch links Qt"; exit 1; fi
desktop-file-validate "$src/packaging/quirepage.desktop"
appstreamcli validate --no-net "$src/packaging/io.quirepage.Quirepage.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log"; exit 1; }
# The man pages render without warnings.
groff -man -ww -z "$build/cli/quirepage-batch.1"
groff -man -ww -z "$src/packaging/quirepage.1"
# The completion script is valid bash and registers itself.
bash -n "$build/cli/quirepage-batch.bash"
bash -c "source '$build/cli/quirepage-batch.bash' && complete -p quirepage-batch" >/dev/null
echo "packages ok: $(basename "$cli") $(basename "$gui")"
