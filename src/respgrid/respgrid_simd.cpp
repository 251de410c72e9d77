// The loops of a response row, compiled once per instruction set (ORVEX_KERNEL_ISA). The scalar copy
// is the plain loops, the reference every other copy matches bit for bit; each vector copy
// (ORVEX_KERNEL_TARGET, the Highway target its flags select) runs the same loops written once
// over Highway's operations, whatever the vector length. Either way each lane does the scalar
// operations in the scalar order, every division an IEEE division of the same operands, so no
// copy's choice of lanes can change a result.
#include "respgrid/respgrid_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#if !defined(ORVEX_KERNEL_ISA)
#error "ORVEX_KERNEL_ISA names the kernel path of this copy"
#endif

// A vector copy: Highway for its one static target, which its compile flags select and
// simd/target.hpp checks; its code compiled under Highway's target attributes.
#if defined(ORVEX_KERNEL_TARGET)
#include "simd/target.hpp"
#endif

#if defined(ORVEX_KERNEL_TARGET)
HWY_BEFORE_NAMESPACE();
#endif

// Everything of a copy lives in its own namespace with internal linkage, so that no copy's code can
// stand in for another's at link time.
namespace kernels::ORVEX_KERNEL_ISA {
namespace {

using Index = std::ptrdiff_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- A channel's formulas, each written once over doubles and vectors alike: the scalar copy,
// the vector copies' whole vectors and their tails all compute a channel through these, so the
// operations and their order are the same in every loop.

inline double Add(double a, double b) { return a + b; }
inline double Sub(double a, double b) { return a - b; }
inline double Mul(double a, double b) { return a * b; }
inline double Div(double a, double b) { return a / b; }

#if defined(ORVEX_KERNEL_TARGET)
namespace hn = hwy::HWY_NAMESPACE;
// SVE's vectors are built-in types, which argument-dependent lookup does not reach.
using hn::Add;
using hn::Div;
using hn::Mul;
using hn::Sub;
#endif

// Where x lies in the region from lo on, in parts of the region's width.
template <class T>
inline T region_fraction(T x, T lo, T width) { return Div(Sub(x, lo), width); }
// That fraction of the same region on a reference energy's boundaries, from `start` on.
template <class T>
inline T mapped_energy(T fraction, T span, T start) { return Add(Mul(span, fraction), start); }
// The linear interpolation between axis values e0, e1 (row values r0, r1) at x, in the parts
// the division splits it into: (numerator / denominator) + r0.
template <class T>
inline T sample_numerator(T r0, T r1, T x, T e0) { return Mul(Sub(r1, r0), Sub(x, e0)); }
template <class T>
inline T sample_denominator(T e0, T e1) { return Sub(e1, e0); }
template <class T>
inline T sample_value(T numerator, T denominator, T base) { return Add(Div(numerator, denominator), base); }
// The blend of the two reference rows' samples at the requested energy.
template <class T>
inline T blend_value(T valA, T valB, T dE, T dR) { return Add(Div(Mul(dE, Sub(valB, valA)), dR), valA); }

#if defined(ORVEX_KERNEL_TARGET)
using D = hn::ScalableTag<double>;
using DI = hn::RebindToSigned<D>;
using DU = hn::RebindToUnsigned<D>;
using D32 = hn::Rebind<std::uint32_t, D>;  // one 32-bit lane per double lane
using V = hn::Vec<D>;

// The largest number of lanes any vector length of the target may give: the size of stack buffers.
[[maybe_unused]] constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
#endif

// A reference axis and one reference row over it.
struct AxisRow {
    const double* values;
    const double* bound;
    Index length;
    const double* row;  // `length` values
};

// ---- The region sweep. The region of a channel is found by a sweep: j only moves forward while
// the channel energies ascend, and starts again from 0 when one does not (or is NaN), so it is
// always the linear scan's answer.

inline bool stays(const double* x, std::size_t i, double upper) { return x[i] >= x[i - 1] && !(x[i] > upper); }

// The first i in [start, n) with !(x[i] >= x[i - 1]) or x[i] > upper, n if none; start >= 1.
std::size_t stay_end(const double* x, std::size_t start, std::size_t n, double upper) {
    std::size_t i = start;
#if defined(ORVEX_KERNEL_TARGET)
    const D d;
    const std::size_t N = hn::Lanes(d);
    const V top = hn::Set(d, upper);
    // Ascending (a NaN never is) and not above the region's upper bound.
    const auto inside_at = [&](std::size_t k) {
        const V here = hn::LoadU(d, x + k);
        return hn::AndNot(hn::Gt(here, top), hn::Ge(here, hn::LoadU(d, x + k - 1)));
    };
    // Two vectors a test while the stretch goes on, as most stretches run to the block's end.
    for (; i + 2 * N <= n; i += 2 * N) {
        if (!hn::AllTrue(d, hn::And(inside_at(i), inside_at(i + N)))) break;
    }
    for (; i + N <= n; i += N) {
        const auto inside = inside_at(i);
        if (!hn::AllTrue(d, inside)) return i + hn::FindKnownFirstTrue(d, hn::Not(inside));
    }
#endif
    while (i < n && stays(x, i, upper)) ++i;
    return i;
}

class RegionSweep {
public:
    RegionSweep(const ChannelRow& row, const BlockState& state) noexcept
        : moved_(row.moved), A_(row.bounds_a), B_(row.bounds_b), j_(state.region), previous_(state.previous) {}

    void leave(BlockState& state) const noexcept {
        state.region = j_;
        state.previous = previous_;
    }

    // The region of channel energy x: 0 or L (the number of boundaries) where it has none.
    Index region_of(double x) noexcept {
        if (!(x >= previous_)) j_ = 0;
        previous_ = x;
        while (j_ < moved_.length && x > moved_.bound[j_]) ++j_;
        return j_;
    }
    bool mapped(Index j) const noexcept { return j != 0 && j != moved_.length; }

