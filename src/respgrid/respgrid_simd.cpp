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

#include "frame/kernel_copy.hpp"

// A vector copy: Highway for its one static target, which its compile flags select and
// simd/target.hpp checks, and the operations whose form differs between targets (simd/ops.hpp); its
// code compiled under Highway's target attributes.
#if defined(ORVEX_KERNEL_TARGET)
#include "simd/ops.hpp"
#endif

ORVEX_COPY_BEGIN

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

// A group of channels (energies x, one per lane) on one reference row, whose first channel's
// answer is h. Where the answers k of the whole group lie in [h, h + reach] (reach = 2 * lanes - 1,
// so that the stretch fills two vectors) and that stretch is inside the axis (1 <= h, h + reach <=
// length - 1, so the row needs no clamp), each k is h plus the number of bound values from h on
// that are below x (the offsets k - h, ops::stretch_offsets); otherwise the group is left to the
// caller (false).
inline bool search_group(const AxisRow& a, V x, Index h, VI& offsets) {
    const D d;
    const Index reach = 2 * ops::lanes() - 1;
    if (h < 1 || h + reach > a.length - 1) return false;
    const double* b = a.bound + h;
    // A NaN x fails the first test, an x beyond the stretch the second.
    if (!hn::AllTrue(d, hn::Gt(x, hn::Set(d, b[-1]))) || !hn::AllFalse(d, hn::Gt(x, hn::Set(d, b[reach])))) {
        return false;
    }
    offsets = ops::stretch_offsets(x, b);
    return true;
}

// The group's sample at the answers h + offsets: the neighbouring axis values and row entries at
// k - 1 and k.
inline V sample_at(const AxisRow& a, V x, Index h, const ops::HeldOffsets& offsets) {
    V e0, e1, r0, r1;
    ops::neighbours(a.values + h, offsets, e0, e1);
    ops::neighbours(a.row + h, offsets, r0, r1);
    return sample_value(sample_numerator(r0, r1, x, e0), sample_denominator(e0, e1), r0);
}

// A group's searches on both rows: where each row's stretch starts and the lanes' offsets into it.
struct Searched {
    Index ha, hb;
    ops::HeldOffsets oa, ob;
};

// The groups of a pass.
struct Pass {
    Searched group[ops::kGroupsPerPass];
};

// The groups from `start` on, a vector of channels each, while they stay in the vector loop; returns
// where they stopped. The loop takes the groups a pass at a time (ops::kGroupsPerPass of them): the
// searches of the pass, then its samples, then its blends, as a group's blend waits on both its
// samples' divisions; with ops::kSearchAhead each step searches the next pass before it samples the
// one searched the step before, so that the search in flight while a pass's divisions wait is the
// next pass's. Either way the cursors see the same groups in the same order and leave the same hints.
std::size_t sample_groups(const SampleJob& job, std::size_t start, std::size_t n, Index& hint_a,
                          Index& hint_b) noexcept {
    constexpr std::size_t kPass = ops::kGroupsPerPass;
    const D d;
    const std::size_t N = hn::Lanes(d);
    Cursor ca{hint_a}, cb{hint_b};
    const V dE = hn::Set(d, job.dE), dR = hn::Set(d, job.dR);
    // The groups of a pass from channel c on into `pass`: how many stay in the vector loop, fewer
    // than a pass where one leaves it (the cursors keep what they took) or the block ends.
    const auto search = [&](std::size_t c, Pass& pass) {
        std::size_t g = 0;
        for (; g < kPass && c + N <= n; ++g, c += N) {
            VI oa, ob;
            if (!(ca.next(job.a, job.xA[c]) && cb.next(job.b, job.xB[c]) &&
                  search_group(job.a, hn::LoadU(d, job.xA + c), ca.at, oa) &&
                  search_group(job.b, hn::LoadU(d, job.xB + c), cb.at, ob))) {
                break;
            }
            Searched& s = pass.group[g];
            s.ha = ca.at;
            s.hb = cb.at;
            s.oa.put(oa);
            s.ob.put(ob);
        }
        return g;
    };
    ops::Held<D> sampled_a[kPass], sampled_b[kPass];
    // With kSearchAhead, `found` is the number of groups in `here`, searched the step before (the
    // first pass before the loop), and each step searches the next pass into `ahead` before it
    // samples `here`. Otherwise each step searches a pass into `here` and samples it, and a pass
    // short of kPass groups is the last.
    constexpr bool kAhead = ops::kSearchAhead;
    Pass here, ahead;
    std::size_t i = start;
    std::size_t found = kAhead ? search(i, here) : kPass;
    while (!kAhead || found > 0) {
        const std::size_t next = found == kPass ? search(i + (kAhead ? found : 0) * N, kAhead ? ahead : here) : 0;
        const std::size_t taken = kAhead ? found : next;
        for (std::size_t g = 0; g < taken; ++g) {
            const std::size_t k = i + g * N;
            const Searched& s = here.group[g];
            sampled_b[g].put(sample_at(job.b, hn::LoadU(d, job.xB + k), s.hb, s.ob));
            sampled_a[g].put(sample_at(job.a, hn::LoadU(d, job.xA + k), s.ha, s.oa));
        }
        for (std::size_t g = 0; g < taken; ++g, i += N) {
            hn::StoreU(blend_value(sampled_a[g].get(), sampled_b[g].get(), dE, dR), d, job.out + i);
        }
        if (kAhead) here = ahead;
        found = next;
        if (!kAhead && found < kPass) break;
    }
    hint_a = ca.at;
    hint_b = cb.at;
    return i;
}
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

