// The vector exponential of the kernels, inlined into their loops. For an exponent x in
// [-746, 709]: x = (k / 16) ln 2 + r with |r| <= ln 2 / 32, and
// exp(x) = 2**(k / 16) * (1 + expm1(r)), 2**(j / 16) held as its rounded value and the rounding's
// error, so the result is off from exp(x) by little more than its own final rounding and lies
// within one ulp of the platform's exponential (the tests check a dense sample of the range on
// every path). Lanes outside that range are the caller's to replace. Every lane takes the same
// operations whatever the vector length, so the result of a lane never depends on the target.
//
// Also here: the product-sum (e * a) + y of an exponential's term, whose subnormal operands some
// processors handle slowly.
#pragma once
#include "simd/highway.hpp"
#include "simd/ops.hpp"

HWY_BEFORE_NAMESPACE();
namespace kernels::ORVEX_KERNEL_ISA {
namespace {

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
constexpr std::int64_t kMagnitudeBits = INT64_MAX;
constexpr std::int64_t kSmallestNormalBits = 0x0010000000000000;  // 2**-1022
constexpr std::int64_t kInfinityBits = 0x7ff0000000000000;

inline VI bits_of(V v) { return hn::BitCast(DI(), v); }
inline V from_bits(VI v) { return hn::BitCast(D(), v); }
inline M as_double_mask(hn::Mask<DI> m) { return hn::RebindMask(D(), m); }

// expm1(r) for |r| <= ln 2 / 32: the Taylor terms to r**7; the first left out is under 2**-59.
inline V expm1_small(V r) {
    const D d;
    V q = hn::Set(d, 1.0 / 5040);
    q = hn::MulAdd(q, r, hn::Set(d, 1.0 / 720));
    q = hn::MulAdd(q, r, hn::Set(d, 1.0 / 120));
    q = hn::MulAdd(q, r, hn::Set(d, 1.0 / 24));
    q = hn::MulAdd(q, r, hn::Set(d, 1.0 / 6));
    q = hn::MulAdd(q, r, hn::Set(d, 0.5));
    return hn::MulAdd(hn::Mul(r, r), q, r);
}

// 2**n as a double, for n in [-1022, 1023].
inline V power_of_two(VI n) {
    return from_bits(hn::ShiftLeft<52>(hn::Add(n, hn::Set(DI(), 1023))));
}

inline VI exponent_of(VI kbits) {
    return hn::ShiftRight<4>(hn::Sub(kbits, hn::Set(DI(), std::int64_t(0x4338000000000000))));
}

// exp(x) = m * 2**floor(k / 16), m (returned) within a few percent of 1, k in the low bits of kbits.
inline V split(V x, VI& kbits) {
    const D d;
    const V shifter = hn::Set(d, kShifter);
    const V kd = hn::Add(hn::Mul(x, hn::Set(d, kSixteenthsPerUnit)), shifter);
    kbits = bits_of(kd);
    const V k = hn::Sub(kd, shifter);
    V r = hn::NegMulAdd(k, hn::Set(d, kLn2By16High), x);
    r = hn::NegMulAdd(k, hn::Set(d, kLn2By16Low), r);
    const V p = expm1_small(r);
    const V high = ops::lookup16(kPow2High, kbits);
    const V low = ops::lookup16(kPow2Low, kbits);
    return hn::Add(high, hn::MulAdd(high, p, low));
}

// A subnormal product makes some processors take a slow microcode path, so results below 2**-1022
// are rounded in integer form: v = m * 2**(n + 1074) is exact and below 2**52, adding 2**52 rounds
// it to the nearest integer (ties to even) exactly as the subnormal's rounding would, and that
// integer is the subnormal's bit pattern. Lanes at or above 2**-1022 take the two exact steps.
ORVEX_NOINLINE V with_subnormals(V m, VI n, M tiny) {
    const D d;
    const DI di;
    const V two52 = hn::Set(d, 0x1p52);
    const VI scaled_n = hn::IfThenElseZero(hn::RebindMask(di, tiny), hn::Add(n, hn::Set(di, 1074)));
    const V v = hn::Mul(m, power_of_two(scaled_n));
    const M subnormal = hn::And(tiny, hn::Lt(v, two52));
    const VI pattern = hn::Sub(bits_of(hn::Add(v, two52)), bits_of(two52));
    // The other lanes' scale, 1.0 where the lane is subnormal so no step makes one.
    const VI half = hn::ShiftRight<1>(n);
    const V one = hn::Set(d, 1.0);
    const V s1 = hn::IfThenElse(subnormal, one, power_of_two(half));
    const V s2 = hn::IfThenElse(subnormal, one, power_of_two(hn::Sub(n, half)));
    const V normal = hn::Mul(hn::Mul(m, s1), s2);
    return hn::IfThenElse(subnormal, from_bits(pattern), normal);
}

// For x in [-708, 709], where every result is normal: m * 2**n is then exact, and is m with n added
// to its exponent field. k fits in 16 bits there, so shifting its bits up by 48 leaves floor(k / 16)
// in the exponent field's place, above the four bits of k mod 16, which are cleared.
inline V vector_exp_normal(V x) {
    VI kbits;
    const V m = split(x, kbits);
    const VI n_in_place = hn::And(hn::ShiftLeft<48>(kbits), hn::Set(DI(), INT64_MIN >> 11));
    return from_bits(hn::Add(bits_of(m), n_in_place));
}

// m * 2**n in two exact steps and one rounding, so subnormal results round once.
inline V vector_exp(V x) {
    const DI di;
    VI kbits;
    const V m = split(x, kbits);
    const VI n = exponent_of(kbits);
    const M tiny = as_double_mask(hn::Lt(n, hn::Set(di, -1021)));
    if (!hn::AllFalse(D(), tiny)) [[unlikely]] return with_subnormals(m, n, tiny);
    const VI half = hn::ShiftRight<1>(n);
    return hn::Mul(hn::Mul(m, power_of_two(half)), power_of_two(hn::Sub(n, half)));
}

// An operation with a subnormal operand takes some processors' slow microcode path, while a
// subnormal result of normal operands does not. (e * a) + y for exponentials e, bit for bit, with
// a subnormal e scaled up by 2**600 first: where the product is normal it is that scaled
// product's rounding scaled back exactly; where it is subnormal too and |y| >= 2**-960 (or y is
// infinite), adding it cannot move y, as it is under a quarter of y's last place.
ORVEX_NOINLINE V product_plus_subnormal(V e, V a, V y, M sub) {
    const D d;
    const DI di;
    const V two52 = hn::Set(d, 0x1p52);
    const VI magnitude = hn::Set(di, kMagnitudeBits);
    // e = q * 2**-1074 with q its bit pattern; q * 2**-474 is e * 2**600, exactly.
    const V q = hn::Sub(from_bits(hn::Or(bits_of(e), bits_of(two52))), two52);
    const V scaled = hn::Mul(hn::Mul(q, hn::Set(d, 0x1p-474)), a);
    const V scaled_magnitude = from_bits(hn::And(bits_of(scaled), magnitude));
    // NaN counts as normal: its product is formed the scaled way too.
    const M normal_product = hn::AndNot(hn::Lt(scaled_magnitude, hn::Set(d, 0x1p-422)), sub);
    // Not NaN: adding would quiet a signalling one.
    const VI y_magnitude = hn::And(bits_of(y), magnitude);
    const hn::Mask<DI> not_small = hn::Not(hn::Lt(y_magnitude, bits_of(hn::Set(d, 0x1p-960))));
    const M large_y = as_double_mask(hn::AndNot(hn::Gt(y_magnitude, hn::Set(di, kInfinityBits)), not_small));
    const M other = hn::AndNot(normal_product, sub);
    const M y_stays = hn::And(other, large_y);
    const M rest = hn::AndNot(large_y, other);
    // Lanes of normal e, and of e as it is where nothing else applies.
    const V e_plain = hn::IfThenZeroElse(hn::AndNot(rest, sub), e);
    V r = hn::Add(hn::Mul(e_plain, a), y);
    const V product = hn::IfThenElseZero(normal_product, hn::Mul(scaled, hn::Set(d, 0x1p-600)));
    r = hn::IfThenElse(normal_product, hn::Add(product, y), r);
    return hn::IfThenElse(y_stays, y, r);
}

inline V product_plus(V e, V a, V y) {
    const DI di;
    const VI bits = bits_of(e);
    const M sub = as_double_mask(hn::AndNot(hn::Eq(bits, hn::Zero(di)),
                                            hn::Lt(hn::And(bits, hn::Set(di, kMagnitudeBits)),
                                                   hn::Set(di, kSmallestNormalBits))));
    if (!hn::AllFalse(D(), sub)) [[unlikely]] return product_plus_subnormal(e, a, y, sub);
    return hn::Add(hn::Mul(e, a), y);
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA
HWY_AFTER_NAMESPACE();
