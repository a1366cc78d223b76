#!/usr/bin/env python3
"""Writes a marker stack the way a microscope file looks, independently of veltrim-make-sample: an
ImageJ hyperstack written by tifffile (axes TZCYX), the marker channel
among others, intensities in a small part of the integer range, a membrane of smooth profile that
is tilted across the slice, a lattice turned by an arbitrary angle, Gaussian blur and
signal-dependent noise. Frame t moves the markers rigidly: turned by t * rotate degrees about the
slice centre, then shifted by t * (drift_x, drift_y) pixels and t * dz slices (the membrane with
them in depth). Also writes the truth CSV (frame,marker,row,column,slice: row = x and column = y of
the marker axis, slice = z of its base; voxel centres at integer coordinates).

usage: foreign_stack.py OUT.tif OUT.csv key=value ...
"""
import math
import sys

import numpy as np
import tifffile


def blur(vol, sigma_xy, sigma_z):
    """Separable Gaussian blur over (z, y, x) with clamped edges."""
    for axis, sigma in ((0, sigma_z), (1, sigma_xy), (2, sigma_xy)):
        if sigma <= 0:
            continue
        r = int(math.ceil(3 * sigma))
        k = np.exp(-0.5 * (np.arange(-r, r + 1) / sigma) ** 2)
        k /= k.sum()
        pad = [(0, 0)] * 3
        pad[axis] = (r, r)
        p = np.pad(vol, pad, mode="edge")
        out = np.zeros_like(vol)
        n = vol.shape[axis]
        for i, w in enumerate(k):
            out += w * np.take(p, np.arange(i, i + n), axis=axis)
        vol = out
    return vol


def overlap(a0, a1, b0, b1):
    return np.clip(np.minimum(a1, b1) - np.maximum(a0, b0), 0, None)


