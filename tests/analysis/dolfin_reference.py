"""Independent solve of a traction-analysis frame with FEniCS (dolfin).

Reads the body file (".all.vtu": the mesh vertices, its tetrahedra, the "displacement" at every
vertex) and the contact file (".withBoundary.vtu": the contact triangles) that Veltrim wrote for one
frame, rebuilds the tetrahedral mesh, marks the prescribed faces by the analysis' own rule (within
squared distance 0.01 of a contact-face centre: the sheet; boundary faces within 0.01 of the lowest
or highest plane: a cap), holds the caps at zero, takes the sheet's values at the vertices from
Veltrim's solution, solves linear elasticity with MUMPS (above 600 000 unknowns by conjugate
gradients with hypre's AMG to a relative residual of 1e-13) and prints a JSON summary comparing the
two solutions at the mesh vertices.

For ORDER 2 the sheet's edge nodes are not in the body file: their values are the thin-plate
interpolant (with its linear part) of the marker displacements, the analysis' own boundary data,
read from MARKERS (one marker a line: x y z ux uy uz, analysis units, frame-0 positions).

usage: dolfin_reference.py ALL.vtu WITHBOUNDARY.vtu ORDER E NU [MARKERS]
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


class ThinPlate:
    """f(x) = sum_i w_i phi(|x - p_i|) + c_0 + c . x, phi(r) = r^2 log r, sum w = 0, sum w p = 0,
    with the linear part over the directions the sites span (a flat sheet spans two)."""

    def __init__(self, sites, values):
        self.shift = sites.mean(axis=0)
        q = sites - self.shift
        self.scale = float(np.max(np.linalg.norm(q, axis=1))) or 1.0
        self.q = q / self.scale
        _, sv, vt = np.linalg.svd(self.q, full_matrices=False)
        self.dirs = vt[sv > 1e-8 * sv[0]].T if len(sv) and sv[0] > 0 else np.zeros((3, 0))
        n, r = len(self.q), self.dirs.shape[1]
        A = np.zeros((n + 1 + r, n + 1 + r))
        A[:n, :n] = self.phi(self.q[:, None, :] - self.q[None, :, :])
        P = self.poly(self.q)
        A[:n, n:] = P
        A[n:, :n] = P.T
        rhs = np.zeros((n + 1 + r, values.shape[1]))
        rhs[:n] = values
        sol = np.linalg.solve(A, rhs)
        self.w, self.c = sol[:n], sol[n:]

    @staticmethod
    def phi(d):
        r = np.linalg.norm(d, axis=-1)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(r > 0, r * r * np.log(r), 0.0)

    def poly(self, q):
        return np.hstack([np.ones((len(q), 1)), q @ self.dirs])

    def __call__(self, x):
        q = (np.atleast_2d(x) - self.shift) / self.scale
        return self.phi(q[:, None, :] - self.q[None, :, :]) @ self.w + self.poly(q) @ self.c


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
    nodes, tets, fields = read(all_path)
    if tets.shape[1] != 4:
        raise SystemExit("%s holds no tetrahedra" % all_path)
    u_ours = fields["displacement"].reshape(-1, 3)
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
    comp = np.empty(V.dim(), np.int64)
    for c in range(3):
        comp[V.sub(c).dofmap().dofs()] = c
    node_of_dof = np.array([index.find(x) for x in coords], np.int64)
    at_vertex = node_of_dof >= 0
    if order == 1 and not at_vertex.all():
        raise SystemExit("a P1 dof matches no vertex")
    ours = np.zeros(V.dim())
    ours[at_vertex] = u_ours[node_of_dof[at_vertex], comp[at_vertex]]

    # The sheet's values: Veltrim's at the vertices, the markers' interpolant at the edge nodes.
    g = dolfin.Function(V)
    bcs = [dolfin.DirichletBC(V, dolfin.Constant((0.0, 0.0, 0.0)), markers, 1), dolfin.DirichletBC(V, g, markers, 2)]
    sheet = np.array(sorted(bcs[1].get_boundary_values().keys()), np.int64)
    gv = np.zeros(V.dim())
    on_vertex = sheet[at_vertex[sheet]]
    gv[on_vertex] = ours[on_vertex]
    on_edge = sheet[~at_vertex[sheet]]
    if len(on_edge):
        if len(sys.argv) < 7:
            raise SystemExit("the sheet has edge nodes: their values need the markers file")
        data = np.loadtxt(sys.argv[6], ndmin=2)
        rbf = ThinPlate(data[:, :3], data[:, 3:6])
        for k in range(0, len(on_edge), 2000):
            d = on_edge[k:k + 2000]
            gv[d] = rbf(coords[d])[np.arange(len(d)), comp[d]]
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
    t0 = time.perf_counter()
    A, b = dolfin.assemble_system(a, L, bcs)
    t1 = time.perf_counter()
    uh = dolfin.Function(V)
    if V.dim() > 600000:  # MUMPS' factor of a million unknowns takes tens of GB: CG with AMG instead
        krylov = dolfin.KrylovSolver("cg", "hypre_amg")
        krylov.parameters["relative_tolerance"] = 1e-13
        krylov.parameters["absolute_tolerance"] = 1e-30
        krylov.parameters["maximum_iterations"] = 10000
        krylov.solve(A, uh.vector(), b)
    else:
        dolfin.solve(A, uh.vector(), b, "mumps")
    t2 = time.perf_counter()

    fixed = set()
    for bc in bcs:
        fixed.update(bc.get_boundary_values().keys())
    # Compared at the mesh vertices, where the body file holds Veltrim's solution.
    uv = uh.vector().get_local()
    diff = np.abs(uv - ours)[at_vertex]
    free = np.array([d not in fixed for d in range(len(uv))])
    fv = free[at_vertex]
    ref = float(np.max(np.abs(ours))) if at_vertex.any() else 0.0
    print(json.dumps({
        "tetrahedra": int(len(tets)), "dofs": int(len(uv)), "free_dofs": int(free.sum()),
        "compared_dofs": int(at_vertex.sum()), "compared_free_dofs": int(fv.sum()),
        "sheet_edge_dofs": int(len(on_edge)), "sheet_faces": counts[2], "cap_faces": counts[1],
        "max_abs": ref, "max_diff": float(diff.max()) if len(diff) else 0.0,
        "max_diff_free": float(diff[fv].max()) if fv.any() else 0.0,
        "assemble_s": t1 - t0, "solve_s": t2 - t1,
    }))


if __name__ == "__main__":
    main()
