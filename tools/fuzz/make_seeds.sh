#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into OUT/{tiff,analysis_file,off}: small TIFF stacks
# from veltrim-make-sample (in BUILD), small analysis input files written with h5py (plain,
# compressed, chunked; tools/fuzz/make_analysis_seeds.py), and the OFF files checked in under fuzz/seeds/off.
# Usage: tools/fuzz/make_seeds.sh OUT BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
build=$2
mkdir -p "$out/tiff" "$out/analysis_file" "$out/off"

sample="$build/veltrim-make-sample"
"$sample" --size 24 --slices 10 --frames 1 --spacing 8 --radius 2 -o "$out/tiff/one_frame.tif" --csv /dev/null >/dev/null
"$sample" --size 24 --slices 10 --frames 2 --spacing 8 --radius 2 --noise 0 --seed 3 \
  -o "$out/tiff/two_frames.tif" --csv /dev/null >/dev/null

/usr/bin/python3 "$here/tools/fuzz/make_analysis_seeds.py" "$out/analysis_file"
cp "$here"/fuzz/seeds/off/*.off "$out/off/"
