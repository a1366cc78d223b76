#pragma once
// Forward-mode derivative number: a value and its gradient with respect to three variables
// (x, y, r of a cylinder in this program). Fixed size: no heap allocation.

#include <Eigen/Core>

#include <cassert>
#include <cstddef>
#include <limits>

namespace veltrim::fem {

struct DiffScalarBase {
    // Number of variables of the derivative numbers made on this thread. Every thread that creates
    // derivative numbers sets it to 3 first; the gradient itself always has three components.
    static inline thread_local std::size_t m_variableCount = 0;
    static void setVariableCount(std::size_t n) { m_variableCount = n; }
    static std::size_t getVariableCount() { return m_variableCount; }
};

class DScalar1 : public DiffScalarBase {
public:
    using Gradient = Eigen::Vector3d;

    // A constant: zero gradient.
    DScalar1(double value = 0.0) : value_(value), grad_(Gradient::Zero()) {}
    // Variable number index (0, 1 or 2) at the given value: its gradient is that unit vector.
    DScalar1(std::size_t index, double value) : value_(value), grad_(Gradient::Zero()) {
        assert(index < 3);
        grad_(static_cast<Eigen::Index>(index)) = 1.0;
    }
    DScalar1(double value, const Gradient& grad) : value_(value), grad_(grad) {}

    double getValue() const { return value_; }
    const Gradient& getGradient() const { return grad_; }

    DScalar1& operator+=(const DScalar1& o) {
        value_ += o.value_;
        grad_ += o.grad_;
        return *this;
    }
    DScalar1& operator-=(const DScalar1& o) {
        value_ -= o.value_;
        grad_ -= o.grad_;
        return *this;
    }
    DScalar1& operator*=(const DScalar1& o) {
        grad_ = grad_ * o.value_ + o.grad_ * value_;
        value_ *= o.value_;
        return *this;
    }
    DScalar1& operator/=(const DScalar1& o) { return *this = *this / o; }
    DScalar1& operator+=(double v) {
        value_ += v;
        return *this;
    }
    DScalar1& operator-=(double v) {
        value_ -= v;
        return *this;
    }
    DScalar1& operator*=(double v) {
        value_ *= v;
        grad_ *= v;
        return *this;
    }
    DScalar1& operator/=(double v) {
        value_ /= v;
        grad_ /= v;
        return *this;
    }

    friend DScalar1 operator+(DScalar1 a, const DScalar1& b) { return a += b; }
    friend DScalar1 operator-(DScalar1 a, const DScalar1& b) { return a -= b; }
    friend DScalar1 operator*(DScalar1 a, const DScalar1& b) { return a *= b; }
    // Quotient rule: (a / b)' = (a' b - b' a) / b^2.
    friend DScalar1 operator/(const DScalar1& a, const DScalar1& b) {
        const double inv = 1.0 / b.value_;
        return DScalar1(a.value_ * inv, (a.grad_ * b.value_ - b.grad_ * a.value_) * (inv * inv));
    }
    friend DScalar1 operator+(DScalar1 a, double v) { return a += v; }
    friend DScalar1 operator+(double v, DScalar1 a) { return a += v; }
    friend DScalar1 operator-(DScalar1 a, double v) { return a -= v; }
    friend DScalar1 operator-(double v, const DScalar1& a) { return DScalar1(v - a.value_, -a.grad_); }
    friend DScalar1 operator*(DScalar1 a, double v) { return a *= v; }
    friend DScalar1 operator*(double v, DScalar1 a) { return a *= v; }
    friend DScalar1 operator/(DScalar1 a, double v) { return a /= v; }
    friend DScalar1 operator/(double v, const DScalar1& a) { return DScalar1(v) / a; }
    friend DScalar1 operator-(const DScalar1& a) { return DScalar1(-a.value_, -a.grad_); }

    // Comparisons look at the values only.
    friend bool operator<(const DScalar1& a, const DScalar1& b) { return a.value_ < b.value_; }
    friend bool operator>(const DScalar1& a, const DScalar1& b) { return a.value_ > b.value_; }
    friend bool operator<=(const DScalar1& a, const DScalar1& b) { return a.value_ <= b.value_; }
    friend bool operator>=(const DScalar1& a, const DScalar1& b) { return a.value_ >= b.value_; }

private:
    double value_;
    Gradient grad_;
};

}  // namespace veltrim::fem

namespace Eigen {

// Lets dense Eigen matrices and vectors hold derivative numbers.
template <>
struct NumTraits<veltrim::fem::DScalar1> : GenericNumTraits<double> {
    using Real = veltrim::fem::DScalar1;
    using NonInteger = veltrim::fem::DScalar1;
    using Nested = veltrim::fem::DScalar1;
    using Literal = veltrim::fem::DScalar1;
    enum {
        IsComplex = 0,
        IsInteger = 0,
        IsSigned = 1,
        RequireInitialization = 1,
        ReadCost = 4,
        AddCost = 4,
        MulCost = 10
    };
    static inline double epsilon() { return std::numeric_limits<double>::epsilon(); }
    static inline double dummy_precision() { return 1e-12; }
    static inline int digits10() { return std::numeric_limits<double>::digits10; }
};

}  // namespace Eigen
