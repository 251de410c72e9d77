// The Jacobian's loops: the straightforward one for an output that shares memory with an input,
// and the tiled one, which writes J's tiles in place where its rows are addressable as doubles and
// through a native scratch tile for any other layout.
#include "gaussian_eval.hpp"
#include "gaussian_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Writing a tile's rows whole as no Gaussian reaches them, then each Gaussian's reached rows over
// them, writes the reached entries twice; each Gaussian writing all of its rows computes and stores
// three entries at a time. The whole rows pay once more than half of a tile's (row, Gaussian)
// pairs are unreached.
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

// J's layout lets its rows be addressed as doubles: aligned, columns adjacent, rows a whole number
// of doubles apart.
bool addressable_rows(const ArrayView<2>& J) noexcept {
    constexpr Py_ssize_t kItem = sizeof(double);
    return reinterpret_cast<std::uintptr_t>(J.data()) % alignof(double) == 0 &&
           (J.shape(1) <= 1 || J.stride(1) == kItem) && J.stride(0) % kItem == 0;
}

// J's rows in tiles that stay in the first-level cache while every Gaussian writes its three
// columns of them, reached rows and unreached alike: each entry is written once, whatever J held,
// and a tile leaves for memory as whole rows. A tile of 64 rows by 48 columns is 24 KB.
constexpr std::size_t kTileBytes = std::size_t{24} << 10;

Py_ssize_t tile_rows(Py_ssize_t n_gauss) noexcept {
    const Py_ssize_t rows = Py_ssize_t(kTileBytes / (3 * sizeof(double))) / n_gauss;
    return std::clamp<Py_ssize_t>(rows - rows % 8, 8, 64);
}

// A J of any other layout gets its tiles made in a native scratch tile, then copied out entry by
// entry; its rows are then taken this many Gaussians' columns at a time, so that the scratch tile
// stays small however many Gaussians there are.
constexpr Py_ssize_t kScratchGaussians = 64;

// Rows [row0, row0 + n_rows) and columns [column0, column0 + n_columns) of J from a tile whose rows
// are row_stride doubles apart, along J's shorter stride in the inner loop (down the columns of a
// Fortran-ordered J), so that the entries written one after another lie close together.
void copy_out(const double* tile, Py_ssize_t row_stride, Py_ssize_t n_rows, Py_ssize_t n_columns,
              const ArrayView<2>& J, Py_ssize_t row0, Py_ssize_t column0) noexcept {
    const Py_ssize_t rs = J.stride(0), cs = J.stride(1);
    char* const first = J.data() + row0 * rs + column0 * cs;
    if (cs == Py_ssize_t(sizeof(double))) {
        for (Py_ssize_t r = 0; r < n_rows; ++r) {
            std::memcpy(first + r * rs, tile + r * row_stride, std::size_t(n_columns) * sizeof(double));
        }
    } else if ((cs < 0 ? -cs : cs) <= (rs < 0 ? -rs : rs)) {
        for (Py_ssize_t r = 0; r < n_rows; ++r) {
            char* row = first + r * rs;
            const double* in = tile + r * row_stride;
            for (Py_ssize_t c = 0; c < n_columns; ++c) ArrayView<2>::store(row + c * cs, in[c]);
        }
    } else {
        for (Py_ssize_t c = 0; c < n_columns; ++c) {
            char* column = first + c * cs;
            for (Py_ssize_t r = 0; r < n_rows; ++r) ArrayView<2>::store(column + r * rs, tile[r * row_stride + c]);
        }
    }
}

