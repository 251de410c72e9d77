// The Gaussian kernels, compiled once per kernel path (ORVEX_KERNEL_ISA). The scalar copy is the
// plain loops, one sample at a time with the platform's exponential: the scalar path, and the exact
// reference every other copy is held to. Each vector copy (ORVEX_KERNEL_TARGET, the Highway target
// its flags select) runs the same computations written once over Highway's operations, whatever
// the vector length. Either way every sample goes through the formulas of gaussian_terms.hpp, so
// each lane does exactly the scalar operations in the scalar order, and a sample's result depends
// neither on where it sits in a block nor on the length of the array or of the vector: a short
// block is the same computation with its missing lanes masked off. Divisions use the divider,
// which is quicker than a reciprocal with a fused correction (docs/history.md). SVE's vectors
// have no size known to the compiler, so blocks are held in named variables, never in arrays or
// structures.
#include "frame/compiler.hpp"
#include "frame/kernel_copy.hpp"
#include "gaussian/gaussian_kernels.hpp"

#include <cmath>

#if defined(ORVEX_KERNEL_TARGET)
#include "simd/exp.hpp"
#include "simd/layout.hpp"
#endif

#include "gaussian/gaussian_terms.hpp"

ORVEX_COPY_BEGIN

#if defined(ORVEX_KERNEL_TARGET)

// Where the vector exponential and the platform's may differ by more than the last bit: above
// about 709.78 the result overflows, and NaN. Those lanes take the platform's exponential; the bound
// leaves a margin inside the finite range. Down to the underflow bound, subnormal results included,
// the vector exponential stays within one ulp of the platform's, so those lanes keep its result.
constexpr double kVectorExpHigh = 709.0;
// From here up exp(x) is a normal number (e**-708 is about 3.3e-308).
constexpr double kNormalExpLow = -708.0;

// Every one of the first n lanes of m is set.
inline bool all_of_first(D d, M m, std::size_t n) {
    return hn::AllTrue(d, hn::Or(m, hn::Not(hn::FirstN(d, n))));
}

inline V exponent_of(D d, V dx, const Peak& p) { return exponent(dx, hn::Set(d, -0.5), hn::Set(d, p.variance)); }

inline M underflows(D d, V exponent) { return hn::Lt(exponent, hn::Set(d, kExpUnderflow)); }

// The lanes k < n whose exponent is NaN or above the vector exponential's range.
ORVEX_NOINLINE ORVEX_COLD V patch_with_libm(D d, V exponent, V e, std::size_t n) {
    HWY_ALIGN double xs[kMaxLanes], es[kMaxLanes];
    hn::Store(exponent, d, xs);
    hn::Store(e, d, es);
    for (std::size_t k = 0; k < n; ++k) {
        if (!(xs[k] <= kVectorExpHigh)) es[k] = std::exp(xs[k]);
    }
    return hn::Load(d, es);
}

// Every active lane's result is a normal number, so no lane needs a bound or a patch.
inline bool all_normal(D d, V exponent, std::size_t n) {
    return all_of_first(d, hn::And(hn::Ge(exponent, hn::Set(d, kNormalExpLow)),
                                   hn::Le(exponent, hn::Set(d, kVectorExpHigh))), n);
}

// exp of the first n lanes: +0.0 below the underflow bound (as the platform's exponential rounds),
// the vector exponential in its range, the platform's elsewhere.
inline V exp_any(D d, V exponent, std::size_t n) {
    const V e = hn::IfThenZeroElse(underflows(d, exponent), vector_exp(exponent));
    const M special = hn::And(hn::Not(hn::Le(exponent, hn::Set(d, kVectorExpHigh))), hn::FirstN(d, n));
    if (!hn::AllFalse(d, special)) [[unlikely]] return patch_with_libm(d, exponent, e, n);
    return e;
}

inline V exp_lanes(D d, V exponent, std::size_t n) {
    return all_normal(d, exponent, n) ? vector_exp_normal(exponent) : exp_any(d, exponent, n);
}