    // The end of the stretch of channels from `start` (at least 1) on that stay in region j, the
    // region of x[start - 1]: while the energies ascend and stay at or below the region's upper
    // bound, region_of would neither start again nor move on. Leaves the sweep as region_of would.
    Index stay(const double* x, Index start, Index count, Index j) noexcept {
        const double upper = j < moved_.length ? moved_.bound[j] : kInf;
        const Index end = Index(stay_end(x, std::size_t(start), std::size_t(count), upper));
        previous_ = x[end - 1];
        return end;
    }

    // Region j's boundaries and widths, each difference rounded once as in the straightforward loop.
    RegionRun run(Index j) const noexcept {
        const double* R = moved_.values;
        const double lo = R[j - 1], a0 = A_[j - 1], b0 = B_[j - 1];
        return {0, true, lo, R[j] - lo, a0, A_[j] - a0, b0, B_[j] - b0};
    }

private:
    SearchList moved_;
    const double* A_;
    const double* B_;
    Index j_;
    double previous_;
};

// The channels of a block split into runs of one region each (a sorted axis has a run per region
// it crosses); returns the number of runs.
std::size_t sweep_block(RegionSweep& sweep, const double* x, Index count, RegionRun* runs) {
    std::size_t n_runs = 0;
    Index current = -1;  // the region of the open run, 0 for channels without one
    Index i = 0;
    while (i < count) {
        const Index j = sweep.region_of(x[i]);
        const Index end = sweep.stay(x, i + 1, count, j);
        const Index key = sweep.mapped(j) ? j : 0;
        if (key != current) {
            runs[n_runs++] = key == 0 ? RegionRun{0, false, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0} : sweep.run(j);
            current = key;
        }
        runs[n_runs - 1].end = end;
        i = end;
    }
    return n_runs;
}

// ---- The mapped energies: xA[i] and xB[i], the channel's place in its region carried to both
// reference energies' boundaries, NaN for a channel without a region.

void map_energies(const double* __restrict x, const RegionRun* runs, std::size_t n_runs, double* __restrict xA,
                  double* __restrict xB) {
    Index i = 0;
    for (std::size_t r = 0; r < n_runs; ++r) {
        const RegionRun& run = runs[r];
        const Index end = run.end;
        if (!run.mapped) {
            std::fill(xA + i, xA + end, kNaN);
            std::fill(xB + i, xB + end, kNaN);
            i = end;
            continue;
        }
#if defined(ORVEX_KERNEL_TARGET)
        const D d;
        const Index N = Index(hn::Lanes(d));
        const V lo = hn::Set(d, run.lo), width = hn::Set(d, run.width);
        const V a0 = hn::Set(d, run.a0), da = hn::Set(d, run.da);
        const V b0 = hn::Set(d, run.b0), db = hn::Set(d, run.db);
        for (; i + N <= end; i += N) {
            const V t = region_fraction(hn::LoadU(d, x + i), lo, width);
            hn::StoreU(mapped_energy(t, da, a0), d, xA + i);
            hn::StoreU(mapped_energy(t, db, b0), d, xB + i);
        }
#endif
        for (; i < end; ++i) {
            const double t = region_fraction(x[i], run.lo, run.width);
            xA[i] = mapped_energy(t, run.da, run.a0);
            xB[i] = mapped_energy(t, run.db, run.b0);
        }
    }
}

// ---- The search of one channel at a time, from a hint.

// The first k in [lo, hi] with !(x > b[k]), where the answer is known to lie in that range: a
// binary search, as the test holds on a prefix of the bound.
inline Index settle(const double* b, double x, Index lo, Index hi) {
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

// The first k with !(x > b[k]) for x not NaN, from k: neighbouring channels map to neighbouring
// energies, so most answers are k or the one after it; otherwise a galloping search bounds the
// answer and a binary search settles it.
Index gallop(const double* b, Index length, double x, Index k) {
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
    return settle(b, x, lo, hi);
}

// The first k with !(x > b[k]), from the hint (0 <= hint <= length): the hint itself or the one
// after it without a call, as for most channels.
inline Index first_not_below(const double* b, Index length, double x, Index hint) {
    if (x > b[hint - 1]) {
        if (!(x > b[hint])) return hint;
        if (!(x > b[hint + 1])) return hint + 1;
    }
    return gallop(b, length, x, hint);
}

// Channel i's sample parts on one row at mapped energy x, searched from the hint, which it leaves
// at the answer (a NaN x leaves it as it is: its sample is NaN wherever it is taken). The row is
// read at 1 <= k - 1, k < length only, and the NaN just outside the axis values makes the sample
// NaN where k is 0 or length. Returns the search's steps.
inline Index prepare_sample(const AxisRow& a, double x, Index& hint, SampleParts& parts, Index i) {
    if (std::isnan(x)) [[unlikely]] {
        parts.numerator[i] = kNaN;
        parts.denominator[i] = 1.0;
        parts.base[i] = kNaN;
        return 0;
    }
    const Index from = hint;
    const Index k = first_not_below(a.bound, a.length, x, from);
    hint = k;
    const Index inside = std::clamp(k, Index{1}, a.length - 1);
    const double* e = a.values;
    const double r0 = a.row[inside - 1], r1 = a.row[inside];
    parts.numerator[i] = sample_numerator(r0, r1, x, e[k - 1]);
    parts.denominator[i] = sample_denominator(e[k - 1], e[k]);
    parts.base[i] = r0;
    return Index(std::bit_width(std::size_t(k > from ? k - from : from - k)));
}

// ---- The blend of the prepared samples, out[i] for start <= i < n.

void blend(const SampleParts& a, const SampleParts& b, double dE, double dR, std::size_t start, std::size_t n,
           double* __restrict out) {
    std::size_t i = start;
#if defined(ORVEX_KERNEL_TARGET)
    const D d;
    const std::size_t N = hn::Lanes(d);
    const V vdE = hn::Set(d, dE), vdR = hn::Set(d, dR);
    for (; i + N <= n; i += N) {
        const V valB = sample_value(hn::LoadU(d, b.numerator + i), hn::LoadU(d, b.denominator + i), hn::LoadU(d, b.base + i));
        const V valA = sample_value(hn::LoadU(d, a.numerator + i), hn::LoadU(d, a.denominator + i), hn::LoadU(d, a.base + i));
        hn::StoreU(blend_value(valA, valB, vdE, vdR), d, out + i);
    }
#endif
    for (; i < n; ++i) {
        const double valB = sample_value(b.numerator[i], b.denominator[i], b.base[i]);
        const double valA = sample_value(a.numerator[i], a.denominator[i], a.base[i]);
        out[i] = blend_value(valA, valB, dE, dR);
    }
}

#if defined(ORVEX_KERNEL_TARGET)
// ---- The vector copies' group loop: a group of channels a vector at a time, where the group allows.

// A block's channels on both reference rows, from their mapped energies to the blended result.
struct SampleJob {
    AxisRow a, b;
    const double* xA;
    const double* xB;
    double dE, dR;  // as in ChannelRow
    double* out;
};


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
    return settle(bound, x, 0, length);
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

// The lanes, a constant where the target's vectors have one length.
#if HWY_HAVE_SCALABLE
inline Index lanes_of_d() { return Index(hn::Lanes(D())); }
#else
constexpr Index lanes_of_d() { return Index(hn::MaxLanes(D())); }
#endif

// The probe searches and the two-vector lookups, where AVX2 counts and loads pairs instead. On
// AVX-512 the count measures no faster than the probes, whose lookup is one instruction there, and
// the pair loads slower: they read the offsets back from memory, which the lookups do not need.
#if HWY_TARGET != HWY_AVX2
constexpr Index highest_power_of_two(Index n) {
    Index p = 1;
    while (2 * p <= n) p *= 2;
    return p;
}

// The entries p[offset] (0 <= offset < 2 * lanes) of the stretch held in two vectors, lo = p[0 ..
// lanes) and hi = p[lanes .. 2 * lanes). Highway 1.0 has no two-table lookup: AVX-512 has one
// instruction for it, the other targets look up in both vectors and pick.
inline V lookup(V lo, V hi, hn::Vec<DI> offset) {
#if HWY_TARGET == HWY_AVX3
    return V{_mm512_permutex2var_pd(lo.raw, offset.raw, hi.raw)};
#else
    const D d;
    const DI di;
    const auto lanes = hn::Set(di, std::int64_t(hn::Lanes(d)));
    const auto in_lo = hn::Lt(offset, lanes);
    const auto idx = hn::IndicesFromVec(d, hn::IfThenElse(in_lo, offset, hn::Sub(offset, lanes)));
    return hn::IfThenElse(hn::RebindMask(d, in_lo), hn::TableLookupLanes(lo, idx), hn::TableLookupLanes(hi, idx));
#endif
}
#endif

#if HWY_TARGET == HWY_AVX2
// The number of b[0 .. count) below x in each lane.
template <std::size_t count>
inline hn::Vec<DI> count_below(V x, const double* b) {
    const D d;
    const DI di;
    auto total = hn::Zero(di);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < count; ++j) {
        total = hn::Sub(total, hn::VecFromMask(di, hn::RebindMask(di, hn::Gt(x, hn::Set(d, b[j])))));
    }
    return total;
}
#endif

// A group of channels (energies x, one per lane) on one reference row, whose first channel's
// answer is h. Where the answers k of the whole group lie in [h, h + reach] (reach = 2 * lanes - 1,
// so that the stretch fills two vectors) and that stretch is inside the axis (1 <= h, h + reach <=
// length - 1, so the row needs no clamp), each k is h plus the number of bound values from h on
// that are below x, which a binary search in each lane finds as the test holds on a prefix (the
// offsets k - h); otherwise the group is left to the caller (false).
inline bool search_group(const AxisRow& a, V x, Index h, hn::Vec<DI>& offsets) {
    const D d;
    const Index N = lanes_of_d();
    const Index reach = 2 * N - 1;
    if (h < 1 || h + reach > a.length - 1) return false;
    const double* b = a.bound + h;
    // A NaN x fails the first test, an x beyond the stretch the second.
    if (!hn::AllTrue(d, hn::Gt(x, hn::Set(d, b[-1]))) || !hn::AllFalse(d, hn::Gt(x, hn::Set(d, b[reach])))) {
        return false;
    }
#if HWY_TARGET == HWY_AVX2
    // On AVX2 each probe's lookup is a pair of cross-lane permutes on the search's chain. As the
    // test holds on a prefix of the stretch, the offset is also the count of its bound values
    // below x, which broadcasts and comparisons give with no lookup and no chain: three of them
    // where the group's answers lie within one vector of h, else the whole reach.
    if (hn::AllFalse(d, hn::Gt(x, hn::Set(d, b[N - 1])))) {
        offsets = count_below<std::size_t(lanes_of_d() - 1)>(x, b);
    } else {
        offsets = count_below<std::size_t(2 * lanes_of_d() - 1)>(x, b);
    }
    return true;
#else
    const DI di;
    // Probes at offset + step - 1 for steps of halving powers of two: they count up to 2 * top - 1,
    // which is the reach where the lanes are a power of two; other SVE lengths stop at the reach
    // (and the short search below at lanes - 1). Where the whole group's answers lie within one
    // vector of h (a mapping no steeper than the axis), the search is a step shorter and looks up
    // in that vector alone; on AVX-512 the two-vector lookup is one instruction, and there the
    // test costs more than it saves.
    const V b_lo = hn::LoadU(d, b);
    auto offset = hn::Zero(di);
#if HWY_TARGET != HWY_AVX3
    if (hn::AllFalse(d, hn::Gt(x, hn::Set(d, b[N - 1])))) {
        const Index near = N - 1;
        const Index top = highest_power_of_two(near);
        const bool past_near = 2 * top - 1 > near;
#pragma GCC unroll 8
        for (Index step = top; step >= 1; step /= 2) {
            const auto probe = hn::Add(offset, hn::Set(di, step - 1));
            const auto probe_in = past_near ? hn::Min(probe, hn::Set(di, near - 1)) : probe;
            auto below = hn::RebindMask(di, hn::Gt(x, hn::TableLookupLanes(b_lo, hn::IndicesFromVec(d, probe_in))));
            if (past_near) below = hn::And(below, hn::Lt(probe, hn::Set(di, near)));
            offset = hn::IfThenElse(below, hn::Add(offset, hn::Set(di, step)), offset);
        }
        offsets = offset;
        return true;
    }
#endif
    const V b_hi = hn::LoadU(d, b + N);
    const Index top = highest_power_of_two(reach);
    const bool past_reach = 2 * top - 1 > reach;
    // The first step probes b[top - 1] in every lane (inside the reach): a comparison with the
    // broadcast bound value, no lookup on the chain.
    offset = hn::IfThenElseZero(hn::RebindMask(di, hn::Gt(x, hn::Set(d, b[top - 1]))), hn::Set(di, top));
#pragma GCC unroll 8
    for (Index step = top / 2; step >= 1; step /= 2) {
        const auto probe = hn::Add(offset, hn::Set(di, step - 1));
        auto below = hn::RebindMask(di, hn::Gt(x, lookup(b_lo, b_hi, probe)));
        if (past_reach) below = hn::And(below, hn::Lt(probe, hn::Set(di, reach)));
        offset = hn::IfThenElse(below, hn::Add(offset, hn::Set(di, step)), offset);
    }
    offsets = offset;
    return true;
#endif
}

#if HWY_TARGET != HWY_AVX2
// The group's sample at the answers h + offsets: the neighbouring axis values and row entries are
// picked out of the stretches at k - 1 and k.
inline V sample_at(const AxisRow& a, V x, Index h, hn::Vec<DI> offset) {
    const D d;
    const Index N = lanes_of_d();
    // values[k - 1] and row[k - 1] from the stretch starting at h - 1, values[k] and row[k] from h.
    const double* e = a.values + h;
    const double* r = a.row + h;
    const V e0 = lookup(hn::LoadU(d, e - 1), hn::LoadU(d, e - 1 + N), offset);
    const V e1 = lookup(hn::LoadU(d, e), hn::LoadU(d, e + N), offset);
    const V r0 = lookup(hn::LoadU(d, r - 1), hn::LoadU(d, r - 1 + N), offset);
    const V r1 = lookup(hn::LoadU(d, r), hn::LoadU(d, r + N), offset);
    return sample_value(sample_numerator(r0, r1, x, e0), sample_denominator(e0, e1), r0);
}
#endif

#if HWY_TARGET == HWY_AVX2
// (p[k - 1], p[k]) for each lane's k = h + offsets[lane], as the vectors of the first and of the
// second: on AVX2 a lookup in a two-vector stretch takes two cross-lane permutes and a blend per
// vector, where the four pairs load directly and two unpacks transpose them.
inline void pairs_at(const double* p, const std::int64_t* offsets, V& before, V& at) {
    const __m256d lanes02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p + offsets[0] - 1)),
                                                 _mm_loadu_pd(p + offsets[2] - 1), 1);
    const __m256d lanes13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p + offsets[1] - 1)),
                                                 _mm_loadu_pd(p + offsets[3] - 1), 1);
    before = V{_mm256_unpacklo_pd(lanes02, lanes13)};
    at = V{_mm256_unpackhi_pd(lanes02, lanes13)};
}

