#!/usr/bin/env bash
# One large JPEG downsized to a quarter with Lanczos3: quirepage-batch with shrink on
# load, without it (--no-shrink-on-load), and vipsthumbnail; wall, CPU and peak memory.
#
#   bench/shrink_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds a Release build of quirepage-batch (default build-rel). The input is
# SIZE x SIZE (default 20000): a corpus photo enlarged by libvips with a little Gaussian
# noise, quality 90 (about 110 MB at 20000). Runs are interleaved, medians of RUNS
# (default 3). Each side writes a SIZE/4 JPEG at quality 75.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-rel}
WORK=${2:-$BUILD/shrink-bench}
SIZE=${SIZE:-20000}
RUNS=${RUNS:-3}
PHOTO=${PHOTO:-$ROOT/../shared/corpus/jpeg-decoder/crashtest/images/imagetestsuite/d22db5be7594c17a18a047ca9264ea0a.jpg}
[[ -f $PHOTO ]] || PHOTO=/work/shared/corpus/jpeg-decoder/crashtest/images/imagetestsuite/d22db5be7594c17a18a047ca9264ea0a.jpg
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail is missing (apt-get install libvips-tools)" >&2; exit 1; }

if [[ ! -x $BUILD/cli/quirepage-batch ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target quirepage-batch -j2 >/dev/null
fi
QP=$BUILD/cli/quirepage-batch
mkdir -p "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/cfg
BIG=$WORK/big$SIZE.jpg
if [[ ! -f $BIG ]]; then
  pw=$(vipsheader -f width "$PHOTO") ph=$(vipsheader -f height "$PHOTO")
  vips resize "$PHOTO" "$WORK/up.v" "$(awk "BEGIN {print $SIZE / $pw}")" --vscale "$(awk "BEGIN {print $SIZE / $ph}")"
  vips gaussnoise "$WORK/noise.v" "$SIZE" "$SIZE" --sigma 6 --mean 0
  vips add "$WORK/up.v" "$WORK/noise.v" "$WORK/sum.v"
  vips cast "$WORK/sum.v" "$BIG[Q=90]" uchar
  rm -f "$WORK/up.v" "$WORK/noise.v" "$WORK/sum.v"
fi
Q=$((SIZE / 4))

run() {  # name: one run, "wall cpu peakMiB" appended to its log
  local o=$WORK/out-$1
  rm -rf "$o" && mkdir -p "$o"
  case $1 in
    on) set -- "$QP" --quiet --no-settings --mode jpeg --resize 1/4 --filter Lanczos3 --out "$o" "$BIG" ;;
    off) set -- "$QP" --quiet --no-settings --no-shrink-on-load --mode jpeg --resize 1/4 --filter Lanczos3 \
      --out "$o" "$BIG" ;;
    vips) set -- vipsthumbnail "$BIG" -s "$Q" -o "$o/big.jpg[Q=75]" ;;
  esac
  local name=${o##*-}
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time.txt" "$@" >/dev/null 2>&1
  awk '{printf "%s %.2f %.0f\n", $1, $2 + $3, $4 / 1024}' "$WORK/time.txt" >>"$WORK/$name.log"
}
median() { sort -g | awk '{v[n++] = $1} END {print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2}'; }
rm -f "$WORK"/*.log
for ((r = 0; r < RUNS; r++)); do for j in on off vips; do run $j; done; done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); ${SIZE}x$SIZE to ${Q}x$Q, $RUNS interleaved runs, medians"
printf '%-22s %8s %8s %10s\n' side wall_s cpu_s peak_MiB
for j in on off vips; do
  printf '%-22s %8s %8s %10s\n' "$j" "$(awk '{print $1}' "$WORK/$j.log" | median)" \
    "$(awk '{print $2}' "$WORK/$j.log" | median)" "$(awk '{print $3}' "$WORK/$j.log" | median)"
done
n=$(basename "$BIG")
echo "mean absolute error against off: on $(compare -metric MAE "$WORK/out-on/$n" "$WORK/out-off/$n" null: 2>&1)," \
  "vipsthumbnail $(compare -metric MAE "$WORK/out-vips/big.jpg" "$WORK/out-off/$n" null: 2>&1)"
