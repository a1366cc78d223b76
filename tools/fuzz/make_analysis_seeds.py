#!/usr/bin/python3
# Writes three small valid analysis input files into the folder given: plain.h5 (2 frames of 3
# markers), compressed.h5 (the same with shuffle + gzip), chunked.h5 (3 frames of 4 markers, one
# row per chunk, with checksums). The bytes are the same on every run with the same h5py/libhdf5.
import sys, h5py, numpy as np
out = sys.argv[1]
def write(name, frames=2, nverts=3, **opts):
    with h5py.File(f"{out}/{name}.h5", "w") as f:
        for k, v in [("E", 600.5), ("nu", 0.41), ("max_tet_vol", 12.0)]:
            f[k] = np.float64(v)
        f["discr_order"] = np.int32(1)
        f["is_linear"] = np.bool_(True)
        f["n_refs"] = np.int32(0)
        f["vismesh_rel_area"] = np.float64(1e-5)
        for k, v in [("upsample", 3), ("imgRows", 64), ("imgCols", 80), ("layerPerImg", 12)]:
            f[k] = np.int32(v)
        for k, v in [("resolutionX", 0.3), ("resolutionY", 0.31), ("resolutionZ", 0.5)]:
            f[k] = np.float64(v)
        f["frames"] = np.int32(frames)
        f["Nverts"] = np.int32(nverts)
        f.create_dataset("V", data=np.arange(frames * nverts * 3, dtype=np.float64).reshape(-1, 3), **opts)
        f.create_dataset("F", data=np.array([[0, 1, 2]], dtype=np.int32), **opts)
        f.create_dataset("markerRCMap_mat", data=np.array([[0, 0, 0], [1, 0, 1], [2, 1, 0]], dtype=np.int32), **opts)
write("plain")
write("compressed", compression="gzip", shuffle=True)
write("chunked", frames=3, nverts=4, chunks=(1, 3), fletcher32=True)