// sample_at with the offsets read from memory, where the search left them.
inline V sample_at(const AxisRow& a, V x, Index h, const std::int64_t* offsets) {
    V e0, e1, r0, r1;
    pairs_at(a.values + h, offsets, e0, e1);
    pairs_at(a.row + h, offsets, r0, r1);
    return sample_value(sample_numerator(r0, r1, x, e0), sample_denominator(e0, e1), r0);
}
#elif HWY_TARGET != HWY_AVX3
// The chunked loop of the other targets keeps the searches' offsets in memory between its passes.
inline V sample_at(const AxisRow& a, V x, Index h, const std::int64_t* offsets) {
    return sample_at(a, x, h, hn::Load(DI(), offsets));
}
#endif

// Group c's searches on both rows from the cursors, its energies xa and xb: false where the group
// leaves the vector loop (the cursors keep what they took).
inline bool search_both(const SampleJob& job, std::size_t c, V xa, V xb, Cursor& ca, Cursor& cb,
                        hn::Vec<DI>& oa, hn::Vec<DI>& ob) {
    return ca.next(job.a, job.xA[c]) && cb.next(job.b, job.xB[c]) && search_group(job.a, xa, ca.at, oa) &&
           search_group(job.b, xb, cb.at, ob);
}

// Three ways through the groups, the faster one for each target. On x86 all in registers: on
// AVX-512 a group searched ahead of the one sampled, on AVX2 a group at a time (its searches, its
// samples and its blend). The two-pass form below, for the other targets, takes the groups a
// chunk at a time, the searches of every group of the chunk and then the samples and the blend,
// for processors that hold too few groups in flight to hide a group's chain of search and
// divisions; on x86 its trips through memory cost more than they hide (on AVX2 the offsets it
// stores are what the pair loads read anyway).
#if HWY_TARGET == HWY_AVX3
// On AVX-512 the loop searches a group ahead: each step searches the next group and then takes
// the samples and the blend of the group searched the step before. A group's chain of search,
// sample divisions and blend division is longer than the processor holds groups in flight for,
// so taken in one piece each group's divisions would wait on its own search; this way the search
// in flight is the next group's, whose answers are ready by the time its samples are. The cursors
// see the same groups in the same order as a group at a time, and leave the same hints.
std::size_t sample_groups(const SampleJob& job, std::size_t start, std::size_t n, Index& hint_a,
                          Index& hint_b) noexcept {
    const D d;
    const std::size_t N = hn::Lanes(d);
    Cursor ca{hint_a}, cb{hint_b};
    const V dE = hn::Set(d, job.dE), dR = hn::Set(d, job.dR);
    // Group c's search: its energies, window starts and offsets, false where it leaves the loop.
    struct Searched {
        V xa, xb;
        Index ha, hb;
        hn::Vec<DI> oa, ob;
    };
    const auto search = [&](std::size_t c, Searched& g) {
        g.xa = hn::LoadU(d, job.xA + c);
        g.xb = hn::LoadU(d, job.xB + c);
        if (!search_both(job, c, g.xa, g.xb, ca, cb, g.oa, g.ob)) return false;
        g.ha = ca.at;
        g.hb = cb.at;
        return true;
    };
    std::size_t i = start;
    Searched here;
    if (i + N <= n && search(i, here)) {
        for (;;) {
            Searched ahead;
            const bool more = i + 2 * N <= n && search(i + N, ahead);
            const V valB = sample_at(job.b, here.xb, here.hb, here.ob);
            const V valA = sample_at(job.a, here.xa, here.ha, here.oa);
            hn::StoreU(blend_value(valA, valB, dE, dR), d, job.out + i);
            i += N;
            if (!more) break;
            here = ahead;
        }
    }
    hint_a = ca.at;
    hint_b = cb.at;
    return i;
}
#elif HWY_TARGET == HWY_AVX2
std::size_t sample_groups(const SampleJob& job, std::size_t start, std::size_t n, Index& hint_a,
                          Index& hint_b) noexcept {
    const D d;
    const std::size_t N = hn::Lanes(d);
    Cursor ca{hint_a}, cb{hint_b};
    const V dE = hn::Set(d, job.dE), dR = hn::Set(d, job.dR);
    HWY_ALIGN std::int64_t offsets_a[kMaxLanes], offsets_b[kMaxLanes];
    std::size_t i = start;
    for (; i + N <= n; i += N) {
        const V xa = hn::LoadU(d, job.xA + i), xb = hn::LoadU(d, job.xB + i);
        hn::Vec<DI> oa, ob;
        if (!search_both(job, i, xa, xb, ca, cb, oa, ob)) break;
        hn::Store(oa, DI(), offsets_a);
        hn::Store(ob, DI(), offsets_b);
        const V valB = sample_at(job.b, xb, cb.at, offsets_b);
        const V valA = sample_at(job.a, xa, ca.at, offsets_a);
        hn::StoreU(blend_value(valA, valB, dE, dR), d, job.out + i);
    }
    hint_a = ca.at;
    hint_b = cb.at;
    return i;
}
#else
constexpr std::size_t kChunkGroups = 16;

