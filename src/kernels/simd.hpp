// The vector type the kernels are written over, for the instruction set this translation
// unit is compiled for: ORVEX_KERNEL_BITS 512 (-mavx512f), 256 (-mavx2 -mfma) or 0 (one lane).
// Everything here has internal linkage inside the copy's own namespace, so no copy's code can stand
// in for another's at link time.
#pragma once
#include "frame/compiler.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#if ORVEX_KERNEL_BITS == 512 || ORVEX_KERNEL_BITS == 256
#include <immintrin.h>
#endif

#if !defined(ORVEX_KERNEL_ISA) || !defined(ORVEX_KERNEL_BITS)
#error "ORVEX_KERNEL_ISA names the instruction set of this copy"
#endif

namespace kernels::ORVEX_KERNEL_ISA {
namespace {

#if ORVEX_KERNEL_BITS == 512

constexpr std::size_t kWidth = 8;
struct Vec { __m512d v; };
struct Mask { __mmask8 m; };

inline __mmask8 first_lanes(std::size_t n) { return __mmask8((1u << n) - 1u); }
inline Vec splat(double a) { return {_mm512_set1_pd(a)}; }
inline Vec load(const double* p) { return {_mm512_loadu_pd(p)}; }
inline Vec load(const double* p, std::size_t n) { return {_mm512_maskz_loadu_pd(first_lanes(n), p)}; }
inline void store(double* p, Vec a) { _mm512_storeu_pd(p, a.v); }
inline void store(double* p, Vec a, std::size_t n) { _mm512_mask_storeu_pd(p, first_lanes(n), a.v); }
inline Vec operator+(Vec a, Vec b) { return {_mm512_add_pd(a.v, b.v)}; }
inline Vec operator-(Vec a, Vec b) { return {_mm512_sub_pd(a.v, b.v)}; }
inline Vec operator*(Vec a, Vec b) { return {_mm512_mul_pd(a.v, b.v)}; }
inline Vec operator/(Vec a, Vec b) { return {_mm512_div_pd(a.v, b.v)}; }
inline Mask less(Vec a, Vec b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ)}; }
inline Mask within(Vec a, Vec lo, Vec hi) {
    return {__mmask8(_mm512_cmp_pd_mask(a.v, lo.v, _CMP_GE_OQ) & _mm512_cmp_pd_mask(a.v, hi.v, _CMP_LE_OQ))};
}
inline Mask not_ascending(Vec a, Vec b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_NLE_UQ)}; }
inline Vec magnitude(Vec a) { return {_mm512_abs_pd(a.v)}; }
// a - q * b and q + r * y, each rounded once: the two steps of a quotient's correction (see
// divide below), the only fused operations anywhere in the kernels.
inline Vec remainder_of(Vec a, Vec q, Vec b) { return {_mm512_fnmadd_pd(q.v, b.v, a.v)}; }
inline Vec corrected(Vec q, Vec r, Vec y) { return {_mm512_fmadd_pd(r.v, y.v, q.v)}; }
inline unsigned negative_zeros(Vec a) {
    const __mmask8 zero = _mm512_cmp_pd_mask(a.v, _mm512_setzero_pd(), _CMP_EQ_OQ);
    return zero & _mm512_test_epi64_mask(_mm512_castpd_si512(a.v), _mm512_set1_epi64(INT64_MIN));
}
inline unsigned bits(Mask m) { return m.m; }
inline Vec zero_where(Mask m, Vec a) { return {_mm512_mask_blend_pd(m.m, a.v, _mm512_setzero_pd())}; }
// a where the mask is set, b elsewhere.
inline Vec select(Mask m, Vec a, Vec b) { return {_mm512_mask_blend_pd(m.m, b.v, a.v)}; }
inline unsigned nonzero_bits(Vec a) {
    const __m512i b = _mm512_castpd_si512(a.v);
    return _mm512_test_epi64_mask(b, b);
}
// p[k * stride] = lane k for the lanes in `lanes`.
inline void store_strided(double* p, std::ptrdiff_t stride, Vec a, unsigned lanes) {
    const __m512i index = _mm512_mullox_epi64(_mm512_set1_epi64(stride), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
    _mm512_mask_i64scatter_pd(p, __mmask8(lanes), index, a.v, 8);
}
// Row k < rows at p + k * stride gets (a[k], b[k], c[k]): a and b paired lane by lane, then each
// row's pair and its lane of c moved to the front of one vector, stored as three lanes.
inline void store_triples(double* p, std::ptrdiff_t stride, Vec a, Vec b, Vec c, std::size_t rows) {
    alignas(64) static constexpr long long kFront[8][8] = {
        {0, 1, 8}, {0, 1, 9}, {2, 3, 10}, {2, 3, 11}, {4, 5, 12}, {4, 5, 13}, {6, 7, 14}, {6, 7, 15}};
    const __m512d even = _mm512_unpacklo_pd(a.v, b.v), odd = _mm512_unpackhi_pd(a.v, b.v);
    for (std::size_t k = 0; k < rows; ++k) {
        const __m512i front = _mm512_load_si512(kFront[k]);
        const __m512d row = _mm512_permutex2var_pd(k % 2 == 0 ? even : odd, front, c.v);
        _mm512_mask_storeu_pd(p + std::ptrdiff_t(k) * stride, __mmask8(0x7), row);
    }
}

// Rows become columns: 2x2 blocks within 128-bit lanes, then the lanes by two shuffle rounds.
inline void transpose(Vec (&v)[kWidth]) {
    __m512d t[8], s[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm512_unpacklo_pd(v[2 * k].v, v[2 * k + 1].v);
        t[2 * k + 1] = _mm512_unpackhi_pd(v[2 * k].v, v[2 * k + 1].v);
    }
    for (int k = 0; k < 2; ++k) {  // k = 0: even columns, k = 1: odd columns
        s[4 * k + 0] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0x88);
        s[4 * k + 1] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0xDD);
        s[4 * k + 2] = _mm512_shuffle_f64x2(t[k + 4], t[k + 6], 0x88);
        s[4 * k + 3] = _mm512_shuffle_f64x2(t[k + 4], t[k + 6], 0xDD);
        v[k + 0].v = _mm512_shuffle_f64x2(s[4 * k + 0], s[4 * k + 2], 0x88);
        v[k + 4].v = _mm512_shuffle_f64x2(s[4 * k + 0], s[4 * k + 2], 0xDD);
        v[k + 2].v = _mm512_shuffle_f64x2(s[4 * k + 1], s[4 * k + 3], 0x88);
        v[k + 6].v = _mm512_shuffle_f64x2(s[4 * k + 1], s[4 * k + 3], 0xDD);
    }
}

#elif ORVEX_KERNEL_BITS == 256

constexpr std::size_t kWidth = 4;
struct Vec { __m256d v; };
struct Mask { __m256d m; };

inline __m256i first_lanes(std::size_t n) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(n)), _mm256_setr_epi64x(0, 1, 2, 3));
}
inline Vec splat(double a) { return {_mm256_set1_pd(a)}; }
inline Vec load(const double* p) { return {_mm256_loadu_pd(p)}; }
inline Vec load(const double* p, std::size_t n) { return {_mm256_maskload_pd(p, first_lanes(n))}; }
inline void store(double* p, Vec a) { _mm256_storeu_pd(p, a.v); }
inline void store(double* p, Vec a, std::size_t n) { _mm256_maskstore_pd(p, first_lanes(n), a.v); }
inline Vec operator+(Vec a, Vec b) { return {_mm256_add_pd(a.v, b.v)}; }
inline Vec operator-(Vec a, Vec b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline Vec operator*(Vec a, Vec b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline Vec operator/(Vec a, Vec b) { return {_mm256_div_pd(a.v, b.v)}; }
inline Mask less(Vec a, Vec b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)}; }
inline Mask within(Vec a, Vec lo, Vec hi) {
    return {_mm256_and_pd(_mm256_cmp_pd(a.v, lo.v, _CMP_GE_OQ), _mm256_cmp_pd(a.v, hi.v, _CMP_LE_OQ))};
}
inline Mask not_ascending(Vec a, Vec b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_NLE_UQ)}; }
inline Vec magnitude(Vec a) { return {_mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v)}; }
inline Vec remainder_of(Vec a, Vec q, Vec b) { return {_mm256_fnmadd_pd(q.v, b.v, a.v)}; }
inline Vec corrected(Vec q, Vec r, Vec y) { return {_mm256_fmadd_pd(r.v, y.v, q.v)}; }
inline unsigned negative_zeros(Vec a) {
    const __m256d zero = _mm256_cmp_pd(a.v, _mm256_setzero_pd(), _CMP_EQ_OQ);
    return unsigned(_mm256_movemask_pd(zero) & _mm256_movemask_pd(a.v));
}
inline unsigned bits(Mask m) { return unsigned(_mm256_movemask_pd(m.m)); }
inline Vec zero_where(Mask m, Vec a) { return {_mm256_andnot_pd(m.m, a.v)}; }
inline Vec select(Mask m, Vec a, Vec b) { return {_mm256_blendv_pd(b.v, a.v, m.m)}; }
inline unsigned nonzero_bits(Vec a) {
    const __m256i zero = _mm256_cmpeq_epi64(_mm256_castpd_si256(a.v), _mm256_setzero_si256());
    return unsigned(~_mm256_movemask_pd(_mm256_castsi256_pd(zero))) & 0xFu;
}
inline void store_strided(double* p, std::ptrdiff_t stride, Vec a, unsigned lanes) {
    alignas(32) double v[4];
    _mm256_store_pd(v, a.v);
    for (; lanes != 0; lanes &= lanes - 1) {
        const int k = std::countr_zero(lanes);
        p[k * stride] = v[k];
    }
}
// Row k < rows at p + k * stride gets (a[k], b[k], c[k]): the four rows by a transpose, each
// stored as a pair and a single.
inline void store_triples(double* p, std::ptrdiff_t stride, Vec a, Vec b, Vec c, std::size_t rows) {
    const __m256d t0 = _mm256_unpacklo_pd(a.v, b.v), t1 = _mm256_unpackhi_pd(a.v, b.v);
    const __m256d t2 = _mm256_unpacklo_pd(c.v, c.v), t3 = _mm256_unpackhi_pd(c.v, c.v);
    const __m256d row[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                            _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
    for (std::size_t k = 0; k < rows; ++k) {
        double* q = p + std::ptrdiff_t(k) * stride;
        _mm_storeu_pd(q, _mm256_castpd256_pd128(row[k]));
        _mm_store_sd(q + 2, _mm256_extractf128_pd(row[k], 1));
    }
}

inline void transpose(Vec (&v)[kWidth]) {
    const __m256d t0 = _mm256_unpacklo_pd(v[0].v, v[1].v), t1 = _mm256_unpackhi_pd(v[0].v, v[1].v);
    const __m256d t2 = _mm256_unpacklo_pd(v[2].v, v[3].v), t3 = _mm256_unpackhi_pd(v[2].v, v[3].v);
    v[0].v = _mm256_permute2f128_pd(t0, t2, 0x20);
    v[1].v = _mm256_permute2f128_pd(t1, t3, 0x20);
    v[2].v = _mm256_permute2f128_pd(t0, t2, 0x31);
    v[3].v = _mm256_permute2f128_pd(t1, t3, 0x31);
}

#else

constexpr std::size_t kWidth = 1;
struct Vec { double v; };
struct Mask { bool m; };

inline Vec splat(double a) { return {a}; }
inline Vec load(const double* p) { return {*p}; }
inline Vec load(const double* p, std::size_t) { return {*p}; }
inline void store(double* p, Vec a) { *p = a.v; }
inline void store(double* p, Vec a, std::size_t) { *p = a.v; }
inline Vec operator+(Vec a, Vec b) { return {a.v + b.v}; }
inline Vec operator-(Vec a, Vec b) { return {a.v - b.v}; }
inline Vec operator*(Vec a, Vec b) { return {a.v * b.v}; }
inline Vec operator/(Vec a, Vec b) { return {a.v / b.v}; }
inline Mask less(Vec a, Vec b) { return {a.v < b.v}; }
inline Mask within(Vec a, Vec lo, Vec hi) { return {a.v >= lo.v && a.v <= hi.v}; }
inline Mask not_ascending(Vec a, Vec b) { return {!(a.v <= b.v)}; }
// The one-lane copy divides; these keep the shared code compiling.
inline Vec magnitude(Vec a) { return {std::fabs(a.v)}; }
inline Vec remainder_of(Vec a, Vec q, Vec b) { return {std::fma(-q.v, b.v, a.v)}; }
inline Vec corrected(Vec q, Vec r, Vec y) { return {std::fma(r.v, y.v, q.v)}; }
inline unsigned negative_zeros(Vec a) { return a.v == 0.0 && std::signbit(a.v) ? 1u : 0u; }
inline unsigned bits(Mask m) { return m.m ? 1u : 0u; }
inline Vec zero_where(Mask m, Vec a) { return {m.m ? 0.0 : a.v}; }
inline Vec select(Mask m, Vec a, Vec b) { return {m.m ? a.v : b.v}; }
inline unsigned nonzero_bits(Vec a) { return a.v == 0.0 && !std::signbit(a.v) ? 0u : 1u; }
inline void store_strided(double* p, std::ptrdiff_t, Vec a, unsigned lanes) {
    if (lanes != 0) *p = a.v;
}
inline void store_triples(double* p, std::ptrdiff_t, Vec a, Vec b, Vec c, std::size_t rows) {
    if (rows == 0) return;
    p[0] = a.v;
    p[1] = b.v;
    p[2] = c.v;
}

inline void transpose(Vec (&)[kWidth]) {}

#endif

constexpr bool kOneLane = kWidth == 1;

// a / b, with y the correctly rounded 1 / b (NaN where b is out of range). q = a * y is within an
// ulp of the quotient, the remainder a - q * b is exact in one fused operation, and the corrected
// q + r * y rounds to the correctly rounded quotient (Markstein's theorem): the division's own bits,
// at a fraction of the divider's cost, provided nothing under- or overflows on the way. That holds
// when |a| and |q| lie in [2**-900, 2**900] and |b| in [2**-400, 2**400]; a block with any lane
// outside (zeros, subnormals, inf, NaN, or no reciprocal) divides.
inline Vec divide(Vec a, Vec b, Vec y) {
    if constexpr (kOneLane) {
        return a / b;
    } else {
        constexpr double kLow = 0x1p-900, kHigh = 0x1p900;
        const Vec q = a * y;
        const unsigned safe = bits(within(magnitude(a), splat(kLow), splat(kHigh))) &
                              bits(within(magnitude(q), splat(kLow), splat(kHigh)));
        if (safe != (1u << kWidth) - 1u) [[unlikely]] return a / b;
        return corrected(q, remainder_of(a, q, b), y);
    }
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA
