// The operations whose best form differs from target to target, for the kernels of both modules.
// The kernels are written once over Highway's operations and these; the choice of technique for a
// target is made here, by what the target can do or by its family, as Highway's own operations
// choose theirs, so that a later target of a family (AVX3_DL, AVX3_ZEN4, AVX3_SPR, AVX10_2 after
// AVX3) takes its family's tuning without a kernel naming it. Only data moves or integer tests
// differ between the forms: each gives the same lanes on every target.
#pragma once
#include "simd/highway.hpp"

#include <bit>
#include <limits>
#include <type_traits>

// x86 with AVX-512's 512-bit registers, mask registers and two-source permutes: AVX3 and every
// x86 target Highway ranks above it (a better target has a lower number).
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
#define ORVEX_SIMD_AVX512 1
#else
#define ORVEX_SIMD_AVX512 0
#endif

// x86 below AVX-512 (AVX2): a lookup across a vector is a chain of permutes across its 128-bit
// halves, so searches count instead of probing and samples load neighbouring pairs.
#if HWY_ARCH_X86 && !ORVEX_SIMD_AVX512
#define ORVEX_SIMD_SLOW_LOOKUP 1
#else
#define ORVEX_SIMD_SLOW_LOOKUP 0
#endif

HWY_BEFORE_NAMESPACE();
namespace kernels::ORVEX_KERNEL_ISA {
namespace {
namespace ops {

using DU = hn::RebindToUnsigned<D>;
using VU = hn::Vec<DU>;
using DC = hn::Rebind<std::uint32_t, D>;  // one 32-bit lane per double lane
using Index = std::ptrdiff_t;

// Vectors of a class type, which a struct or an array can hold; SVE's are built-in types without a
// size, which neither can.
constexpr bool kSizedVectors = std::is_class_v<V>;

// The lanes, a constant where the target's vectors have one length.
#if HWY_HAVE_SCALABLE
inline Index lanes() { return Index(hn::Lanes(D())); }
#else
constexpr Index lanes() { return Index(hn::MaxLanes(D())); }
#endif

// ---- How a loop over groups of channels (a vector each) schedules them: how many groups it
// takes through their searches before their samples and then their blends, and whether each step
// searches the next group before it samples the one searched the step before. On x86 the
// processor keeps a group's chain in flight by itself, and AVX-512's is long enough (its lookups
// are cheap, its divisions wide) that the next group's search goes first; the other targets take
// chunks of groups pass by pass, for processors that hold too few groups in flight to hide a
// group's chain of search and divisions.
#if HWY_ARCH_X86
constexpr std::size_t kGroupsPerPass = 1;
#else
constexpr std::size_t kGroupsPerPass = 16;
#endif
constexpr bool kSearchAhead = ORVEX_SIMD_AVX512;

// A vector kept for a later pass: a register where vectors have a size, else memory. kInMemory
// keeps it in memory anyway, for an operation that reads its lanes one by one.
template <class DV, bool kInMemory = !kSizedVectors>
struct Held;
template <class DV>
struct Held<DV, false> {
    hn::VFromD<DV> v;
    void put(hn::VFromD<DV> x) { v = x; }
    hn::VFromD<DV> get() const { return v; }
};
template <class DV>
struct Held<DV, true> {
    HWY_ALIGN hn::TFromD<DV> lanes[kMaxLanes];
    void put(hn::VFromD<DV> x) { hn::Store(x, DV(), lanes); }
    hn::VFromD<DV> get() const { return hn::Load(DV(), lanes); }
};

// ---- Lookups.

#if ORVEX_SIMD_AVX512
// AVX-512's two-source permute, which reads the low log2(2 * lanes) bits of each index.
inline V permute2(V lo, VI index, V hi) { return V{_mm512_permutex2var_pd(lo.raw, index.raw, hi.raw)}; }
#endif

// Lane `index` (0 <= index < 2 * lanes) of the stretch held in two vectors, lo = p[0 .. lanes) and
// hi = p[lanes .. 2 * lanes). Highway 1.0 has no two-table lookup: AVX-512 has one instruction for
// it, the other targets look up in both vectors and pick.
inline V lookup2(V lo, V hi, VI index) {
#if ORVEX_SIMD_AVX512
    return permute2(lo, index, hi);
#else
    const D d;
    const DI di;
    const VI n = hn::Set(di, std::int64_t(hn::Lanes(d)));
    const auto in_lo = hn::Lt(index, n);
    const auto idx = hn::IndicesFromVec(d, hn::IfThenElse(in_lo, index, hn::Sub(index, n)));
    return hn::IfThenElse(hn::RebindMask(d, in_lo), hn::TableLookupLanes(lo, idx), hn::TableLookupLanes(hi, idx));
#endif
}

// table[k mod 16] for k in each lane's low bits: on AVX-512 the table's two registers and one
// permute, cheaper than a gather; elsewhere a gather.
inline V lookup16(const double (&table)[16], VI k) {
    const D d;
#if ORVEX_SIMD_AVX512
    return permute2(hn::Load(d, table), k, hn::Load(d, table + 8));
#else
    return hn::GatherIndex(d, table, hn::And(k, hn::Set(DI(), 15)));
#endif
}

// ---- Compress: the lanes of v under m moved to the front. Highway 1.0's Compress of 64-bit lanes
// builds its table on the stack at each call on AVX2 and AVX-512 (GCC copies the local constant),
// which costs more than the rest of a loop's step, and its AVX-512 CompressStore is the slow
// compress-to-memory instruction: AVX-512 compresses in a register, the other fixed-length targets
// permute by a static table of the same indices, and SVE keeps Highway's (its compact instruction).

#if !HWY_HAVE_SCALABLE && !ORVEX_SIMD_AVX512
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
#if ORVEX_SIMD_AVX512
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

// The lanes of v under m stored from p on, a whole vector written (the lanes past the kept ones
// are left undefined); returns how many m keeps.
inline std::size_t compress_store(V v, M m, double* p) {
    const D d;
#if HWY_HAVE_SCALABLE
    return hn::CompressStore(v, m, d, p);
#else
    hn::StoreU(compress<D>(v, m), d, p);
    return hn::CountTrue(d, m);
#endif
}

// The 32-bit numbers first + j of the lanes j < 2 * lanes that m0 (lanes j < lanes) and m1 (the
// lanes after) keep, moved to the front and stored from out on, 2 * lanes of them written; n0 is
// how many m0 keeps. AVX-512 compresses the sixteen at once, as 32-bit lanes under both masks; the
// other targets compress each half in 64-bit lanes, as their values are, and narrow it.
inline void store_kept_numbers(std::uint32_t first, M m0, M m1, std::size_t n0, std::uint32_t* out) {
#if ORVEX_SIMD_AVX512
    (void)n0;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __mmask16 both = __mmask16(unsigned(m0.raw) | (unsigned(m1.raw) << 8));
    const __m512i numbers = _mm512_add_epi32(_mm512_set1_epi32(int(first)), lanes);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(both, numbers));
#else
    const DU du;
    const DC dc;
    const VU lanes = hn::Iota(du, 0);
    const VU low = hn::Add(lanes, hn::Set(du, std::uint64_t(first)));
    const VU high = hn::Add(lanes, hn::Set(du, std::uint64_t(first) + hn::Lanes(du)));
    hn::StoreU(hn::TruncateTo(dc, compress<DU>(low, hn::RebindMask(du, m0))), dc, out);
    hn::StoreU(hn::TruncateTo(dc, compress<DU>(high, hn::RebindMask(du, m1))), dc, out + n0);
#endif
}

// ---- Comparisons that raise no flag on a NaN.

constexpr std::int64_t kMagnitudeBits = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInfBits = std::bit_cast<std::int64_t>(std::numeric_limits<double>::infinity());

// The lanes of q above a positive finite threshold. x86's ordered `>` is quiet; Arm's raises the
// invalid flag on any NaN, so there the test is on the bits read as signed integers: the doubles
// above the threshold are exactly those whose bits lie above its bits and at most +inf's (a NaN's
// lie above +inf's, a negative value's and -0.0's below zero).
inline M above(V q, double threshold) {
    const D d;
#if HWY_ARCH_X86
    return hn::Gt(q, hn::Set(d, threshold));
#else
    const DI di;
    const VI bits = hn::BitCast(di, q);
    return hn::RebindMask(d, hn::And(hn::Gt(bits, hn::Set(di, std::bit_cast<std::int64_t>(threshold))),
                                     hn::Lt(bits, hn::Set(di, kInfBits + 1))));
#endif
}

// ---- The searches of a stretch of a search bound: for x with b[-1] < x <= b[2 * lanes - 1] in
// every lane (so none is NaN), each lane's number of b[0 .. 2 * lanes - 1) below x, which is the
// first j with !(x > b[j]), as the test holds on a prefix of a bound.

#if ORVEX_SIMD_SLOW_LOOKUP
// The number of b[0 .. count) below x in each lane.
template <std::size_t count>
inline VI count_below(V x, const double* b) {
    const D d;
    const DI di;
    VI total = hn::Zero(di);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < count; ++j) {
        total = hn::Sub(total, hn::VecFromMask(di, hn::RebindMask(di, hn::Gt(x, hn::Set(d, b[j])))));
    }
    return total;
}
#else
constexpr Index highest_power_of_two(Index n) {
    Index p = 1;
    while (2 * p <= n) p *= 2;
    return p;
}
#endif

inline VI stretch_offsets(V x, const double* b) {
    const D d;
    const Index N = lanes();
    // Whether the whole group's answers lie within one vector (a mapping no steeper than the axis).
    const auto within_one = [&] { return hn::AllFalse(d, hn::Gt(x, hn::Set(d, b[N - 1]))); };
#if ORVEX_SIMD_SLOW_LOOKUP
    // Each probe's lookup would be a pair of cross-lane permutes on the search's chain. The
    // offset is also the count of the stretch's values below x, which broadcasts and comparisons
    // give with no lookup and no chain: over one vector where that holds, else the whole reach.
    if (within_one()) return count_below<std::size_t(lanes() - 1)>(x, b);
    return count_below<std::size_t(2 * lanes() - 1)>(x, b);
#else
    const DI di;
    const Index reach = 2 * N - 1;
    // Probes at offset + step - 1 for steps of halving powers of two: they count up to 2 * top - 1,
    // which is the reach where the lanes are a power of two; other SVE lengths stop at the reach
    // (and the short search below at lanes - 1).
    const V b_lo = hn::LoadU(d, b);
    VI offset = hn::Zero(di);
    // Within one vector the search is a step shorter and looks up in that vector alone; where the
    // two-vector lookup is one instruction (AVX-512), the test costs more than it saves.
    if (!ORVEX_SIMD_AVX512 && within_one()) {
        const Index near = N - 1;
        const Index top = highest_power_of_two(near);
        const bool past_near = 2 * top - 1 > near;
#pragma GCC unroll 8
        for (Index step = top; step >= 1; step /= 2) {
            const VI probe = hn::Add(offset, hn::Set(di, step - 1));
            const VI probe_in = past_near ? hn::Min(probe, hn::Set(di, near - 1)) : probe;
            auto below = hn::RebindMask(di, hn::Gt(x, hn::TableLookupLanes(b_lo, hn::IndicesFromVec(d, probe_in))));
            if (past_near) below = hn::And(below, hn::Lt(probe, hn::Set(di, near)));
            offset = hn::IfThenElse(below, hn::Add(offset, hn::Set(di, step)), offset);
        }
        return offset;
    }
    const V b_hi = hn::LoadU(d, b + N);
    const Index top = highest_power_of_two(reach);
    const bool past_reach = 2 * top - 1 > reach;
    // The first step probes b[top - 1] in every lane (inside the reach): a comparison with the
    // broadcast bound value, no lookup on the chain.
    offset = hn::IfThenElseZero(hn::RebindMask(di, hn::Gt(x, hn::Set(d, b[top - 1]))), hn::Set(di, top));
#pragma GCC unroll 8
    for (Index step = top / 2; step >= 1; step /= 2) {
        const VI probe = hn::Add(offset, hn::Set(di, step - 1));
        auto below = hn::RebindMask(di, hn::Gt(x, lookup2(b_lo, b_hi, probe)));
        if (past_reach) below = hn::And(below, hn::Lt(probe, hn::Set(di, reach)));
        offset = hn::IfThenElse(below, hn::Add(offset, hn::Set(di, step)), offset);
    }
    return offset;
#endif
}

// Where a stretch's offsets wait for the samples that read them: on AVX2 in memory, as the pair
// loads read them lane by lane.
using HeldOffsets = Held<DI, ORVEX_SIMD_SLOW_LOOKUP || !kSizedVectors>;

// p[k - 1] and p[k] in each lane, for its offset k (1 <= k <= 2 * lanes - 1) into a stretch
// p[-1 .. 2 * lanes). AVX2 loads the pairs whole and transposes them with two unpacks, where a
// lookup in a two-vector stretch takes two cross-lane permutes and a blend per vector; the other
// targets look up in two-vector stretches starting at p - 1 and at p.
inline void neighbours(const double* p, const HeldOffsets& offsets, V& before, V& at) {
#if ORVEX_SIMD_SLOW_LOOKUP
    const D d;
    const hn::Half<D> dh;
    const std::int64_t* k = offsets.lanes;
    static_assert(hn::MaxLanes(D()) == 4, "pairs of a vector of four lanes");
    // Lanes 0 and 2 in the first vector's halves, 1 and 3 in the second's.
    const V pairs02 = hn::Combine(d, hn::LoadU(dh, p + k[2] - 1), hn::LoadU(dh, p + k[0] - 1));
    const V pairs13 = hn::Combine(d, hn::LoadU(dh, p + k[3] - 1), hn::LoadU(dh, p + k[1] - 1));
    before = hn::InterleaveLower(d, pairs02, pairs13);
    at = hn::InterleaveUpper(d, pairs02, pairs13);
#else
    const D d;
    const Index N = lanes();
    const VI k = offsets.get();
    before = lookup2(hn::LoadU(d, p - 1), hn::LoadU(d, p - 1 + N), k);
    at = lookup2(hn::LoadU(d, p), hn::LoadU(d, p + N), k);
#endif
}

// ---- The magnitude fold: in accumulators of lanes, the smallest non-zero magnitude (inf
// included) and the largest finite one, NaN counting for neither, by integer tests that raise no
// flag. AVX-512 keeps them as bits, whose unsigned order is the magnitudes' order: the smallest as
// the least of bits - 1 (a zero's wraps to the top, a NaN's stays above +inf's), the largest as
// the greatest of the finite ones' bits; the other targets as doubles, chosen by the same tests.
#if ORVEX_SIMD_AVX512
using Extremes = VU;
inline Extremes no_smallest() { return hn::Set(DU(), ~std::uint64_t{0}); }
inline Extremes no_largest() { return hn::Zero(DU()); }
inline void fold_magnitudes(V x, Extremes& low, Extremes& high) {
    const __m512i bits = _mm512_and_si512(_mm512_castpd_si512(x.raw), _mm512_set1_epi64(kMagnitudeBits));
    low.raw = _mm512_min_epu64(low.raw, _mm512_sub_epi64(bits, _mm512_set1_epi64(1)));
    high.raw = _mm512_mask_max_epi64(high.raw, _mm512_cmplt_epi64_mask(bits, _mm512_set1_epi64(kInfBits)), high.raw,
                                     bits);
}
inline Extremes least(Extremes a, Extremes b) { return Extremes{_mm512_min_epu64(a.raw, b.raw)}; }
inline Extremes greatest(Extremes a, Extremes b) { return Extremes{_mm512_max_epi64(a.raw, b.raw)}; }
inline double smallest_of(Extremes low) {
    const std::uint64_t bits = _mm512_reduce_min_epu64(low.raw);
    return bits < std::uint64_t(kInfBits) ? std::bit_cast<double>(bits + 1) : std::numeric_limits<double>::infinity();
}
inline double largest_of(Extremes high) { return std::bit_cast<double>(_mm512_reduce_max_epi64(high.raw)); }
#else
using Extremes = V;
inline Extremes no_smallest() { return hn::Set(D(), std::numeric_limits<double>::infinity()); }
inline Extremes no_largest() { return hn::Zero(D()); }
inline void fold_magnitudes(V x, Extremes& low, Extremes& high) {
    const D d;
    const DI di;
    const VI bits = hn::And(hn::BitCast(di, x), hn::Set(di, kMagnitudeBits));
    const VI inf_bits = hn::Set(di, kInfBits);
    const V v = hn::BitCast(d, bits);
    const M nonzero = hn::RebindMask(d, hn::AndNot(hn::Gt(bits, inf_bits), hn::Gt(bits, hn::Zero(di))));
    const M finite = hn::RebindMask(d, hn::Lt(bits, inf_bits));
    low = hn::Min(low, hn::IfThenElse(nonzero, v, no_smallest()));
    high = hn::Max(high, hn::IfThenElseZero(finite, v));
}
inline Extremes least(Extremes a, Extremes b) { return hn::Min(a, b); }
inline Extremes greatest(Extremes a, Extremes b) { return hn::Max(a, b); }
inline double smallest_of(Extremes low) { return hn::GetLane(hn::MinOfLanes(D(), low)); }
inline double largest_of(Extremes high) { return hn::GetLane(hn::MaxOfLanes(D(), high)); }
#endif

}  // namespace ops
}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA
HWY_AFTER_NAMESPACE();