std::size_t sample_groups(const SampleJob& job, std::size_t start, std::size_t n, Index& hint_a,
                          Index& hint_b) noexcept {
    const D d;
    const DI di;
    const std::size_t N = hn::Lanes(d);
    Cursor ca{hint_a}, cb{hint_b};
    const V dE = hn::Set(d, job.dE), dR = hn::Set(d, job.dR);
    HWY_ALIGN std::int64_t offsets_a[kChunkGroups * kMaxLanes], offsets_b[kChunkGroups * kMaxLanes];
    Index at_a[kChunkGroups], at_b[kChunkGroups];
    HWY_ALIGN double sampled_a[kChunkGroups * kMaxLanes], sampled_b[kChunkGroups * kMaxLanes];
    std::size_t i = start;
    bool stopped = false;
    while (!stopped && i + N <= n) {
        std::size_t found = 0;
        for (std::size_t c = i; found < kChunkGroups && c + N <= n; c += N, ++found) {
            hn::Vec<DI> oa, ob;
            if (!search_both(job, c, hn::LoadU(d, job.xA + c), hn::LoadU(d, job.xB + c), ca, cb, oa, ob)) {
                stopped = true;
                break;
            }
            hn::Store(oa, di, offsets_a + found * N);
            hn::Store(ob, di, offsets_b + found * N);
            at_a[found] = ca.at;
            at_b[found] = cb.at;
        }
        // The samples of the chunk first, then their blends: a group's blend waits on both its
        // samples' divisions, and with the three in one loop too few groups are in flight to keep
        // the divider busy.
        for (std::size_t g = 0, c = i; g < found; ++g, c += N) {
            const V valA = sample_at(job.a, hn::LoadU(d, job.xA + c), at_a[g], offsets_a + g * N);
            const V valB = sample_at(job.b, hn::LoadU(d, job.xB + c), at_b[g], offsets_b + g * N);
            hn::Store(valA, d, sampled_a + g * N);
            hn::Store(valB, d, sampled_b + g * N);
        }
        for (std::size_t g = 0; g < found; ++g, i += N) {
            const V valA = hn::Load(d, sampled_a + g * N), valB = hn::Load(d, sampled_b + g * N);
            hn::StoreU(blend_value(valA, valB, dE, dR), d, job.out + i);
        }
    }
    hint_a = ca.at;
    hint_b = cb.at;
    return i;
}
#endif
#endif  // ORVEX_KERNEL_TARGET

