/*
 * Keeps an ordered list of prescribed displacements, one entry per id, and evaluates an entry at
 * given positions. Both add methods check their input and build a complete Condition before put
 * touches the list, so an exception from a check or from the interpolant's constructor leaves the
 * list as it was. Evaluation leaves out the same coordinate that was left out of the data points.
 */
#include "platform/fem/PointBasedTensorProblem.h"

#include "platform/fem/RBFInterpolation.h"

#include <algorithm>
#include <stdexcept>

namespace veltrim::fem {

namespace {

// The two remaining columns keep their order: coordinate 1 turns (x, y, z) into (x, z). A negative
// coordinate returns x whole.
Eigen::MatrixXd drop_column(const Eigen::MatrixXd& x, int coordinate) {
    if (coordinate < 0) return x;
    Eigen::MatrixXd out(x.rows(), 2);
    for (int j = 0, k = 0; j < 3; ++j)
        if (j != coordinate) out.col(k++) = x.col(j);
    return out;
}

}  // namespace

// An id that is added again moves to the end of the list, so it then counts as the latest
// condition where faces share nodes, and the entries that stood behind it move down by one index.
void PointBasedTensorProblem::put(Condition c) {
    conditions_.erase(std::remove_if(conditions_.begin(), conditions_.end(), [&](const Condition& o) { return o.id == c.id; }),
                      conditions_.end());
    conditions_.push_back(std::move(c));
}

void PointBasedTensorProblem::add_constant(int id, const Eigen::RowVector3d& value, const Dimensions& dimensions, bool isFinal) {
    if (!value.allFinite()) throw std::invalid_argument("add_constant: the value contains NaN or infinity");
    Condition c;
    c.id = id;
    c.dimensions = dimensions;
    c.is_final = isFinal;
    c.constant = value;
    put(std::move(c));
}

void PointBasedTensorProblem::add_function(int id, const Eigen::MatrixXd& values, const Eigen::MatrixXd& points,
                                           const std::string& function, double parameter, int coordinate,
                                           const Dimensions& dimensions, bool isFinal) {
    if (points.rows() != values.rows())
        throw std::invalid_argument("add_function: " + std::to_string(points.rows()) + " points but " +
                                    std::to_string(values.rows()) + " values");
    if (points.cols() != 3) throw std::invalid_argument("add_function: points must have 3 columns");
    if (values.cols() != 3) throw std::invalid_argument("add_function: values must have 3 columns");
    if (coordinate < -1 || coordinate > 2)
        throw std::invalid_argument("add_function: coordinate selector must be -1, 0, 1 or 2, got " + std::to_string(coordinate));
    Condition c;
    c.id = id;
    c.dimensions = dimensions;
    c.is_final = isFinal;
    c.coordinate = coordinate;
    c.function = std::make_shared<RBFInterpolation>(values, drop_column(points, coordinate), function, parameter);
    put(std::move(c));
}

// k is a place in conditions(), not a face id; at() throws std::out_of_range beyond the end.
Eigen::MatrixXd PointBasedTensorProblem::value(size_t k, const Eigen::MatrixXd& x) const {
    const Condition& c = conditions_.at(k);
    if (!c.function) return c.constant.replicate(x.rows(), 1);
    return c.function->interpolate(drop_column(x, c.coordinate));
}

}  // namespace veltrim::fem
