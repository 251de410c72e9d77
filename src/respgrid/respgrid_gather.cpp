// The normalisation side of a response row: the threshold gather, the magnitude scan that tells
// beforehand whether the division by the row's sum is clean, and the moved region boundaries.
#include "respgrid_loops.hpp"

#include <cfenv>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace respgrid {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kKeepThreshold = kernels::kKeepThreshold;
constexpr int kRaisedFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// Gathers op(row[k]) where it is above the threshold, for a strided row. Every column and value is
// written and only the kept ones are counted, so the loop does not branch on the data; the caller
// reserved room.
template <class Op>
void gather_strided(const General& row, Index n, std::int32_t first, Op op, KeptEntries& kept) noexcept {
    std::int32_t* columns = kept.columns + kept.count;
    double* values = kept.values + kept.count;
    Index count = 0;
    for (Index k = 0; k < n; ++k) {
        const double q = op(row[k]);
        columns[count] = first + std::int32_t(k);
        values[count] = q;
        // A quiet comparison: `>` would raise the invalid flag on a NaN (the channels outside
        // the reference axis), and a division known to be clean would then go to NumPy.
        count += std::isgreater(q, kKeepThreshold);
    }
    kept.count += count;
}

const double* values_of(const Strided& row) noexcept { return reinterpret_cast<const double*>(row.data); }

}  // namespace

bool divide_and_keep(const Strided& row, std::int32_t first, double total, KeptEntries& kept) noexcept {
    const Index before = kept.count;
    std::feclearexcept(FE_ALL_EXCEPT);
    if (direct(row)) {
        kept.count += Index(channel_kernels().divide_and_keep(values_of(row), std::size_t(row.length), first,
                                                              total, kept.columns + kept.count,
                                                              kept.values + kept.count));
    } else {
        gather_strided(General(row), row.length, first, [total](double v) { return v / total; }, kept);
    }
    if (std::fetestexcept(kRaisedFlags) == 0) return true;
    kept.count = before;
    return false;
}

void keep_above_threshold(const Strided& row, std::int32_t first, KeptEntries& kept) noexcept {
    if (direct(row)) {
        kept.count += Index(channel_kernels().keep_above(values_of(row), std::size_t(row.length), first,
                                                         kept.columns + kept.count, kept.values + kept.count));
    } else {
        gather_strided(General(row), row.length, first, [](double v) { return v; }, kept);
    }
}

namespace {

// Folds |v| into the two extremes; NaN and inf count for neither, zero not for the smallest.
void take_magnitude(double value, double& smallest, double& largest) noexcept {
    const double v = std::fabs(value);
    const double low = v > 0.0 ? v : kInf;
    const double high = v < kInf ? v : 0.0;
    smallest = low < smallest ? low : smallest;
    largest = high > largest ? high : largest;
}

#if defined(__SSE2__)
// Two values a step, several steps side by side: the scan runs once per row.
Magnitudes contiguous_magnitudes(const double* values, Index length) noexcept {
    const __m128d inf = _mm_set1_pd(kInf);
    const __m128d sign = _mm_set1_pd(-0.0);
    __m128d low0 = inf, low1 = inf, high0 = _mm_setzero_pd(), high1 = _mm_setzero_pd();
    auto fold = [&](__m128d x, __m128d& low, __m128d& high) {
        const __m128d v = _mm_andnot_pd(sign, x);
        // Zero becomes inf for the smallest; NaN leaves an extreme as it is, as MINPD and MAXPD
        // return their second operand when either is NaN.
        const __m128d nonzero = _mm_or_pd(v, _mm_and_pd(_mm_cmpeq_pd(v, _mm_setzero_pd()), inf));
        low = _mm_min_pd(nonzero, low);
        high = _mm_max_pd(_mm_and_pd(v, _mm_cmplt_pd(v, inf)), high);
    };
    Index k = 0;
    for (; k + 4 <= length; k += 4) {
        fold(_mm_loadu_pd(values + k), low0, high0);
        fold(_mm_loadu_pd(values + k + 2), low1, high1);
    }
    double lows[4], highs[4];
    _mm_storeu_pd(lows, low0);
    _mm_storeu_pd(lows + 2, low1);
    _mm_storeu_pd(highs, high0);
    _mm_storeu_pd(highs + 2, high1);
    Magnitudes m{kInf, 0.0};
    for (int w = 0; w < 4; ++w) {
        m.smallest = std::min(m.smallest, lows[w]);
        m.largest = std::max(m.largest, highs[w]);
    }
    for (; k < length; ++k) take_magnitude(values[k], m.smallest, m.largest);
    return m;
}
#else
Magnitudes contiguous_magnitudes(const double* values, Index length) noexcept {
    Magnitudes m{kInf, 0.0};
    for (Index k = 0; k < length; ++k) take_magnitude(values[k], m.smallest, m.largest);
    return m;
}
#endif

}  // namespace

Magnitudes magnitudes(const Strided& row) noexcept {
    if (direct(row)) return contiguous_magnitudes(reinterpret_cast<const double*>(row.data), row.length);
    Magnitudes m{kInf, 0.0};
    for (Index k = 0; k < row.length; ++k) take_magnitude(row[k], m.smallest, m.largest);
    return m;
}

bool divides_cleanly(const Magnitudes& m, double total) noexcept {
    const double t = std::fabs(total);
    if (!(t > 0.0 && t < kInf)) return false;
    // Rounding is monotone, so every quotient lies between these two: no quotient overflows when
    // the largest stays well below the top of the range, and none is tiny (underflow) when the
    // smallest stays at least twice the smallest normal number.
    const bool no_overflow = m.largest / t <= std::numeric_limits<double>::max() / 2;
    const bool no_underflow = m.smallest / t >= 2 * std::numeric_limits<double>::min();
    return no_overflow && no_underflow;
}

bool move_boundaries(const double* a, const double* b, Index length, double w, double* out) noexcept {
    std::feclearexcept(FE_ALL_EXCEPT);
    for (Index k = 0; k < length; ++k) out[k] = (w * (b[k] - a[k])) + a[k];
    return std::fetestexcept(kRaisedFlags) == 0;
}

}  // namespace respgrid
