#pragma once
// Reading the exported files back with the real readers (system Python: VTK's XML reader,
// tifffile, meshio), and small file helpers for the export tests.

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrim::test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a Python script with the system interpreter; returns its standard output and sets ok from
// its exit status. The script is written to <name>.<pid>.py in the working directory (tests of one
// program run in parallel there); standard error goes next to it with ".err".
inline std::string RunPython(const std::string& script, const std::string& args, bool& ok,
                             const std::string& name = "readback") {
    const std::string scriptName = name + "." + std::to_string(getpid()) + ".py";
    std::ofstream(scriptName) << script;
    const std::string cmd =
        std::string(VELTRIM_SYSTEM_PYTHON) + " " + scriptName + " " + args + " 2>" + scriptName + ".err";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ok = pclose(p) == 0;
    return out;
}

// {"error": bool, "points": [[x,y,z]..], "cells": [[i..]..], "types": [..],
//  "point_data": [{"name", "components", "values"}..], "cell_data": [..],
//  "active_point_vectors", "active_point_scalars", "active_cell_vectors"} of one .vtu file, read
// by vtkXMLUnstructuredGridReader (NaN read as null).
inline nlohmann::json ReadVtu(const std::string& path) {
    static const char* script = R"PY(import sys, json, vtk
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
        vals = [None if v != v else v for v in vals]
        out.append({"name": a.GetName(), "components": nc, "values": vals})
    return out
def name(a):
    return a.GetName() if a is not None else ""
pts = [list(g.GetPoint(i)) for i in range(g.GetNumberOfPoints())]
cells, types = [], []
for c in range(g.GetNumberOfCells()):
    cell = g.GetCell(c)
    cells.append([cell.GetPointId(k) for k in range(cell.GetNumberOfPoints())])
    types.append(g.GetCellType(c))
print(json.dumps({"error": len(errors) > 0, "points": pts, "cells": cells, "types": types,
                  "point_data": arrays(g.GetPointData()), "cell_data": arrays(g.GetCellData()),
                  "active_point_vectors": name(g.GetPointData().GetVectors()),
                  "active_point_scalars": name(g.GetPointData().GetScalars()),
                  "active_cell_vectors": name(g.GetCellData().GetVectors())}))
)PY";
    bool ok = false;
    const std::string out = RunPython(script, "'" + path + "'", ok, "read_vtu");
    if (!ok) throw std::runtime_error("the VTK reader failed on " + path);
    return nlohmann::json::parse(out);
}

// The array of that name in a point_data or cell_data list of ReadVtu (null when absent).
inline nlohmann::json FindArray(const nlohmann::json& list, const std::string& name) {
    for (const auto& a : list)
        if (a["name"] == name) return a;
    return nullptr;
}

// Files in dir whose names start with prefix and end with suffix, sorted.
inline std::vector<std::string> FilesLike(const std::string& dir, const std::string& prefix,
                                          const std::string& suffix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n.size() >= prefix.size() + suffix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace veltrim::test
