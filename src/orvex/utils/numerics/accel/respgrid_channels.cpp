#include "respgrid_channels.hpp"

#include <algorithm>
#include <cassert>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace respgrid {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kKeepThreshold = 1e-12;  // values not above it are dropped from the sparse rows
constexpr int kRaisedFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

// Direct loads for the common case of contiguous, aligned rows; the strided window otherwise.
struct Contiguous {
    double* p;
    explicit Contiguous(const Strided& s) noexcept : p(reinterpret_cast<double*>(s.data)) {}
    double operator[](Index i) const noexcept { return p[i]; }
    void store(Index i, double v) const noexcept { p[i] = v; }
};

struct General {
    Strided s;
    explicit General(const Strided& w) noexcept : s(w) {}
    double operator[](Index i) const noexcept { return s[i]; }
    void store(Index i, double v) const noexcept { s.store(i, v); }
};

bool direct(const Strided& s) noexcept {
    return s.contiguous() && reinterpret_cast<std::uintptr_t>(s.data) % alignof(double) == 0;
}

// Channels are built a block at a time in three passes, so that neither the searches nor the
// divisions wait on one another: the mapped energies of every channel, then the reference channels
// they fall between, then the samples and the blend, whose divisions are independent per channel.
constexpr Index kBlock = 256;

// One reference row's sample at a mapped energy x, split where the division comes:
// (numerator / denominator) + base is the linear interpolation between the neighbouring channels
// of the reference axis, NaN at or below the first channel, above the last and for a NaN energy.
struct Samples {
    double numerator[kBlock];
    double denominator[kBlock];
    double base[kBlock];

    // Needs an axis of at least two channels; the row is read at 1 <= k - 1, k < length only, and
    // the NaN just outside the axis values makes the sample NaN where k is 0 or length.
    template <class Row>
    void prepare(Index i, const SearchView& axis, const Row& row, double x, Index& hint) noexcept {
        if (std::isnan(x)) {
            numerator[i] = kNaN;
            denominator[i] = 1.0;
            base[i] = kNaN;
            return;
        }
        const Index k = axis.first_not_below(x, hint);
        hint = k;
        const Index inside = std::clamp(k, Index{1}, axis.length - 1);
        const double* e = axis.values;
        const double r0 = row[inside - 1], r1 = row[inside];
        numerator[i] = (r1 - r0) * (x - e[k - 1]);
        denominator[i] = e[k] - e[k - 1];
        base[i] = r0;
    }
};

template <class In, class Out>
void fill_channels(const RowJob& job, const In& E_axis, const In& row_a, const In& row_b,
                   const Out& out) noexcept {
    const SearchView moved = job.regions.moved->view();
    const SearchView ref_axis = job.ref_axis->view();
    const double* R = moved.values;
    const double* upper = moved.bound;
    const double* A = job.regions.a;
    const double* B = job.regions.b;
    const Index L = moved.length;
    const Index n = job.E_axis.length;
    const double dE = job.dE, dR = job.dR;
    // The region of a channel is found by a sweep: j only moves forward while the channel energies
    // ascend, and starts again from 0 when one does not (or is NaN), so it is always the linear
    // scan's answer.
    Index j = 0;
    double previous = -kInf;
    Index hint_a = 0, hint_b = 0;
    // The current region's boundaries and widths, each difference rounded once as in the
    // straightforward loop.
    Index region = 0;
    double lo = 0.0, width = 0.0, a0 = 0.0, da = 0.0, b0 = 0.0, db = 0.0;
    double xA[kBlock], xB[kBlock], result[kBlock];
    Samples sa, sb;
    for (Index start = 0; start < n; start += kBlock) {
        const Index count = std::min(kBlock, n - start);
        for (Index i = 0; i < count; ++i) {
            const double x = E_axis[start + i];
            if (!(x >= previous)) j = 0;
            previous = x;
            while (j < L && x > upper[j]) ++j;
            if (j == 0 || j == L) {
                // No region: both mapped energies NaN make the channel NaN.
                xA[i] = kNaN;
                xB[i] = kNaN;
                continue;
            }
            if (j != region) {
                region = j;
                lo = R[j - 1];
                width = R[j] - lo;
                a0 = A[j - 1];
                da = A[j] - a0;
                b0 = B[j - 1];
                db = B[j] - b0;
            }
            const double t = (x - lo) / width;
            xA[i] = (da * t) + a0;
            xB[i] = (db * t) + b0;
        }
        for (Index i = 0; i < count; ++i) {
            sb.prepare(i, ref_axis, row_b, xB[i], hint_b);
            sa.prepare(i, ref_axis, row_a, xA[i], hint_a);
        }
        for (Index i = 0; i < count; ++i) {
            const double valB = (sb.numerator[i] / sb.denominator[i]) + sb.base[i];
            const double valA = (sa.numerator[i] / sa.denominator[i]) + sa.base[i];
            result[i] = ((dE * (valB - valA)) / dR) + valA;
        }
        for (Index i = 0; i < count; ++i) out.store(start + i, result[i]);
    }
}

}  // namespace

