#pragma once
// Forward-mode derivative number: a value and the gradient with respect to three variables.

#include <Eigen/Core>

#include <cstddef>

namespace veltrim::fem {

struct DiffScalarBase {
    // Variables of the derivative numbers made on this thread; the program sets it to 3.
    static inline thread_local std::size_t m_variableCount = 0;
    static void setVariableCount(std::size_t n) { m_variableCount = n; }
    static std::size_t getVariableCount() { return m_variableCount; }
};

class DScalar1 : public DiffScalarBase {
public:
    using Gradient = Eigen::Vector3d;

    DScalar1(double value = 0.0) : value_(value), grad_(Gradient::Zero()) {}  // constant
    // Variable number index (0..2) with value; its gradient is the unit vector of that index.
    DScalar1(std::size_t index, double value) : value_(value), grad_(Gradient::Zero()) { grad_(index) = 1.0; }
    DScalar1(double value, const Gradient& grad) : value_(value), grad_(grad) {}

    double getValue() const { return value_; }
    const Gradient& getGradient() const { return grad_; }

    DScalar1& operator+=(const DScalar1& o) { value_ += o.value_; grad_ += o.grad_; return *this; }
    DScalar1& operator-=(const DScalar1& o) { value_ -= o.value_; grad_ -= o.grad_; return *this; }
    DScalar1& operator*=(const DScalar1& o) { grad_ = grad_ * o.value_ + o.grad_ * value_; value_ *= o.value_; return *this; }
    DScalar1& operator+=(double v) { value_ += v; return *this; }
    DScalar1& operator-=(double v) { value_ -= v; return *this; }
    DScalar1& operator*=(double v) { value_ *= v; grad_ *= v; return *this; }
    DScalar1& operator/=(double v) { value_ /= v; grad_ /= v; return *this; }

    friend DScalar1 operator+(DScalar1 a, const DScalar1& b) { return a += b; }
    friend DScalar1 operator-(DScalar1 a, const DScalar1& b) { return a -= b; }
    friend DScalar1 operator*(DScalar1 a, const DScalar1& b) { return a *= b; }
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

    friend bool operator<(const DScalar1& a, const DScalar1& b) { return a.value_ < b.value_; }
    friend bool operator>(const DScalar1& a, const DScalar1& b) { return a.value_ > b.value_; }
    friend bool operator<=(const DScalar1& a, const DScalar1& b) { return a.value_ <= b.value_; }
    friend bool operator>=(const DScalar1& a, const DScalar1& b) { return a.value_ >= b.value_; }

private:
    double value_;
    Gradient grad_;
};

}  // namespace veltrim::fem