// Two vectors of channels a step: the quotients compressed to their kept lanes (ops::compress_store)
// and the kept columns as 32-bit lanes (ops::store_kept_numbers), each stored whole: the room for n
// entries covers the lanes stored past the kept ones, as the step at k writes at most k + 2 * lanes
// <= n entries. A response row keeps long stretches whole and drops long ones (the tails past its
// peaks), so steps that keep every lane or none skip the compresses, which cost the most. The last
// channels as the scalar copy takes them.
template <bool kDivide>
std::size_t keep(const double* __restrict row, std::size_t n, std::int32_t first, double total,
                 std::int32_t* __restrict columns, double* __restrict values) noexcept {
    const D d;
    const hn::Repartition<std::uint32_t, D> d32;  // 32-bit lanes, two per double lane
    const std::size_t N = hn::Lanes(d);
    const V divisor = hn::Set(d, total);
    const auto lanes = hn::Iota(d32, 0);
    auto* const out_columns = reinterpret_cast<std::uint32_t*>(columns);
    std::size_t count = 0, k = 0;
    for (; k + 2 * N <= n; k += 2 * N) {
        V q0 = hn::LoadU(d, row + k), q1 = hn::LoadU(d, row + k + N);
        if constexpr (kDivide) {
            q0 = hn::Div(q0, divisor);
            q1 = hn::Div(q1, divisor);
        }
        const M kept0 = ops::above(q0, kKeepThreshold), kept1 = ops::above(q1, kKeepThreshold);
        if (hn::AllFalse(d, hn::Or(kept0, kept1))) continue;
        const std::uint32_t column = std::uint32_t(first) + std::uint32_t(k);
        if (hn::AllTrue(d, hn::And(kept0, kept1))) {
            hn::StoreU(q0, d, values + count);
            hn::StoreU(q1, d, values + count + N);
            hn::StoreU(hn::Add(lanes, hn::Set(d32, column)), d32, out_columns + count);
            count += 2 * N;
            continue;
        }
        const std::size_t n0 = ops::compress_store(q0, kept0, values + count);
        ops::store_kept_numbers(column, kept0, kept1, n0, out_columns + count);
        count += n0 + ops::compress_store(q1, kept1, values + count + n0);
    }
    return count + keep_scalar<kDivide>(row + k, n - k, first + std::int32_t(k), total, columns + count,
                                        values + count);
}

// The extremes in four accumulators each, so that the folds of one vector need not wait on the
// last (ops::fold_magnitudes); the same extremes as the scalar folds.
void fold_magnitudes(const double* x, std::size_t n, double& smallest, double& largest) noexcept {
    const D d;
    const std::size_t N = hn::Lanes(d);
    ops::Extremes low0 = ops::no_smallest(), low1 = low0, low2 = low0, low3 = low0;
    ops::Extremes high0 = ops::no_largest(), high1 = high0, high2 = high0, high3 = high0;
    std::size_t k = 0;
    for (; k + 4 * N <= n; k += 4 * N) {
        ops::fold_magnitudes(hn::LoadU(d, x + k), low0, high0);
        ops::fold_magnitudes(hn::LoadU(d, x + k + N), low1, high1);
        ops::fold_magnitudes(hn::LoadU(d, x + k + 2 * N), low2, high2);
        ops::fold_magnitudes(hn::LoadU(d, x + k + 3 * N), low3, high3);
    }
    for (; k + N <= n; k += N) ops::fold_magnitudes(hn::LoadU(d, x + k), low0, high0);
    const double lowest = ops::smallest_of(ops::least(ops::least(low0, low1), ops::least(low2, low3)));
    const double highest = ops::largest_of(ops::greatest(ops::greatest(high0, high1), ops::greatest(high2, high3)));
    smallest = lowest < smallest ? lowest : smallest;
    largest = highest > largest ? highest : largest;
    for (; k < n; ++k) fold_magnitude(x[k], smallest, largest);
}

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

ORVEX_COPY_END

namespace kernels::ORVEX_KERNEL_ISA {
extern const RespgridKernels kRespgrid;
const RespgridKernels kRespgrid = {
    ORVEX_KERNEL_ISA::fill_block,
    ORVEX_KERNEL_ISA::divide_and_keep,
    ORVEX_KERNEL_ISA::keep_above,
    ORVEX_KERNEL_ISA::fold_magnitudes,
};
}  // namespace kernels::ORVEX_KERNEL_ISA
