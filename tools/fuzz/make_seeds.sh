#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into OUT/{tiff,analysis_file,off}: small TIFF stacks
# from veltrim-make-sample (in BUILD) and tifffile, small analysis input files written with h5py (plain,
# compressed, chunked; tools/fuzz/make_analysis_seeds.py), and three small OFF files
# (points only, a tetrahedron, a COFF quad with a comment and colours).
# Usage: tools/fuzz/make_seeds.sh OUT BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
build=$2
mkdir -p "$out/tiff" "$out/analysis_file" "$out/off"

sample="$build/veltrim-make-sample"
"$sample" --size 18 --slices 10 --frames 1 --spacing 8 --radius 2 -o "$out/tiff/one_frame.tif" --csv /dev/null >/dev/null
# Small stacks of other layouts (a few kilobytes each, within the fuzzer's -max_len): two frames of
# two channels, 8-bit deflate strips, 32-bit float tiles.
/usr/bin/python3 - "$out/tiff" <<'PY'
import sys, numpy as np, tifffile
out = sys.argv[1]
rng = np.random.default_rng(3)
tifffile.imwrite(out + '/two_frames.tif', rng.integers(0, 65535, (2, 4, 2, 8, 8), dtype=np.uint16), imagej=True,
                 metadata={'axes': 'TZCYX'})
tifffile.imwrite(out + '/deflate8.tif', rng.integers(0, 255, (5, 12, 10), dtype=np.uint8), imagej=True,
                 metadata={'axes': 'ZYX'}, compression='zlib', rowsperstrip=4)
tifffile.imwrite(out + '/float_tiles.tif', rng.random((3, 32, 32), dtype=np.float32), photometric='minisblack',
                 tile=(16, 16), description='slices=3')
PY

/usr/bin/python3 "$here/tools/fuzz/make_analysis_seeds.py" "$out/analysis_file"
printf 'OFF\n2 0 0\n1.5e3 -2 3\n4 5 6\n' > "$out/off/points.off"
printf 'OFF\n4 4 6\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 1 2 3\n3 0 3 2\n' > "$out/off/tetrahedron.off"
printf '# a comment\nCOFF\n\n5 1 0\n0 0 0 1 1 1 1\n1 0 0 1 1 1 1\n1 1 0 1 1 1 1\n0 1 0 1 1 1 1\n0.5 0.5 1 1 1 1 1\n4 0 1 2 3\n' > "$out/off/quad_colours.off"
