// The Gaussian kernels over contiguous native arrays: one table per kernel path (cmake/kernel_paths.cmake),
// filled by the copy of gaussian_simd.cpp compiled for that path (its scalar copy included). The tables hold
// plain functions on plain doubles, so this header stays free of vector types and of the interpreter.
#pragma once
#include <cstddef>

namespace kernels {

// One Gaussian's parameters as the kernels use them. `zero_term` is (+0.0 * A), the term of a sample
// whose exponential is +0.0; `twice_variance_variance` is ((variance + variance) * variance).
struct Peak {
    double A;
    double mu;
    double variance;
    double zero_term;
    double twice_variance_variance;
};

// What a row of J holds where no Gaussian reaches it, column by column: per column c < n the centre
// and zero term of its Gaussian and the kind of entry (kColumnA, kColumnMu or kColumnVariance).
struct UnreachedColumns {
    const double* mu;
    const double* zero_term;
    const double* kind;
    std::size_t n;
};

constexpr double kColumnA = 0.0;
constexpr double kColumnMu = 1.0;
constexpr double kColumnVariance = 2.0;

struct GaussianKernels {
    // y[j] = (e * A) + y[j] for j < n, e = exp(((x[j] - mu) * -0.5) * (x[j] - mu)) / variance).
    void (*add_peak)(const double* x, double* y, std::size_t n, const Peak& peak) noexcept;
    // Rows j < n_rows of J (row j at J + j * row_stride), columns c < columns.n, as the rows no
    // Gaussian reaches hold them: +0.0 for d/dA, t = zero_term * dx for d/dmu and t * dx for
    // d/dvariance, dx = x[j] - mu; each row is written contiguously and whole.
    void (*write_unreached_rows)(const double* x, std::size_t n_rows, const UnreachedColumns& columns,
                                 double* J, std::ptrdiff_t row_stride) noexcept;
    // The three entries of rows j < n at d_A[j * row_stride + c], c = 0, 1, 2. Rows outside [lo, hi)
    // are known to have an exponent below the underflow bound and a peak whose cheap values are
    // exact there (see gaussian_eval.cpp). With `spill`, each row's entry d_A[j * row_stride + 3]
    // gets +0.0 (the d/dA entry of a Gaussian that does not reach the row, else overwritten by the
    // next Gaussian's), which lets a row's three entries go out as one plain store, not a masked one.
    void (*jacobian_tile)(const double* x, std::size_t n, std::size_t lo, std::size_t hi, const Peak& peak,
                          double* d_A, std::ptrdiff_t row_stride, bool spill) noexcept;
    // x[j - 1] <= x[j] for every j < n, and no NaN.
    bool (*ascending_numbers)(const double* x, std::size_t n) noexcept;
    bool (*holds_negative_zero)(const double* y, std::size_t n) noexcept;
};

// Each copy's table is kernels::<path>::kGaussian; gaussian/gaussian_copies.hpp (generated)
// declares those the build has.

// Below this exponent exp rounds to +0.0 (e**-745.14 is under half the smallest subnormal).
constexpr double kExpUnderflow = -746.0;

}  // namespace kernels
