#!/usr/bin/env bash
# A merge past 4 GiB: three copies of one uncompressed 1.5 GB RGB page (20000 x 25000)
# merged with quirepage-batch (the third page turns the target into BigTIFF) and with
# tiffcp -8 (BigTIFF from the start), wall time and peak memory from /usr/bin/time -v.
# Needs about 11 GB of free disk in WORK_DIR.
#
#   bench/bigtiff_merge_bench.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR holds a Release build of quirepage-batch (default build-cli-rel, made when missing).
# QP_EXTRA: more options for quirepage-batch (e.g. --no-verify-copies).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-cli-rel}
WORK=${2:-$BUILD/bigtiff-bench}

if [[ ! -x $BUILD/cli/quirepage-batch ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQP_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target quirepage-batch -j2 >/dev/null
fi
QP=$BUILD/cli/quirepage-batch
mkdir -p "$WORK/src" "$WORK/out" "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/cfg
trap 'rm -rf "$WORK/src" "$WORK/out"' EXIT

# One classic TIFF with a single uncompressed strip of 1.5e9 bytes.
python3 - "$WORK/src/a.tif" <<'EOF'
import struct, sys
w, h = 20000, 25000
n = w * h * 3
entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
           (273, 4, 1, 8), (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, n), (284, 3, 1, 1)]
ifd = 8 + n
bps = ifd + 2 + 12 * len(entries) + 4
with open(sys.argv[1], "wb") as f:
    f.write(b"II" + struct.pack("<HI", 42, ifd))
    row = bytes((x * 7) & 255 for x in range(w * 3))
    block = row * 250
    for _ in range(h // 250):
        f.write(block)
    f.write(struct.pack("<H", len(entries)))
    for tag, typ, cnt, val in entries:
        if val is None:
            f.write(struct.pack("<HHII", tag, typ, cnt, bps))
        elif typ == 3:
            f.write(struct.pack("<HHIHH", tag, typ, cnt, val, 0))
        else:
            f.write(struct.pack("<HHII", tag, typ, cnt, val))
    f.write(struct.pack("<I", 0))
    f.write(struct.pack("<HHH", 8, 8, 8))
EOF
ln -f "$WORK/src/a.tif" "$WORK/src/b.tif"
ln -f "$WORK/src/a.tif" "$WORK/src/c.tif"
sync

measure() {
  local name=$1
  shift
  rm -f "$WORK/out/"*
  sync
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/err.txt" || {
    echo "$name: failed: $(head -3 "$WORK/err.txt")"
    return
  }
  local w m size cpu
  cpu=$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.1f", u + s}' "$WORK/time.txt")
  w=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i]; print s}' "$WORK/time.txt")
  m=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$WORK/time.txt")
  size=$(stat -c %s "$WORK/out/merged.tif")
  local problems
  problems=$(tiffinfo "$WORK/out/merged.tif" 2>&1 | grep -ci -e warning -e error || true)
  printf '%-34s %7.1f s wall %7.1f s CPU %6s MiB peak  %11s bytes  pages %s  tiffinfo problems %s\n' "$name" "$w" \
    "$cpu" "$m" "$size" "$(tiffinfo "$WORK/out/merged.tif" 2>/dev/null | grep -c '=== TIFF directory')" "$problems"
}

measure "quirepage-batch none" "$QP" --quiet --no-settings --out "$WORK/out" --merge-name merged.tif --mode merge ${QP_EXTRA:-} \
  --compression none "$WORK/src/a.tif" "$WORK/src/b.tif" "$WORK/src/c.tif"
# quirepage-batch flushes its output to disk before renaming it into place; tiffcp is
# timed both without and with a sync after it.
measure "tiffcp -8 -c none" tiffcp -8 -c none "$WORK/src/a.tif" "$WORK/src/b.tif" "$WORK/src/c.tif" \
  "$WORK/out/merged.tif"
measure "tiffcp -8 -c none; sync" sh -c 'tiffcp -8 -c none "$1" "$2" "$3" "$4" && sync' sh "$WORK/src/a.tif" \
  "$WORK/src/b.tif" "$WORK/src/c.tif" "$WORK/out/merged.tif"
