// The respgrid loops of every copy the build has, bit for bit: each copy's block of channels
// against the straightforward per-channel loop with its linear scans (rows of several blocks with
// energies ascending at several densities, running off the axis, jumping back, in no order, NaN
// and special values; reference axes and region lists that step back or hold NaN), the vector
// copies' gathers and magnitudes against the scalar copy's: random and special values, every length
// from 0 to past three vectors of the widest target (so every tail). The gather is also held to
// the room it was given and to raising exactly the scalar loop's floating-point flags. A copy the
// CPU cannot run is reported and skipped. Prints one line per copy; exits non-zero on any mismatch.
#include "harness.hpp"
#include "harness_respgrid.hpp"
#include "respgrid/respgrid_copies.hpp"  // generated: the copies this build has
#include "respgrid/respgrid_kernels.hpp"

#include <algorithm>
#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

namespace {

using kernels::RespgridKernels;
using Index = std::ptrdiff_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Past three vectors of the widest target (SVE at 2048 bits: 32 lanes).
constexpr std::size_t kLongest = 3 * 32 + 5;

using harness::same;
using harness::Tally;
using List = harness::SearchStore;

// Mostly ordinary values, often one of the values that take another path somewhere.
double special_or(std::mt19937_64& rng, double ordinary) {
    static const double kSpecial[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                                      1e-12, std::nextafter(1e-12, 1.0), std::nextafter(1e-12, 0.0), 1e308, -1.0};
    if (rng() % 6 != 0) return ordinary;
    return kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
}

double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// ---- fill_block: a row's channels block by block, against the straightforward per-channel loop
// with its linear scans.

// The interpolated sample of `row` over `axis` at x.
double sample(const List& axis, const std::vector<double>& row, double x) {
    const double* e = axis.at();
    if (std::isnan(x)) return (kNaN / 1.0) + kNaN;
    const Index k = axis.scan(x);
    const Index inside = k < 1 ? 1 : (k > axis.length - 1 ? axis.length - 1 : k);
    const double r0 = row[inside - 1], r1 = row[inside];
    return (((r1 - r0) * (x - e[k - 1])) / (e[k] - e[k - 1])) + r0;
}

std::vector<double> spaced(std::size_t n, double first, double step, std::mt19937_64& rng) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first + step * (double(i) + uniform(rng, 0.0, 0.5));
    return v;
}

// One row's fixture: the reference axis and rows, the moved boundaries and the reference energies'
// ones, the channel energies.
struct RowCase {
    List axis, moved;
    std::vector<double> row_a, row_b, bounds_a, bounds_b, x;
    double dE, dR;

    // The straightforward loop's value of channel i.
    double expected(std::size_t i) const {
        const double e = x[i];
        const Index L = moved.length;
        const Index j = moved.scan(e);
        double xA = kNaN, xB = kNaN;
        if (j != 0 && j != L) {
            const double* R = moved.at();
            const double t = (e - R[j - 1]) / (R[j] - R[j - 1]);
            xA = ((bounds_a[j] - bounds_a[j - 1]) * t) + bounds_a[j - 1];
            xB = ((bounds_b[j] - bounds_b[j - 1]) * t) + bounds_b[j - 1];
        }
        const double valB = sample(axis, row_b, xB), valA = sample(axis, row_a, xA);
        return ((dE * (valB - valA)) / dR) + valA;
    }
};

// A reference axis of P values over [0, 10 P), sometimes stepping back or holding a NaN.
List make_axis(std::size_t P, int kind, std::mt19937_64& rng) {
    std::vector<double> v = spaced(P, 0.0, 10.0, rng);
    if (kind % 5 == 1 && P > 4) {
        v[P / 3] = v[P / 3 - 2] - 3.0;
        v[2 * P / 3] = kNaN;
    }
    return List(v);
}

// The channel energies: ascending at several densities against the axis, running off either end,
// jumping back, holding NaN or special values, or in no order at all.
std::vector<double> make_energies(std::size_t n, double top, int kind, std::mt19937_64& rng) {
    const double density = std::array<double, 4>{1.0, 0.3, 2.5, 6.0}[rng() % 4];
    const double step = 10.0 / density;
    std::vector<double> x = spaced(n, uniform(rng, -0.2, 0.5) * top, step, rng);
    if (kind == 2) {  // a jump back and a NaN further on
        const std::size_t back = n == 0 ? 0 : rng() % n;
        for (std::size_t i = back; i < n; ++i) x[i] -= 0.3 * top;
        if (n > 0) x[back + rng() % (n - back)] = kNaN;
    }
    if (kind == 3) for (auto& e : x) e = special_or(rng, e);
    if (kind == 4) for (auto& e : x) e = uniform(rng, -0.1, 1.1) * top;
    return x;
}

