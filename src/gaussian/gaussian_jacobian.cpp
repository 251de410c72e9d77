// The Jacobian's loops: the straightforward one for an output that shares memory with an input,
// and the tiled one, which writes J's tiles in place where its rows are addressable as doubles and
// through a native scratch tile for any other layout. It reads native x through the view's own
// memory and opens tiles of x only where x is not native or at the first look for pending signals.
#include "gaussian_eval.hpp"
#include "gaussian_loops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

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

// A call's array of n values: in place for up to kInline of them, else on the heap.
template <class T, std::size_t kInline>
class SmallArray {
public:
    // False with MemoryError pending.
    bool allocate(std::size_t n) noexcept {
        if (n <= kInline) {
            data_ = inline_;
            return true;
        }
        heap_.reset(new (std::nothrow) T[n]);
        if (!heap_) PyErr_NoMemory();
        data_ = heap_.get();
        return data_ != nullptr;
    }
    T* get() const noexcept { return data_; }

private:
    T* data_ = nullptr;
    std::unique_ptr<T[]> heap_;
    T inline_[kInline];
};

// The Gaussians a call holds on the stack: their peaks and their columns' unreached values.
constexpr std::size_t kInlineGaussians = 8;

// Per column of J, what its unreached rows hold (see kernels::UnreachedColumns), read once per call.
class UnreachedColumns {
public:
    // `tick` counts the work; false with MemoryError or a signal handler's exception pending.
    // `params` is the call's view, taken again in place after each look.
    template <class Tick>
    bool build(const ArrayView<1>& params, Py_ssize_t n_gauss, Tick&& tick) noexcept {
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
            if (!tick(kPeakCost)) return false;
        }
        columns_ = {mu, zero_term, kind, n};
        return true;
    }
    const kernels::UnreachedColumns& get() const noexcept { return columns_; }

private:
    SmallArray<double, 9 * kInlineGaussians> values_;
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

// Where the running loop reads its tile of samples and writes J's rows (for a J written in place).
struct Place {
    const double* x;
    Rows J_rows;
};

// What a look gives the running loop: whether it goes on, and where it then reads and writes.
struct Looked {
    bool went_on;
    Place here;
};

// A look from the running loop, which stands at tile [t0, t0 + n) of the samples (n = 0 before
// the first) and writes J's rows at `J_rows` (in place): on the plain path (no tiles open yet)
// x's tiles are opened first, the views' own memory as the loop read it, and they stay open for
// the rest of the call. The call holds the tiles and J's rows only for the look. Where the loop
// goes on, it takes its place from the tiles and rows as the look left them; else see Call::tick.
// The place is given back, not written through a pointer, so that the loop keeps its own in
// registers.
ORVEX_NOINLINE Looked look_from(JacobianCall& call, std::optional<Tiles>& xs, Py_ssize_t t0, Py_ssize_t n,
                                bool in_place, Rows J_rows) noexcept {
    if (!xs) {
        xs.emplace();
        if (!xs->open(call.x(), call.m(), false)) return {false, {}};
        if (n > 0) xs->load(t0, n);
    }
    if (!call.look_holding(*xs, in_place ? &J_rows : nullptr)) return {false, {}};
    return {true, {xs->tile(), J_rows}};
}

// Tile by tile of samples, each Gaussian's reach, then the tile's rows a band of them at a time.
// The plain call (x native memory, J's rows written in place) reads and writes through the views'
// own memory with no tiles and counts its work on its own clock; a look (look_from) opens x's
// tiles where the loop stands, and the loop takes its place from them again after every look.
class JacobianLoop {
public:
    JacobianLoop(JacobianCall& call, std::optional<Tiles>& xs, const double* x_native, bool in_place) noexcept
        : call_(call), xs_(xs), x_native_(x_native), in_place_(in_place) {
        if (in_place_) here_.J_rows.point(call.out());
    }

    bool run(Py_ssize_t n_gauss) noexcept {
        SmallArray<Reached, kInlineGaussians> peaks;
        if (!peaks.allocate(std::size_t(n_gauss))) return false;
        const Py_ssize_t m = call_.m();
        const Py_ssize_t chunk = in_place_ ? n_gauss : std::min(n_gauss, kScratchGaussians);
        const Py_ssize_t rows = tile_rows(chunk);
        UnreachedColumns columns;
        Buffer scratch;
        if (!columns.build(call_.params(), n_gauss, [this](std::size_t terms) { return tick(terms); })) {
            return false;
        }
        if (!in_place_ && !scratch.allocate(std::size_t(rows * 3 * chunk))) return false;
        for (Py_ssize_t t0 = 0; t0 < m; t0 += kTile) {
            const Py_ssize_t n = std::min(kTile, m - t0);
            t0_ = t0;
            n_ = n;
            here_.x = xs_ ? xs_->load(t0, n) : x_native_ + t0;
            const bool searchable = searchable_axis(here_.x, n);
            if (!tick(std::size_t(n))) return false;
            for (Py_ssize_t g = 0; g < n_gauss; ++g) {
                const Peak p = read_peak(call_.params(), g);
                peaks.get()[g] = {p, searchable && has_jacobian_reach(p) ? reach(here_.x, n, p) : Span{0, n}};
                if (!tick(kPeakCost)) return false;
            }
            for (Py_ssize_t r0 = 0; r0 < n; r0 += rows) {
                const Py_ssize_t nr = std::min(rows, n - r0);
                // In place, one band of every Gaussian's columns; else each band is made in the
                // scratch tile and copied out.
                for (Py_ssize_t g0 = 0; g0 < n_gauss; g0 += chunk) {
                    const Py_ssize_t count = std::min(chunk, n_gauss - g0);
                    const kernels::UnreachedColumns& all = columns.get();
                    const std::size_t c0 = 3 * std::size_t(g0);
                    const kernels::UnreachedColumns own{all.mu + c0, all.zero_term + c0, all.kind + c0,
                                                        3 * std::size_t(count)};
                    const Target target{t0 + r0, scratch.get(), 3 * count};
                    if (!fill_tile(r0, nr, peaks.get() + g0, count, own, target)) return false;
                    if (in_place_) continue;
                    copy_out(scratch.get(), 3 * count, nr, 3 * count, call_.out(), t0 + r0, 3 * g0);
                    if (!tick(std::size_t(nr * count))) return false;
                }
            }
        }
        return true;
    }

private:
    // Where a band of a tile's rows goes: rows [first_row, ...) of J itself, or the scratch tile,
    // whose rows are scratch_stride doubles apart.
    struct Target {
        Py_ssize_t first_row;
        double* scratch;
        Py_ssize_t scratch_stride;
    };
    // The band's rows where they are now (a look may move J's).
    Rows rows_of(const Target& target) const noexcept {
        Rows rows;
        if (in_place_) {
            rows.point(here_.J_rows.row(target.first_row), here_.J_rows.stride());
        } else {
            rows.point(target.scratch, target.scratch_stride);
        }
        return rows;
    }

