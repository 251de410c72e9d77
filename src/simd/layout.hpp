// Where the Gaussian kernels' results go: three vectors to the three adjacent entries of each row,
// a block of columns to rows. Only data moves here, so every way of
// doing it gives the same bits; the x86 targets shuffle in registers, the others go through a small
// buffer, which works at any vector length.
#pragma once
#include "simd/highway.hpp"

HWY_BEFORE_NAMESPACE();
namespace kernels::ORVEX_KERNEL_ISA {
namespace {

// Row k < rows at p + k * stride gets (a[k], b[k], c[k]); with kSpill the entry after them gets
// +0.0, so that each row goes out in one plain store.
template <bool kSpill = false>
inline void store_triples(D d, double* p, std::ptrdiff_t stride, V a, V b, V c, std::size_t rows) {
#if HWY_TARGET == HWY_AVX3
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

// out[r * row_stride + c] = columns[c * band + r] for r < n_rows, c < n_columns.
inline void write_rows_of_columns(D d, const double* columns, std::size_t band, std::size_t n_columns,
                                  std::size_t n_rows, double* out, std::ptrdiff_t row_stride) {
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
    constexpr std::size_t kLanes = hn::MaxLanes(D());
    for (std::size_t r0 = 0; r0 < n_rows; r0 += kLanes) {
        const std::size_t rows = n_rows - r0 < kLanes ? n_rows - r0 : kLanes;
        for (std::size_t c0 = 0; c0 < n_columns; c0 += kLanes) {
            const std::size_t cols = n_columns - c0 < kLanes ? n_columns - c0 : kLanes;
            V v[kLanes];
            for (std::size_t k = 0; k < kLanes; ++k) {
                v[k] = k < cols ? load_first(d, columns + (c0 + k) * band + r0, rows) : hn::Zero(d);
            }
#if HWY_TARGET == HWY_AVX3
            // 2x2 blocks within 128-bit lanes, then the lanes by two shuffle rounds.
            __m512d t[8], s[8];
            for (int k = 0; k < 4; ++k) {
                t[2 * k] = _mm512_unpacklo_pd(v[2 * k].raw, v[2 * k + 1].raw);
                t[2 * k + 1] = _mm512_unpackhi_pd(v[2 * k].raw, v[2 * k + 1].raw);
            }
            for (int k = 0; k < 2; ++k) {  // k = 0: even columns, k = 1: odd columns
                s[4 * k + 0] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0x88);
                s[4 * k + 1] = _mm512_shuffle_f64x2(t[k], t[k + 2], 0xDD);
                s[4 * k + 2] = _mm512_shuffle_f64x2(t[k + 4], t[k + 6], 0x88);
                s[4 * k + 3] = _mm512_shuffle_f64x2(t[k + 4], t[k + 6], 0xDD);
                v[k + 0].raw = _mm512_shuffle_f64x2(s[4 * k + 0], s[4 * k + 2], 0x88);
                v[k + 4].raw = _mm512_shuffle_f64x2(s[4 * k + 0], s[4 * k + 2], 0xDD);
                v[k + 2].raw = _mm512_shuffle_f64x2(s[4 * k + 1], s[4 * k + 3], 0x88);
                v[k + 6].raw = _mm512_shuffle_f64x2(s[4 * k + 1], s[4 * k + 3], 0xDD);
            }
#else
            const __m256d t0 = _mm256_unpacklo_pd(v[0].raw, v[1].raw), t1 = _mm256_unpackhi_pd(v[0].raw, v[1].raw);
            const __m256d t2 = _mm256_unpacklo_pd(v[2].raw, v[3].raw), t3 = _mm256_unpackhi_pd(v[2].raw, v[3].raw);
            v[0].raw = _mm256_permute2f128_pd(t0, t2, 0x20);
            v[1].raw = _mm256_permute2f128_pd(t1, t3, 0x20);
            v[2].raw = _mm256_permute2f128_pd(t0, t2, 0x31);
            v[3].raw = _mm256_permute2f128_pd(t1, t3, 0x31);
#endif
            for (std::size_t k = 0; k < rows; ++k) {
                store_first(d, v[k], out + std::ptrdiff_t(r0 + k) * row_stride + std::ptrdiff_t(c0), cols);
            }
        }
    }
#else
    // One row at a time, its entries gathered from the columns a band apart.
    const DI di;
    const std::size_t lanes = hn::Lanes(d);
    HWY_ALIGN std::int64_t offset_of[kMaxLanes];
    for (std::size_t k = 0; k < lanes; ++k) offset_of[k] = std::int64_t(k * band);
    const VI offsets = hn::Load(di, offset_of);
    for (std::size_t r = 0; r < n_rows; ++r) {
        double* row = out + std::ptrdiff_t(r) * row_stride;
        std::size_t c = 0;
        for (; c + lanes <= n_columns; c += lanes) {
            hn::StoreU(hn::GatherIndex(d, columns + c * band + r, offsets), d, row + c);
        }
        for (; c < n_columns; ++c) row[c] = columns[c * band + r];
    }
#endif
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA
HWY_AFTER_NAMESPACE();
