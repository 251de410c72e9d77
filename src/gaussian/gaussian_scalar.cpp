// The Gaussian kernels as plain loops, one sample at a time with the platform's exponential: the
// scalar path, and the exact reference the vector copies of gaussian_simd.cpp are held to.
#include "gaussian/gaussian_kernels.hpp"

#include <cmath>

namespace kernels::scalar {
namespace {

inline double exponent_of(double dx, const Peak& p) { return ((dx * -0.5) * dx) / p.variance; }

void add_peak(const double* x, double* y, std::size_t n, const Peak& p) noexcept {
    // Adds to what y already holds, so peaks accumulate over successive calls. An underflowed
    // exponential is still multiplied by A, so an infinite A yields NaN here.
    for (std::size_t j = 0; j < n; ++j) y[j] = (std::exp(exponent_of(x[j] - p.mu, p)) * p.A) + y[j];
}

void jacobian_tile(const double* x, std::size_t n, std::size_t lo, std::size_t hi, const Peak& p, double* d_A,
                   std::ptrdiff_t row_stride, bool spill) noexcept {
    for (std::size_t j = 0; j < n; ++j) {
        const double dx = x[j] - p.mu;
        double* row = d_A + std::ptrdiff_t(j) * row_stride;
        // This is the next Gaussian's first column, so Gaussians must run in ascending order, and
        // the last must not spill past its row.
        if (spill) row[3] = 0.0;
        if (j < lo || j >= hi) {
            // e is +0.0 there, and dividing t (a zero or NaN) by the positive divisors changes no bit.
            const double t = p.zero_term * dx;
            row[0] = 0.0;
            row[1] = t;
            row[2] = t * dx;
            continue;
        }
        const double e = std::exp(exponent_of(dx, p));
        const double t = (e * p.A) * dx;
        row[0] = e;
        row[1] = t / p.variance;
        row[2] = (t * dx) / p.twice_variance_variance;
    }
}

void write_unreached_rows(const double* x, std::size_t n_rows, const UnreachedColumns& cols, double* J,
                          std::ptrdiff_t row_stride) noexcept {
    for (std::size_t r = 0; r < n_rows; ++r) {
        double* row = J + std::ptrdiff_t(r) * row_stride;
        for (std::size_t c = 0; c < cols.n; ++c) {
            // Handled before dx is formed, since an infinite x would turn the product into NaN.
            if (cols.kind[c] == kColumnA) {
                row[c] = 0.0;
                continue;
            }
            const double dx = x[r] - cols.mu[c];
            const double t = cols.zero_term[c] * dx;
            row[c] = cols.kind[c] == kColumnVariance ? t * dx : t;
        }
    }
}

bool ascending_numbers(const double* x, std::size_t n) noexcept {
    if (n == 0) return true;
    // A single sample has no pair to compare, so NaN is tested here.
    if (!(x[0] == x[0])) return false;
    for (std::size_t j = 1; j < n; ++j) {
        // Negating <= rejects NaN as well as a descent; equal neighbours pass.
        if (!(x[j - 1] <= x[j])) return false;
    }
    return true;
}

bool holds_negative_zero(const double* y, std::size_t n) noexcept {
    for (std::size_t j = 0; j < n; ++j) {
        // -0.0 == 0.0 holds, so only the sign bit tells them apart.
        if (y[j] == 0.0 && std::signbit(y[j])) return true;
    }
    return false;
}

}  // namespace
}  // namespace kernels::scalar

namespace kernels::scalar {
extern const GaussianKernels kGaussian;
const GaussianKernels kGaussian = {
    scalar::add_peak,
    scalar::write_unreached_rows,
    scalar::jacobian_tile,
    scalar::ascending_numbers,
    scalar::holds_negative_zero,
};
}  // namespace kernels::scalar