// Rows [r0, r0 + nr) of a tile of samples xt in the columns of `count` Gaussians, written to
// `tile`, whose rows are row_stride doubles apart; `columns` are those Gaussians' own.
bool fill_tile(const double* xt, Py_ssize_t r0, Py_ssize_t nr, const Reached* peaks, Py_ssize_t count,
               const kernels::UnreachedColumns& columns, double* tile, Py_ssize_t row_stride,
               SignalClock& clock) noexcept {
    // Where most entries are unreached, the tile's rows are first written whole as no Gaussian
    // reaches them, then each Gaussian writes only the rows it reaches.
    const bool whole_rows = unreached_rows_pay(peaks, count, r0, nr);
    if (whole_rows && !write_whole_rows(xt + r0, std::size_t(nr), columns, tile, row_stride, clock)) return false;
    for (Py_ssize_t g = 0; g < count; ++g) {
        const Span s = clamp_to_rows(peaks[g].span, r0, nr);
        // Every Gaussian but the last also writes the d/dA entry after its own three.
        const bool spill = g + 1 < count;
        if (whole_rows) {
            const std::size_t reached = std::size_t(s.hi - s.lo);
            g_kernels->jacobian_tile(xt + s.lo, reached, 0, reached, peaks[g].peak,
                                     tile + (s.lo - r0) * row_stride + 3 * g, row_stride, spill);
        } else {
            g_kernels->jacobian_tile(xt + r0, std::size_t(nr), std::size_t(s.lo - r0), std::size_t(s.hi - r0),
                                     peaks[g].peak, tile + 3 * g, row_stride, spill);
        }
        // A Gaussian's own work per tile counts as a peak's, so that a tile of few rows and very
        // many Gaussians still tells the clock how far it has got.
        if (!clock.tick(std::size_t(nr) + kPeakCost)) return false;
    }
    return true;
}

bool fill_jacobian_tiled(const ArrayView<1>& x, const ArrayView<1>& params, Py_ssize_t m, Py_ssize_t n_gauss,
                         const ArrayView<2>& J) noexcept {
    Tiles xs;
    std::unique_ptr<Reached[]> peaks(new (std::nothrow) Reached[std::size_t(n_gauss)]);
    if (!peaks) {
        PyErr_NoMemory();
        return false;
    }
    const bool in_place = addressable_rows(J);
    const Py_ssize_t chunk = in_place ? n_gauss : std::min(n_gauss, kScratchGaussians);
    const Py_ssize_t rows = tile_rows(chunk);
    SignalClock clock;
    UnreachedColumns columns;
    Buffer scratch;
    if (!xs.open(x, m) || !columns.build(params, n_gauss, clock)) return false;
    if (!in_place && !scratch.allocate(std::size_t(rows * 3 * chunk))) return false;
    const Py_ssize_t row_stride = J.stride(0) / Py_ssize_t(sizeof(double));
    double* const first_row = reinterpret_cast<double*>(J.data());
    for (Py_ssize_t t0 = 0; t0 < m; t0 += kTile) {
        const Py_ssize_t n = std::min(kTile, m - t0);
        const double* xt = xs.load(t0, n);
        const bool searchable = searchable_axis(xt, n);
        if (!clock.tick(std::size_t(n))) return false;
        for (Py_ssize_t g = 0; g < n_gauss; ++g) {
            const Peak p = read_peak(params, g);
            peaks[g] = {p, searchable && has_jacobian_reach(p) ? reach(xt, n, p) : Span{0, n}};
            if (!clock.tick(kPeakCost)) return false;
        }
        for (Py_ssize_t r0 = 0; r0 < n; r0 += rows) {
            const Py_ssize_t nr = std::min(rows, n - r0);
            if (in_place) {
                if (!fill_tile(xt, r0, nr, peaks.get(), n_gauss, columns.get(), first_row + (t0 + r0) * row_stride,
                               row_stride, clock)) {
                    return false;
                }
                continue;
            }
            for (Py_ssize_t g0 = 0; g0 < n_gauss; g0 += chunk) {
                const Py_ssize_t count = std::min(chunk, n_gauss - g0);
                const kernels::UnreachedColumns& all = columns.get();
                const std::size_t c0 = 3 * std::size_t(g0);
                const kernels::UnreachedColumns own{all.mu + c0, all.zero_term + c0, all.kind + c0,
                                                    3 * std::size_t(count)};
                if (!fill_tile(xt, r0, nr, peaks.get() + g0, count, own, scratch.get(), 3 * count, clock)) {
                    return false;
                }
                copy_out(scratch.get(), 3 * count, nr, 3 * count, J, t0 + r0, 3 * g0);
                if (!clock.tick(std::size_t(nr * count))) return false;
            }
        }
    }
    return true;
}

}  // namespace

bool fill_jacobian(const ArrayView<1>& x, const ArrayView<1>& params, Py_ssize_t m,
                   Py_ssize_t n_gauss, const ArrayView<2>& J) noexcept {
    if (m <= 0 || n_gauss <= 0) return true;
    if (overlaps(J, x) || overlaps(J, params)) return fill_jacobian_in_order(x, params, m, n_gauss, J);
    return fill_jacobian_tiled(x, params, m, n_gauss, J);
}

}  // namespace gaussian