RowCase make_row(int kind, std::mt19937_64& rng) {
    const std::size_t P = kind == 5 ? 2 : 2 + rng() % 400;
    List axis = make_axis(P, kind, rng);
    const double top = 10.0 * double(P);
    std::vector<double> row_a(P), row_b(P);
    for (auto& r : row_a) r = special_or(rng, uniform(rng, 0.0, 1.0));
    for (auto& r : row_b) r = uniform(rng, 0.0, 1.0);
    // One to eight region boundaries across the axis, sorted or not, at the two reference energies
    // stretched a little against the moved ones.
    const std::size_t L = 1 + rng() % 8;
    std::vector<double> moved(L), bounds_a(L), bounds_b(L);
    for (std::size_t r = 0; r < L; ++r) moved[r] = top * (double(r) + uniform(rng, 0.0, 0.9)) / double(L);
    if (kind == 6) std::shuffle(moved.begin(), moved.end(), rng);
    if (kind == 7 && L > 2) moved[1] = kNaN;
    for (std::size_t r = 0; r < L; ++r) {
        bounds_a[r] = moved[r] * uniform(rng, 0.8, 1.0);
        bounds_b[r] = moved[r] * uniform(rng, 1.0, 1.2);
    }
    const std::size_t n = rng() % 3 == 0 ? rng() % 40 : rng() % (3 * kernels::kBlock + 50);
    std::vector<double> x = make_energies(n, top, kind % 5, rng);
    const double dE = special_or(rng, uniform(rng, 0.0, 50.0)), dR = uniform(rng, 50.0, 100.0);
    return {std::move(axis), List(moved), std::move(row_a), std::move(row_b), std::move(bounds_a),
            std::move(bounds_b), std::move(x), dE, dR};
}

void check_fill_block(const RespgridKernels& k, Tally& t, std::mt19937_64& rng) {
    kernels::BlockScratch scratch;
    for (long long c = 0; c < 3000; ++c) {
        const RowCase rc = make_row(int(c % 8), rng);
        const kernels::ChannelRow row{rc.axis.view(), rc.row_a.data(), rc.row_b.data(), rc.moved.view(),
                                      rc.bounds_a.data(), rc.bounds_b.data(), rc.dE, rc.dR};
        kernels::BlockState state;
        state.fold = c % 2 == 0;
        const std::size_t n = rc.x.size();
        std::vector<double> out(n + 1, 7.0);
        bool hints_inside = true;
        for (std::size_t start = 0; start < n; start += kernels::kBlock) {
            const std::size_t count = std::min(kernels::kBlock, n - start);
            k.fill_block(row, rc.x.data() + start, count, scratch, state, out.data() + start);
            hints_inside = hints_inside && state.hint_a >= 0 && state.hint_a <= rc.axis.length &&
                           state.hint_b >= 0 && state.hint_b <= rc.axis.length;
        }
        bool ok = same(out[n], 7.0);
        double smallest = kInf, largest = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            ok = ok && same(out[i], rc.expected(i));
            const double v = std::fabs(out[i]);
            if (!std::isnan(v) && v != 0.0 && v < smallest) smallest = v;
            if (!std::isnan(v) && v != kInf && v > largest) largest = v;
        }
        t.check(ok, "fill_block", c);
        t.check(hints_inside, "fill_block leaves its hints on the axis", c);
        if (state.fold) t.check(same(state.smallest, smallest) && same(state.largest, largest), "fill_block's magnitudes", c);
    }
}

// ---- fold_magnitudes: the extremes of a row's magnitudes, against the plain comparisons.

void check_fold_magnitudes(const RespgridKernels& k, Tally& t, std::mt19937_64& rng) {
    long long c = 0;
    for (std::size_t n = 0; n <= kLongest; ++n) {
        for (int rep = 0; rep < 6; ++rep, ++c) {
            std::vector<double> x(n);
            for (auto& e : x) e = special_or(rng, uniform(rng, -1.0, 1.0) * std::ldexp(1.0, int(rng() % 200) - 100));
            if (rep == 1) for (auto& e : x) e = rng() % 2 ? kNaN : 0.0;  // neither extreme moves
            // Extremes carried in from earlier blocks, sometimes beyond everything in this one.
            const double smallest0 = rep < 2 ? kInf : (rep % 2 ? 1e-200 : uniform(rng, 0.0, 1.0));
            const double largest0 = rep < 2 ? 0.0 : (rep % 2 ? 1e200 : uniform(rng, 0.0, 1.0));
            double want_small = smallest0, want_large = largest0;
            for (const double e : x) {
                const double v = std::fabs(e);
                if (!std::isnan(v) && v != 0.0 && v < want_small) want_small = v;
                if (!std::isnan(v) && v != kInf && v > want_large) want_large = v;
            }
            double small = smallest0, large = largest0;
            std::feclearexcept(FE_ALL_EXCEPT);
            k.fold_magnitudes(x.data(), n, small, large);
            // IEEE's five flags: mingw's FE_ALL_EXCEPT also holds x86's denormal-operand flag, which
            // any comparison with a subnormal sets.
            const int flags = std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT);
            t.check(same(small, want_small) && same(large, want_large), "fold_magnitudes", c);
            t.check(flags == 0, "fold_magnitudes raises no flag", c);
        }
    }
}

