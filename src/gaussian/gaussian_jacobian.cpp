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

bool fill_jacobian_in_order(JacobianCall& call, Py_ssize_t n_gauss) noexcept {
    // The call's own views, taken again in place after each look.
    const ArrayView<1>& x = call.x();
    const ArrayView<2>& J = call.out();
    const Py_ssize_t m = call.m();
    for (Py_ssize_t i = 0; i < n_gauss; ++i) {
        const Peak p = read_peak(call.params(), i);
        for (Py_ssize_t j = 0; j < m; ++j) {
            const double dx = kernels::offset(x.at(j), p.mu);
            double d_A, d_mu, d_variance;
            kernels::reached_entries(straightforward_exp(dx, p.variance), dx, kernels::PeakValues<Peak>{p}, d_A, d_mu,
                                     d_variance);
            J.set(j, 3 * i, d_A);
            J.set(j, 3 * i + 1, d_mu);
            J.set(j, 3 * i + 2, d_variance);
            if (!call.tick(1)) return false;
        }
        if (!call.tick(1)) return false;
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
    bool build(JacobianCall& call, Py_ssize_t n_gauss) noexcept {
        const std::size_t n = 3 * std::size_t(n_gauss);
        if (!values_.allocate(3 * n)) return false;
        double* mu = values_.get();
        double* zero_term = mu + n;
        double* kind = zero_term + n;
        for (Py_ssize_t g = 0; g < n_gauss; ++g) {
            const Peak p = read_peak(call.params(), g);
            for (std::size_t k = 0; k < 3; ++k) {
                mu[3 * g + k] = p.mu;
                zero_term[3 * g + k] = p.zero_term;
            }
            kind[3 * g] = kernels::kColumnA;
            kind[3 * g + 1] = kernels::kColumnMu;
            kind[3 * g + 2] = kernels::kColumnVariance;
            if (!call.tick(kPeakCost)) return false;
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
// call how far it has got as it goes.
constexpr std::size_t kWholeRowEntries = std::size_t{1} << 16;

// Where a tile's rows go: rows [first_row, ...) of J itself, its rows addressable as doubles (where
// a look may move them), or of the call's scratch tile.
struct TileRows {
    const Rows& rows;
    Py_ssize_t first_row;
    // Row r of the tile, column c.
    double* at(Py_ssize_t r, Py_ssize_t c) const noexcept { return rows.row(first_row + r) + c; }
    Py_ssize_t stride() const noexcept { return rows.stride(); }
};

bool write_whole_rows(const Tiles& xs, Py_ssize_t r0, std::size_t n, const kernels::UnreachedColumns& columns,
                      const TileRows& rows, JacobianCall& call) noexcept {
    const std::size_t width = std::max<std::size_t>(64, kWholeRowEntries / n);
    for (std::size_t c0 = 0; c0 < columns.n; c0 += width) {
        const std::size_t count = std::min(width, columns.n - c0);
        const kernels::UnreachedColumns band{columns.mu + c0, columns.zero_term + c0, columns.kind + c0, count};
        g_kernels->write_unreached_rows(xs.tile() + r0, n, band, rows.at(0, Py_ssize_t(c0)), rows.stride());
        if (!call.tick(n * count)) return false;
    }
    return true;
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

// Rows [r0, r0 + nr) of the current tile of samples in the columns of `count` Gaussians, written
// to `rows`; `columns` are those Gaussians' own.
bool fill_tile(const Tiles& xs, Py_ssize_t r0, Py_ssize_t nr, const Reached* peaks, Py_ssize_t count,
               const kernels::UnreachedColumns& columns, const TileRows& rows, JacobianCall& call) noexcept {
    // Where most entries are unreached, the tile's rows are first written whole as no Gaussian
    // reaches them, then each Gaussian writes only the rows it reaches.
    const bool whole_rows = unreached_rows_pay(peaks, count, r0, nr);
    if (whole_rows && !write_whole_rows(xs, r0, std::size_t(nr), columns, rows, call)) return false;
    for (Py_ssize_t g = 0; g < count; ++g) {
        const Span s = clamp_to_rows(peaks[g].span, r0, nr);
        // Every Gaussian but the last also writes the d/dA entry after its own three.
        const bool spill = g + 1 < count;
        const double* xt = xs.tile();
        if (whole_rows) {
            const std::size_t reached = std::size_t(s.hi - s.lo);
            g_kernels->jacobian_tile(xt + s.lo, reached, 0, reached, peaks[g].peak, rows.at(s.lo - r0, 3 * g),
                                     rows.stride(), spill);
        } else {
            g_kernels->jacobian_tile(xt + r0, std::size_t(nr), std::size_t(s.lo - r0), std::size_t(s.hi - r0),
                                     peaks[g].peak, rows.at(0, 3 * g), rows.stride(), spill);
        }
        // A Gaussian's own work per tile counts as a peak's, so that a tile of few rows and very
        // many Gaussians still tells the call how far it has got.
        if (!call.tick(std::size_t(nr) + kPeakCost)) return false;
    }
    return true;
}

bool fill_jacobian_tiled(JacobianCall& call, Py_ssize_t n_gauss, const Rows* J_rows, Tiles& xs) noexcept {
    std::unique_ptr<Reached[]> peaks(new (std::nothrow) Reached[std::size_t(n_gauss)]);
    if (!peaks) {
        PyErr_NoMemory();
        return false;
    }
    const Py_ssize_t m = call.m();
    const bool in_place = J_rows != nullptr;
    const Py_ssize_t chunk = in_place ? n_gauss : std::min(n_gauss, kScratchGaussians);
    const Py_ssize_t rows = tile_rows(chunk);
    UnreachedColumns columns;
    Buffer scratch;
    if (!columns.build(call, n_gauss)) return false;
    if (!in_place && !scratch.allocate(std::size_t(rows * 3 * chunk))) return false;
    for (Py_ssize_t t0 = 0; t0 < m; t0 += kTile) {
        const Py_ssize_t n = std::min(kTile, m - t0);
        const double* xt = xs.load(t0, n);
        const bool searchable = searchable_axis(xt, n);
        if (!call.tick(std::size_t(n))) return false;
        for (Py_ssize_t g = 0; g < n_gauss; ++g) {
            const Peak p = read_peak(call.params(), g);
            peaks[g] = {p, searchable && has_jacobian_reach(p) ? reach(xs.tile(), n, p) : Span{0, n}};
            if (!call.tick(kPeakCost)) return false;
        }
        for (Py_ssize_t r0 = 0; r0 < n; r0 += rows) {
            const Py_ssize_t nr = std::min(rows, n - r0);
            if (in_place) {
                if (!fill_tile(xs, r0, nr, peaks.get(), n_gauss, columns.get(), TileRows{*J_rows, t0 + r0}, call)) {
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
                Rows tile;
                tile.point(scratch.get(), 3 * count);
                if (!fill_tile(xs, r0, nr, peaks.get() + g0, count, own, TileRows{tile, 0}, call)) {
                    return false;
                }
                copy_out(scratch.get(), 3 * count, nr, 3 * count, call.out(), t0 + r0, 3 * g0);
                if (!call.tick(std::size_t(nr * count))) return false;
            }
        }
    }
    return true;
}

}  // namespace

bool fill_jacobian(JacobianCall& call, Py_ssize_t n_gauss) noexcept {
    if (call.m() <= 0 || n_gauss <= 0) return true;
    const ArrayView<2>& J = call.out();
    if (overlaps(J, call.x()) || overlaps(J, call.params())) return fill_jacobian_in_order(call, n_gauss);
    Tiles xs;
    if (!xs.open(call.x(), call.m(), false)) return false;
    Rows J_rows;
    Rows* in_place = addressable_rows(J) ? &J_rows : nullptr;
    call.begin_tiled(&xs, nullptr, in_place);
    const bool filled = fill_jacobian_tiled(call, n_gauss, in_place, xs);
    call.end_tiled();
    if (filled || !call.start_over()) return filled;
    return fill_jacobian_in_order(call, n_gauss);
}

}  // namespace gaussian
