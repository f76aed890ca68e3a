#!/usr/bin/env bash
# Batch merge benchmark: quirepage-batch against tiffcp and ImageMagick on the same
# A4 pages, end to end (wall time and peak memory from /usr/bin/time -v).
#
#   bench/merge_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds a Release build of quirepage-batch (default build-cli-rel, made when
# missing). Env: SIZES_BILEVEL (default "10 100 1000"), SIZES_RGB ("10 100"),
# IM_MAX_BILEVEL / IM_MAX_RGB: largest N that ImageMagick is run for (it keeps every
# page in memory, about 70 MiB per A4 page), RUNS (repeats; the median wall time and
# median peak memory are reported; default 1),
# BW_INPUT: compression of the bilevel inputs, g4 (default) or none.
# SIZES_GRAY (default "10"): page counts of the 8-bit gray merges at 300 and 600 dpi
# (A4, LZW with the predictor on every side).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-cli-rel}
WORK=${2:-$BUILD/merge-bench}
SIZES_BILEVEL=${SIZES_BILEVEL:-"10 100 1000"}
SIZES_RGB=${SIZES_RGB:-"10 100"}
IM_MAX_BILEVEL=${IM_MAX_BILEVEL:-10}
IM_MAX_RGB=${IM_MAX_RGB:-10}
BW_INPUT=${BW_INPUT:-g4}
RUNS=${RUNS:-1}
SIZES_GRAY=${SIZES_GRAY:-"10"}
IM=$(command -v convert-im6.q16 || command -v magick || command -v convert)

if [[ ! -x $BUILD/cli/quirepage-batch ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target quirepage-batch -j2 >/dev/null
fi
QP=$BUILD/cli/quirepage-batch
mkdir -p "$WORK/src" "$WORK/out" "$WORK/home"
# The user's settings store is never read or written by the benchmark.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/cfg

# ---- inputs ------------------------------------------------------------------------
# Bilevel: text-like blocks in 40-pixel lines with 20-pixel gaps and margins, 300 dpi A4.
make_bilevel() {
  local i=$1 f=$WORK/src/bw$1.tif
  [[ -f $f && -f $WORK/src/bwnone$i.tif ]] && return
  local draw=""
  for ((y = 200; y < 3300; y += 60)); do draw+="rectangle 0,$y 2479,$((y + 19)) "; done
  "$IM" -size 620x877 xc: -seed "$i" +noise Random -channel G -separate +channel -threshold 62% \
    -scale 2480x3508! -fill white -draw "$draw" -draw "rectangle 0,0 199,3507 rectangle 2280,0 2479,3507" \
    -draw "rectangle 0,0 2479,199 rectangle 0,3300 2479,3507" \
    -monochrome -density 300 -compress Group4 "$f"
  tiffcp -c none "$f" "$WORK/src/bwnone$i.tif"
}
# RGB: smooth photo-like content (plasma), 8 bits per sample, LZW with the predictor.
make_rgb() {
  local i=$1 f=$WORK/src/rgb$1.tif
  [[ -f $f ]] && return
  "$IM" -seed "$i" -size 620x877 plasma:fractal -blur 0x1 -resize 2480x3508! -depth 8 -density 300 \
    -define tiff:predictor=2 -compress LZW "$f"
}
# Gray: a scanned-looking page (smooth shading with fine noise), 8 bits, LZW with the
# predictor, at 300 dpi (2480 x 3508) and 600 dpi (4960 x 7016).
make_gray() {
  local i=$1 dpi=$2 f=$WORK/src/gray$2_$1.tif
  [[ -f $f ]] && return
  local w=$((2480 * dpi / 300)) h=$((3508 * dpi / 300))
  "$IM" -seed "$i" -size 620x877 plasma:fractal -colorspace Gray -blur 0x1 -resize "${w}x${h}!" \
    -attenuate 0.3 +noise Gaussian -colorspace Gray -depth 8 -density "$dpi" \
    -define tiff:predictor=2 -compress LZW "$f"
}
for i in 0 1 2 3 4 5 6 7 8 9; do make_bilevel "$i"; done
for i in 0 1 2; do make_rgb "$i"; done
for i in 0 1 2; do make_gray "$i" 300; make_gray "$i" 600; done

# Lists N input paths (the distinct pages repeated, each path a separate link so no
# tool can notice repeats).
inputs() {
  local kind=$1 n=$2 distinct=$3 d=$WORK/in-$1-$2
  if [[ ! -d $d ]]; then
    mkdir -p "$d"
    for ((k = 0; k < n; k++)); do ln -s "$WORK/src/$kind$((k % distinct)).tif" "$(printf '%s/p%05d.tif' "$d" "$k")"; done
  fi
  echo "$d"
}

# ---- measuring ---------------------------------------------------------------------
echo "bilevel inputs: $BW_INPUT; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# cpu_s: user + system time, less swayed than the wall time by other work on the machine.
printf '%-8s %-6s %-28s %10s %8s %12s %10s\n' kind N tool wall_s cpu_s peak_MiB out_MiB
median() {  # newline-separated numbers -> their median (mean of the middle two when even)
  sort -g <<<"$1" | awk 'NF {v[n++] = $1} END {if (n % 2) print v[(n - 1) / 2]; else print (v[n / 2 - 1] + v[n / 2]) / 2}'
}
measure() {  # label kind n output command...
  local label=$1 kind=$2 n=$3 out=$4
  shift 4
  local walls="" cpus="" mems="" r
  for ((r = 0; r < RUNS; r++)); do
    rm -f "$out"
    /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/err.txt" || {
      echo "$label failed:" >&2
      tail -3 "$WORK/err.txt" >&2
    }
    local w m c
    w=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; print s}' "$WORK/time.txt")
    m=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$WORK/time.txt")
    c=$(awk -F': ' '/(User|System) time \(seconds\)/ {s += $2} END {print s}' "$WORK/time.txt")
    walls+="$w"$'\n'
    cpus+="$c"$'\n'
    mems+="$m"$'\n'
  done
  local best mem cpu
  best=$(median "$walls")
  cpu=$(median "$cpus")
  mem=$(median "$mems")
  local size="-"
  [[ -f $out ]] && size=$(awk "BEGIN{printf \"%.1f\", $(stat -c %s "$out") / 1048576}")
  printf '%-8s %-6s %-28s %10.2f %8.2f %12s %10s\n' "$kind" "$n" "$label" "$best" "$cpu" "$mem" "$size"
  rm -f "$out"
}

