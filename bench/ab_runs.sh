#!/usr/bin/env bash
# Two builds of quirepage-batch on the same runs, interleaved: median wall and CPU
# time (user + sys) of each, the ratio B / A, and whether the two outputs are the
# same bytes. For before/after figures of a change that must not alter any output.
#
#   bench/ab_runs.sh BUILD_A BUILD_B [WORK_DIR]
#
# The inputs are the ones bench/compare.sh makes (run it once with the same WORK_DIR,
# default BUILD_B/compare); the bilevel ones come from its g4 job. Env: RUNS (5),
# PAGES (10), JOBS (default "rgb-half bw-half rgb gray").
set -euo pipefail

A=$1/cli/quirepage-batch
B=$2/cli/quirepage-batch
WORK=${3:-$2/compare}
RUNS=${RUNS:-5}
PAGES=${PAGES:-10}
JOBS=${JOBS:-"rgb-half bw-half rgb gray"}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
export HOME=$OUT/home XDG_CONFIG_HOME=$OUT/home/cfg
mkdir -p "$OUT/a" "$OUT/b" "$HOME"

# The first PAGES inputs of a compare.sh input folder.
pages() { find "$WORK/$1" -maxdepth 1 -name "p*" | sort | head -n "$PAGES"; }

median() { sort -g | awk '{v[n++] = $1} END {print (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2}'; }

# once EXE OUTDIR LOG ARGS...: one timed run, "wall cpu" appended to LOG.
once() {
  local exe=$1 dir=$2 log=$3
  shift 3
  rm -f "$dir"/*
  /usr/bin/time -f '%e %U %S' -o "$OUT/time.txt" "$exe" --quiet --no-settings --out "$dir" --merge-name m.tif \
    --mode merge "$@" >/dev/null
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$OUT/time.txt" >>"$log"
}

printf '%-44s %8s %8s %8s %8s %7s %7s %s\n' job A_wall B_wall A_cpu B_cpu wall_B/A cpu_B/A output
for j in $JOBS; do
  case $j in
  rgb-half) name="RGB LZW, resize 1/2 Lanczos3"; set -- --compression lzw --resize 1/2 --filter Lanczos3 --reencode ;;
  bw-half) name="bilevel G4, resize 1/2 Lanczos3"; set -- --compression g4 --resize 1/2 --filter Lanczos3 --reencode ;;
  rgb) name="RGB LZW, as is, re-encoded"; set -- --compression lzw --reencode ;;
  gray) name="gray 600 dpi LZW, as is, re-encoded"; set -- --compression lzw --reencode ;;
  *) continue ;;
  esac
  case $j in rgb* ) dir=in-rgb-50 ;; bw*) dir=in-bw-200 ;; gray) dir=in-gray-10 ;; esac
  mapfile -t files < <(pages "$dir")
  rm -f "$OUT/la" "$OUT/lb"
  for ((r = 0; r < RUNS; r++)); do
    once "$A" "$OUT/a" "$OUT/la" "$@" "${files[@]}"
    once "$B" "$OUT/b" "$OUT/lb" "$@" "${files[@]}"
  done
  same=$(cmp -s "$OUT/a/m.tif" "$OUT/b/m.tif" && echo same || echo DIFFERENT)
  aw=$(awk '{print $1}' "$OUT/la" | median) bw=$(awk '{print $1}' "$OUT/lb" | median)
  ac=$(awk '{print $2}' "$OUT/la" | median) bc=$(awk '{print $2}' "$OUT/lb" | median)
  printf '%-44s %8.2f %8.2f %8.2f %8.2f %7.2f %7.2f %s\n' "$name, ${#files[@]} p." "$aw" "$bw" "$ac" "$bc" \
    "$(awk -v a="$aw" -v b="$bw" 'BEGIN {print b / a}')" "$(awk -v a="$ac" -v b="$bc" 'BEGIN {print b / a}')" "$same"
done
