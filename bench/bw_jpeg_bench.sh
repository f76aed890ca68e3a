#!/usr/bin/env bash
# Black-and-white pages extracted to JPEG: quirepage-batch against libvips (`vips
# jpegsave`, one process a page, as vips takes one image a call), per-page CPU time.
#
#   bench/bw_jpeg_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds a Release build of quirepage-batch (default build-rel). The inputs
# are N text-like A4 pages at 300 dpi, G4, made by ImageMagick. Runs are interleaved
# (ours, vips, ours, vips...) and medians reported. Start-up is taken out: each side is
# also timed on N one-pixel pages (ours in one process, vips in N), and the per-page
# figure is (pages - one-pixel pages) / N. Both write quality 75 with optimised Huffman
# tables, as quirepage-batch always does. Env: PAGES (default 20), RUNS (default 5).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-rel}
WORK=${2:-$BUILD/bw-jpeg-bench}
PAGES=${PAGES:-20}
RUNS=${RUNS:-5}
IM=$(command -v convert-im6.q16 || command -v magick || command -v convert)
command -v vips >/dev/null || { echo "vips is missing (apt-get install libvips-tools)" >&2; exit 1; }

if [[ ! -x $BUILD/cli/quirepage-batch ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target quirepage-batch -j2 >/dev/null
fi
QP=$BUILD/cli/quirepage-batch
mkdir -p "$WORK/pages" "$WORK/tiny" "$WORK/out" "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/cfg

# Text-like blocks in 40-pixel lines with 20-pixel gaps and margins (as merge_bench.sh).
make_page() {
  local i=$1 f=$WORK/pages/bw$(printf %03d "$1").tif
  [[ -f $f ]] && return
  local draw=""
  for ((y = 200; y < 3300; y += 60)); do draw+="rectangle 0,$y 2479,$((y + 19)) "; done
  "$IM" -size 620x877 xc: -seed "$i" +noise Random -channel G -separate +channel -threshold 62% \
    -scale 2480x3508! -fill white -draw "$draw" -draw "rectangle 0,0 199,3507 rectangle 2280,0 2479,3507" \
    -draw "rectangle 0,0 2479,199 rectangle 0,3300 2479,3507" \
    -monochrome -density 300 -compress Group4 "$f"
}
for ((i = 0; i < PAGES; i++)); do
  make_page "$i"
  t=$WORK/tiny/bw$(printf %03d "$i").tif
  [[ -f $t ]] || "$IM" -size 1x1 xc:white -monochrome -compress Group4 "$t"
done

ours() {  # folder
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  "$QP" --quiet --no-settings --mode jpeg --jpeg-quality 75 --out "$WORK/out" "$1"
}
theirs() {  # folder
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  for f in "$1"/*.tif; do vips jpegsave "$f" "$WORK/out/$(basename "$f" .tif).jpg" --Q 75 --optimize-coding; done
}
export -f ours theirs
export QP WORK

median() { sort -g | awk '{v[n++] = $1} END {print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2}'; }
timed() {  # log function folder: appends "wall cpu" to log
  /usr/bin/time -f '%e %U %S' -o "$WORK/time.txt" bash -c "$2 '$3'" >/dev/null 2>&1
  awk '{printf "%s %.3f\n", $1, $2 + $3}' "$WORK/time.txt" >>"$1"
}
rm -f "$WORK"/*.log
for ((r = 0; r < RUNS; r++)); do
  for job in ours theirs; do
    timed "$WORK/$job-pages.log" "$job" "$WORK/pages"
    timed "$WORK/$job-tiny.log" "$job" "$WORK/tiny"
  done
done
col() { awk "{print \$$2}" "$1" | median; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $PAGES pages, $RUNS interleaved runs, medians"
printf '%-8s %10s %10s %14s %14s %16s\n' tool wall_s cpu_s tiny_wall_s tiny_cpu_s cpu_ms_per_page
for job in ours theirs; do
  w=$(col "$WORK/$job-pages.log" 1) c=$(col "$WORK/$job-pages.log" 2)
  tw=$(col "$WORK/$job-tiny.log" 1) tc=$(col "$WORK/$job-tiny.log" 2)
  printf '%-8s %10.3f %10.3f %14.3f %14.3f %16.1f\n' "$job" "$w" "$c" "$tw" "$tc" \
    "$(awk "BEGIN {print ($c - $tc) * 1000 / $PAGES}")"
done
# What each side wrote for the last page: components of the JPEG.
ours "$WORK/pages" >/dev/null 2>&1
echo "ours: $(identify -format '%[colorspace] %[channels] %wx%h' "$(ls "$WORK"/out/*.jpg | tail -1)")"
theirs "$WORK/pages" >/dev/null 2>&1
echo "vips: $(identify -format '%[colorspace] %[channels] %wx%h' "$(ls "$WORK"/out/*.jpg | tail -1)")"
