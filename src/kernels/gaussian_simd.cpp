// The Gaussian kernels, written once over the vector type of simd.hpp and compiled once per
// instruction set. Every lane does exactly the scalar operations in the scalar order, so a sample's
// result depends neither on where it sits in a block nor on the length of the array: a short block
// is the same computation with its missing lanes masked off.
#include "kernels/gaussian_kernels.hpp"
#include "kernels/simd.hpp"
#include "kernels/simd_exp.hpp"

namespace kernels::ORVEX_KERNEL_ISA {
namespace {

// Where the vector exponential and the platform's may differ by more than the last bit: above
// about 709.78 the result overflows, and NaN. Those lanes take the platform's exponential; the bound
// leaves a margin inside the finite range. Down to the underflow bound, subnormal results included,
// SLEEF's 1-ulp exponential stays within one ulp of the platform's (checked on 2.9e8 exponents
// from -746 to -708 against glibc), so those lanes keep the vector result.
constexpr double kVectorExpLow = kExpUnderflow;
constexpr double kVectorExpHigh = 709.0;
// From here up exp(x) is a normal number (e**-708 is about 3.3e-308).
constexpr double kNormalExpLow = -708.0;

constexpr unsigned all_lanes(std::size_t n) { return (1u << n) - 1u; }

// One block's exponent of each lane, kept beside the lanes that underflow to +0.0.
struct Exponent {
    Vec value;
    Mask underflows;
};

inline Exponent exponent_of(Vec dx, const Peak& p) {
    const Vec value = divide((dx * splat(-0.5)) * dx, splat(p.variance), splat(p.variance_reciprocal));
    return {value, less(value, splat(kExpUnderflow))};
}

ORVEX_NOINLINE ORVEX_COLD Vec patch_with_libm(Vec exponent, Vec e, unsigned lanes) {
    double xs[kWidth], es[kWidth];
    store(xs, exponent);
    store(es, e);
    while (lanes != 0) {
        const int k = std::countr_zero(lanes);
        es[k] = std::exp(xs[k]);
        lanes &= lanes - 1;
    }
    return load(es);
}

// Every active lane's result is a normal number, so no lane needs a bound or a patch.
inline bool all_normal(const Exponent& ex, unsigned active) {
    if constexpr (kOneLane) return false;
    return (bits(within(ex.value, splat(kNormalExpLow), splat(kVectorExpHigh))) & active) == active;
}

// exp of every active lane: +0.0 below the underflow bound (as the platform's exponential rounds),
// the vector exponential in its range, the platform's elsewhere.
inline Vec exp_any(const Exponent& ex, unsigned active) {
    const Vec e = zero_where(ex.underflows, vector_exp(ex.value));
    if constexpr (kOneLane) return e;
    const unsigned vector_ok = bits(within(ex.value, splat(kVectorExpLow), splat(kVectorExpHigh)));
    const unsigned special = active & ~vector_ok & ~bits(ex.underflows);
    if (special != 0) [[unlikely]] return patch_with_libm(ex.value, e, special);
    return e;
}

inline Vec exp_lanes(const Exponent& ex, unsigned active) {
    return all_normal(ex, active) ? vector_exp_normal(ex.value) : exp_any(ex, active);
}

// One block of y: lanes whose exponent underflows add (+0.0 * A), so an infinite or NaN amplitude
// still shows, without calling the exponential when the whole block underflows.
inline Vec add_term(const Exponent& ex, Vec y, const Peak& p, unsigned active) {
    if ((bits(ex.underflows) & active) == active) return splat(p.zero_term) + y;
    if (all_normal(ex, active)) return (vector_exp_normal(ex.value) * splat(p.A)) + y;
    return product_plus(exp_any(ex, active), splat(p.A), y);
}

inline Vec model_block(Vec x, Vec y, const Peak& p, unsigned active) {
    return add_term(exponent_of(x - splat(p.mu), p), y, p, active);
}

// The exponents of a few blocks are formed before any of their exponentials: the divisions then
// overlap one another instead of each waiting behind the exponential call of the block before.
constexpr std::size_t kChunkBlocks = 4;

void add_peak(const double* x, double* y, std::size_t n, const Peak& p) noexcept {
    constexpr std::size_t kChunk = kChunkBlocks * kWidth;
    std::size_t j = 0;
    for (; j + kChunk <= n; j += kChunk) {
        Exponent ex[kChunkBlocks];
        for (std::size_t k = 0; k < kChunkBlocks; ++k) {
            ex[k] = exponent_of(load(x + j + k * kWidth) - splat(p.mu), p);
        }
        for (std::size_t k = 0; k < kChunkBlocks; ++k) {
            double* yk = y + j + k * kWidth;
            store(yk, add_term(ex[k], load(yk), p, all_lanes(kWidth)));
        }
    }
    for (; j + kWidth <= n; j += kWidth) store(y + j, model_block(load(x + j), load(y + j), p, all_lanes(kWidth)));
    if (j < n) {
        const std::size_t rest = n - j;
        store(y + j, model_block(load(x + j, rest), load(y + j, rest), p, all_lanes(rest)), rest);
    }
}

struct JacobianBlock {
    Vec d_A, d_mu, d_variance;
};

// Rows whose exponent underflows: e is +0.0 and t = (+0.0 * A) * dx. With a finite positive
// variance and a positive (v + v) * v, dividing a zero or a NaN by them changes no bit, so the two
// divisions are left out.
inline JacobianBlock jacobian_underflow_block(Vec x, const Peak& p) {
    const Vec dx = x - splat(p.mu);
    const Vec t = splat(p.zero_term) * dx;
    return {splat(0.0), t, t * dx};
}

inline JacobianBlock jacobian_block(Vec dx, const Exponent& ex, const Peak& p, unsigned active) {
    const Vec e = (bits(ex.underflows) & active) == active ? splat(0.0) : exp_lanes(ex, active);
    const Vec t = (e * splat(p.A)) * dx;
    return {e, divide(t, splat(p.variance), splat(p.variance_reciprocal)),
            divide(t * dx, splat(p.twice_variance_variance), splat(p.twice_variance_variance_reciprocal))};
}

inline JacobianBlock jacobian_block(Vec x, const Peak& p, unsigned active) {
    const Vec dx = x - splat(p.mu);
    return jacobian_block(dx, exponent_of(dx, p), p, active);
}

inline void store_block(const JacobianColumns& out, std::size_t j, const JacobianBlock& b, std::size_t n) {
    store(out.d_A + j, b.d_A, n);
    store(out.d_mu + j, b.d_mu, n);
    store(out.d_variance + j, b.d_variance, n);
}

void jacobian_peak(const double* x, std::size_t n, std::size_t lo, std::size_t hi, const Peak& p,
                   const JacobianColumns& out) noexcept {
    for (std::size_t j = 0; j < n; j += kWidth) {
        const std::size_t lanes = n - j < kWidth ? n - j : kWidth;
        const Vec xv = load(x + j, lanes);
        const bool outside = j + lanes <= lo || j >= hi;
        store_block(out, j, outside ? jacobian_underflow_block(xv, p) : jacobian_block(xv, p, all_lanes(lanes)),
                    lanes);
    }
}

void jacobian_rows(const double* x, std::size_t n, const Peak& p, double* d_A, std::ptrdiff_t row_stride) noexcept {
    constexpr std::size_t kChunk = kChunkBlocks * kWidth;
    std::size_t j = 0;
    for (; j + kChunk <= n; j += kChunk) {
        Vec dx[kChunkBlocks];
        Exponent ex[kChunkBlocks];
        for (std::size_t k = 0; k < kChunkBlocks; ++k) {
            dx[k] = load(x + j + k * kWidth) - splat(p.mu);
            ex[k] = exponent_of(dx[k], p);
        }
        for (std::size_t k = 0; k < kChunkBlocks; ++k) {
            const JacobianBlock b = jacobian_block(dx[k], ex[k], p, all_lanes(kWidth));
            store_triples(d_A + std::ptrdiff_t(j + k * kWidth) * row_stride, row_stride, b.d_A, b.d_mu,
                          b.d_variance, kWidth);
        }
    }
    for (; j < n; j += kWidth) {
        const std::size_t lanes = n - j < kWidth ? n - j : kWidth;
        const JacobianBlock b = jacobian_block(load(x + j, lanes), p, all_lanes(lanes));
        double* row = d_A + std::ptrdiff_t(j) * row_stride;
        store_triples(row, row_stride, b.d_A, b.d_mu, b.d_variance, lanes);
    }
}

void write_underflow_rows(const double* x, std::size_t n, const Peak& p, double* d_mu, double* d_variance,
                          std::ptrdiff_t row_stride) noexcept {
    for (std::size_t j = 0; j < n; j += kWidth) {
        const std::size_t lanes = n - j < kWidth ? n - j : kWidth;
        const JacobianBlock b = jacobian_underflow_block(load(x + j, lanes), p);
        const std::ptrdiff_t row = std::ptrdiff_t(j) * row_stride;
        store_strided(d_mu + row, row_stride, b.d_mu, nonzero_bits(b.d_mu) & all_lanes(lanes));
        store_strided(d_variance + row, row_stride, b.d_variance, nonzero_bits(b.d_variance) & all_lanes(lanes));
    }
}

// Which entry each lane of a vector of columns holds, formed once per call rather than per row.
struct ColumnKinds {
    Mask not_A;     // d/dmu or d/dvariance: (zero_term * dx), not +0.0
    Mask variance;  // d/dvariance: multiplied by dx once more
};

inline ColumnKinds column_kinds(Vec kind) {
    return {less(splat((kColumnA + kColumnMu) * 0.5), kind), less(splat((kColumnMu + kColumnVariance) * 0.5), kind)};
}

// One vector of an unreached row's columns at x: jacobian_underflow_block's operations, each
// column keeping the entry its kind names.
inline Vec unreached_entries(Vec x, Vec mu, Vec zero_term, const ColumnKinds& k) {
    const Vec dx = x - mu;
    const Vec t = select(k.not_A, zero_term * dx, splat(0.0));
    return select(k.variance, t * dx, t);
}

// Columns are taken this many vectors at a time, their kinds kept beside the loop over rows.
constexpr std::size_t kKindVectors = 8;

void write_unreached_rows(const double* x, std::size_t n_rows, const UnreachedColumns& cols, double* J,
                          std::ptrdiff_t row_stride) noexcept {
    constexpr std::size_t kChunk = kKindVectors * kWidth;
    for (std::size_t c0 = 0; c0 < cols.n; c0 += kChunk) {
        const std::size_t n = cols.n - c0 < kChunk ? cols.n - c0 : kChunk;
        const std::size_t whole = n / kWidth, rest = n % kWidth;
        ColumnKinds kinds[kKindVectors];
        for (std::size_t v = 0; v < whole; ++v) kinds[v] = column_kinds(load(cols.kind + c0 + v * kWidth));
        if (rest != 0) kinds[whole] = column_kinds(load(cols.kind + c0 + whole * kWidth, rest));
        const double* mu = cols.mu + c0;
        const double* zero_term = cols.zero_term + c0;
        for (std::size_t r = 0; r < n_rows; ++r) {
            const Vec xr = splat(x[r]);
            double* row = J + std::ptrdiff_t(r) * row_stride + std::ptrdiff_t(c0);
            // J holds +0.0: a vector of +0.0 is not stored, so its cache lines need not be fetched.
            for (std::size_t v = 0; v < whole; ++v) {
                const std::size_t c = v * kWidth;
                const Vec entries = unreached_entries(xr, load(mu + c), load(zero_term + c), kinds[v]);
                if (nonzero_bits(entries) != 0) store(row + c, entries);
            }
            if (rest != 0) {
                const std::size_t c = whole * kWidth;
                const Vec entries = unreached_entries(xr, load(mu + c, rest), load(zero_term + c, rest), kinds[whole]);
                if ((nonzero_bits(entries) & all_lanes(rest)) != 0) store(row + c, entries, rest);
            }
        }
    }
}

void write_rows(const double* columns, std::size_t band, std::size_t n_columns, std::size_t n_rows,
                double* out, std::ptrdiff_t row_stride) noexcept {
    for (std::size_t r0 = 0; r0 < n_rows; r0 += kWidth) {
        const std::size_t rows = n_rows - r0 < kWidth ? n_rows - r0 : kWidth;
        for (std::size_t c0 = 0; c0 < n_columns; c0 += kWidth) {
            const std::size_t cols = n_columns - c0 < kWidth ? n_columns - c0 : kWidth;
            Vec v[kWidth];
            for (std::size_t k = 0; k < kWidth; ++k) {
                v[k] = k < cols ? load(columns + (c0 + k) * band + r0, rows) : splat(0.0);
            }
            transpose(v);
            for (std::size_t k = 0; k < rows; ++k) {
                store(out + std::ptrdiff_t(r0 + k) * row_stride + std::ptrdiff_t(c0), v[k], cols);
            }
        }
    }
}

bool ascending_numbers(const double* x, std::size_t n) noexcept {
    if (n < 2) return n == 0 || x[0] == x[0];
    const std::size_t pairs = n - 1;
    unsigned bad = 0;
    std::size_t j = 0;
    // Four blocks per test, so the loop is not held up by moving each mask out.
    for (; j + 4 * kWidth <= pairs; j += 4 * kWidth) {
        unsigned any = 0;
        for (std::size_t k = 0; k < 4 * kWidth; k += kWidth) {
            any |= bits(not_ascending(load(x + j + k), load(x + j + k + 1)));
        }
        bad |= any;
    }
    for (; j + kWidth <= pairs; j += kWidth) bad |= bits(not_ascending(load(x + j), load(x + j + 1)));
    if (j < pairs) {
        const std::size_t rest = pairs - j;
        bad |= bits(not_ascending(load(x + j, rest), load(x + j + 1, rest))) & all_lanes(rest);
    }
    return bad == 0;
}

bool holds_negative_zero(const double* y, std::size_t n) noexcept {
    unsigned found = 0;
    std::size_t j = 0;
    for (; j + kWidth <= n; j += kWidth) found |= negative_zeros(load(y + j));
    if (j < n) found |= negative_zeros(load(y + j, n - j)) & all_lanes(n - j);
    return found != 0;
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA

namespace kernels {
const GaussianKernels ORVEX_KERNEL_TABLE = {
    ORVEX_KERNEL_ISA::add_peak,
    ORVEX_KERNEL_ISA::jacobian_peak,
    ORVEX_KERNEL_ISA::write_rows,
    ORVEX_KERNEL_ISA::jacobian_rows,
    ORVEX_KERNEL_ISA::write_underflow_rows,
    ORVEX_KERNEL_ISA::write_unreached_rows,
    ORVEX_KERNEL_ISA::ascending_numbers,
    ORVEX_KERNEL_ISA::holds_negative_zero,
};
}  // namespace kernels
