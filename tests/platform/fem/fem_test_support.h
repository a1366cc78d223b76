#pragma once
// Small helpers shared by the finite-element tests: a State on a generated mesh, the per-frame JSON,
// the whole solve sequence, and reading a VTU file back through VTK's own XML reader.

#include "platform/fem/State.h"
#include "tests/platform/fem/test_meshes.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace veltrim::fem::testing {

inline std::unique_ptr<State> make_state(const TetMesh& m, int nRefs = 0) {
    auto s = std::make_unique<State>();
    s->mesh = std::make_unique<Mesh3D>();
    s->mesh->build_from_matrices(m.V, m.T);
    s->args["normalize_mesh"] = false;
    s->args["n_refs"] = nRefs;
    s->args["vismesh_rel_area"] = 1e-5;
    s->load_mesh();
    return s;
}

inline nlohmann::json frame(const std::string& formulation, int order, double E, double nu) {
    return {{"tensor_formulation", formulation},
            {"discr_order", order},
            {"params", {{"E", E}, {"nu", nu}}},
            {"problem", "PointBasedTensor"}};
}

inline void solve(State& s) {
    s.compute_mesh_stats();
    s.build_basis();
    s.assemble_rhs();
    s.assemble_stiffness_mat();
    s.solution_frames.clear();
    s.solve_export_to_file = false;
    s.solve_problem();
    s.solve_export_to_file = true;
}

// Reads a .vtu file with vtkXMLUnstructuredGridReader (system Python) and returns
// {"error": bool, "points": [[x,y,z]..], "cells": [[i..]..], "types": [..],
//  "point_data": [{"name", "components", "values"}..], "cell_data": [..], "field_data": {name: [..]}}.
inline nlohmann::json read_vtu(const std::string& path) {
    const std::string script = "read_vtu.py";
    {
        std::ofstream py(script);
        py << R"PY(import sys, json, vtk
errors = []
def on_error(obj, event):
    errors.append(event)
r = vtk.vtkXMLUnstructuredGridReader()
r.AddObserver("ErrorEvent", on_error)
r.GetExecutive().AddObserver("ErrorEvent", on_error)
r.SetFileName(sys.argv[1])
r.Update()
g = r.GetOutput()
def arrays(data):
    out = []
    for i in range(data.GetNumberOfArrays()):
        a = data.GetArray(i)
        nc = a.GetNumberOfComponents()
        vals = [a.GetComponent(t, c) for t in range(a.GetNumberOfTuples()) for c in range(nc)]
        vals = [None if v != v else v for v in vals]  # NaN as null
        out.append({"name": a.GetName(), "components": nc, "values": vals})
    return out
pts = [list(g.GetPoint(i)) for i in range(g.GetNumberOfPoints())]
cells, types = [], []
for c in range(g.GetNumberOfCells()):
    cell = g.GetCell(c)
    cells.append([cell.GetPointId(k) for k in range(cell.GetNumberOfPoints())])
    types.append(g.GetCellType(c))
fd = {}
f = g.GetFieldData()
for i in range(f.GetNumberOfArrays()):
    a = f.GetArray(i)
    fd[a.GetName()] = [a.GetComponent(t, 0) for t in range(a.GetNumberOfTuples())]
print(json.dumps({"error": len(errors) > 0, "points": pts, "cells": cells, "types": types,
                  "point_data": arrays(g.GetPointData()), "cell_data": arrays(g.GetCellData()),
                  "field_data": fd}))
)PY";
    }
    const std::string cmd = std::string(VELTRIM_SYSTEM_PYTHON) + " " + script + " '" + path + "' 2>read_vtu.err";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::string text;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = pclose(p);
    if (rc != 0) throw std::runtime_error("the VTK reader failed on " + path);
    return nlohmann::json::parse(text);
}

// Values of an array returned by read_vtu, null read as NaN.
inline std::vector<double> array_values(const nlohmann::json& array) {
    std::vector<double> v;
    for (const auto& x : array.at("values")) v.push_back(x.is_null() ? std::nan("") : x.get<double>());
    return v;
}

// The array of that name in a list returned by read_vtu (null if absent).
inline nlohmann::json find_array(const nlohmann::json& list, const std::string& name) {
    for (const auto& a : list)
        if (a["name"] == name) return a;
    return nullptr;
}

}  // namespace veltrim::fem::testing
