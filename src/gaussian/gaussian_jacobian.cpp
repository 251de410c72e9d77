// The Jacobian's loops: the straightforward one for an output that shares memory with an input,
// the banded one that writes J row segment by row segment, and the one for a J known to hold
// NumPy's zeros, which leaves its +0.0 entries as they are.
#include "gaussian_eval.hpp"
#include "gaussian_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace gaussian {
namespace {

bool fill_jacobian_in_order(const ArrayView<1>& x, const ArrayView<1>& params, Py_ssize_t m,
                            Py_ssize_t n_gauss, const ArrayView<2>& J) noexcept {
    SignalClock clock;
    for (Py_ssize_t i = 0; i < n_gauss; ++i) {
        const Peak p = read_peak(params, i);
        for (Py_ssize_t j = 0; j < m; ++j) {
            const double dx = x.at(j) - p.mu;
            const double e = straightforward_exp(dx, p.variance);
            const double t = (e * p.A) * dx;
            J.set(j, 3 * i, e);
            J.set(j, 3 * i + 1, t / p.variance);
            J.set(j, 3 * i + 2, (t * dx) / p.twice_variance_variance);
            if (!clock.tick(1)) return false;
        }
        if (!clock.tick(1)) return false;
    }
    return true;
}

// J's rows [row0, row0 + n) in the columns of Gaussians [g0, g0 + count), from per-Gaussian column
// bands of `band` entries; each row segment is written in column order.
void write_rows(const ArrayView<2>& J, Py_ssize_t row0, std::size_t n, Py_ssize_t g0,
                std::size_t count, const double* bands, std::size_t band) noexcept {
    const Py_ssize_t row_stride = J.stride(0), column_stride = J.stride(1);
    constexpr Py_ssize_t kItem = sizeof(double);
    char* first = J.data() + row0 * row_stride + 3 * g0 * column_stride;
    if (column_stride == kItem && row_stride % kItem == 0 &&
        reinterpret_cast<std::uintptr_t>(first) % alignof(double) == 0) {
        g_kernels->write_rows(bands, band, 3 * count, n, reinterpret_cast<double*>(first),
                              row_stride / kItem);
        return;
    }
    for (std::size_t r = 0; r < n; ++r) {
        char* row = first + Py_ssize_t(r) * row_stride;
        for (std::size_t c = 0; c < 3 * count; ++c) {
            ArrayView<2>::store(row + Py_ssize_t(c) * column_stride, bands[c * band + r]);
        }
    }
}

Py_ssize_t clamp_to_band(Py_ssize_t index, Py_ssize_t first, Py_ssize_t n) noexcept {
    return std::clamp(index - first, Py_ssize_t{0}, n);
}

// J from NumPy's own zeros holds +0.0 everywhere, so rows a Gaussian does not reach need only the
// entries that differ from +0.0 there (the signed zeros of d/dmu and d/dvariance, NaN for an
// infinite sample), and its reached rows are written where they lie. Where most rows of a tile
// are unreached, the tile's rows are written whole and contiguously first (cheaper than an entry
// scattered to a cache line of its own each), then the reached rows over them. A tile of rows
// stays in the cache while every Gaussian writes into it.
constexpr Py_ssize_t kSparseTile = 256;

struct SparseJacobian {
    char* J;
    Py_ssize_t row_stride;  // in doubles
};

void write_reached_rows(const double* x, Py_ssize_t first, Py_ssize_t n, const Peak& p, Py_ssize_t g,
                        const SparseJacobian& out) noexcept {
    double* row = reinterpret_cast<double*>(out.J) + first * out.row_stride + 3 * g;
    g_kernels->jacobian_rows(x + first, std::size_t(n), p, row, out.row_stride);
}

void write_unreached_entries(const double* x, Py_ssize_t first, Py_ssize_t n, const Peak& p, Py_ssize_t g,
                          const SparseJacobian& out) noexcept {
    if (n <= 0) return;
    double* row = reinterpret_cast<double*>(out.J) + first * out.row_stride + 3 * g;
    g_kernels->write_underflow_rows(x + first, std::size_t(n), p, row + 1, row + 2, out.row_stride);
}

struct Reached {
    Peak peak;
    Span span;
};

// Per column of J, what its unreached rows hold (see kernels::UnreachedColumns), read once per call.
class UnreachedColumns {
public:
    // False with MemoryError or a signal handler's exception pending.
    bool build(const ArrayView<1>& params, Py_ssize_t n_gauss, SignalClock& clock) noexcept {
        const std::size_t n = 3 * std::size_t(n_gauss);
        if (!values_.allocate(3 * n)) return false;
        double* mu = values_.get();
        double* zero_term = mu + n;
        double* kind = zero_term + n;
        for (Py_ssize_t g = 0; g < n_gauss; ++g) {
            const Peak p = read_peak(params, g);
            for (std::size_t k = 0; k < 3; ++k) {
                mu[3 * g + k] = p.mu;
                zero_term[3 * g + k] = p.zero_term;
            }
            kind[3 * g] = kernels::kColumnA;
            kind[3 * g + 1] = kernels::kColumnMu;
            kind[3 * g + 2] = kernels::kColumnVariance;
            if (!clock.tick(kPeakCost)) return false;
        }
        columns_ = {mu, zero_term, kind, n};
        return true;
    }
    const kernels::UnreachedColumns& get() const noexcept { return columns_; }

private:
    Buffer values_;
    kernels::UnreachedColumns columns_{};
};

Span clamp_to_rows(Span s, Py_ssize_t s0, Py_ssize_t ns) noexcept {
    const Py_ssize_t lo = std::clamp(s.lo, s0, s0 + ns);
    return {lo, std::clamp(s.hi, lo, s0 + ns)};
}

// Writing whole unreached rows, then each Gaussian's reached rows over them, costs a pass over
// all of the rows' cache lines; the entries alone, a scattered store per unreached row and
// Gaussian. Measured on 16 peaks over 4096 rows, the rows pay once more than half of a tile's
// (row, Gaussian) pairs are unreached, and cost more below that.
bool unreached_rows_pay(const Reached* peaks, Py_ssize_t n_gauss, Py_ssize_t s0, Py_ssize_t ns) noexcept {
    Py_ssize_t unreached = 0;
    for (Py_ssize_t g = 0; g < n_gauss; ++g) {
        const Span s = clamp_to_rows(peaks[g].span, s0, ns);
        unreached += ns - (s.hi - s.lo);
    }
    return 2 * unreached > ns * n_gauss;
}

// Whole rows are written a band of columns at a time, so that a tile of very wide rows tells the
// clock how far it has got as it goes.
constexpr std::size_t kWholeRowEntries = std::size_t{1} << 16;

bool write_whole_rows(const double* x, std::size_t n, const kernels::UnreachedColumns& columns, double* J,
                      Py_ssize_t row_stride, SignalClock& clock) noexcept {
    const std::size_t width = std::max<std::size_t>(64, kWholeRowEntries / n);
    for (std::size_t c0 = 0; c0 < columns.n; c0 += width) {
        const std::size_t count = std::min(width, columns.n - c0);
        const kernels::UnreachedColumns band{columns.mu + c0, columns.zero_term + c0, columns.kind + c0, count};
        g_kernels->write_unreached_rows(x, n, band, J + c0, row_stride);
        if (!clock.tick(n * count)) return false;
    }
    return true;
}

// Rows [t0, t0 + n) of J, x already native: each Gaussian's span found once for the tile. Every
// entry written counts as a term, as does each Gaussian's own work per stretch of rows.
bool fill_jacobian_tile_sparse(const double* x, Py_ssize_t t0, Py_ssize_t n, const ArrayView<1>& params,
                               Py_ssize_t n_gauss, Reached* peaks, const kernels::UnreachedColumns& columns,
                               const SparseJacobian& whole, SignalClock& clock) noexcept {
    SparseJacobian out = whole;
    out.J += t0 * whole.row_stride * Py_ssize_t(sizeof(double));
    const bool searchable = searchable_axis(x, n);
    if (!clock.tick(std::size_t(n))) return false;
    for (Py_ssize_t g = 0; g < n_gauss; ++g) {
        const Peak p = read_peak(params, g);
        peaks[g] = {p, searchable && has_jacobian_reach(p) ? reach(x, n, p) : Span{0, n}};
        if (!clock.tick(kPeakCost)) return false;
    }
    for (Py_ssize_t s0 = 0; s0 < n; s0 += kSparseTile) {
        const Py_ssize_t ns = std::min(kSparseTile, n - s0);
        // A Gaussian without reach spans every row, so its columns are overwritten in full.
        const bool whole_rows = unreached_rows_pay(peaks, n_gauss, s0, ns);
        if (!clock.tick(std::size_t(n_gauss))) return false;
        if (whole_rows && !write_whole_rows(x + s0, std::size_t(ns), columns,
                                            reinterpret_cast<double*>(out.J) + s0 * out.row_stride,
                                            out.row_stride, clock)) {
            return false;
        }
        for (Py_ssize_t g = 0; g < n_gauss; ++g) {
            const Peak& p = peaks[g].peak;
            const Span s = clamp_to_rows(peaks[g].span, s0, ns);
            if (!whole_rows) write_unreached_entries(x, s0, s.lo - s0, p, g, out);
            if (s.hi > s.lo) write_reached_rows(x, s.lo, s.hi - s.lo, p, g, out);
            if (!whole_rows) write_unreached_entries(x, s.hi, s0 + ns - s.hi, p, g, out);
            const std::size_t reached = std::size_t(s.hi - s.lo);
            const std::size_t unreached = whole_rows ? 0 : 2 * (std::size_t(ns) - reached);
            if (!clock.tick(reached + unreached + kPeakCost)) return false;
        }
    }
    return true;
}

// J's layout lets its rows be addressed as doubles: aligned, columns adjacent, rows a whole number
// of doubles apart.
bool addressable_rows(const ArrayView<2>& J) noexcept {
    constexpr Py_ssize_t kItem = sizeof(double);
    return reinterpret_cast<std::uintptr_t>(J.data()) % alignof(double) == 0 &&
           (J.shape(1) <= 1 || J.stride(1) == kItem) && J.stride(0) % kItem == 0;
}

bool fill_jacobian_sparse(const ArrayView<1>& x, const ArrayView<1>& params, Py_ssize_t m,
                          Py_ssize_t n_gauss, const ArrayView<2>& J) noexcept {
    Tiles xs;
    std::unique_ptr<Reached[]> peaks(new (std::nothrow) Reached[std::size_t(n_gauss)]);
    if (!peaks) {
        PyErr_NoMemory();
        return false;
    }
    SignalClock clock;
    UnreachedColumns columns;
    if (!xs.open(x, m) || !columns.build(params, n_gauss, clock)) return false;
    const SparseJacobian out{J.data(), J.stride(0) / Py_ssize_t(sizeof(double))};
    for (Py_ssize_t t0 = 0; t0 < m; t0 += kTile) {
        const Py_ssize_t n = std::min(kTile, m - t0);
        if (!fill_jacobian_tile_sparse(xs.load(t0, n), t0, n, params, n_gauss, peaks.get(), columns.get(),
                                       out, clock)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool fill_jacobian(const ArrayView<1>& x, const ArrayView<1>& params, Py_ssize_t m,
                   Py_ssize_t n_gauss, const ArrayView<2>& J, bool J_holds_zeros) noexcept {
    if (m <= 0 || n_gauss <= 0) return true;
    if (overlaps(J, x) || overlaps(J, params)) return fill_jacobian_in_order(x, params, m, n_gauss, J);
    if (J_holds_zeros && addressable_rows(J)) return fill_jacobian_sparse(x, params, m, n_gauss, J);
    // Bands of rows by chunks of Gaussians: each Gaussian's three columns of a band are computed
    // into native memory, then the band's rows are written out segment by segment.
    constexpr Py_ssize_t kBand = 32, kChunk = 64;
    const Py_ssize_t band = std::min(m, kBand), chunk = std::min(n_gauss, kChunk);
    Tiles xs;
    Buffer bands;
    if (!xs.open(x, m) || !bands.allocate(std::size_t(3 * chunk * band))) return false;
    Peak peaks[kChunk];
    Span spans[kChunk];
    SignalClock clock;
    for (Py_ssize_t t0 = 0; t0 < m; t0 += kTile) {
        const Py_ssize_t n = std::min(kTile, m - t0);
        const double* xt = xs.load(t0, n);
        const bool searchable = searchable_axis(xt, n);
        if (!clock.tick(std::size_t(n))) return false;
        for (Py_ssize_t g0 = 0; g0 < n_gauss; g0 += chunk) {
            const Py_ssize_t count = std::min(chunk, n_gauss - g0);
            for (Py_ssize_t g = 0; g < count; ++g) {
                peaks[g] = read_peak(params, g0 + g);
                spans[g] = searchable && has_jacobian_reach(peaks[g]) ? reach(xt, n, peaks[g]) : Span{0, n};
            }
            if (!clock.tick(std::size_t(count) * kPeakCost)) return false;
            for (Py_ssize_t b0 = 0; b0 < n; b0 += band) {
                const Py_ssize_t nb = std::min(band, n - b0);
                for (Py_ssize_t g = 0; g < count; ++g) {
                    double* column = bands.get() + 3 * g * band;
                    g_kernels->jacobian_peak(xt + b0, std::size_t(nb),
                                             std::size_t(clamp_to_band(spans[g].lo, b0, nb)),
                                             std::size_t(clamp_to_band(spans[g].hi, b0, nb)), peaks[g],
                                             {column, column + band, column + 2 * band});
                }
                write_rows(J, t0 + b0, std::size_t(nb), g0, std::size_t(count), bands.get(), std::size_t(band));
                if (!clock.tick(std::size_t(nb * count))) return false;
            }
        }
    }
    return true;
}

}  // namespace gaussian
