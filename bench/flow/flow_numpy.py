"""Best-of-3 seconds per Horn-Schunck iteration in plain numpy (the whole-volume form: neighbour
means by slicing into a zero-padded copy, then P, the update), on a volume of the given size."""
import sys
import time

import numpy as np

slices, rows, cols, iters = (int(a) for a in sys.argv[1:5])
rng = np.random.default_rng(1)
shape = (slices, rows, cols)
ex, ey, ez, et = (rng.standard_normal(shape) * 0.1 for _ in range(4))
a2 = 0.1 * 0.1
d = ex * ex + ey * ey + ez * ez + a2


def mean6(v):
    p = np.pad(v, 1)
    return (p[1:-1, :-2, 1:-1] + p[1:-1, 2:, 1:-1] + p[1:-1, 1:-1, :-2] + p[1:-1, 1:-1, 2:] +
            p[:-2, 1:-1, 1:-1] + p[2:, 1:-1, 1:-1]) * (1.0 / 6.0)


best = float("inf")
for _ in range(3):
    vx = np.zeros(shape)
    vy = np.zeros(shape)
    vz = np.zeros(shape)
    t0 = time.perf_counter()
    for _ in range(iters):
        bx, by, bz = mean6(vx), mean6(vy), mean6(vz)
        q = (et + ex * bx + ey * by + ez * bz) * (1.0 / d)
        vx = bx - ex * q
        vy = by - ey * q
        vz = bz - ez * q
    best = min(best, (time.perf_counter() - t0) / iters)
print(best)
