#include "app/GUI.h"

namespace veltrim {

void GUI::NormalizeImage(image_t& img, double t) {
    for (Eigen::MatrixXd& slice : img) {
        double* v = slice.data();
        const Eigen::Index n = slice.size();
        for (Eigen::Index i = 0; i < n; ++i) v[i] = v[i] >= t ? 1.0 : v[i] / t;
    }
}

}  // namespace veltrim
