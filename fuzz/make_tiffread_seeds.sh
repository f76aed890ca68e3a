#!/bin/sh
# Rebuilds the seed inputs of tiffread_fuzz in fuzz/corpus/tiffread_fuzz/: one small
# page per compression and layout, written by libtiff's tools and ImageMagick, each
# behind the harness's option byte (0: first page, full decode). Needs tiffcp,
# ppm2tiff and ImageMagick's convert. The damaged inputs beside them (damaged-*,
# found-*) are kept by hand and are not touched here.
set -eu
out=$(cd "$(dirname "$0")" && pwd)/corpus/tiffread_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cd "$work"

# A 21 x 13 picture (sizes that are not multiples of 8 or 16), the same on every run.
convert -seed 7 -size 21x13 plasma:fractal -depth 8 rgb.ppm
convert rgb.ppm -colorspace gray -depth 8 gray.pgm
convert rgb.ppm -colorspace gray -threshold 50% -depth 1 mono.pbm
ppm2tiff rgb.ppm rgb.tif
ppm2tiff gray.pgm gray.tif
ppm2tiff mono.pbm mono.tif

seed() {  # name, then the command that writes $name.tif
  name=$1
  shift
  "$@"
  { printf '\000'; cat "$name.tif"; } > "$out/seed-$name.bin"
}

for c in none lzw lzw:2 zip zip:2 packbits jpeg zstd webp; do
  n=rgb-$(echo "$c" | tr ':' '-')
  seed "$n" tiffcp -c "$c" rgb.tif "$n.tif"
done
seed rgb-tiled-lzw tiffcp -c lzw -t -w 16 -l 16 rgb.tif rgb-tiled-lzw.tif
seed rgb-tiled-jpeg tiffcp -c jpeg -t -w 16 -l 16 rgb.tif rgb-tiled-jpeg.tif
seed rgb-planar-lzw tiffcp -c lzw -p separate rgb.tif rgb-planar-lzw.tif
seed rgb-planar-zip tiffcp -c zip -p separate -r 4 rgb.tif rgb-planar-zip.tif
seed rgb-strips-be tiffcp -B -c packbits -r 3 rgb.tif rgb-strips-be.tif
seed rgb-bigtiff tiffcp -8 -c zip rgb.tif rgb-bigtiff.tif
for c in none lzw:2 zip packbits jpeg; do
  n=gray-$(echo "$c" | tr ':' '-')
  seed "$n" tiffcp -c "$c" gray.tif "$n.tif"
done
seed gray16-zip convert gray.pgm -depth 16 -compress zip gray16-zip.tif
seed gray4 convert gray.pgm -depth 4 gray4.tif
seed palette-lzw convert rgb.ppm -colors 16 -type palette -compress lzw palette-lzw.tif
seed cmyk-lzw convert rgb.ppm -colorspace cmyk -compress lzw cmyk-lzw.tif
seed rgba-zip convert rgb.ppm -alpha set -channel A -evaluate set 50% -compress zip rgba-zip.tif
seed ycbcr-jpeg tiffcp -c jpeg -p contig rgb.tif ycbcr-jpeg.tif
for c in none packbits lzw g3 g3:2d g3:fill g4; do
  n=mono-$(echo "$c" | tr ':' '-')
  seed "$n" tiffcp -c "$c" mono.tif "$n.tif"
done
seed mono-g4-tiled tiffcp -c g4 -t -w 16 -l 16 mono.tif mono-g4-tiled.tif
seed multipage tiffcp -c lzw mono.tif gray.tif rgb.tif multipage.tif