// ---- The gather and the magnitudes.

// Every column and value is written and only the kept ones are counted, so the loop does not
// branch on the data. The comparison is quiet: `>` would raise the invalid flag on a NaN (the
// channels outside the reference axis), and a division known to be clean would then go to NumPy.
template <bool kDivide>
std::size_t keep_scalar(const double* __restrict row, std::size_t n, std::int32_t first, double total,
                        std::int32_t* __restrict columns, double* __restrict values) noexcept {
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double q = kDivide ? row[k] / total : row[k];
        columns[count] = first + std::int32_t(k);
        values[count] = q;
        count += std::isgreater(q, kKeepThreshold);
    }
    return count;
}

// The magnitude of a value as its bits with the sign cleared: for such bits the integer order is
// the order of the values, NaN's above +inf's, so the tests are integer ones and raise no flag.
constexpr std::int64_t kMagnitudeBits = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInfBits = std::bit_cast<std::int64_t>(std::numeric_limits<double>::infinity());

inline void fold_magnitude(double x, double& smallest, double& largest) {
    const std::int64_t bits = std::bit_cast<std::int64_t>(x) & kMagnitudeBits;
    const double v = std::bit_cast<double>(bits);
    const double low = bits > 0 && bits <= kInfBits ? v : std::numeric_limits<double>::infinity();
    const double high = bits < kInfBits ? v : 0.0;
    smallest = low < smallest ? low : smallest;
    largest = high > largest ? high : largest;
}