    bool tick(std::size_t terms) noexcept { return !clock_.due(terms) || look(); }
    bool look() noexcept {
        const Looked looked = look_from(call_, xs_, t0_, n_, in_place_, here_.J_rows);
        here_ = looked.here;
        return looked.went_on;
    }

    bool write_whole_rows(Py_ssize_t r0, std::size_t n, const kernels::UnreachedColumns& columns,
                          const Target& target) noexcept {
        const std::size_t width = std::max<std::size_t>(64, kWholeRowEntries / n);
        for (std::size_t c0 = 0; c0 < columns.n; c0 += width) {
            const std::size_t count = std::min(width, columns.n - c0);
            const kernels::UnreachedColumns band{columns.mu + c0, columns.zero_term + c0, columns.kind + c0, count};
            const Rows rows = rows_of(target);
            g_kernels->write_unreached_rows(here_.x + r0, n, band, rows.row(0) + c0, rows.stride());
            if (!tick(n * count)) return false;
        }
        return true;
    }

    // Rows [r0, r0 + nr) of the current tile of samples in the columns of `count` Gaussians, written
    // to `target`; `columns` are those Gaussians' own.
    bool fill_tile(Py_ssize_t r0, Py_ssize_t nr, const Reached* peaks, Py_ssize_t count,
                   const kernels::UnreachedColumns& columns, const Target& target) noexcept {
        // Where most entries are unreached, the tile's rows are first written whole as no Gaussian
        // reaches them, then each Gaussian writes only the rows it reaches.
        const bool whole_rows = unreached_rows_pay(peaks, count, r0, nr);
        if (whole_rows && !write_whole_rows(r0, std::size_t(nr), columns, target)) return false;
        Rows rows = rows_of(target);
        for (Py_ssize_t g = 0; g < count; ++g) {
            const Span s = clamp_to_rows(peaks[g].span, r0, nr);
            // Every Gaussian but the last also writes the d/dA entry after its own three.
            const bool spill = g + 1 < count;
            if (whole_rows) {
                const std::size_t reached = std::size_t(s.hi - s.lo);
                g_kernels->jacobian_tile(here_.x + s.lo, reached, 0, reached, peaks[g].peak,
                                         rows.row(s.lo - r0) + 3 * g, rows.stride(), spill);
            } else {
                g_kernels->jacobian_tile(here_.x + r0, std::size_t(nr), std::size_t(s.lo - r0),
                                         std::size_t(s.hi - r0), peaks[g].peak, rows.row(0) + 3 * g, rows.stride(),
                                         spill);
            }
            // A Gaussian's own work per tile counts as a peak's, so that a tile of few rows and very
            // many Gaussians still tells the call how far it has got.
            if (clock_.due(std::size_t(nr) + kPeakCost)) [[unlikely]] {
                if (!look()) return false;
                rows = rows_of(target);
            }
        }
        return true;
    }

    JacobianCall& call_;
    std::optional<Tiles>& xs_;
    const double* const x_native_;
    const bool in_place_;
    Clock clock_;
    Place here_{};
    // The tile of samples the loop stands at.
    Py_ssize_t t0_ = 0, n_ = 0;
};

}  // namespace

bool fill_jacobian(JacobianCall& call, Py_ssize_t n_gauss) noexcept {
    if (call.m() <= 0 || n_gauss <= 0) return true;
    const ArrayView<2>& J = call.out();
    if (call.input_sharing_result() != nullptr) return fill_jacobian_in_order(call, n_gauss);
    // x's tiles: opened here where x is not native memory, else by the first look.
    std::optional<Tiles> xs;
    const double* const x_native = native(call.x());
    if (x_native == nullptr) {
        xs.emplace();
        if (!xs->open(call.x(), call.m(), false)) return false;
    }
    JacobianLoop loop(call, xs, x_native, addressable_rows(J));
    const bool filled = loop.run(n_gauss);
    if (filled || !call.start_over()) return filled;
    return fill_jacobian_in_order(call, n_gauss);
}

}  // namespace gaussian
