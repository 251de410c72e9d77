// The vector kernels' division by a divisor with a known reciprocal against the division itself,
// bit for bit: random pairs over the whole range the correction is used in, the significands that
// are hardest for a reciprocal (all ones, powers of two and their neighbours), exact multiples and
// their neighbours, the edges of the safe range, and the values that must take the divider (zeros,
// subnormals, inf, NaN, divisors without a reciprocal). Built once per instruction set; a CPU
// without it skips. Prints a summary line; exits non-zero on any mismatch.
#include "kernels/gaussian_kernels.hpp"
#include "kernels/simd.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace kernels::ORVEX_KERNEL_ISA {
namespace {

std::uint64_t bits_of(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

double from_bits(std::uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

constexpr std::uint64_t kSignificand = (std::uint64_t{1} << 52) - 1;

double make(bool negative, int exponent, std::uint64_t significand) {
    return from_bits((negative ? std::uint64_t{1} << 63 : 0) |
                     (std::uint64_t(exponent + 1023) << 52) | (significand & kSignificand));
}

// A significand drawn mostly at random, often from the patterns a reciprocal handles worst.
std::uint64_t significand(std::mt19937_64& rng) {
    const std::uint64_t r = rng();
    switch (r % 8) {
        case 0: return kSignificand;
        case 1: return 0;
        case 2: return kSignificand ^ (std::uint64_t{1} << ((r >> 3) % 52));
        case 3: return (r >> 3) % 64;
        case 4: return kSignificand - (r >> 3) % 64;
        default: return rng();
    }
}

struct Tally {
    long long checked = 0, failed = 0;

    void check(double a_in, double b_in) {
        // Read at run time, so that neither side's quotient is folded by the compiler (folding may
        // give another NaN than the divider does).
        volatile double a_seen = a_in, b_seen = b_in;
        const double a = a_seen, b = b_seen;
        double as[kWidth], bs[kWidth], qs[kWidth];
        for (std::size_t k = 0; k < kWidth; ++k) {
            as[k] = a;
            bs[k] = b;
        }
        store(qs, divide(load(as), load(bs), splat(reciprocal_for_division(b))));
        const double expected = a / b;
        ++checked;
        if (bits_of(qs[0]) != bits_of(expected)) {
            if (++failed <= 10) std::printf("  %a / %a: got %a, the division gives %a\n", a, b, qs[0], expected);
        }
    }
};

void check_random(Tally& tally, std::mt19937_64& rng, long long pairs) {
    for (long long i = 0; i < pairs; ++i) {
        const double b = make(rng() & 1, int(rng() % 820) - 410, significand(rng));
        double a = make(rng() & 1, int(rng() % 1820) - 910, significand(rng));
        if (rng() % 8 == 0) {
            // Exact multiples and the floats beside them: the quotient sits on or next to a float.
            a = b * double(std::int64_t(rng() % 2000001) - 1000000);
            if (rng() & 1) a = std::nextafter(a, rng() & 1 ? std::numeric_limits<double>::infinity() : 0.0);
        }
        tally.check(a, b);
    }
}

void check_edges(Tally& tally) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double special[] = {0.0, -0.0, tiny, -tiny, 0x1p-1022, 0x1p-901, 0x1p-900, 0x1.0000000000001p-900,
                              0x1.fffffffffffffp899, 0x1p900, 0x1p901, 0x1p1023, inf, -inf, nan, 1.0,
                              -746.0, 3.0, 0x1.fffffffffffffp0};
    const double divisors[] = {1.0, 3.0, 0x1.fffffffffffffp0, 0x1p-400, 0x1.fffffffffffffp-401, 0x1p400,
                               0x1.0000000000001p400, 0x1p-500, 0x1p500, -7.0, 0.0, -0.0, inf, nan, tiny};
    for (double b : divisors) {
        for (double a : special) {
            tally.check(a, b);
            tally.check(-a, b);
            // Quotients that land just inside and just outside the safe range.
            tally.check(a * b, b);
            tally.check(std::nextafter(a, 0.0) * b, b);
        }
    }
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA

int main() {
    using namespace kernels::ORVEX_KERNEL_ISA;
#if ORVEX_KERNEL_BITS == 512
    const bool runs = __builtin_cpu_supports("avx512f");
#elif ORVEX_KERNEL_BITS == 256
    const bool runs = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    const bool runs = true;
#endif
#define ORVEX_NAME_OF(isa) #isa
#define ORVEX_NAME(isa) ORVEX_NAME_OF(isa)
    const char* name = ORVEX_NAME(ORVEX_KERNEL_ISA);
    if (!runs) {
        std::printf("division (%s): skipped, the CPU lacks the instruction set\n", name);
        return 0;
    }
    Tally tally;
    std::mt19937_64 rng(20261218);
    check_random(tally, rng, 4000000);
    check_edges(tally);
    std::printf("division (%s): %lld checked, %lld differ from the divider\n", name, tally.checked, tally.failed);
    return tally.failed > 0 ? 1 : 0;
}
