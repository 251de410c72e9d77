// The exponential of the AVX-512F kernels, inlined into their loops. For an exponent x in
// [-746, 709]: x = (k / 16) ln 2 + r with |r| <= ln 2 / 32, and
// exp(x) = 2**(k / 16) * (1 + expm1(r)), 2**(j / 16) held as its rounded value and the rounding's
// error, so the result is off from exp(x) by little more than its own final rounding and lies
// within one ulp of the platform's exponential (the test suite checks a dense sample of the range).
// Lanes outside that range are the caller's to replace.
#pragma once
#include "frame/compiler.hpp"

#include <immintrin.h>

#include <cstdint>

namespace kernels::exp512 {

// 2**(j / 16), rounded, and what the rounding left out.
alignas(64) constexpr double kPow2High[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0,
};
alignas(64) constexpr double kPow2Low[16] = {
    0x0.0p+0, 0x1.8a62e4adc610bp-54, -0x1.19041b9d78a76p-55, 0x1.9b07eb6c70573p-54,
    0x1.6f46ad23182e4p-55, 0x1.ada0911f09ebcp-55, 0x1.d4397afec42e2p-56, 0x1.6324c054647adp-54,
    -0x1.bdd3413b26456p-54, -0x1.41577ee04992fp-55, 0x1.6e9f156864b27p-54, 0x1.c7c46b071f2bep-56,
    0x1.7a1cd345dcc81p-54, 0x1.11065895048ddp-55, 0x1.2ed02d75b3707p-55, -0x1.e9c23179c2893p-54,
};

constexpr double kShifter = 0x1.8p52;  // adding it rounds to an integer held in the low bits
constexpr double kSixteenthsPerUnit = 0x1.71547652b82fep+4;  // 16 / ln 2
constexpr double kLn2By16High = 0x1.62e42fefa39efp-5;
constexpr double kLn2By16Low = 0x1.abc9e3b39803fp-60;

// expm1(r) for |r| <= ln 2 / 32: the Taylor terms to r**7; the first left out is under 2**-59.
inline __m512d expm1_small(__m512d r) {
    __m512d q = _mm512_set1_pd(1.0 / 5040);
    q = _mm512_fmadd_pd(q, r, _mm512_set1_pd(1.0 / 720));
    q = _mm512_fmadd_pd(q, r, _mm512_set1_pd(1.0 / 120));
    q = _mm512_fmadd_pd(q, r, _mm512_set1_pd(1.0 / 24));
    q = _mm512_fmadd_pd(q, r, _mm512_set1_pd(1.0 / 6));
    q = _mm512_fmadd_pd(q, r, _mm512_set1_pd(0.5));
    return _mm512_fmadd_pd(_mm512_mul_pd(r, r), q, r);
}

// 2**n as a double, for n in [-1022, 1023].
inline __m512d power_of_two(__m512i n) {
    return _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(n, _mm512_set1_epi64(1023)), 52));
}

// A subnormal product makes the processor take a slow microcode path, so results below 2**-1022
// are rounded in integer form: v = m * 2**(n + 1074) is exact and below 2**52, adding 2**52 rounds
// it to the nearest integer (ties to even) exactly as the subnormal's rounding would, and that
// integer is the subnormal's bit pattern. Lanes at or above 2**-1022 take the two exact steps.
ORVEX_NOINLINE inline __m512d with_subnormals(__m512d m, __m512i n, __mmask8 tiny) {
    const __m512d two52 = _mm512_set1_pd(0x1p52);
    const __m512i scaled_n = _mm512_mask_add_epi64(_mm512_setzero_si512(), tiny, n, _mm512_set1_epi64(1074));
    const __m512d v = _mm512_mul_pd(m, power_of_two(scaled_n));
    const __mmask8 subnormal = tiny & _mm512_cmp_pd_mask(v, two52, _CMP_LT_OQ);
    const __m512i pattern = _mm512_sub_epi64(_mm512_castpd_si512(_mm512_add_pd(v, two52)), _mm512_castpd_si512(two52));
    // The other lanes' scale, 1.0 where the lane is subnormal so no step makes one.
    const __m512i half = _mm512_srai_epi64(n, 1);
    const __m512d s1 = _mm512_mask_blend_pd(subnormal, power_of_two(half), _mm512_set1_pd(1.0));
    const __m512d s2 = _mm512_mask_blend_pd(subnormal, power_of_two(_mm512_sub_epi64(n, half)), _mm512_set1_pd(1.0));
    const __m512d normal = _mm512_mul_pd(_mm512_mul_pd(m, s1), s2);
    return _mm512_mask_blend_pd(subnormal, normal, _mm512_castsi512_pd(pattern));
}

// exp(x) = m * 2**floor(k / 16), m within a few percent of 1; `kbits` holds k in its low bits.
struct Parts {
    __m512d m;
    __m512i kbits;
};

inline __m512i exponent_of(const Parts& a) {
    return _mm512_srai_epi64(_mm512_sub_epi64(a.kbits, _mm512_castpd_si512(_mm512_set1_pd(kShifter))), 4);
}

inline Parts split(__m512d x) {
    const __m512d shifter = _mm512_set1_pd(kShifter);
    const __m512d kd = _mm512_add_pd(_mm512_mul_pd(x, _mm512_set1_pd(kSixteenthsPerUnit)), shifter);
    const __m512i kbits = _mm512_castpd_si512(kd);
    const __m512d k = _mm512_sub_pd(kd, shifter);
    __m512d r = _mm512_fnmadd_pd(k, _mm512_set1_pd(kLn2By16High), x);
    r = _mm512_fnmadd_pd(k, _mm512_set1_pd(kLn2By16Low), r);
    const __m512d p = expm1_small(r);
    // The table index is k mod 16: the permutes read only the low four bits of kbits.
    const __m512d high = _mm512_permutex2var_pd(_mm512_load_pd(kPow2High), kbits, _mm512_load_pd(kPow2High + 8));
    const __m512d low = _mm512_permutex2var_pd(_mm512_load_pd(kPow2Low), kbits, _mm512_load_pd(kPow2Low + 8));
    const __m512d m = _mm512_add_pd(high, _mm512_fmadd_pd(high, p, low));
    return {m, kbits};
}

// m * 2**n in two exact steps and one rounding, so subnormal results round once.
inline __m512d scale(__m512d m, __m512i n) {
    const __m512i half = _mm512_srai_epi64(n, 1);
    return _mm512_mul_pd(_mm512_mul_pd(m, power_of_two(half)), power_of_two(_mm512_sub_epi64(n, half)));
}

// For x in [-708, 709], where every result is normal: m * 2**n is then exact, and is m with n added
// to its exponent field. k fits in 16 bits there, so shifting its bits up by 48 leaves floor(k / 16)
// in the exponent field's place, above the four bits of k mod 16, which are cleared.
inline __m512d exp_normal(__m512d x) {
    const Parts a = split(x);
    const __m512i n_in_place = _mm512_and_si512(_mm512_slli_epi64(a.kbits, 48), _mm512_set1_epi64(INT64_MIN >> 11));
    return _mm512_castsi512_pd(_mm512_add_epi64(_mm512_castpd_si512(a.m), n_in_place));
}

inline __m512d exp(__m512d x) {
    const Parts a = split(x);
    const __m512i n = exponent_of(a);
    const __mmask8 tiny = _mm512_cmple_epi64_mask(n, _mm512_set1_epi64(-1022));
    if (tiny != 0) [[unlikely]] return with_subnormals(a.m, n, tiny);
    return scale(a.m, n);
}

}  // namespace kernels::exp512
