#pragma once
// The true marker positions that veltrim-make-sample writes next to its stack.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltrim::test {

struct Truth {
    int frame, marker;
    double row, col, slice;
};

// Rows of the CSV at path (header line "frame,marker,row,column,slice" skipped); header gets it.
inline std::vector<Truth> ReadTruthCsv(const std::string& path, std::string* header = nullptr) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    if (header) *header = line;
    std::vector<Truth> v;
    while (std::getline(f, line)) {
        Truth t{};
        char c;
        std::istringstream s(line);
        s >> t.frame >> c >> t.marker >> c >> t.row >> c >> t.col >> c >> t.slice;
        v.push_back(t);
    }
    return v;
}

}  // namespace veltrim::test