SearchBound::~SearchBound() {
    std::free(values_);
    std::free(bound_);
}

double* SearchBound::prepare(Index length) noexcept {
    length_ = 0;
    if (length > capacity_ || values_ == nullptr || bound_ == nullptr) {
        const auto fits = std::size_t(std::numeric_limits<Index>::max()) / sizeof(double) - 2;
        if (std::size_t(length) > fits) return nullptr;
        std::free(values_);
        std::free(bound_);
        values_ = static_cast<double*>(std::malloc((std::size_t(length) + 2) * sizeof(double)));
        bound_ = static_cast<double*>(std::malloc((std::size_t(length) + 2) * sizeof(double)));
        if (values_ == nullptr || bound_ == nullptr) {
            std::free(values_);
            std::free(bound_);
            values_ = bound_ = nullptr;
            capacity_ = 0;
            return nullptr;
        }
        capacity_ = length;
    }
    length_ = length;
    return values_ + 1;
}

void SearchBound::build() noexcept {
    values_[0] = kNaN;
    values_[length_ + 1] = kNaN;
    bound_[0] = -kInf;
    double top = -kInf;
    for (Index k = 0; k < length_; ++k) {
        const double v = values_[k + 1];
        if (std::isnan(v)) {
            top = kInf;
        } else if (v > top) {
            top = v;
        }
        bound_[k + 1] = top;
    }
    bound_[length_ + 1] = kInf;
}

bool SearchBound::assign(const Strided& values) noexcept {
    double* out = prepare(values.length);
    if (out == nullptr) return false;
    for (Index k = 0; k < values.length; ++k) out[k] = values[k];
    build();
    return true;
}

Index gallop(const double* b, Index length, double x, Index k) noexcept {
    assert(!std::isnan(x) && k >= 0 && k <= length);
    if (!(x > b[-1])) return 0;  // x is -inf
    Index lo, hi;  // the answer lies in [lo, hi]
    if (x > b[k - 1]) {
        // Walk forward: b[length] is +inf, so the walk stops at length at the latest.
        if (!(x > b[k])) return k;
        if (!(x > b[k + 1])) return k + 1;
        Index step = 2;
        lo = k + 2;
        while (lo + step < length && x > b[lo + step]) {
            lo += step + 1;
            step *= 2;
        }
        hi = std::min(length, lo + step);
    } else {
        // The answer is below k (so k >= 1), and x > b[-1]: the walk back stops at 0 at the latest.
        if (x > b[k - 2]) return k - 1;
        Index step = 2;
        hi = k - 2;
        while (hi - step > 0 && !(x > b[hi - step - 1])) {
            hi -= step + 1;
            step *= 2;
        }
        lo = std::max(Index{0}, hi - step);
    }
    while (lo < hi) {
        const Index mid = lo + (hi - lo) / 2;
        if (x > b[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

void fill_row(const RowJob& job) noexcept {
    assert(job.out_row.length >= job.E_axis.length);
    assert(job.row_a.length >= job.ref_axis->length() && job.row_b.length >= job.ref_axis->length());
    if (job.ref_axis->length() < 2) {
        // No pair of reference channels to interpolate between: every sample is NaN.
        for (Index i = 0; i < job.E_axis.length; ++i) job.out_row.store(i, kNaN);
        return;
    }
    if (direct(job.E_axis) && direct(job.row_a) && direct(job.row_b) && direct(job.out_row)) {
        fill_channels(job, Contiguous(job.E_axis), Contiguous(job.row_a), Contiguous(job.row_b),
                      Contiguous(job.out_row));
    } else {
        fill_channels(job, General(job.E_axis), General(job.row_a), General(job.row_b),
                      General(job.out_row));
    }
}

namespace {

// Gathers op(row[k]) where it is above the threshold. Every column and value is written and only
// the kept ones are counted, so the loop does not branch on the data; the caller reserved room.
template <class Row, class Op>
void gather_channels(const Row& row, Index n, std::int32_t first, Op op, KeptEntries& kept) noexcept {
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

template <class Op>
void gather(const Strided& row, std::int32_t first, Op op, KeptEntries& kept) noexcept {
    if (direct(row)) {
        gather_channels(Contiguous(row), row.length, first, op, kept);
    } else {
        gather_channels(General(row), row.length, first, op, kept);
    }
}

}  // namespace

bool divide_and_keep(const Strided& row, std::int32_t first, double total, KeptEntries& kept) noexcept {
    const Index before = kept.count;
    std::feclearexcept(FE_ALL_EXCEPT);
    gather(row, first, [total](double v) { return v / total; }, kept);
    if (std::fetestexcept(kRaisedFlags) == 0) return true;
    kept.count = before;
    return false;
}

void keep_above_threshold(const Strided& row, std::int32_t first, KeptEntries& kept) noexcept {
    gather(row, first, [](double v) { return v; }, kept);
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
