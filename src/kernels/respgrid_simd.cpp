// The vector loops of a response row, compiled once per instruction set (ORVEX_KERNEL_ISA, with
// ORVEX_KERNEL_BITS 512, 256 or 0 for the baseline). The mapped energies and the blend of the
// channels left to the scalar search are plain loops the compiler vectorises under the copy's
// flags, contraction off; the region stretches, the grouped searches with their blend and the
// AVX-512 threshold gather are written out with intrinsics. Either way each lane does the scalar
// operations in the scalar order, every division an IEEE division of the same operands.
#include "kernels/respgrid_kernels.hpp"
#include "kernels/simd.hpp"

#include <cmath>
#include <limits>

#if ORVEX_KERNEL_BITS == 512 || ORVEX_KERNEL_BITS == 256
#include <immintrin.h>

#include <initializer_list>
#endif

#if !defined(ORVEX_KERNEL_ISA) || !defined(ORVEX_KERNEL_BITS) || !defined(ORVEX_KERNEL_TABLE)
#error "ORVEX_KERNEL_ISA names the instruction set of this copy"
#endif

namespace kernels::ORVEX_KERNEL_ISA {
namespace {

using Index = std::ptrdiff_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

#if ORVEX_KERNEL_BITS == 512

std::size_t stay_end(const double* x, std::size_t start, std::size_t n, double upper) noexcept {
    const __m512d top = _mm512_set1_pd(upper);
    std::size_t i = start;
    for (; i + 8 <= n; i += 8) {
        const __m512d here = _mm512_loadu_pd(x + i);
        const __mmask8 ascends = _mm512_cmp_pd_mask(here, _mm512_loadu_pd(x + i - 1), _CMP_GE_OQ);
        const __mmask8 stays = _mm512_mask_cmp_pd_mask(ascends, here, top, _CMP_NGT_UQ);
        if (stays != 0xFF) return i + std::size_t(std::countr_zero(~unsigned(stays)));
    }
    while (i < n && x[i] >= x[i - 1] && !(x[i] > upper)) ++i;
    return i;
}

#elif ORVEX_KERNEL_BITS == 256

std::size_t stay_end(const double* x, std::size_t start, std::size_t n, double upper) noexcept {
    const __m256d top = _mm256_set1_pd(upper);
    std::size_t i = start;
    for (; i + 4 <= n; i += 4) {
        const __m256d here = _mm256_loadu_pd(x + i);
        const __m256d ascends = _mm256_cmp_pd(here, _mm256_loadu_pd(x + i - 1), _CMP_GE_OQ);
        const int stays = _mm256_movemask_pd(_mm256_and_pd(ascends, _mm256_cmp_pd(here, top, _CMP_NGT_UQ)));
        if (stays != 0xF) return i + std::size_t(std::countr_zero(~unsigned(stays)));
    }
    while (i < n && x[i] >= x[i - 1] && !(x[i] > upper)) ++i;
    return i;
}

#else

std::size_t stay_end(const double* x, std::size_t start, std::size_t n, double upper) noexcept {
    std::size_t i = start;
    while (i < n && x[i] >= x[i - 1] && !(x[i] > upper)) ++i;
    return i;
}

#endif

void map_energies(const double* ORVEX_RESTRICT x, const RegionRun* runs, std::size_t n_runs,
                  double* ORVEX_RESTRICT xA, double* ORVEX_RESTRICT xB) noexcept {
    Index i = 0;
    for (std::size_t r = 0; r < n_runs; ++r) {
        const RegionRun& run = runs[r];
        const Index end = run.end;
        if (!run.mapped) {
            for (; i < end; ++i) {
                xA[i] = kNaN;
                xB[i] = kNaN;
            }
            continue;
        }
        const double lo = run.lo, width = run.width;
        const double a0 = run.a0, da = run.da, b0 = run.b0, db = run.db;
        for (; i < end; ++i) {
            const double t = (x[i] - lo) / width;
            xA[i] = (da * t) + a0;
            xB[i] = (db * t) + b0;
        }
    }
}

void blend(const BlendJob& job, std::size_t start, std::size_t n, double* ORVEX_RESTRICT out) noexcept {
    const double* ORVEX_RESTRICT na = job.a.numerator;
    const double* ORVEX_RESTRICT da = job.a.denominator;
    const double* ORVEX_RESTRICT ba = job.a.base;
    const double* ORVEX_RESTRICT nb = job.b.numerator;
    const double* ORVEX_RESTRICT db = job.b.denominator;
    const double* ORVEX_RESTRICT bb = job.b.base;
    const double dE = job.dE, dR = job.dR;
    for (std::size_t i = start; i < n; ++i) {
        const double valB = (nb[i] / db[i]) + bb[i];
        const double valA = (na[i] / da[i]) + ba[i];
        out[i] = ((dE * (valB - valA)) / dR) + valA;
    }
}

#if ORVEX_KERNEL_BITS == 512 || ORVEX_KERNEL_BITS == 256

// The first k with !(x > bound[k]) for x not NaN, from a guess a few places off: a short walk
// whose branches the processor predicts, so that the next group's search need not wait for this
// one, and a binary search should the walk not arrive. bound[length] is +inf.
inline Index locate(const double* bound, Index length, double x, Index guess) {
    Index k = guess < 0 ? 0 : (guess > length ? length : guess);
    for (int step = 0; step < 4; ++step) {
        if (x > bound[k]) {
            ++k;
        } else if (k == 0 || x > bound[k - 1]) {
            return k;
        } else {
            --k;
        }
    }
    Index lo = 0, hi = length;
    while (lo < hi) {
        const Index mid = lo + (hi - lo) / 2;
        if (x > bound[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// One row's search state across groups: the first channel's answer of the last group and the step
// from the group before, whose sum is the next guess.
struct Cursor {
    Index at;
    Index step = 0;

    bool next(const AxisRow& a, double x) {
        if (x != x) return false;
        const Index k = locate(a.bound, a.length, x, at + step);
        step = k - at;
        at = k;
        return true;
    }
};

// A group of channels (eight lanes, or four with AVX2) on one reference row, whose first channel's
// answer is h. Where the answers k of the whole group lie in [h, h + kReach] and that stretch is
// inside the axis (1 <= h, h + kReach <= length - 1, so the row needs no clamp), each k is h plus
// the number of bound values from h on that are below x (the test holds on a prefix), and the
// neighbouring values and row entries are picked by that count; otherwise the group is left to the
// caller.
constexpr Index kReach = 15;

// One group's samples on one reference row, split where the division comes, as in SampleParts.
struct GroupSample {
    Vec numerator, denominator, base;
};

#if ORVEX_KERNEL_BITS == 512

inline bool sample_group(const AxisRow& a, Vec group, Index h, GroupSample& out) {
    const __m512d x = group.v;
    if (h < 1 || h + kReach > a.length - 1) return false;
    const double* b = a.bound + h;
    // A NaN x fails the first test, an x beyond the stretch the second.
    const __mmask8 above_start = _mm512_cmp_pd_mask(x, _mm512_set1_pd(b[-1]), _CMP_GT_OQ);
    const __mmask8 beyond = _mm512_cmp_pd_mask(x, _mm512_set1_pd(b[kReach]), _CMP_GT_OQ);
    if (above_start != 0xFF || beyond != 0) return false;
    // The count by a binary search in each lane over the fifteen bound values from h on, which
    // ascend: four probes picked out of two vectors.
    const __m512d low = _mm512_loadu_pd(b), high = _mm512_loadu_pd(b + 8);
    __m512i offset = _mm512_setzero_si512();
    for (const long long step : {8LL, 4LL, 2LL, 1LL}) {
        const __m512i probe = _mm512_add_epi64(offset, _mm512_set1_epi64(step - 1));
        const __mmask8 below = _mm512_cmp_pd_mask(x, _mm512_permutex2var_pd(low, probe, high), _CMP_GT_OQ);
        offset = _mm512_mask_add_epi64(offset, below, offset, _mm512_set1_epi64(step));
    }
    // values[k - 1] and row[k - 1] from the stretch starting at h - 1, values[k] and row[k] from h.
    const double* e = a.values + h;
    const double* r = a.row + h;
    const __m512d e0 = _mm512_permutex2var_pd(_mm512_loadu_pd(e - 1), offset, _mm512_loadu_pd(e + 7));
    const __m512d e1 = _mm512_permutex2var_pd(_mm512_loadu_pd(e), offset, _mm512_loadu_pd(e + 8));
    const __m512d r0 = _mm512_permutex2var_pd(_mm512_loadu_pd(r - 1), offset, _mm512_loadu_pd(r + 7));
    const __m512d r1 = _mm512_permutex2var_pd(_mm512_loadu_pd(r), offset, _mm512_loadu_pd(r + 8));
    out.numerator = (Vec{r1} - Vec{r0}) * (group - Vec{e0});
    out.denominator = Vec{e1} - Vec{e0};
    out.base = Vec{r0};
    return true;
}

#else

inline bool sample_group(const AxisRow& a, Vec group, Index h, GroupSample& out) {
    const __m256d x = group.v;
    if (h < 1 || h + kReach > a.length - 1) return false;
    const double* b = a.bound + h;
    const int above_start = _mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_set1_pd(b[-1]), _CMP_GT_OQ));
    const int beyond = _mm256_movemask_pd(_mm256_cmp_pd(x, _mm256_set1_pd(b[kReach]), _CMP_GT_OQ));
    if (above_start != 0xF || beyond != 0) return false;
    // Each comparison is all ones (minus one) where it holds; two counters halve the chain.
    __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
    for (int d = 0; d < kReach; d += 2) {
        c0 = _mm256_sub_epi64(c0, _mm256_castpd_si256(_mm256_cmp_pd(x, _mm256_set1_pd(b[d]), _CMP_GT_OQ)));
        if (d + 1 < kReach) {
            c1 = _mm256_sub_epi64(c1, _mm256_castpd_si256(_mm256_cmp_pd(x, _mm256_set1_pd(b[d + 1]), _CMP_GT_OQ)));
        }
    }
    const __m256i offset = _mm256_add_epi64(c0, c1);
    const double* e = a.values + h;
    const double* r = a.row + h;
    const __m256d e0 = _mm256_i64gather_pd(e - 1, offset, 8);
    const __m256d e1 = _mm256_i64gather_pd(e, offset, 8);
    const __m256d r0 = _mm256_i64gather_pd(r - 1, offset, 8);
    const __m256d r1 = _mm256_i64gather_pd(r, offset, 8);
    out.numerator = (Vec{r1} - Vec{r0}) * (group - Vec{e0});
    out.denominator = Vec{e1} - Vec{e0};
    out.base = Vec{r0};
    return true;
}

#endif

inline Vec value(const GroupSample& g) { return (g.numerator / g.denominator) + g.base; }

std::size_t sample_groups(const SampleJob& job, std::size_t start, std::size_t n, Index& hint_a,
                          Index& hint_b) noexcept {
    Cursor ca{hint_a}, cb{hint_b};
    const Vec dE = splat(job.dE), dR = splat(job.dR);
    std::size_t i = start;
    for (; i + kWidth <= n; i += kWidth) {
        if (!ca.next(job.a, job.xA[i]) || !cb.next(job.b, job.xB[i])) break;
        GroupSample ga, gb;
        if (!sample_group(job.a, load(job.xA + i), ca.at, ga) || !sample_group(job.b, load(job.xB + i), cb.at, gb)) {
            break;
        }
        // The blend in registers: the divider works on this group while the next is searched.
        const Vec valB = value(gb), valA = value(ga);
        store(job.out + i, ((dE * (valB - valA)) / dR) + valA);
    }
    hint_a = ca.at;
    hint_b = cb.at;
    return i;
}

#endif

// Every column and value is written and only the kept ones are counted, so the loop does not
// branch on the data. The comparison is quiet: `>` would raise the invalid flag on a NaN (the
// channels outside the reference axis), and a division known to be clean would then go to NumPy.
std::size_t compress_scalar(const double* ORVEX_RESTRICT q, std::size_t n, std::int32_t first,
                            std::int32_t* ORVEX_RESTRICT columns, double* ORVEX_RESTRICT values) noexcept {
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        columns[count] = first + std::int32_t(k);
        values[count] = q[k];
        count += std::isgreater(q[k], kKeepThreshold);
    }
    return count;
}

#if ORVEX_KERNEL_BITS == 512

// Sixteen channels a step: two vectors of quotients, each compressed to its kept lanes, and the
// sixteen columns compressed under both masks at once. Compressing in registers and storing whole
// vectors keeps clear of the slow compress-to-memory form; the room for n entries covers the lanes
// stored past the kept ones, as at most k + 16 <= n entries are written by the step at k.
template <bool kDivide>
std::size_t gather(const double* ORVEX_RESTRICT row, std::size_t n, std::int32_t first, double total,
                   std::int32_t* ORVEX_RESTRICT columns, double* ORVEX_RESTRICT values) noexcept {
    const __m512d threshold = _mm512_set1_pd(kKeepThreshold);
    const __m512d divisor = _mm512_set1_pd(total);
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::size_t count = 0, k = 0;
    for (; k + 16 <= n; k += 16) {
        __m512d q0 = _mm512_loadu_pd(row + k), q1 = _mm512_loadu_pd(row + k + 8);
        if constexpr (kDivide) {
            q0 = _mm512_div_pd(q0, divisor);
            q1 = _mm512_div_pd(q1, divisor);
        }
        const __mmask8 m0 = _mm512_cmp_pd_mask(q0, threshold, _CMP_GT_OQ);
        const __mmask8 m1 = _mm512_cmp_pd_mask(q1, threshold, _CMP_GT_OQ);
        const std::size_t c0 = std::size_t(std::popcount(m0));
        _mm512_storeu_pd(values + count, _mm512_maskz_compress_pd(m0, q0));
        _mm512_storeu_pd(values + count + c0, _mm512_maskz_compress_pd(m1, q1));
        const __m512i column = _mm512_add_epi32(_mm512_set1_epi32(first + std::int32_t(k)), lanes);
        const __mmask16 both = __mmask16(unsigned(m0) | (unsigned(m1) << 8));
        _mm512_storeu_si512(columns + count, _mm512_maskz_compress_epi32(both, column));
        count += c0 + std::size_t(std::popcount(m1));
    }
    double tail[16];
    for (std::size_t j = k; j < n; ++j) tail[j - k] = kDivide ? row[j] / total : row[j];
    return count + compress_scalar(tail, n - k, first + std::int32_t(k), columns + count, values + count);
}

#else

// The quotients a stretch at a time in a loop the compiler vectorises, then the scalar compress.
template <bool kDivide>
std::size_t gather(const double* ORVEX_RESTRICT row, std::size_t n, std::int32_t first, double total,
                   std::int32_t* ORVEX_RESTRICT columns, double* ORVEX_RESTRICT values) noexcept {
    constexpr std::size_t kStretch = 256;
    double q[kStretch];
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; k += kStretch) {
        const std::size_t m = n - k < kStretch ? n - k : kStretch;
        if constexpr (kDivide) {
            for (std::size_t j = 0; j < m; ++j) q[j] = row[k + j] / total;
        } else {
            for (std::size_t j = 0; j < m; ++j) q[j] = row[k + j];
        }
        count += compress_scalar(q, m, first + std::int32_t(k), columns + count, values + count);
    }
    return count;
}

#endif

std::size_t divide_and_keep(const double* row, std::size_t n, std::int32_t first, double total,
                            std::int32_t* columns, double* values) noexcept {
    return gather<true>(row, n, first, total, columns, values);
}

std::size_t keep_above(const double* row, std::size_t n, std::int32_t first, std::int32_t* columns,
                       double* values) noexcept {
    return gather<false>(row, n, first, 1.0, columns, values);
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA

namespace kernels {
const RespgridKernels ORVEX_KERNEL_TABLE = {
    ORVEX_KERNEL_ISA::stay_end,
    ORVEX_KERNEL_ISA::map_energies,
    ORVEX_KERNEL_ISA::blend,
#if ORVEX_KERNEL_BITS == 512 || ORVEX_KERNEL_BITS == 256
    ORVEX_KERNEL_ISA::sample_groups,
#else
    nullptr,
#endif
    ORVEX_KERNEL_ISA::divide_and_keep,
    ORVEX_KERNEL_ISA::keep_above,
};
}  // namespace kernels