// One block of y: lanes whose exponent underflows add (+0.0 * A), so an infinite or NaN amplitude
// still shows, without calling the exponential when the whole block underflows.
// Where some lane's e is subnormal, product_plus forms the same sum(term(e, A), y) on a path that
// avoids subnormal operands.
inline V add_term(D d, V exponent, V y, const Peak& p, std::size_t n) {
    if (all_of_first(d, underflows(d, exponent), n)) return sum(hn::Set(d, p.zero_term), y);
    if (all_normal(d, exponent, n)) return sum(term(vector_exp_normal(exponent), hn::Set(d, p.A)), y);
    return product_plus(exp_any(d, exponent, n), hn::Set(d, p.A), y);
}

inline V model_block(D d, V x, V y, const Peak& p, std::size_t n) {
    return add_term(d, exponent_of(d, offset(x, hn::Set(d, p.mu)), p), y, p, n);
}

// Four blocks' exponents are formed before any of their exponentials: the divisions then overlap
// one another instead of each waiting behind the exponential of the block before.
void add_peak(const double* x, double* y, std::size_t n, const Peak& p) noexcept {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    const V mu = hn::Set(d, p.mu);
    std::size_t j = 0;
    for (; j + 4 * lanes <= n; j += 4 * lanes) {
        const V e0 = exponent_of(d, offset(hn::LoadU(d, x + j), mu), p);
        const V e1 = exponent_of(d, offset(hn::LoadU(d, x + j + lanes), mu), p);
        const V e2 = exponent_of(d, offset(hn::LoadU(d, x + j + 2 * lanes), mu), p);
        const V e3 = exponent_of(d, offset(hn::LoadU(d, x + j + 3 * lanes), mu), p);
        double* y0 = y + j;
        hn::StoreU(add_term(d, e0, hn::LoadU(d, y0), p, lanes), d, y0);
        hn::StoreU(add_term(d, e1, hn::LoadU(d, y0 + lanes), p, lanes), d, y0 + lanes);
        hn::StoreU(add_term(d, e2, hn::LoadU(d, y0 + 2 * lanes), p, lanes), d, y0 + 2 * lanes);
        hn::StoreU(add_term(d, e3, hn::LoadU(d, y0 + 3 * lanes), p, lanes), d, y0 + 3 * lanes);
    }
    for (; j + lanes <= n; j += lanes) {
        hn::StoreU(model_block(d, hn::LoadU(d, x + j), hn::LoadU(d, y + j), p, lanes), d, y + j);
    }
    if (j < n) {
        const std::size_t rest = n - j;
        store_first(d, model_block(d, load_first(d, x + j, rest), load_first(d, y + j, rest), p, rest), y + j, rest);
    }
}

inline void jacobian_underflow_block(D d, V x, const Peak& p, V& d_A, V& d_mu, V& d_variance) {
    unreached_entries(hn::Zero(d), hn::Set(d, p.zero_term), offset(x, hn::Set(d, p.mu)), d_A, d_mu, d_variance);
}

// A peak's parameters in every lane (SVE's vectors cannot be held in a structure, so each is made
// where it is used).
struct PeakLanes {
    D d;
    const Peak& p;
    V A() const { return hn::Set(d, p.A); }
    V variance() const { return hn::Set(d, p.variance); }
    V twice_variance_variance() const { return hn::Set(d, p.twice_variance_variance); }
};

inline void jacobian_block(D d, V dx, V exponent, const Peak& p, std::size_t n, V& d_A, V& d_mu, V& d_variance) {
    const V e = all_of_first(d, underflows(d, exponent), n) ? hn::Zero(d) : exp_lanes(d, exponent, n);
    reached_entries(e, dx, PeakLanes{d, p}, d_A, d_mu, d_variance);
}

template <bool kSpill>
inline void jacobian_rows_block(D d, V dx, V exponent, const Peak& p, std::size_t count, double* row,
                                std::ptrdiff_t row_stride) {
    V d_A, d_mu, d_variance;
    jacobian_block(d, dx, exponent, p, count, d_A, d_mu, d_variance);
    store_triples<kSpill>(d, row, row_stride, d_A, d_mu, d_variance, count);
}

