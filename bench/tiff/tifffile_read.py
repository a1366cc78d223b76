"""Best-of-5 time for tifffile to read pages start, start + step, ... of a stack into numpy.

With a fourth argument "memmap": the pages mapped (tifffile.memmap) and copied into one uint16 array."""
import sys
import time

import numpy as np
import tifffile

path, start, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
memmap = len(sys.argv) > 4 and sys.argv[4] == "memmap"
with tifffile.TiffFile(path) as t:
    n = len(t.pages)
key = list(range(start, n, step))
best = float("inf")
for _ in range(5):
    t0 = time.perf_counter()
    if memmap:
        a = np.array(tifffile.memmap(path, mode="r")[start::step])
    else:
        a = tifffile.imread(path, key=key)
    best = min(best, time.perf_counter() - t0)
    del a
print(best)
