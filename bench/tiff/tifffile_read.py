"""Best-of-5 time for tifffile to read pages start, start + step, ... of a stack into numpy."""
import sys
import time

import tifffile

path, start, step = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with tifffile.TiffFile(path) as t:
    n = len(t.pages)
key = list(range(start, n, step))
best = float("inf")
for _ in range(5):
    t0 = time.perf_counter()
    a = tifffile.imread(path, key=key)
    best = min(best, time.perf_counter() - t0)
assert a.shape[0] == len(key)
print(best)
