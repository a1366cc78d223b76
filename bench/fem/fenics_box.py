"""Reference solve of the box benchmark with FEniCS (python3-dolfin).

Usage: fenics_box.py DIR ORDER SOLVER
DIR holds V.bin (#V x 3 doubles), T.bin (#T x 4 int32) and params.txt ("E nu ux uy uz": the
material and the displacement of the top face z = 1; the bottom z = 0 is clamped, the sides are
free). SOLVER is "direct" (MUMPS) or "cg" (CG + hypre algebraic multigrid, relative tolerance
1e-12). Writes DIR/fenics.bin: per node of the vector space (vertices and, for order 2, edge
midpoints) x, y, z, ux, uy, uz, and DIR/fenics.txt: "assembly_s solve_s peak_rss_MB unknowns".
"""
import resource
import sys
import time

import dolfin as df
import numpy as np

d, order, solver = sys.argv[1], int(sys.argv[2]), sys.argv[3]
V = np.fromfile(d + "/V.bin", dtype=np.float64).reshape(-1, 3)
T = np.fromfile(d + "/T.bin", dtype=np.int32).reshape(-1, 4)
E, nu, ux, uy, uz = np.loadtxt(d + "/params.txt")

mesh = df.Mesh()
ed = df.MeshEditor()
ed.open(mesh, "tetrahedron", 3, 3)
ed.init_vertices(len(V))
ed.init_cells(len(T))
for i, p in enumerate(V):
    ed.add_vertex(i, p)
for i, c in enumerate(T):
    ed.add_cell(i, c)
ed.close()

df.set_log_level(df.LogLevel.WARNING)
t0 = time.perf_counter()
W = df.VectorFunctionSpace(mesh, "Lagrange", order)
lam = E * nu / ((1 + nu) * (1 - 2 * nu))
mu = E / (2 * (1 + nu))
u, v = df.TrialFunction(W), df.TestFunction(W)
eps = lambda w: df.sym(df.grad(w))
sigma = lambda w: lam * df.tr(eps(w)) * df.Identity(3) + 2 * mu * eps(w)
a = df.inner(sigma(u), eps(v)) * df.dx
L = df.dot(df.Constant((0.0, 0.0, 0.0)), v) * df.dx
bcs = [df.DirichletBC(W, df.Constant((0.0, 0.0, 0.0)), "on_boundary && near(x[2], 0.0, 1e-9)"),
       df.DirichletBC(W, df.Constant((ux, uy, uz)), "on_boundary && near(x[2], 1.0, 1e-9)")]
A, b = df.assemble_system(a, L, bcs)
t1 = time.perf_counter()
w = df.Function(W)
if solver == "direct":
    # Symmetric (Cholesky) MUMPS with a METIS ordering: the unsymmetric default needs several
    # times the memory.
    df.PETScOptions.set("mat_mumps_icntl_7", 5)
    s = df.LUSolver(A, "mumps")
    s.parameters["symmetric"] = True
    s.solve(w.vector(), b)
else:
    s = df.PETScKrylovSolver("cg", "hypre_amg")
    s.parameters["relative_tolerance"] = 1e-12
    s.parameters["absolute_tolerance"] = 0.0
    s.parameters["maximum_iterations"] = 2000
    s.set_operator(A)
    s.solve(w.vector(), b)
t2 = time.perf_counter()
xyz = W.tabulate_dof_coordinates().reshape(-1, 3, 3)[:, 0, :]
vals = w.vector().get_local().reshape(-1, 3)
np.hstack([xyz, vals]).astype(np.float64).tofile(d + "/fenics.bin")
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
with open(d + "/fenics.txt", "w") as f:
    print(t1 - t0, t2 - t1, peak, W.dim(), file=f)