#if !defined(ORVEX_KERNEL_TARGET)

template <bool kDivide>
std::size_t keep(const double* __restrict row, std::size_t n, std::int32_t first, double total,
                 std::int32_t* __restrict columns, double* __restrict values) noexcept {
    return keep_scalar<kDivide>(row, n, first, total, columns, values);
}

void fold_magnitudes(const double* x, std::size_t n, double& smallest, double& largest) noexcept {
    for (std::size_t k = 0; k < n; ++k) fold_magnitude(x[k], smallest, largest);
}

#else

// The lanes of q above the keep threshold, by a comparison that raises no flag on a NaN. x86's `>`
// is quiet; Arm's raises the invalid flag on any NaN, so there the test is on the bits read as
// signed integers: the doubles above the positive threshold are exactly those whose bits lie above
// its bits and at most +inf's (a NaN's lie above +inf's, a negative value's and -0.0's below zero).
#if HWY_TARGET != HWY_AVX3  // AVX-512's gather compares two vectors at a time on its own
inline hn::Mask<DI> above_threshold(V q) {
    const DI di;
#if HWY_ARCH_X86
    return hn::RebindMask(di, hn::Gt(q, hn::Set(D(), kKeepThreshold)));
#else
    constexpr std::int64_t kThresholdBits = std::bit_cast<std::int64_t>(kKeepThreshold);
    const auto bits = hn::BitCast(di, q);
    return hn::And(hn::Gt(bits, hn::Set(di, kThresholdBits)), hn::Lt(bits, hn::Set(di, kInfBits + 1)));
#endif
}
#endif

// The lanes of v under m moved to the front. Highway 1.0's Compress of 64-bit lanes builds its
// table on the stack at each call on AVX2 and AVX-512 (GCC copies the local constant), which costs
// more than the rest of a step, and its AVX-512 CompressStore is the slow compress-to-memory
// instruction: AVX-512 compresses in a register, the other fixed-length targets permute by a
// static table of the same indices, and SVE keeps Highway's (its compact instruction).
#if !HWY_HAVE_SCALABLE && HWY_TARGET != HWY_AVX3
constexpr std::size_t kFixedLanes = hn::MaxLanes(D());
struct CompressIndices {
    std::int64_t lanes[1 << kFixedLanes][kFixedLanes];
    constexpr CompressIndices() : lanes() {
        for (std::size_t bits = 0; bits < (1 << kFixedLanes); ++bits) {
            std::size_t next = 0;
            for (std::size_t k = 0; k < kFixedLanes; ++k) {
                if (bits & (1u << k)) lanes[bits][next++] = std::int64_t(k);
            }
            for (std::size_t k = 0; k < kFixedLanes; ++k) {
                if (!(bits & (1u << k))) lanes[bits][next++] = std::int64_t(k);
            }
        }
    }
};
constexpr CompressIndices kCompressIndices;
#endif

template <class DV>
inline hn::VFromD<DV> compress(hn::VFromD<DV> v, hn::Mask<DV> m) {
#if HWY_TARGET == HWY_AVX3
    if constexpr (hwy::IsFloat<hn::TFromD<DV>>()) {
        return {_mm512_maskz_compress_pd(m.raw, v.raw)};
    } else {
        return {_mm512_maskz_compress_epi64(m.raw, v.raw)};
    }
#elif HWY_HAVE_SCALABLE
    return hn::Compress(v, m);
#else
    const DV dv;
    std::uint8_t bits[8] = {};
    hn::StoreMaskBits(dv, m, bits);
    return hn::TableLookupLanes(v, hn::SetTableIndices(dv, kCompressIndices.lanes[bits[0]]));
#endif
}

