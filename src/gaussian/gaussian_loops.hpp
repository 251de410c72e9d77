// What the Gaussian module's loops share: the kernel table chosen at import, tiles of samples as
// native memory, a peak's parameters as the kernels take them, the range of samples a peak reaches
// on an ascending axis, and the pending-signal clock of a long call.
#pragma once
#include "frame/buffer.hpp"
#include "gaussian/gaussian_kernels.hpp"

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

namespace gaussian {

using frame::ArrayView;
using kernels::Peak;

// The kernels of the instruction set chosen at import (prepare_kernels).
extern const kernels::GaussianKernels* g_kernels;

// Pending signals are looked at after about this many terms, counted across Gaussians and tiles, so
// that Ctrl-C stops a long call within a small fraction of a second whatever its shape.
constexpr std::size_t kSignalPeriod = std::size_t{1} << 20;
// What reading a peak's parameters and searching its range cost, in terms.
constexpr std::size_t kPeakCost = 32;

class SignalClock {
public:
    // False with the signal handler's exception (KeyboardInterrupt) pending.
    bool tick(std::size_t terms) noexcept {
        done_ += terms;
        if (done_ < kSignalPeriod) return true;
        done_ = 0;
        return PyErr_CheckSignals() == 0;
    }

private:
    std::size_t done_ = 0;
};

// Samples are processed in tiles that fit the first cache levels; a tile of a view that is not
// native contiguous memory is gathered into a buffer first.
constexpr Py_ssize_t kTile = 4096;

class Buffer {
public:
    bool allocate(std::size_t n) noexcept {
        data_.reset(new (std::nothrow) double[n]);
        if (!data_) PyErr_NoMemory();
        return bool(data_);
    }
    double* get() const noexcept { return data_.get(); }

private:
    std::unique_ptr<double[]> data_;
};

// The view's elements as a native array, or null where they are strided or misaligned.
inline double* native(const ArrayView<1>& v) noexcept {
    char* data = v.data();
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) return nullptr;
    if (v.shape(0) > 1 && v.stride(0) != Py_ssize_t(sizeof(double))) return nullptr;
    return reinterpret_cast<double*>(data);
}

inline double* gather(const ArrayView<1>& v, Py_ssize_t first, Py_ssize_t n, double* out) noexcept {
    for (Py_ssize_t j = 0; j < n; ++j) out[j] = v.at(first + j);
    return out;
}

inline void scatter(const double* in, Py_ssize_t first, Py_ssize_t n, const ArrayView<1>& v) noexcept {
    for (Py_ssize_t j = 0; j < n; ++j) v.set(first + j, in[j]);
}

// The bytes a view's elements occupy, [lo, hi); empty for an empty view.
struct Extent {
    std::uintptr_t lo = 0, hi = 0;
};

template <int Dims>
inline Extent extent_of(const ArrayView<Dims>& v) noexcept {
    Extent e;
    std::intptr_t lo = 0, hi = 0;
    for (int d = 0; d < Dims; ++d) {
        if (v.shape(d) == 0) return e;
        const std::intptr_t reach = std::intptr_t(v.shape(d) - 1) * v.stride(d);
        (reach < 0 ? lo : hi) += reach;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(v.data());
    e.lo = base + std::uintptr_t(lo);
    e.hi = base + std::uintptr_t(hi) + sizeof(double);
    return e;
}

template <int Dims>
inline bool overlaps(const ArrayView<Dims>& out, const ArrayView<1>& in) noexcept {
    const Extent a = extent_of(out), b = extent_of(in);
    return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi;
}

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
        const double dx = xj - p.mu;
        return ((dx * -0.5) * dx) / p.variance >= kernels::kExpUnderflow;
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
    const double exponent = ((dx * -0.5) * dx) / variance;
    return exponent < kernels::kExpUnderflow ? 0.0 : std::exp(exponent);
}
// A tile of samples as native memory: the view's own where it is contiguous, else gathered.
class Tiles {
public:
    bool open(const ArrayView<1>& v, Py_ssize_t m) noexcept {
        view_ = &v;
        native_ = native(v);
        return native_ != nullptr || buffer_.allocate(std::size_t(std::min(m, kTile)));
    }
    double* load(Py_ssize_t first, Py_ssize_t n) const noexcept {
        return native_ != nullptr ? native_ + first : gather(*view_, first, n, buffer_.get());
    }
    void store(Py_ssize_t first, Py_ssize_t n) const noexcept {
        if (native_ == nullptr) scatter(buffer_.get(), first, n, *view_);
    }

private:
    const ArrayView<1>* view_ = nullptr;
    double* native_ = nullptr;
    Buffer buffer_;
};
}  // namespace gaussian