def main():
    tif, csv = sys.argv[1], sys.argv[2]
    o = dict(rows=150, cols=170, slices=16, channels=3, marker_channel=1, radius=3.4, spacing=19.0,
             height=3.0, band=6.0, tilt=1.5, angle=7.0, blur=0.9, noise=0.03, bits=16, seed=3,
             level=0.25, frames=1, drift_x=0.0, drift_y=0.0, dz=0.0, rotate=0.0)
    for kv in sys.argv[3:]:
        k, v = kv.split("=")
        o[k] = type(o[k])(float(v)) if not isinstance(o[k], str) else v
    rng = np.random.default_rng(int(o["seed"]))
    rows, cols, slices = int(o["rows"]), int(o["cols"]), int(o["slices"])
    R, H = o["radius"], o["height"]

    # Membrane: smooth-edged band whose centre slice tilts linearly across the rows.
    zc0 = 0.45 * (slices - 1)
    def centre(x, y):
        return zc0 + o["tilt"] * ((x - (rows - 1) / 2) / rows + 0.4 * (y - (cols - 1) / 2) / cols)

    x = np.arange(rows)[:, None]
    y = np.arange(cols)[None, :]
    z = np.arange(slices)[:, None, None]

    # Lattice turned by angle about a point near the centre; markers keep 2 radii from the border
    # in every frame.
    nframes = int(o["frames"])
    a = math.radians(o["angle"])
    ca, sa = math.cos(a), math.sin(a)
    cx, cy = (rows - 1) / 2 + rng.uniform(0, 1), (cols - 1) / 2 + rng.uniform(0, 1)
    dx = o["spacing"] * math.sqrt(3) / 2
    reach = int(math.hypot(rows, cols) / dx) + 2
    last = nframes - 1
    margin = 2 * R + 3 + last * (abs(o["drift_x"]) + abs(o["drift_y"]) +
                                 abs(math.radians(o["rotate"])) * math.hypot(rows, cols) / 2)
    markers = []
    for i in range(-reach, reach + 1):
        for j in range(-reach, reach + 1):
            u, v = i * dx, j * o["spacing"] + (o["spacing"] / 2 if i % 2 else 0)
            mx, my = cx + ca * u - sa * v, cy + sa * u + ca * v
            if margin <= mx <= rows - 1 - margin and margin <= my <= cols - 1 - margin:
                markers.append((mx, my, centre(mx, my) - H / 2))

    def moved(t):
        b = math.radians(t * o["rotate"])
        cb, sb = math.cos(b), math.sin(b)
        out = []
        for mx, my, mz in markers:
            px, py = mx - (rows - 1) / 2, my - (cols - 1) / 2
            out.append(((rows - 1) / 2 + cb * px - sb * py + t * o["drift_x"],
                        (cols - 1) / 2 + sb * px + cb * py + t * o["drift_y"], mz + t * o["dz"]))
        return out

    bits = int(o["bits"])
    full = {8: 255, 16: 65535, 32: 1000.0}[bits]  # 32: float pages in arbitrary units
    peak = o["level"] * full
    sub = 8
    offs = (np.arange(sub) + 0.5) / sub - 0.5

    def render(t):
        zc = centre(x, y)[None, :, :] + t * o["dz"]
        d = np.abs(z - zc) - o["band"] / 2
        vol = 0.08 + 0.92 / (1.0 + np.exp(d / 0.6))
        for mx, my, mz in moved(t):
            r0, r1 = max(0, int(mx - R - 2)), min(rows - 1, int(mx + R + 2))
            c0, c1 = max(0, int(my - R - 2)), min(cols - 1, int(my + R + 2))
            rr = np.arange(r0, r1 + 1)[:, None, None, None] + offs[None, None, :, None] - mx
            cc = np.arange(c0, c1 + 1)[None, :, None, None] + offs[None, None, None, :] - my
            area = ((rr ** 2 + cc ** 2) <= R * R).mean(axis=(2, 3))
            zcov = overlap(np.arange(slices) - 0.5, np.arange(slices) + 0.5, mz, mz + H)
            cov = zcov[:, None, None] * area[None, :, :]
            vol[:, r0:r1 + 1, c0:c1 + 1] *= 1 - 0.85 * cov
        signal = blur(vol, o["blur"], o["blur"]) * peak
        # Shot-like noise: the standard deviation grows with the square root of the signal; "noise"
        # is its value at the membrane's brightness, as a fraction of that brightness.
        sd = o["noise"] * np.sqrt(signal * peak)
        marker = np.clip(signal + sd * rng.standard_normal(signal.shape), 0, full)
        return marker if bits == 32 else np.rint(marker)

    nch = int(o["channels"])
    dtype = {8: np.uint8, 16: np.uint16, 32: np.float32}[bits]
    data = np.empty((nframes, slices, nch, rows, cols), dtype=dtype)
    for t in range(nframes):
        for ch in range(nch):
            if ch == int(o["marker_channel"]):
                data[t, :, ch] = render(t).astype(dtype)
            else:  # another stain: a bright smooth blob above the membrane plus noise
                blob = np.exp(-(((x - cx) / (rows / 4)) ** 2 + ((y - cy) / (cols / 5)) ** 2 +
                                ((z - zc0 - 4) / 2.0) ** 2))
                other = (0.05 + 0.6 * blob) * peak + rng.normal(0, 0.02 * peak, (slices, rows, cols))
                data[t, :, ch] = np.clip(other if bits == 32 else np.rint(other), 0, full).astype(dtype)
    tifffile.imwrite(tif, data, imagej=True, metadata={"axes": "TZCYX"})
    with open(csv, "w") as f:
        f.write("frame,marker,row,column,slice\n")
        for t in range(nframes):
            for i, (mx, my, mz) in enumerate(moved(t)):
                f.write(f"{t},{i},{mx:.6f},{my:.6f},{mz:.6f}\n")


if __name__ == "__main__":
    main()