#if HWY_TARGET == HWY_AVX3
// On AVX-512 sixteen channels a step: two vectors of quotients, each compressed to its kept lanes
// in a register, and the sixteen columns compressed at once as 32-bit lanes under both masks,
// each stored whole (at most k + 16 <= n entries are written by the step at k); the last channels
// as the scalar copy takes them. The general step below, eight channels with their columns in
// 64-bit lanes narrowed afterwards, takes three times as long here.
template <bool kDivide>
std::size_t keep(const double* __restrict row, std::size_t n, std::int32_t first, double total,
                 std::int32_t* __restrict columns, double* __restrict values) noexcept {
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
        // Ordered and quiet: a NaN is not kept and raises no flag.
        const __mmask8 m0 = _mm512_cmp_pd_mask(q0, threshold, _CMP_GT_OQ);
        const __mmask8 m1 = _mm512_cmp_pd_mask(q1, threshold, _CMP_GT_OQ);
        const __mmask16 both = __mmask16(unsigned(m0) | (unsigned(m1) << 8));
        // A response row keeps long stretches whole and drops long ones (the tails past its
        // peaks): steps that keep all sixteen or none skip the compresses, which cost the most.
        if (both == 0) continue;
        const __m512i column = _mm512_add_epi32(_mm512_set1_epi32(first + std::int32_t(k)), lanes);
        if (both == 0xFFFF) {
            _mm512_storeu_pd(values + count, q0);
            _mm512_storeu_pd(values + count + 8, q1);
            _mm512_storeu_si512(columns + count, column);
            count += 16;
            continue;
        }
        const std::size_t c0 = std::size_t(std::popcount(unsigned(m0)));
        _mm512_storeu_pd(values + count, _mm512_maskz_compress_pd(m0, q0));
        _mm512_storeu_pd(values + count + c0, _mm512_maskz_compress_pd(m1, q1));
        _mm512_storeu_si512(columns + count, _mm512_maskz_compress_epi32(both, column));
        count += c0 + std::size_t(std::popcount(unsigned(m1)));
    }
    return count + keep_scalar<kDivide>(row + k, n - k, first + std::int32_t(k), total, columns + count,
                                        values + count);
}
#else
// A vector of channels a step: the quotients and their columns (in 64-bit lanes like the
// quotients, then narrowed) compressed to the kept lanes and stored as whole vectors; the room for
// n entries covers the lanes stored past the kept ones, as the step at k writes at most
// k + lanes <= n entries. The last channels go through one more step on a copy padded with NaN,
// which is never kept (and divides without a flag), stored by CompressBlendedStore, which writes
// the kept lanes only.
template <bool kDivide>
std::size_t keep(const double* __restrict row, std::size_t n, std::int32_t first, double total,
                 std::int32_t* __restrict columns, double* __restrict values) noexcept {
    const D d;
    const DU du;
    const D32 d32;
    const std::size_t N = hn::Lanes(d);
    const V divisor = hn::Set(d, total);
    const auto lanes = hn::Iota(du, 0);
    auto* const out_columns = reinterpret_cast<std::uint32_t*>(columns);
    const auto step = [&](V q, std::size_t k, std::size_t count, bool last) -> std::size_t {
        if constexpr (kDivide) q = hn::Div(q, divisor);
        const auto kept = above_threshold(q);
        const auto kept_q = hn::RebindMask(d, kept);
        const auto column = hn::Add(lanes, hn::Set(du, std::uint64_t(first) + k));
        // Steps that keep every lane or none skip the compresses (see the AVX-512 loop).
        if (!last && hn::AllFalse(d, kept_q)) return 0;
        if (!last && hn::AllTrue(d, kept_q)) {
            hn::StoreU(hn::TruncateTo(d32, column), d32, out_columns + count);
            hn::StoreU(q, d, values + count);
            return N;
        }
        const auto kept_columns = hn::TruncateTo(d32, compress<DU>(column, hn::RebindMask(du, kept)));
        if (!last) {
            hn::StoreU(kept_columns, d32, out_columns + count);
#if HWY_HAVE_SCALABLE
            return hn::CompressStore(q, kept_q, d, values + count);
#else
            hn::StoreU(compress<D>(q, kept_q), d, values + count);
            return hn::CountTrue(d, kept_q);
#endif
        }
        const std::size_t n_kept = hn::CompressBlendedStore(q, kept_q, d, values + count);
        std::uint32_t kept_lanes[kMaxLanes];
        hn::StoreU(kept_columns, d32, kept_lanes);
        std::memcpy(out_columns + count, kept_lanes, n_kept * sizeof(std::uint32_t));
        return n_kept;
    };
    std::size_t count = 0, k = 0;
    for (; k + N <= n; k += N) count += step(hn::LoadU(d, row + k), k, count, false);
    if (k < n) {
        HWY_ALIGN double tail[kMaxLanes];
        for (std::size_t j = 0; j < N; ++j) tail[j] = k + j < n ? row[k + j] : kNaN;
        count += step(hn::Load(d, tail), k, count, true);
    }
    return count;
}

#endif

