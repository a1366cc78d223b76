"""Independent solve of a traction-analysis frame with FEniCS (dolfin).

Reads the body file (".all.vtu": nodes, tetrahedra, nodal "displacement") and the contact file
(".withBoundary.vtu": the contact triangles) that Veltrim wrote for one frame, rebuilds the
tetrahedral mesh, marks the prescribed faces by the analysis' own rule (within squared distance
0.01 of a contact-face centre: the sheet; boundary faces within 0.01 of the lowest or highest
plane: a cap), takes the prescribed values from Veltrim's nodal solution there, solves linear
elasticity with MUMPS and prints a JSON summary comparing the two solutions.

usage: dolfin_reference.py ALL.vtu WITHBOUNDARY.vtu ORDER E NU
"""
import json
import sys
import time

import numpy as np
import vtk
from vtk.util.numpy_support import vtk_to_numpy

import dolfin


def read(path):
    r = vtk.vtkXMLUnstructuredGridReader()
    r.SetFileName(path)
    r.Update()
    g = r.GetOutput()
    pts = vtk_to_numpy(g.GetPoints().GetData()).astype(float)
    conn = vtk_to_numpy(g.GetCells().GetConnectivityArray()).astype(np.int64)
    n = g.GetNumberOfCells()
    cells = conn.reshape(n, -1) if n else np.zeros((0, 3), np.int64)
    arrays = {}
    pd = g.GetPointData()
    for i in range(pd.GetNumberOfArrays()):
        arrays[pd.GetArrayName(i)] = vtk_to_numpy(pd.GetArray(i)).astype(float)
    return pts, cells, arrays


def corners(groups):
    """Per group of sub-cells of one element, the nodes that appear in exactly one of them."""
    out = []
    for g in groups:
        vals, counts = np.unique(g, return_counts=True)
        c = vals[counts == 1]
        out.append(c)
    return np.array(out, dtype=np.int64)


class PointIndex:
    """Nodes found by position (to a tolerance relative to the body size)."""

    def __init__(self, pts, tol):
        self.pts, self.tol = pts, tol
        self.grid = {}
        for i, p in enumerate(pts):
            self.grid.setdefault(tuple(np.floor(p / tol).astype(np.int64)), []).append(i)

    def find(self, p):
        k = np.floor(np.asarray(p) / self.tol).astype(np.int64)
        best, bd = -1, self.tol
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for i in self.grid.get((k[0] + dx, k[1] + dy, k[2] + dz), ()):
                        d = np.max(np.abs(self.pts[i] - p))
                        if d < bd:
                            best, bd = i, d
        return best


def main():
    all_path, contact_path, order, E, nu = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    nodes, cells, fields = read(all_path)
    u_ours = fields["displacement"].reshape(-1, 3)
    tets = cells if order == 1 else corners(cells.reshape(-1, 8, 4))
    used = np.unique(tets)
    vid = -np.ones(len(nodes), np.int64)
    vid[used] = np.arange(len(used))
    X = nodes[used]

    mesh = dolfin.Mesh()
    ed = dolfin.MeshEditor()
    ed.open(mesh, "tetrahedron", 3, 3)
    ed.init_vertices(len(X))
    for i, p in enumerate(X):
        ed.add_vertex(i, p)
    ed.init_cells(len(tets))
    for i, t in enumerate(tets):
        ed.add_cell(i, vid[t])
    ed.close()

    cpts, ctri, _ = read(contact_path)
    centres = cpts[ctri].mean(axis=1)
    zlow, zhigh = X[:, 2].min(), X[:, 2].max()
    cindex = PointIndex(centres, 0.1)
    markers = dolfin.MeshFunction("size_t", mesh, 2, 0)
    mesh.init(2, 3)
    counts = {1: 0, 2: 0}
    for f in dolfin.facets(mesh):
        m = f.midpoint()
        p = np.array([m.x(), m.y(), m.z()])
        near = cindex.find(p)
        if near >= 0 and np.sum((centres[near] - p) ** 2) < 0.01:
            markers[f] = 2
        elif f.exterior() and (abs(p[2] - zlow) < 0.01 or abs(p[2] - zhigh) < 0.01):
            markers[f] = 1
        else:
            continue
        counts[markers[f]] += 1

    V = dolfin.VectorFunctionSpace(mesh, "Lagrange", order)
    scale = float(np.max(np.ptp(nodes, axis=0)))
    index = PointIndex(nodes, 1e-9 * scale)
    coords = V.tabulate_dof_coordinates()
    g = dolfin.Function(V)
    gv = g.vector().get_local()
    node_of_dof = np.empty(len(coords), np.int64)
    for comp in range(3):
        for dof in V.sub(comp).dofmap().dofs():
            n = index.find(coords[dof])
            if n < 0:
                raise SystemExit("dof %d at %s matches no node" % (dof, coords[dof]))
            node_of_dof[dof] = n
            gv[dof] = u_ours[n, comp]
    g.vector().set_local(gv)
    g.vector().apply("insert")

    # Constants, not literals: the compiled form then does not depend on the values and is cached.
    mu = dolfin.Constant(E / (2 * (1 + nu)))
    lmbda = dolfin.Constant(E * nu / ((1 + nu) * (1 - 2 * nu)))
    u, v = dolfin.TrialFunction(V), dolfin.TestFunction(V)
    eps = lambda w: dolfin.sym(dolfin.grad(w))
    sigma = lambda w: 2 * mu * eps(w) + lmbda * dolfin.tr(eps(w)) * dolfin.Identity(3)
    a = dolfin.inner(sigma(u), eps(v)) * dolfin.dx
    L = dolfin.dot(dolfin.Constant((0.0, 0.0, 0.0)), v) * dolfin.dx
    bcs = [dolfin.DirichletBC(V, g, markers, 1), dolfin.DirichletBC(V, g, markers, 2)]
    t0 = time.perf_counter()
    A, b = dolfin.assemble_system(a, L, bcs)
    t1 = time.perf_counter()
    uh = dolfin.Function(V)
    dolfin.solve(A, uh.vector(), b, "mumps")
    t2 = time.perf_counter()

    fixed = set()
    for bc in bcs:
        fixed.update(bc.get_boundary_values().keys())
    uv = uh.vector().get_local()
    diff = np.abs(uv - gv)
    free = np.array([d not in fixed for d in range(len(uv))])
    ref = float(np.max(np.abs(gv))) if len(gv) else 0.0
    print(json.dumps({
        "tetrahedra": int(len(tets)), "dofs": int(len(uv)), "free_dofs": int(free.sum()),
        "sheet_faces": counts[2], "cap_faces": counts[1],
        "max_abs": ref, "max_diff": float(diff.max()), "max_diff_free": float(diff[free].max()) if free.any() else 0.0,
        "assemble_s": t1 - t0, "solve_s": t2 - t1,
    }))


if __name__ == "__main__":
    main()