// ---- divide_and_keep and keep_above: the kept entries, the room, the flags.

void check_keep(const RespgridKernels& k, Tally& t, std::mt19937_64& rng) {
    const RespgridKernels& ref = kernels::scalar::kRespgrid;
    constexpr std::size_t kGuard = 40;
    long long c = 0;
    for (std::size_t n = 0; n <= kLongest; ++n) {
        for (int rep = 0; rep < 6; ++rep, ++c) {
            std::vector<double> row(n);
            for (auto& e : row) e = special_or(rng, rng() % 3 == 0 ? uniform(rng, 0.0, 1e-11) : uniform(rng, -0.5, 1.0));
            if (rep == 1) for (auto& e : row) e = kNaN;  // nothing kept, no flag from a padded lane
            if (rep == 2) {  // stretches kept whole and dropped whole, as a response row has them
                for (std::size_t i = 0; i < n;) {
                    const std::size_t end = std::min(n, i + 1 + rng() % 40);
                    const bool kept = rng() % 2 == 0;
                    for (; i < end; ++i) row[i] = kept ? uniform(rng, 1e-6, 1.0) : (rng() % 2 ? 0.0 : 1e-20);
                }
            }
            const std::int32_t first = std::int32_t(rng() % 100000);
            static const double kTotals[] = {1.0, 3.5, 0.0, -2.0, kInf, 1e-300, 1e300};
            const double total = rep < 3 ? 1.0 : (rng() % 2 ? uniform(rng, 0.5, 100.0) : kTotals[rng() % 7]);
            for (const bool divide : {true, false}) {
                std::vector<std::int32_t> wc(n + kGuard, -7), gc(n + kGuard, -7);
                std::vector<double> wv(n + kGuard, 7.0), gv(n + kGuard, 7.0);
                std::feclearexcept(FE_ALL_EXCEPT);
                const std::size_t want = divide ? ref.divide_and_keep(row.data(), n, first, total, wc.data(), wv.data())
                                                : ref.keep_above(row.data(), n, first, wc.data(), wv.data());
                const int want_flags = std::fetestexcept(FE_ALL_EXCEPT);
                std::feclearexcept(FE_ALL_EXCEPT);
                const std::size_t got = divide ? k.divide_and_keep(row.data(), n, first, total, gc.data(), gv.data())
                                               : k.keep_above(row.data(), n, first, gc.data(), gv.data());
                const int got_flags = std::fetestexcept(FE_ALL_EXCEPT);
                const char* what = divide ? "divide_and_keep" : "keep_above";
                if (!t.check(got == want, what, c)) continue;
                bool ok = true;
                for (std::size_t i = 0; i < got; ++i) ok = ok && gc[i] == wc[i] && same(gv[i], wv[i]);
                t.check(ok, what, c);
                bool room = true;
                for (std::size_t i = n; i < n + kGuard; ++i) room = room && gc[i] == -7 && same(gv[i], 7.0);
                t.check(room, "the gather writes no more than the room for n entries", c);
                t.check(got_flags == want_flags, "the gather raises the scalar loop's flags", c);
            }
        }
    }
}

}  // namespace

int main() {
    if (const int bits = harness::sve_vector_bits()) std::printf("SVE vector length: %d bits\n", bits);
    int status = 0;
    {
        // The scalar copy against the straightforward loop, as the vector copies are.
        Tally t("scalar");
        std::mt19937_64 rng(20261218);
        check_fill_block(kernels::scalar::kRespgrid, t, rng);
        check_fold_magnitudes(kernels::scalar::kRespgrid, t, rng);
        std::printf("respgrid kernels, scalar: %lld checks, %lld failed\n", t.checked(), t.failed());
        if (t.failed() != 0) status = 1;
    }
    for (const auto& copy : harness::copies(kernels::kRespgridCopies, false)) {
        if (!copy.runs) {
            std::printf("respgrid kernels, %s: skipped (the CPU lacks it)\n", copy.name);
            continue;
        }
        Tally t(copy.name);
        std::mt19937_64 rng(20260417);
        check_fill_block(*copy.table, t, rng);
        check_keep(*copy.table, t, rng);
        check_fold_magnitudes(*copy.table, t, rng);
        std::printf("respgrid kernels, %s against scalar: %lld checks, %lld failed\n", copy.name, t.checked(), t.failed());
        if (t.failed() != 0) status = 1;
    }
    return status;
}
