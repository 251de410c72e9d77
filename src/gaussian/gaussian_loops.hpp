// What the Gaussian module's loops share: the kernel table chosen at import, a peak's parameters as
// the kernels take them and the range of samples a peak reaches on an ascending axis (the call's
// state, its tiles and its looks for pending signals are in gaussian_call.hpp).
#pragma once
#include "gaussian/gaussian_call.hpp"
#include "gaussian/gaussian_kernels.hpp"
#include "gaussian/gaussian_terms.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

namespace gaussian {

using kernels::Peak;

// The kernels of the instruction set chosen at import (prepare_kernels).
extern const kernels::GaussianKernels* g_kernels;

// What reading a peak's parameters and searching its range cost, in terms.
constexpr std::size_t kPeakCost = 32;

inline Peak read_peak(const ArrayView<1>& params, Py_ssize_t i) noexcept {
    const double A = params.at(3 * i);
    const double mu = params.at(3 * i + 1);
    const double variance = params.at(3 * i + 2);
    const double twice_variance_variance = (variance + variance) * variance;
    return {A, mu, variance, 0.0 * A, twice_variance_variance};
}

// Below this many samples in a tile the range search costs more than the blocks it skips, which
// skip their exponentials anyway.
constexpr Py_ssize_t kSearchMin = 256;

inline bool searchable_axis(const double* x, Py_ssize_t n) noexcept {
    return n >= kSearchMin && g_kernels->ascending_numbers(x, std::size_t(n));
}

// A finite amplitude and centre and a finite positive variance: the exponent ((dx * -0.5) * dx) /
// variance, rounded operation by operation, then never decreases as x rises to mu and never
// increases beyond it, so on ascending x the samples with an exponent of at least the underflow
// bound form one index range. Outside it exp is +0.0 and the term (+0.0 * A) adds nothing to a y
// that holds no -0.0 (y starts at +0.0 and no sum of terms makes -0.0 from it).
inline bool has_reach(const Peak& p) noexcept {
    return std::isfinite(p.A) && std::isfinite(p.mu) && p.variance > 0.0 && std::isfinite(p.variance);
}

// The Jacobian's rows outside the range also skip the two divisions (they change no bit there when
// (v + v) * v is positive; it is +0.0 for a tiny variance).
inline bool has_jacobian_reach(const Peak& p) noexcept {
    return has_reach(p) && p.twice_variance_variance > 0.0;
}

struct Span {
    Py_ssize_t lo, hi;
};

// The index range of ascending x where the peak's exponent is at least the underflow bound, found
// by two binary searches evaluating the kernels' own exponent.
inline Span reach(const double* x, Py_ssize_t n, const Peak& p) noexcept {
    auto reaches = [&p](double xj) {
        return kernels::exponent(kernels::offset(xj, p.mu), -0.5, p.variance) >= kernels::kExpUnderflow;
    };
    // The exponent rises to mu and falls beyond it, so both ends reaching means every sample does.
    if (n == 0 || (reaches(x[0]) && reaches(x[n - 1]))) return {0, n};
    const double* peak = std::lower_bound(x, x + n, p.mu);
    const double* lo = std::partition_point(x, peak, [&](double xj) { return !reaches(xj); });
    const double* hi = std::partition_point(peak, x + n, reaches);
    return {lo - x, hi - x};
}

// exp of the peak's exponent, formed operation by operation; +0.0 below the underflow bound, where
// the platform's exp rounds to it too.
inline double straightforward_exp(double dx, double variance) noexcept {
    const double exponent = kernels::exponent(dx, -0.5, variance);
    return exponent < kernels::kExpUnderflow ? 0.0 : std::exp(exponent);
}
}  // namespace gaussian
