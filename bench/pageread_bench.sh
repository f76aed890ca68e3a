#!/usr/bin/env bash
# Page-read benchmark: how often a run opens each input and how many of its bytes it
# reads, on every page route, counted by strace on the input's own descriptors, against
# the file's size plus its directories. (libtiff and ImageMagick map their inputs, so
# their reads cannot be counted this way; bench/chain_bench.sh times tiffcp as the peer.)
#
#   bench/pageread_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds a Release build of quirepage-batch (default build-cli-rel, made when
# missing). Inputs are made with ImageMagick and tiffcp: an LZW RGB scan of 3 pages,
# the same uncompressed, and a G4 file of 50 pages.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-cli-rel}
WORK=${2:-$BUILD/pageread-bench}
IM=$(command -v convert-im6.q16 || command -v magick || command -v convert)

if [[ ! -x $BUILD/cli/quirepage-batch ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target quirepage-batch -j2 >/dev/null
fi
QP=$BUILD/cli/quirepage-batch
mkdir -p "$WORK/out" "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/cfg

if [[ ! -f $WORK/lzw.tif ]]; then
  "$IM" -size 1700x1300 plasma:fractal -seed 7 "$WORK/p.ppm"
  "$IM" "$WORK/p.ppm" "$WORK/p.ppm" "$WORK/p.ppm" -depth 8 -compress LZW "$WORK/lzw.tif"
  tiffcp -c none "$WORK/lzw.tif" "$WORK/none.tif"
  "$IM" -size 1700x2200 xc:white -fill black -draw "rectangle 100,100 900,1500" -draw "circle 800,800 1000,1200" \
    -monochrome -compress Group4 "$WORK/g4one.tif"
  args=()
  for ((k = 0; k < 50; k++)); do args+=("$WORK/g4one.tif"); done
  tiffcp -c g4 "${args[@]}" "$WORK/g4.tif"
fi

# opens and bytes read of file by command..., from strace's descriptor paths.
measure() {
  local file=$1
  shift
  strace -f -y -qq -e trace=openat,read,pread64 -o "$WORK/trace" "$@" >/dev/null 2>&1 || true
  awk -v f="$file" '
    index($0, "openat(") && index($0, "\"" f "\"") && !index($0, "= -1") {opens++}
    (index($0, "read(") || index($0, "pread64(")) && index($0, "<" f ">") {
      n = $NF; if (n ~ /^[0-9]+$/) bytes += n
    }
    END {printf "%d %d\n", opens, bytes}' "$WORK/trace"
}

dirbytes() {  # bytes of every directory of a TIFF: 2 + 12 per entry + 4, per page
  tiffdump "$1" | awk '/^Directory/ {n++} /<[0-9]+>/ && $0 ~ /\(/ {e++} END {print n * 6 + e * 12}'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "opens: by the run (the whole process less a --dry-run, which lists the file and stops)"
printf '%-9s %-40s %5s %5s %11s %11s %7s\n' input route pages opens bytes_read file+dirs ratio
run() {  # input label qp-args...
  local name=$1 in=$WORK/$1 label=$2
  shift 2
  local pages size dirs opens bytes
  pages=$(tiffdump "$in" | grep -c '^Directory')
  size=$(stat -c %s "$in")
  dirs=$(dirbytes "$in")
  local listOpens listBytes
  read -r listOpens listBytes <<<"$(measure "$in" "$QP" --quiet --dry-run --out "$WORK/out" "$@" "$in")"
  rm -rf "$WORK/out" && mkdir -p "$WORK/out"
  read -r opens bytes <<<"$(measure "$in" "$QP" --quiet --threads 2 --out "$WORK/out" "$@" "$in")"
  opens=$((opens - listOpens))
  bytes=$((bytes - listBytes))
  printf '%-9s %-40s %5d %5d %11d %11d %7.3f\n' "$name" "$label" "$pages" "$opens" "$bytes" $((size + dirs)) \
    "$(awk "BEGIN {print $bytes / ($size + $dirs)}")"
}
run lzw.tif "merge LZW (copy, verified)"
run lzw.tif "merge -c packbits (coded afresh)" -c packbits
run lzw.tif "merge --reencode" --reencode
run none.tif "merge -c none (copy, verified)" -c none
run g4.tif "merge -c g4 (copy, verified)" -c g4
run g4.tif "merge -c g4 --no-verify-copies (unread)" -c g4 --no-verify-copies
run g4.tif "extract TIFF -c g4" -c g4 --mode tiff
