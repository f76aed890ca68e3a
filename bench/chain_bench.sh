#!/usr/bin/env bash
# Page-chain benchmark: merging one file of N tiny pages, N = 1,000 and 10,000, with
# quirepage-batch and with tiffcp, so that a cost per page that grows with the page
# number shows as a 10k/1k ratio well above 10.
#
#   bench/chain_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds a Release build of quirepage-batch (default build-cli-rel, made when
# missing). Env: SIZES (default "1000 10000"), RUNS (default 3; medians are printed),
# ROUTES (default "default reencode noverify": the page kept after a verifying decode,
# coded afresh with --reencode, kept unread with --no-verify-copies).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-cli-rel}
WORK=${2:-$BUILD/chain-bench}
SIZES=${SIZES:-"1000 10000"}
RUNS=${RUNS:-3}
ROUTES=${ROUTES:-"default reencode noverify"}
IM=$(command -v convert-im6.q16 || command -v magick || command -v convert)

if [[ ! -x $BUILD/cli/quirepage-batch ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target quirepage-batch -j2 >/dev/null
fi
QP=$BUILD/cli/quirepage-batch
mkdir -p "$WORK/out" "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/cfg

# A 64 x 64 bilevel G4 page: the work per page is the chain, not the pixels.
[[ -f $WORK/tiny.tif ]] || "$IM" -size 64x64 xc:white -fill black -draw "rectangle 8,8 40,40" -monochrome \
  -compress Group4 "$WORK/tiny.tif"
pages() {  # n -> file of n pages
  local n=$1 f=$WORK/pages$1.tif
  if [[ ! -f $f ]]; then
    local args=() k
    for ((k = 0; k < n; k++)); do args+=("$WORK/tiny.tif"); done
    tiffcp -c g4 "${args[@]}" "$f"
  fi
  echo "$f"
}
median() { sort -g | awk '{v[n++] = $1} END {print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2}'; }
seconds() {  # command... -> wall seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk "BEGIN {print $t1 - $t0}"
}

route_args() {
  case $1 in
    default) ;;
    reencode) echo --reencode ;;
    noverify) echo --no-verify-copies ;;
  esac
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-7s %-28s %10s %12s\n' N tool wall_s ms_per_page
declare -A QT TT
for n in $SIZES; do
  f=$(pages "$n")
  for route in $ROUTES; do
    # shellcheck disable=SC2046
    q=$(for ((r = 0; r < RUNS; r++)); do
          rm -f "$WORK/out/merged.tif"
          seconds "$QP" --quiet --out "$WORK/out" --compression g4 $(route_args "$route") "$f"
        done | median)
    pages_out=$(tiffdump "$WORK/out/merged.tif" | grep -c '^Directory')
    [[ $pages_out == "$n" ]] || { echo "merged.tif has $pages_out pages, not $n" >&2; exit 1; }
    QT[$n.$route]=$q
    printf '%-7s %-28s %10.3f %12.4f\n' "$n" "quirepage-batch $route" "$q" "$(awk "BEGIN {print 1000 * $q / $n}")"
  done
  t=$(for ((r = 0; r < RUNS; r++)); do seconds tiffcp -c g4 "$f" "$WORK/out/tiffcp.tif"; done | median)
  TT[$n]=$t
  printf '%-7s %-28s %10.3f %12.4f\n' "$n" tiffcp "$t" "$(awk "BEGIN {print 1000 * $t / $n}")"
done
set -- $SIZES
if [[ $# -ge 2 ]]; then
  for route in $ROUTES; do
    printf 'growth %s -> %s pages, %s: quirepage-batch %.1fx (pages %.0fx)\n' "$1" "$2" "$route" \
      "$(awk "BEGIN {print ${QT[$2.$route]} / ${QT[$1.$route]}}")" "$(awk "BEGIN {print $2 / $1}")"
  done
  printf 'growth %s -> %s pages: tiffcp %.1fx\n' "$1" "$2" "$(awk "BEGIN {print ${TT[$2]} / ${TT[$1]}}")"
fi