template <bool kSpill>
void reached_rows(const double* x, std::size_t n, const Peak& p, double* d_A, std::ptrdiff_t row_stride) {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    const V mu = hn::Set(d, p.mu);
    const std::ptrdiff_t step = std::ptrdiff_t(lanes) * row_stride;
    std::size_t j = 0;
    for (; j + 4 * lanes <= n; j += 4 * lanes) {
        const V dx0 = offset(hn::LoadU(d, x + j), mu);
        const V dx1 = offset(hn::LoadU(d, x + j + lanes), mu);
        const V dx2 = offset(hn::LoadU(d, x + j + 2 * lanes), mu);
        const V dx3 = offset(hn::LoadU(d, x + j + 3 * lanes), mu);
        const V e0 = exponent_of(d, dx0, p), e1 = exponent_of(d, dx1, p);
        const V e2 = exponent_of(d, dx2, p), e3 = exponent_of(d, dx3, p);
        double* row = d_A + std::ptrdiff_t(j) * row_stride;
        jacobian_rows_block<kSpill>(d, dx0, e0, p, lanes, row, row_stride);
        jacobian_rows_block<kSpill>(d, dx1, e1, p, lanes, row + step, row_stride);
        jacobian_rows_block<kSpill>(d, dx2, e2, p, lanes, row + 2 * step, row_stride);
        jacobian_rows_block<kSpill>(d, dx3, e3, p, lanes, row + 3 * step, row_stride);
    }
    for (; j < n; j += lanes) {
        const std::size_t count = n - j < lanes ? n - j : lanes;
        const V dx = offset(load_first(d, x + j, count), mu);
        jacobian_rows_block<kSpill>(d, dx, exponent_of(d, dx, p), p, count, d_A + std::ptrdiff_t(j) * row_stride,
                                    row_stride);
    }
}

template <bool kSpill>
void underflow_rows(const double* x, std::size_t n, const Peak& p, double* d_A, std::ptrdiff_t row_stride) {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    for (std::size_t j = 0; j < n; j += lanes) {
        const std::size_t count = n - j < lanes ? n - j : lanes;
        V d_A_entries, d_mu, d_variance;
        jacobian_underflow_block(d, load_first(d, x + j, count), p, d_A_entries, d_mu, d_variance);
        store_triples<kSpill>(d, d_A + std::ptrdiff_t(j) * row_stride, row_stride, d_A_entries, d_mu, d_variance,
                              count);
    }
}

// The rows are taken as three stretches, so that the reached one keeps its grouping of four blocks'
// exponents; a row's entries do not depend on the block it falls in.
template <bool kSpill>
void tile_rows(const double* x, std::size_t n, std::size_t lo, std::size_t hi, const Peak& p, double* d_A,
               std::ptrdiff_t row_stride) {
    if (lo > n) lo = n;
    if (hi < lo) hi = lo;
    if (hi > n) hi = n;
    underflow_rows<kSpill>(x, lo, p, d_A, row_stride);
    reached_rows<kSpill>(x + lo, hi - lo, p, d_A + std::ptrdiff_t(lo) * row_stride, row_stride);
    underflow_rows<kSpill>(x + hi, n - hi, p, d_A + std::ptrdiff_t(hi) * row_stride, row_stride);
}

void jacobian_tile(const double* x, std::size_t n, std::size_t lo, std::size_t hi, const Peak& p, double* d_A,
                   std::ptrdiff_t row_stride, bool spill) noexcept {
    if (spill) {
        tile_rows<true>(x, n, lo, hi, p, d_A, row_stride);
    } else {
        tile_rows<false>(x, n, lo, hi, p, d_A, row_stride);
    }
}

// Which entry each lane of a vector of columns holds: d/dmu or d/dvariance (zero_term * dx, not
// +0.0), and d/dvariance (multiplied by dx once more).
inline M not_A_column(D d, V kind) { return hn::Lt(hn::Set(d, (kColumnA + kColumnMu) * 0.5), kind); }
inline M variance_column(D d, V kind) { return hn::Lt(hn::Set(d, (kColumnMu + kColumnVariance) * 0.5), kind); }