for n in $SIZES_BILEVEL; do
  if [[ $BW_INPUT == g4 ]]; then d=$(inputs bw "$n" 10); else d=$(inputs bwnone "$n" 10); fi
  o=$WORK/out/bw.tif
  measure "quirepage-batch g4" bilevel "$n" "$o" "$QP" --quiet --out "$WORK/out" --merge-name bw.tif \
    --mode merge --compression g4 "$d"
  measure "tiffcp -c g4" bilevel "$n" "$o" tiffcp -c g4 "$d"/*.tif "$o"
  if ((n <= IM_MAX_BILEVEL)); then
    measure "convert -compress Group4" bilevel "$n" "$o" "$IM" "$d"/*.tif -compress Group4 "$o"
  fi
done

for n in $SIZES_RGB; do
  d=$(inputs rgb "$n" 3)
  o=$WORK/out/rgb.tif
  measure "quirepage-batch lzw" rgb "$n" "$o" "$QP" --quiet --out "$WORK/out" --merge-name rgb.tif \
    --mode merge --compression lzw "$d"
  # Horizontal predictor on all sides, as quirepage-batch writes it.
  measure "tiffcp -c lzw:2" rgb "$n" "$o" tiffcp -c lzw:2 "$d"/*.tif "$o"
  if ((n <= IM_MAX_RGB)); then
    measure "convert -compress LZW" rgb "$n" "$o" "$IM" "$d"/*.tif -define tiff:predictor=2 -compress LZW "$o"
  fi
  measure "quirepage-batch lzw 1/2 L3" rgb "$n" "$o" "$QP" --quiet --out "$WORK/out" --merge-name rgb.tif \
    --mode merge --compression lzw --resize 1/2 --filter Lanczos3 "$d"
  if ((n <= IM_MAX_RGB)); then
    measure "convert Lanczos 50% LZW" rgb "$n" "$o" "$IM" "$d"/*.tif -filter Lanczos -resize 50% \
      -define tiff:predictor=2 -compress LZW "$o"
  fi
done

for dpi in 300 600; do
  for n in $SIZES_GRAY; do
    d=$(inputs "gray${dpi}_" "$n" 3)
    o=$WORK/out/gray.tif
    measure "quirepage-batch lzw" "gray$dpi" "$n" "$o" "$QP" --quiet --out "$WORK/out" --merge-name gray.tif \
      --mode merge --compression lzw "$d"
    # Every page decoded and coded again, as tiffcp does (the plain run copies the
    # coded strips of pages that need no change).
    measure "quirepage-batch lzw reencode" "gray$dpi" "$n" "$o" "$QP" --quiet --out "$WORK/out" \
      --merge-name gray.tif --mode merge --compression lzw --reencode "$d"
    measure "quirepage-batch reencode -j1" "gray$dpi" "$n" "$o" "$QP" --quiet --out "$WORK/out" \
      --merge-name gray.tif --mode merge --compression lzw --reencode --threads 1 "$d"
    measure "tiffcp -c lzw:2" "gray$dpi" "$n" "$o" tiffcp -c lzw:2 "$d"/*.tif "$o"
  done
done