#if HWY_TARGET == HWY_AVX3
// On AVX-512 the extremes are folded as the magnitudes' bits, whose unsigned order is the values'
// order: the smallest as the least of bits - 1 (a zero's wraps to the top, a NaN's stays above
// +inf's), the largest as the greatest of the finite ones' bits, in four accumulators each so
// that the folds of one vector need not wait on the last. The same extremes as the scalar folds.
void fold_magnitudes(const double* x, std::size_t n, double& smallest, double& largest) noexcept {
    const __m512i magnitude = _mm512_set1_epi64(kMagnitudeBits), inf_bits = _mm512_set1_epi64(kInfBits);
    const __m512i one = _mm512_set1_epi64(1);
    __m512i low[4], high[4];
    for (int u = 0; u < 4; ++u) {
        low[u] = _mm512_set1_epi64(-1);
        high[u] = _mm512_setzero_si512();
    }
    const auto fold = [&](const double* p, int u) {
        const __m512i bits = _mm512_and_si512(_mm512_castpd_si512(_mm512_loadu_pd(p)), magnitude);
        low[u] = _mm512_min_epu64(low[u], _mm512_sub_epi64(bits, one));
        high[u] = _mm512_mask_max_epi64(high[u], _mm512_cmplt_epi64_mask(bits, inf_bits), high[u], bits);
    };
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        for (int u = 0; u < 4; ++u) fold(x + k + 8 * u, u);
    }
    for (; k + 8 <= n; k += 8) fold(x + k, 0);
    const std::uint64_t low_bits = _mm512_reduce_min_epu64(
        _mm512_min_epu64(_mm512_min_epu64(low[0], low[1]), _mm512_min_epu64(low[2], low[3])));
    const std::int64_t high_bits = _mm512_reduce_max_epi64(
        _mm512_max_epi64(_mm512_max_epi64(high[0], high[1]), _mm512_max_epi64(high[2], high[3])));
    const double lowest = low_bits < std::uint64_t(kInfBits) ? std::bit_cast<double>(low_bits + 1)
                                                             : std::numeric_limits<double>::infinity();
    const double highest = std::bit_cast<double>(high_bits);
    smallest = lowest < smallest ? lowest : smallest;
    largest = highest > largest ? highest : largest;
    for (; k < n; ++k) fold_magnitude(x[k], smallest, largest);
}
#else
// Min and max of values chosen so that none is NaN: the order of the folds changes no answer.
void fold_magnitudes(const double* x, std::size_t n, double& smallest, double& largest) noexcept {
    const D d;
    const DI di;
    const std::size_t N = hn::Lanes(d);
    const V inf = hn::Set(d, std::numeric_limits<double>::infinity());
    const auto magnitude = hn::Set(di, kMagnitudeBits), inf_bits = hn::Set(di, kInfBits);
    V low = inf, high = hn::Zero(d);
    std::size_t k = 0;
    for (; k + N <= n; k += N) {
        const auto bits = hn::And(hn::BitCast(di, hn::LoadU(d, x + k)), magnitude);
        const V v = hn::BitCast(d, bits);
        const auto nonzero = hn::RebindMask(d, hn::AndNot(hn::Gt(bits, inf_bits), hn::Gt(bits, hn::Zero(di))));
        const auto finite = hn::RebindMask(d, hn::Lt(bits, inf_bits));
        low = hn::Min(low, hn::IfThenElse(nonzero, v, inf));
        high = hn::Max(high, hn::IfThenElseZero(finite, v));
    }
    HWY_ALIGN double lows[kMaxLanes], highs[kMaxLanes];
    hn::Store(low, d, lows);
    hn::Store(high, d, highs);
    for (std::size_t w = 0; w < N; ++w) {
        smallest = lows[w] < smallest ? lows[w] : smallest;
        largest = highs[w] > largest ? highs[w] : largest;
    }
    for (; k < n; ++k) fold_magnitude(x[k], smallest, largest);
}

#endif
#endif  // ORVEX_KERNEL_TARGET

// ---- A block of channels: the channel loop's one entry.

// The group loop and the search of one channel at a time take turns: where a group leaves the
// vector loop, the next eight channels are searched one at a time before it is tried again.
#if defined(ORVEX_KERNEL_TARGET)
constexpr Index kOneByOne = 8;
#else
constexpr Index kOneByOne = Index(kBlock);
#endif

// In three passes, so that neither the searches nor the divisions wait on one another: the
// regions and mapped energies of every channel, then the reference channels they fall between
// (groups of them in vector form where the copy has that loop and the group allows, the rest one
// at a time, the two rows' searches interleaved), then the samples and the blend, whose divisions
// are independent per channel.
void fill_block(const ChannelRow& row, const double* x, std::size_t n, BlockScratch& s, BlockState& state,
                double* out) noexcept {
    assert(n <= kBlock && row.axis.length >= 2);
    const Index count = Index(n);
    RegionSweep sweep(row, state);
    const std::size_t n_runs = sweep_block(sweep, x, count, s.runs);
    sweep.leave(state);
    map_energies(x, s.runs, n_runs, s.xA, s.xB);
    const AxisRow a{row.axis.values, row.axis.bound, row.axis.length, row.row_a};
    const AxisRow b{row.axis.values, row.axis.bound, row.axis.length, row.row_b};
    Index hint_a = state.hint_a, hint_b = state.hint_b, steps = 0;
#if defined(ORVEX_KERNEL_TARGET)
    const SampleJob groups{a, b, s.xA, s.xB, row.dE, row.dR, out};
#endif
    Index i = 0;
    while (i < count) {
#if defined(ORVEX_KERNEL_TARGET)
        i = Index(sample_groups(groups, std::size_t(i), n, hint_a, hint_b));
#endif
        const Index from = i, end = std::min(count, i + kOneByOne);
        for (; i < end; ++i) {
            steps += prepare_sample(b, s.xB[i], hint_b, s.b, i);
            steps += prepare_sample(a, s.xA[i], hint_a, s.a, i);
        }
        blend(s.a, s.b, row.dE, row.dR, std::size_t(from), std::size_t(end), out);
    }
    state.hint_a = hint_a;
    state.hint_b = hint_b;
    state.steps += steps;
    if (state.fold) fold_magnitudes(out, n, state.smallest, state.largest);
}

std::size_t divide_and_keep(const double* row, std::size_t n, std::int32_t first, double total,
                            std::int32_t* columns, double* values) noexcept {
    return keep<true>(row, n, first, total, columns, values);
}

std::size_t keep_above(const double* row, std::size_t n, std::int32_t first, std::int32_t* columns,
                       double* values) noexcept {
    return keep<false>(row, n, first, 1.0, columns, values);
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA

#if defined(ORVEX_KERNEL_TARGET)
HWY_AFTER_NAMESPACE();
#endif

namespace kernels::ORVEX_KERNEL_ISA {
extern const RespgridKernels kRespgrid;
const RespgridKernels kRespgrid = {
    ORVEX_KERNEL_ISA::fill_block,
    ORVEX_KERNEL_ISA::divide_and_keep,
    ORVEX_KERNEL_ISA::keep_above,
    ORVEX_KERNEL_ISA::fold_magnitudes,
};
}  // namespace kernels::ORVEX_KERNEL_ISA