// One vector of an unreached row's columns at x: unreached_entries' operations, each column
// keeping the entry its kind names.
inline V unreached_columns(V x, V mu, V zero_term, M not_A, M variance) {
    const V dx = offset(x, mu);
    const V t = hn::IfThenElseZero(not_A, slope(zero_term, dx));
    return hn::IfThenElse(variance, curvature(t, dx), t);
}

// Columns are taken this many vectors at a time, the loop over rows inside. Where vectors have a
// size the compiler knows, the columns' kinds are formed once per chunk and kept beside the loop;
// SVE's masks cannot be held in an array, so there they are formed again for each row.
constexpr std::size_t kColumnVectors = 8;

void write_unreached_rows(const double* x, std::size_t n_rows, const UnreachedColumns& cols, double* J,
                          std::ptrdiff_t row_stride) noexcept {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t chunk = kColumnVectors * lanes;
    for (std::size_t c0 = 0; c0 < cols.n; c0 += chunk) {
        const std::size_t n = cols.n - c0 < chunk ? cols.n - c0 : chunk;
        const std::size_t whole = n / lanes, rest = n - whole * lanes;
        const double* mu = cols.mu + c0;
        const double* zero_term = cols.zero_term + c0;
        const double* kind = cols.kind + c0;
#if !HWY_HAVE_SCALABLE
        M not_A[kColumnVectors + 1], variance[kColumnVectors + 1];
        for (std::size_t v = 0; v < whole; ++v) {
            const V k = hn::LoadU(d, kind + v * lanes);
            not_A[v] = not_A_column(d, k);
            variance[v] = variance_column(d, k);
        }
        if (rest != 0) {
            const V k = load_first(d, kind + whole * lanes, rest);
            not_A[whole] = not_A_column(d, k);
            variance[whole] = variance_column(d, k);
        }
#define ORVEX_KINDS(v, k) not_A[v], variance[v]
#else
#define ORVEX_KINDS(v, k) not_A_column(d, k), variance_column(d, k)
#endif
        for (std::size_t r = 0; r < n_rows; ++r) {
            const V xr = hn::Set(d, x[r]);
            double* row = J + std::ptrdiff_t(r) * row_stride + std::ptrdiff_t(c0);
            for (std::size_t v = 0; v < whole; ++v) {
                const std::size_t c = v * lanes;
                const V entries = unreached_columns(xr, hn::LoadU(d, mu + c), hn::LoadU(d, zero_term + c),
                                                    ORVEX_KINDS(v, hn::LoadU(d, kind + c)));
                hn::StoreU(entries, d, row + c);
            }
            if (rest != 0) {
                const std::size_t c = whole * lanes;
                const V entries = unreached_columns(xr, load_first(d, mu + c, rest), load_first(d, zero_term + c, rest),
                                                    ORVEX_KINDS(whole, load_first(d, kind + c, rest)));
                store_first(d, entries, row + c, rest);
            }
        }
#undef ORVEX_KINDS
    }
}

// !(a <= b): a pair out of order, or NaN.
inline M not_ascending(D d, V a, V b) {
    (void)d;
    return hn::Not(hn::Le(a, b));
}

bool ascending_numbers(const double* x, std::size_t n) noexcept {
    if (n < 2) return n == 0 || x[0] == x[0];
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t pairs = n - 1;
    M bad = hn::FirstN(d, 0);
    std::size_t j = 0;
    for (; j + 4 * lanes <= pairs; j += 4 * lanes) {
        const M m0 = not_ascending(d, hn::LoadU(d, x + j), hn::LoadU(d, x + j + 1));
        const M m1 = not_ascending(d, hn::LoadU(d, x + j + lanes), hn::LoadU(d, x + j + lanes + 1));
        const M m2 = not_ascending(d, hn::LoadU(d, x + j + 2 * lanes), hn::LoadU(d, x + j + 2 * lanes + 1));
        const M m3 = not_ascending(d, hn::LoadU(d, x + j + 3 * lanes), hn::LoadU(d, x + j + 3 * lanes + 1));
        bad = hn::Or(bad, hn::Or(hn::Or(m0, m1), hn::Or(m2, m3)));
    }
    for (; j + lanes <= pairs; j += lanes) bad = hn::Or(bad, not_ascending(d, hn::LoadU(d, x + j), hn::LoadU(d, x + j + 1)));
    if (j < pairs) {
        const std::size_t rest = pairs - j;
        bad = hn::Or(bad, hn::And(not_ascending(d, load_first(d, x + j, rest), load_first(d, x + j + 1, rest)),
                                  hn::FirstN(d, rest)));
    }
    return hn::AllFalse(d, bad);
}

