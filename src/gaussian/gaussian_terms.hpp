// The Gaussian model's formulas, each written once over doubles and Highway's vectors alike: the
// scalar copy, the vector copies' whole vectors and their tails, and the module's own loops (the
// range search, the plain loops for outputs that share an input's memory) all compute a sample
// through these, so the operations and their order are the same everywhere. In a kernel copy of a
// vector target (ORVEX_KERNEL_TARGET) Highway's headers come first and its operations join the
// double ones; everything here has internal linkage, so no copy's code can stand in for another's.
#pragma once

// Each formula is inlined wherever it is used, as Highway's own operations are: a call between two
// of them would pass the vectors through memory.
#if defined(_MSC_VER) && !defined(__clang__)
#define ORVEX_FORMULA __forceinline
#else
#define ORVEX_FORMULA [[gnu::always_inline]] inline
#endif

#include "frame/kernel_copy.hpp"

// In a vector copy the formulas are compiled under the copy's target attributes, as its kernels are.
ORVEX_TARGET_CODE_BEGIN
namespace kernels {
namespace {

// A peak's parameters as doubles, read from its Peak where a formula uses them.
template <class Peak>
struct PeakValues {
    const Peak& p;
    double A() const { return p.A; }
    double variance() const { return p.variance; }
    double twice_variance_variance() const { return p.twice_variance_variance; }
};

ORVEX_FORMULA double Add(double a, double b) { return a + b; }
ORVEX_FORMULA double Sub(double a, double b) { return a - b; }
ORVEX_FORMULA double Mul(double a, double b) { return a * b; }
ORVEX_FORMULA double Div(double a, double b) { return a / b; }

#if defined(ORVEX_KERNEL_TARGET)
// SVE's vectors are built-in types, which argument-dependent lookup does not reach.
using hwy::HWY_NAMESPACE::Add;
using hwy::HWY_NAMESPACE::Div;
using hwy::HWY_NAMESPACE::Mul;
using hwy::HWY_NAMESPACE::Sub;
#endif

// A sample's distance from the centre: dx = x - mu.
template <class T>
ORVEX_FORMULA T offset(T x, T mu) { return Sub(x, mu); }
// Its exponent, ((dx * -0.5) * dx) / variance in this order (`minus_half` is -0.5): squaring dx
// first could overflow where this does not.
template <class T>
ORVEX_FORMULA T exponent(T dx, T minus_half, T variance) { return Div(Mul(Mul(dx, minus_half), dx), variance); }
// The term of exponential e, e * A (for e = +0.0, the peak's zero term +0.0 * A), and the model's
// sum with it: term + y.
template <class T>
ORVEX_FORMULA T term(T e, T A) { return Mul(e, A); }
template <class T>
ORVEX_FORMULA T sum(T term, T y) { return Add(term, y); }

// The Jacobian's entries from a term and dx: t = term * dx, d/dmu = t / variance and
// d/dvariance = (t * dx) / ((variance + variance) * variance); d/dA is e itself.
template <class T>
ORVEX_FORMULA T slope(T term, T dx) { return Mul(term, dx); }
template <class T>
ORVEX_FORMULA T curvature(T t, T dx) { return Mul(t, dx); }

// A row the peak reaches, from its exponential e. `peak` gives the peak's A, variance and
// (variance + variance) * variance as T (PeakValues for doubles), each taken where it is used.
template <class T, class P>
ORVEX_FORMULA void reached_entries(T e, T dx, const P& peak, T& d_A, T& d_mu, T& d_variance) {
    const T t = slope(term(e, peak.A()), dx);
    d_A = e;
    d_mu = Div(t, peak.variance());
    d_variance = Div(curvature(t, dx), peak.twice_variance_variance());
}
// A row whose exponent underflows: e is +0.0 and t = (+0.0 * A) * dx. With a finite positive
// variance and a positive (v + v) * v, dividing a zero or a NaN by them changes no bit, so the two
// divisions are left out.
template <class T>
ORVEX_FORMULA void unreached_entries(T zero, T zero_term, T dx, T& d_A, T& d_mu, T& d_variance) {
    const T t = slope(zero_term, dx);
    d_A = zero;
    d_mu = t;
    d_variance = curvature(t, dx);
}

}  // namespace
}  // namespace kernels
ORVEX_TARGET_CODE_END
