#!/usr/bin/env bash
# Runs the screenshot program on its own X server and checks that a PNG came out.
set -eu
prog="$1"; out="$2"
rm -f "$out"
export QT_QPA_PLATFORM=xcb
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
xvfb-run -a -s "-screen 0 1280x900x24" "$prog" "$out"
test -s "$out"
test -s "${out%.png}-run.png"
echo "screenshot saved: $out"