inline M negative_zeros(D d, V v) {
    const DI di;
    return hn::And(hn::Eq(v, hn::Zero(d)), hn::RebindMask(d, hn::Lt(hn::BitCast(di, v), hn::Zero(di))));
}

bool holds_negative_zero(const double* y, std::size_t n) noexcept {
    const D d;
    const std::size_t lanes = hn::Lanes(d);
    M found = hn::FirstN(d, 0);
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes) found = hn::Or(found, negative_zeros(d, hn::LoadU(d, y + j)));
    if (j < n) found = hn::Or(found, hn::And(negative_zeros(d, load_first(d, y + j, n - j)), hn::FirstN(d, n - j)));
    return !hn::AllFalse(d, found);
}

#else  // the scalar copy

void add_peak(const double* x, double* y, std::size_t n, const Peak& p) noexcept {
    for (std::size_t j = 0; j < n; ++j) {
        const double e = std::exp(exponent(offset(x[j], p.mu), -0.5, p.variance));
        y[j] = sum(term(e, p.A), y[j]);
    }
}

void jacobian_tile(const double* x, std::size_t n, std::size_t lo, std::size_t hi, const Peak& p, double* d_A,
                   std::ptrdiff_t row_stride, bool spill) noexcept {
    for (std::size_t j = 0; j < n; ++j) {
        const double dx = offset(x[j], p.mu);
        double* row = d_A + std::ptrdiff_t(j) * row_stride;
        if (spill) row[3] = 0.0;
        if (j < lo || j >= hi) {
            unreached_entries(0.0, p.zero_term, dx, row[0], row[1], row[2]);
            continue;
        }
        const double e = std::exp(exponent(dx, -0.5, p.variance));
        reached_entries(e, dx, PeakValues<Peak>{p}, row[0], row[1], row[2]);
    }
}

void write_unreached_rows(const double* x, std::size_t n_rows, const UnreachedColumns& cols, double* J,
                          std::ptrdiff_t row_stride) noexcept {
    for (std::size_t r = 0; r < n_rows; ++r) {
        double* row = J + std::ptrdiff_t(r) * row_stride;
        for (std::size_t c = 0; c < cols.n; ++c) {
            if (cols.kind[c] == kColumnA) {
                row[c] = 0.0;
                continue;
            }
            const double dx = offset(x[r], cols.mu[c]);
            const double t = slope(cols.zero_term[c], dx);
            row[c] = cols.kind[c] == kColumnVariance ? curvature(t, dx) : t;
        }
    }
}

bool ascending_numbers(const double* x, std::size_t n) noexcept {
    if (n == 0) return true;
    if (!(x[0] == x[0])) return false;
    for (std::size_t j = 1; j < n; ++j) {
        if (!(x[j - 1] <= x[j])) return false;
    }
    return true;
}

bool holds_negative_zero(const double* y, std::size_t n) noexcept {
    for (std::size_t j = 0; j < n; ++j) {
        if (y[j] == 0.0 && std::signbit(y[j])) return true;
    }
    return false;
}

#endif

ORVEX_COPY_END

namespace kernels::ORVEX_KERNEL_ISA {
extern const GaussianKernels kGaussian;
const GaussianKernels kGaussian = {
    ORVEX_KERNEL_ISA::add_peak,
    ORVEX_KERNEL_ISA::write_unreached_rows,
    ORVEX_KERNEL_ISA::jacobian_tile,
    ORVEX_KERNEL_ISA::ascending_numbers,
    ORVEX_KERNEL_ISA::holds_negative_zero,
};
}  // namespace kernels::ORVEX_KERNEL_ISA
