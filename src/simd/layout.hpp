// Where the Gaussian kernels' results go: three vectors to the three adjacent entries of each row.
// Only data moves here, so every way of doing it gives the same bits; the x86 targets shuffle in
// registers, the others go through a small buffer, which works at any vector length.
#pragma once
#include "simd/highway.hpp"
#include "simd/ops.hpp"  // ORVEX_SIMD_AVX512

HWY_BEFORE_NAMESPACE();
namespace kernels::ORVEX_KERNEL_ISA {
namespace {

// Row k < rows at p + k * stride gets (a[k], b[k], c[k]); with kSpill the entry after them gets
// +0.0, so that each row goes out in one plain store.
template <bool kSpill = false>
inline void store_triples(D d, double* p, std::ptrdiff_t stride, V a, V b, V c, std::size_t rows) {
#if ORVEX_SIMD_AVX512
    (void)d;
    // a and b paired lane by lane, then each row's pair and its lane of c moved to the front of one
    // vector, the lanes after it cleared, stored as three lanes or, with kSpill, as four.
    alignas(64) static constexpr long long kFront[8][8] = {
        {0, 1, 8}, {0, 1, 9}, {2, 3, 10}, {2, 3, 11}, {4, 5, 12}, {4, 5, 13}, {6, 7, 14}, {6, 7, 15}};
    const __m512d even = _mm512_unpacklo_pd(a.raw, b.raw), odd = _mm512_unpackhi_pd(a.raw, b.raw);
    for (std::size_t k = 0; k < rows; ++k) {
        const __m512i front = _mm512_load_si512(kFront[k]);
        const __m512d row = _mm512_maskz_permutex2var_pd(__mmask8(0x7), k % 2 == 0 ? even : odd, front, c.raw);
        if constexpr (kSpill) {
            _mm256_storeu_pd(p + std::ptrdiff_t(k) * stride, _mm512_castpd512_pd256(row));
        } else {
            _mm512_mask_storeu_pd(p + std::ptrdiff_t(k) * stride, __mmask8(0x7), row);
        }
    }
#elif HWY_TARGET == HWY_AVX2
    (void)d;
    // The four rows by a transpose, each stored as a pair and a single.
    const __m256d t0 = _mm256_unpacklo_pd(a.raw, b.raw), t1 = _mm256_unpackhi_pd(a.raw, b.raw);
    const __m256d t2 = _mm256_unpacklo_pd(c.raw, c.raw), t3 = _mm256_unpackhi_pd(c.raw, c.raw);
    const __m256d row[4] = {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
                            _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
    for (std::size_t k = 0; k < rows; ++k) {
        double* q = p + std::ptrdiff_t(k) * stride;
        if constexpr (kSpill) {
            _mm256_storeu_pd(q, _mm256_blend_pd(row[k], _mm256_setzero_pd(), 0x8));
        } else {
            _mm_storeu_pd(q, _mm256_castpd256_pd128(row[k]));
            _mm_store_sd(q + 2, _mm256_extractf128_pd(row[k], 1));
        }
    }
#else
    HWY_ALIGN double rows_of[3 * kMaxLanes];
    hn::StoreInterleaved3(a, b, c, d, rows_of);
    for (std::size_t k = 0; k < rows; ++k) {
        double* q = p + std::ptrdiff_t(k) * stride;
        q[0] = rows_of[3 * k];
        q[1] = rows_of[3 * k + 1];
        q[2] = rows_of[3 * k + 2];
        if constexpr (kSpill) q[3] = 0.0;
    }
#endif
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA
HWY_AFTER_NAMESPACE();
