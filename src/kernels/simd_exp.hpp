// The exponential of the Gaussian kernels' vector type: the table-driven one of exp_avx512.hpp for
// AVX-512F, SLEEF's 1-ulp one for AVX2, the platform's for the one-lane copy; and the product-sum
// of an exponential's term, whose subnormal operands this processor handles slowly.
#pragma once
#include "kernels/simd.hpp"

#if ORVEX_KERNEL_BITS == 512 || ORVEX_KERNEL_BITS == 256
#include <sleef.h>
#endif
#if ORVEX_KERNEL_BITS == 512
#include "kernels/exp_avx512.hpp"
#endif

namespace kernels::ORVEX_KERNEL_ISA {
namespace {

#if ORVEX_KERNEL_BITS == 512

inline Vec vector_exp(Vec a) { return {exp512::exp(a.v)}; }

// An operation with a subnormal operand takes this processor's slow microcode path, while a
// subnormal result of normal operands does not. (e * a) + y for exponentials e, bit for bit, with
// a subnormal e scaled up by 2**600 first: where the product is normal it is that scaled
// product's rounding scaled back exactly; where it is subnormal too and |y| >= 2**-960 (or y is
// infinite), adding it cannot move y, as it is under a quarter of y's last place.
ORVEX_NOINLINE inline Vec product_plus_subnormal(Vec e, Vec a, Vec y, __mmask8 sub) {
    const __m512i magnitude = _mm512_set1_epi64(INT64_MAX);
    const __m512d two52 = _mm512_set1_pd(0x1p52);
    // e = q * 2**-1074 with q its bit pattern; q * 2**-474 is e * 2**600, exactly.
    const __m512d q = _mm512_sub_pd(_mm512_castsi512_pd(_mm512_or_si512(_mm512_castpd_si512(e.v),
                                                                      _mm512_castpd_si512(two52))), two52);
    const __m512d scaled = _mm512_mul_pd(_mm512_mul_pd(q, _mm512_set1_pd(0x1p-474)), a.v);
    const __m512d scaled_magnitude = _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(scaled), magnitude));
    const __mmask8 normal_product = sub & _mm512_cmp_pd_mask(scaled_magnitude, _mm512_set1_pd(0x1p-422), _CMP_NLT_UQ);
    // Not NaN: adding would quiet a signalling one.
    const __m512i y_magnitude = _mm512_and_si512(_mm512_castpd_si512(y.v), magnitude);
    const __mmask8 large_y = _mm512_cmpge_epi64_mask(y_magnitude, _mm512_castpd_si512(_mm512_set1_pd(0x1p-960))) &
                             _mm512_cmple_epi64_mask(y_magnitude, _mm512_set1_epi64(0x7ff0000000000000));
    const __mmask8 y_stays = sub & ~normal_product & large_y;
    const __mmask8 rest = sub & ~normal_product & ~large_y;
    // Lanes of normal e, and of e as it is where nothing else applies.
    const __m512d e_plain = _mm512_mask_blend_pd(sub & ~rest, e.v, _mm512_setzero_pd());
    __m512d r = _mm512_add_pd(_mm512_mul_pd(e_plain, a.v), y.v);
    const __m512d product = _mm512_maskz_mov_pd(normal_product, _mm512_mul_pd(scaled, _mm512_set1_pd(0x1p-600)));
    r = _mm512_mask_blend_pd(normal_product, r, _mm512_add_pd(product, y.v));
    return {_mm512_mask_blend_pd(y_stays, r, y.v)};
}

inline Vec product_plus(Vec e, Vec a, Vec y) {
    const __m512i bits_of_e = _mm512_castpd_si512(e.v);
    const __mmask8 sub = _mm512_test_epi64_mask(bits_of_e, bits_of_e) &
                         _mm512_cmplt_epi64_mask(_mm512_and_si512(bits_of_e, _mm512_set1_epi64(INT64_MAX)),
                                                 _mm512_set1_epi64(0x0010000000000000));
    if (sub != 0) [[unlikely]] return product_plus_subnormal(e, a, y, sub);
    return {_mm512_add_pd(_mm512_mul_pd(e.v, a.v), y.v)};
}
inline Vec vector_exp_normal(Vec a) { return {exp512::exp_normal(a.v)}; }

#elif ORVEX_KERNEL_BITS == 256

inline Vec vector_exp(Vec a) { return {Sleef_expd4_u10avx2(a.v)}; }
inline Vec product_plus(Vec e, Vec a, Vec y) { return {_mm256_add_pd(_mm256_mul_pd(e.v, a.v), y.v)}; }
inline Vec vector_exp_normal(Vec a) { return vector_exp(a); }

#else

// The one-lane copy is the reference: the platform's exponential itself.
inline Vec vector_exp(Vec a) { return {std::exp(a.v)}; }
inline Vec product_plus(Vec e, Vec a, Vec y) { return {(e.v * a.v) + y.v}; }
inline Vec vector_exp_normal(Vec a) { return vector_exp(a); }

#endif

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA
