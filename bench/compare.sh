#!/usr/bin/env bash
# Merge jobs side by side: quirepage-batch against tiffcp, ImageMagick and vips on the
# same generated inputs, back to back. Prints per job and tool the median wall time,
# CPU time (user + sys) and peak memory, and the ratio ours / peer (below 1 = faster).
#
#   bench/compare.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds a Release build of quirepage-batch (default build-rel, made when
# missing). Env: RUNS (default 3, interleaved), JOBS (default "g4 rgb jpeg gray small
# flat"), G4_PAGES (200), RGB_PAGES (50), JPEG_PAGES (20), GRAY_PAGES (10),
# SMALL_PAGES ("1000 10000"), FLAT_PAGES ("20 1000"), IM_PAGES (10: ImageMagick keeps
# every page in memory, so it gets jobs of its own this long), THREADS (ours, default:
# cores).
# ImageMagick makes the inputs; a peer that is not installed (tiffcp, vips, ImageMagick
# as a merger) is left out of the tables.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-rel}
WORK=${2:-}
RUNS=${RUNS:-3}
JOBS=${JOBS:-"g4 rgb jpeg gray small flat"}
G4_PAGES=${G4_PAGES:-200}
RGB_PAGES=${RGB_PAGES:-50}
JPEG_PAGES=${JPEG_PAGES:-20}
GRAY_PAGES=${GRAY_PAGES:-10}
SMALL_PAGES=${SMALL_PAGES:-"1000 10000"}
FLAT_PAGES=${FLAT_PAGES:-"20 1000"}
IM_PAGES=${IM_PAGES:-10}
IM=$(command -v convert-im6.q16 || command -v magick || command -v convert || true)
VIPS=$(command -v vips || true)
TIFFCP=$(command -v tiffcp || true)
if [[ -z $IM ]]; then
  echo "compare.sh: ImageMagick (convert) is needed to make the inputs" >&2
  exit 2
fi

if [[ ! -x $BUILD/cli/quirepage-batch ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target quirepage-batch -j2 >/dev/null
fi
BUILD=$(cd "$BUILD" && pwd)
WORK=${WORK:-$BUILD/compare}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)  # the inputs are links to absolute paths
QP=$BUILD/cli/quirepage-batch
THREADS_OPT=()
[[ -n ${THREADS:-} ]] && THREADS_OPT=(--threads "$THREADS")
mkdir -p "$WORK/src" "$WORK/out" "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/cfg  # the user's settings stay untouched
export VIPS_WARNING=0

# ---- inputs ------------------------------------------------------------------------
# Bilevel A4 300 dpi text-like pages, G4 (ImageMagick writes min-is-white G4).
make_bilevel() {
  local f=$WORK/src/bw$1.tif draw=""
  [[ -f $f ]] && return
  for ((y = 200; y < 3300; y += 60)); do draw+="rectangle 0,$y 2479,$((y + 19)) "; done
  "$IM" -size 620x877 xc: -seed "$1" +noise Random -channel G -separate +channel -threshold 62% \
    -scale 2480x3508! -fill white -draw "$draw" -draw "rectangle 0,0 199,3507 rectangle 2280,0 2479,3507" \
    -draw "rectangle 0,0 2479,199 rectangle 0,3300 2479,3507" -monochrome -density 300 -compress Group4 "$f"
}
# RGB A4 300 dpi scans: smooth plasma, LZW with the horizontal predictor.
make_rgb() {
  local f=$WORK/src/rgb$1.tif
  [[ -f $f ]] && return
  "$IM" -seed "$1" -size 620x877 plasma:fractal -blur 0x1 -resize 2480x3508! -depth 8 -density 300 \
    -define tiff:predictor=2 -compress LZW "$f"
}
# Camera-like photos, 4000 x 3000 JPEG quality 90.
make_photo() {
  local f=$WORK/src/photo$1.jpg
  [[ -f $f ]] && return
  "$IM" -seed "$1" -size 1000x750 plasma:fractal -blur 0x2 -resize 4000x3000! -attenuate 0.3 +noise Gaussian \
    -quality 90 "$f"
}
# Gray A4 600 dpi scans (4960 x 7016), LZW with the horizontal predictor.
make_gray() {
  local f=$WORK/src/gray$1.tif
  [[ -f $f ]] && return
  "$IM" -seed "$1" -size 620x877 plasma:fractal -colorspace Gray -blur 0x1 -resize 4960x7016! -depth 8 \
    -density 600 -define tiff:predictor=2 -compress LZW "$f"
}
# Small pages: 200 x 100 RGB, LZW.
make_small() {
  local f=$WORK/src/small$1.tif
  [[ -f $f ]] && return
  "$IM" -seed "$1" -size 200x100 plasma:fractal -depth 8 -compress LZW "$f"
}

# N input paths in a folder of their own, the distinct files repeated through links.
inputs() {
  local kind=$1 ext=$2 n=$3 distinct=$4 d=$WORK/in-$1-$3
  if [[ ! -d $d ]]; then
    mkdir -p "$d"
    for ((k = 0; k < n; k++)); do ln -s "$WORK/src/$kind$((k % distinct)).$ext" "$(printf '%s/p%05d.%s' "$d" "$k" "$ext")"; done
  fi
  echo "$d"
}

# ---- measuring ---------------------------------------------------------------------
median() { sort -g | awk '{v[n++] = $1} END {if (n == 0) print "nan"; else if (n % 2) print v[(n - 1) / 2]; else print (v[n / 2 - 1] + v[n / 2]) / 2}'; }

# run LABEL CMD...: one timed run; appends "wall cpu peakMiB" to $WORK/t-LABEL.
run() {
  local label=$1
  shift
  rm -f "$WORK"/out/*
  if ! /usr/bin/time -f '%e %U %S %M' -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/err.txt"; then
    echo "  ($label exited non-zero: $(tail -1 "$WORK/err.txt"))" >&2
  fi
  awk '{printf "%s %.2f %.1f\n", $1, $2 + $3, $4 / 1024}' "$WORK/time.txt" >>"$WORK/t-$label"
}

# job NAME LABEL1 'CMD1' LABEL2 'CMD2' ...: RUNS interleaved rounds, then the table.
# An empty CMD (a peer not installed) is left out.
job() {
  local name=$1
  shift
  local labels=() cmds=() i r
  while (($#)); do
    [[ -n $2 ]] && labels+=("$1") && cmds+=("$2")
    shift 2
  done
  for i in "${!labels[@]}"; do rm -f "$WORK/t-${labels[$i]}"; done
  for ((r = 0; r < RUNS; r++)); do
    for i in "${!labels[@]}"; do eval "run ${labels[$i]} ${cmds[$i]}"; done
  done
  printf '\n%s (median of %d; load %s)\n' "$name" "$RUNS" "$(cut -d' ' -f1 /proc/loadavg)"
  printf '  %-24s %8s %8s %9s\n' tool wall_s cpu_s peak_MiB
  local -A wall
  for i in "${!labels[@]}"; do
    local w c m
    w=$(awk '{print $1}' "$WORK/t-${labels[$i]}" | median)
    c=$(awk '{print $2}' "$WORK/t-${labels[$i]}" | median)
    m=$(awk '{print $3}' "$WORK/t-${labels[$i]}" | median)
    wall[${labels[$i]}]=$w
    printf '  %-24s %8.2f %8.2f %9.1f\n' "${labels[$i]}" "$w" "$c" "$m"
  done
  # Wall-time ratios, ours / peer (below 1 = ours faster).
  local a b
  for a in "${labels[@]}"; do
    [[ $a == ours* ]] || continue
    for b in "${labels[@]}"; do
      [[ $b == ours* ]] && continue
      printf '  ratio %-16s / %-12s %6s\n' "$a" "$b" "$(awk -v x="${wall[$a]}" -v y="${wall[$b]}" 'BEGIN {printf "%.2f", x / y}')"
    done
  done
}

ours() {  # compression input-dir [extra options]
  local c=$1 d=$2
  shift 2
  echo "$QP --quiet ${THREADS_OPT[*]} --out $WORK/out --merge-name m.tif --mode merge --compression $c $* $d"
}
vips_join() {  # input-dir page-height options
  [[ -n $VIPS ]] && echo "$VIPS arrayjoin \"\$(ls $1/*)\" $WORK/out/m.tif[page-height=$2,$3] --across 1"
  return 0
}
tiffcp_join() {  # input-dir ext options
  [[ -n $TIFFCP ]] && echo "$TIFFCP $3 $1/*.$2 $WORK/out/m.tif"
  return 0
}
im_join() {  # input-dir ext options
  echo "$IM $1/*.$2 $3 $WORK/out/m.tif"
}

echo "quirepage-batch against peers; $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M')"
for j in $JOBS; do
  case $j in
  g4)
    for i in 0 1 2 3 4 5 6 7 8 9; do make_bilevel "$i"; done
    d=$(inputs bw tif "$G4_PAGES" 10)
    job "G4 bilevel merge, A4 300 dpi, $G4_PAGES pages" \
      ours "$(ours g4 "$d")" ours_unverified "$(ours g4 "$d" --no-verify-copies)" \
      ours_reencode "$(ours g4 "$d" --reencode)" tiffcp "$(tiffcp_join "$d" tif "-c g4")"
    d=$(inputs bw tif "$IM_PAGES" 10)
    job "G4 bilevel merge, A4 300 dpi, $IM_PAGES pages" \
      ours "$(ours g4 "$d")" ours_reencode "$(ours g4 "$d" --reencode)" \
      tiffcp "$(tiffcp_join "$d" tif "-c g4")" imagemagick "$(im_join "$d" tif "-compress Group4")"
    ;;
  rgb)
    for i in 0 1 2; do make_rgb "$i"; done
    d=$(inputs rgb tif "$RGB_PAGES" 3)
    job "RGB LZW merge, A4 300 dpi, $RGB_PAGES pages" \
      ours "$(ours lzw "$d")" ours_reencode "$(ours lzw "$d" --reencode)" \
      tiffcp "$(tiffcp_join "$d" tif "-c lzw:2")" \
      vips "$(vips_join "$d" 3508 compression=lzw,predictor=horizontal)"
    d=$(inputs rgb tif "$IM_PAGES" 3)
    job "RGB LZW merge, A4 300 dpi, $IM_PAGES pages" \
      ours_reencode "$(ours lzw "$d" --reencode)" \
      imagemagick "$(im_join "$d" tif "-define tiff:predictor=2 -compress LZW")"
    ;;
  jpeg)
    for i in 0 1 2 3; do make_photo "$i"; done
    d=$(inputs photo jpg "$JPEG_PAGES" 4)
    job "JPEG photos to TIFF-JPEG, 4000 x 3000, $JPEG_PAGES pages" \
      ours "$(ours jpeg "$d" --jpeg-quality 90)" ours_reencode "$(ours jpeg "$d" --jpeg-quality 90 --reencode)" \
      vips "$(vips_join "$d" 3000 compression=jpeg,Q=90)"
    ;;
  gray)
    for i in 0 1; do make_gray "$i"; done
    d=$(inputs gray tif "$GRAY_PAGES" 2)
    job "8-bit gray merge, A4 600 dpi, $GRAY_PAGES pages" \
      ours "$(ours lzw "$d")" ours_reencode "$(ours lzw "$d" --reencode)" \
      tiffcp "$(tiffcp_join "$d" tif "-c lzw:2")" \
      vips "$(vips_join "$d" 7016 compression=lzw,predictor=horizontal)"
    ;;
  small)
    for i in 0 1 2 3 4; do make_small "$i"; done
    for n in $SMALL_PAGES; do
      d=$(inputs small tif "$n" 5)
      job "Small pages (200 x 100 RGB LZW), $n pages" \
        ours "$(ours lzw "$d")" tiffcp "$(tiffcp_join "$d" tif "-c lzw:2")"
    done
    ;;
  flat)
    # Bilevel pages, decoded and coded afresh: 1,000 RGB A4 pages would pass 4 GiB.
    for i in 0 1 2 3 4 5 6 7 8 9; do make_bilevel "$i"; done
    for n in $FLAT_PAGES; do
      d=$(inputs bw tif "$n" 10)
      RUNS=1 job "Peak memory, G4 merge re-encoded, $n pages (one run)" ours "$(ours g4 "$d" --reencode)"
    done
    ;;
  esac
done
