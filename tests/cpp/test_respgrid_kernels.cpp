// The respgrid channel loops of every copy the build has against the scalar copy and against the
// straightforward per-channel computation, bit for bit: random and special values (NaN, infinities,
// signed zeros, subnormals, the keep threshold and its neighbours), every length from 0 to past
// three vectors of the widest target (so every tail), starts and hints anywhere, reference axes
// that step back or hold NaN. The gather is also held to the room it was given and to raising
// exactly the scalar loop's floating-point flags. A copy the CPU cannot run is reported and
// skipped. Prints one line per copy; exits non-zero on any mismatch.
#include "respgrid/respgrid_copies.hpp"  // generated: the copies this build has
#include "respgrid/respgrid_kernels.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#if defined(__aarch64__) && defined(__linux__)
#include <sys/prctl.h>
#endif

namespace {

using kernels::RespgridKernels;
using Index = std::ptrdiff_t;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Past three vectors of the widest target (SVE at 2048 bits: 32 lanes).
constexpr std::size_t kLongest = 3 * 32 + 5;

struct Copy {
    const char* name;
    const RespgridKernels* table;
    bool runs;
};

// The vector copies of the build, each with whether this CPU runs it by the module's own rule.
std::vector<Copy> vector_copies() {
    const frame::CpuFeatures cpu = frame::detect_cpu_features();
    std::vector<Copy> copies;
    for (const auto& copy : kernels::kRespgridCopies) {
        if (copy.path == &frame::paths::scalar) continue;
        copies.push_back({copy.path->name.data(), copy.table, frame::runs(*copy.path, cpu)});
    }
    return copies;
}

std::uint64_t bits_of(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// Bit for bit, but any NaN matches any NaN: which operand's NaN a product passes on depends on
// the operand order the compiler picks (it may swap a product's operands), and no NaN reaches a
// kept entry.
bool same(double a, double b) { return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b)); }

struct Tally {
    const char* copy = "";
    long long checked = 0, failed = 0;

    bool expect(bool ok, const char* what, long long detail) {
        ++checked;
        if (!ok && ++failed <= 20) std::printf("  %s: %s (case %lld)\n", copy, what, detail);
        return ok;
    }
};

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

// ---- stay_end: the first place a stretch stops ascending or passes the bound.

void check_stay_end(const RespgridKernels& k, Tally& t, std::mt19937_64& rng) {
    const RespgridKernels& ref = kernels::scalar::kRespgrid;
    long long c = 0;
    for (std::size_t n = 1; n <= kLongest; ++n) {
        for (int kind = 0; kind < 6; ++kind, ++c) {
            std::vector<double> x(n);
            double v = uniform(rng, -10.0, 10.0);
            for (auto& e : x) {
                v += (rng() % 4 == 0) ? 0.0 : uniform(rng, 0.0, 1.0);  // repeated values ascend too
                e = v;
            }
            const std::size_t at = rng() % n;
            if (kind == 1) x[at] -= 2.0;            // a step back
            if (kind == 2) x[at] = kNaN;            // a NaN never ascends
            if (kind == 3) x[at] = special_or(rng, x[at]);
            double upper = x[rng() % n];            // met exactly somewhere, passed after it
            if (kind == 4) upper = kInf;
            if (kind == 5) upper = kNaN;            // nothing is above NaN
            const std::size_t start = 1 + rng() % n;
            const std::size_t want = ref.stay_end(x.data(), start, n, upper);
            t.expect(k.stay_end(x.data(), start, n, upper) == want, "stay_end", c);
        }
    }
}

// ---- map_energies: both mapped energies of each channel, region by region.

void check_map_energies(const RespgridKernels& k, Tally& t, std::mt19937_64& rng) {
    const RespgridKernels& ref = kernels::scalar::kRespgrid;
    long long c = 0;
    for (std::size_t n = 0; n <= kLongest; ++n) {
        for (int rep = 0; rep < 4; ++rep, ++c) {
            std::vector<double> x(n);
            for (auto& e : x) e = special_or(rng, uniform(rng, 0.0, 3000.0));
            // One to four runs, the last ending at n; some without a region.
            std::vector<kernels::RegionRun> runs;
            std::size_t end = 0;
            const std::size_t n_runs = 1 + rng() % 4;
            for (std::size_t r = 0; r < n_runs; ++r) {
                end = r + 1 == n_runs ? n : end + rng() % (n - end + 1);
                const double lo = uniform(rng, 0.0, 1000.0);
                runs.push_back({Index(end), rng() % 4 != 0, lo, special_or(rng, uniform(rng, 1.0, 500.0)),
                                uniform(rng, 0.0, 1000.0), special_or(rng, uniform(rng, -2.0, 2.0)),
                                uniform(rng, 0.0, 1000.0), uniform(rng, -2.0, 2.0)});
            }
            std::vector<double> wa(n + 1, 7.0), wb(n + 1, 7.0), ga(n + 1, 7.0), gb(n + 1, 7.0);
            ref.map_energies(x.data(), runs.data(), runs.size(), wa.data(), wb.data());
            k.map_energies(x.data(), runs.data(), runs.size(), ga.data(), gb.data());
            bool ok = true;
            for (std::size_t i = 0; i <= n; ++i) ok = ok && same(wa[i], ga[i]) && same(wb[i], gb[i]);
            t.expect(ok, "map_energies", c);
        }
    }
}

// ---- blend: the two rows' samples and their blend, over [start, n) only.

struct Parts {
    std::vector<double> numerator, denominator, base;
    explicit Parts(std::size_t n, std::mt19937_64& rng) : numerator(n), denominator(n), base(n) {
        for (std::size_t i = 0; i < n; ++i) {
            numerator[i] = special_or(rng, uniform(rng, -5.0, 5.0));
            denominator[i] = special_or(rng, uniform(rng, 0.1, 5.0));
            base[i] = special_or(rng, uniform(rng, 0.0, 1.0));
        }
    }
    kernels::SampleParts parts() { return {numerator.data(), denominator.data(), base.data()}; }
};

void check_blend(const RespgridKernels& k, Tally& t, std::mt19937_64& rng) {
    const RespgridKernels& ref = kernels::scalar::kRespgrid;
    long long c = 0;
    for (std::size_t n = 0; n <= kLongest; ++n) {
        for (int rep = 0; rep < 3; ++rep, ++c) {
            Parts a(n, rng), b(n, rng);
            const kernels::BlendJob job{a.parts(), b.parts(), special_or(rng, uniform(rng, 0.0, 50.0)),
                                        special_or(rng, uniform(rng, 1.0, 100.0))};
            const std::size_t start = n == 0 ? 0 : rng() % (n + 1);
            std::vector<double> want(n, 7.0), got(n, 7.0);
            ref.blend(job, start, n, want.data());
            k.blend(job, start, n, got.data());
            bool ok = true;
            for (std::size_t i = 0; i < n; ++i) ok = ok && same(want[i], got[i]);
            t.expect(ok, "blend", c);
        }
    }
}

// ---- sample_groups: groups searched and blended in vector form, against the plain computation.

// A reference axis as the module stores it: NaN beside the values, the search bound (the running
// maximum, NaN as +inf) with -inf and +inf beside it.
struct Axis {
    std::vector<double> values, bound, row;
    Index length;

    explicit Axis(const std::vector<double>& v, std::mt19937_64& rng)
        : values(v.size() + 2), bound(v.size() + 2), row(v.size()), length(Index(v.size())) {
        values.front() = values.back() = kNaN;
        bound.front() = -kInf;
        bound.back() = kInf;
        double top = -kInf;
        for (std::size_t i = 0; i < v.size(); ++i) {
            values[i + 1] = v[i];
            top = std::isnan(v[i]) ? kInf : (v[i] > top ? v[i] : top);
            bound[i + 1] = top;
            row[i] = special_or(rng, uniform(rng, 0.0, 1.0));
        }
    }
    kernels::AxisRow view() const { return {values.data() + 1, bound.data() + 1, length, row.data()}; }

    // The interpolated sample of the row at x, as the channel loop's scalar search computes it.
    double sample(double x) const {
        const double* e = values.data() + 1;
        if (std::isnan(x)) return (kNaN / 1.0) + kNaN;
        Index k = 0;
        while (k < length && x > e[k]) ++k;
        const Index inside = k < 1 ? 1 : (k > length - 1 ? length - 1 : k);
        const double r0 = row[inside - 1], r1 = row[inside];
        return (((r1 - r0) * (x - e[k - 1])) / (e[k] - e[k - 1])) + r0;
    }
};

std::vector<double> spaced(std::size_t n, double first, double step, std::mt19937_64& rng) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first + step * (double(i) + uniform(rng, 0.0, 0.5));
    return v;
}

void check_sample_groups(const RespgridKernels& k, Tally& t, std::mt19937_64& rng) {
    long long c = 0;
    constexpr std::size_t kAxis = 300;
    // How many requested channels fall on one reference step: the vector loop must take dense and
    // sparse mappings alike, and a group's answers that spread too far are left to the caller.
    for (const double density : {1.0, 0.3, 2.5, 6.0}) {
        for (int kind = 0; kind < 7; ++kind) {
            for (int rep = 0; rep < 6; ++rep, ++c) {
                std::vector<double> ref_values = spaced(kAxis, 0.0, 10.0, rng);
                if (kind == 1) {  // steps back and a NaN: the bound differs from the values
                    ref_values[100] = ref_values[98] - 3.0;
                    ref_values[200] = kNaN;
                }
                const Axis axis_a(ref_values, rng), axis_b(ref_values, rng);
                const std::size_t n = 40 + rng() % 200;
                std::vector<double> xA = spaced(n, uniform(rng, -50.0, 1000.0), 10.0 / density, rng);
                std::vector<double> xB = spaced(n, uniform(rng, -50.0, 1000.0), 10.0 / density, rng);
                if (kind == 2) {  // NaN energies and a stretch out of order
                    xA[rng() % n] = kNaN;
                    xB[rng() % n] = kNaN;
                    for (std::size_t i = 10; i < 20 && i < n; ++i) xA[i] = uniform(rng, 0.0, 3000.0);
                }
                if (kind == 3) {  // energies reaching past both ends of the axis
                    for (std::size_t i = 0; i < n; ++i) xB[i] = uniform(rng, -100.0, 3100.0) * (i % 2 ? 1 : -1);
                }
                if (kind == 5) {  // sorted energies running off the axis at either end
                    xA = spaced(n, -40.0, 10.0 / density, rng);
                    xB = spaced(n, 3010.0 - double(n) * 10.0 / density, 10.0 / density, rng);
                }
                if (kind == 6) {  // long sorted rows that jump back once and hold a NaN further on,
                    // so that the vector loop stops anywhere in a later batch of groups
                    xA = spaced(n + 200, 20.0, 10.0 / density, rng);
                    xB = spaced(n + 200, 20.0, 10.0 / density, rng);
                    const std::size_t back = 60 + rng() % n, nan_at = back + rng() % 140;
                    for (std::size_t i = back; i < xA.size(); ++i) xA[i] -= 200.0;
                    (rng() % 2 ? xA : xB)[nan_at] = kNaN;
                }
                const std::size_t n_all = xA.size();
                const double dE = uniform(rng, 0.0, 50.0), dR = uniform(rng, 50.0, 100.0);
                std::vector<double> out(n_all, 7.0);
                const kernels::SampleJob job{axis_a.view(), axis_b.view(), xA.data(), xB.data(), dE, dR, out.data()};
                const std::size_t start = kind == 4 ? 0 : rng() % 8;
                Index hint_a = Index(rng() % (kAxis + 1)), hint_b = Index(rng() % (kAxis + 1));
                const std::size_t stop = k.sample_groups(job, start, n_all, hint_a, hint_b);
                if (!t.expect(stop >= start && stop <= n_all, "sample_groups stops inside", c)) continue;
                t.expect(hint_a >= 0 && hint_a <= axis_a.length && hint_b >= 0 && hint_b <= axis_b.length,
                         "sample_groups leaves its hints on the axis", c);
                bool ok = true;
                for (std::size_t i = 0; i < n_all; ++i) {
                    if (i < start || i >= stop) {
                        ok = ok && same(out[i], 7.0);
                        continue;
                    }
                    const double valB = axis_b.sample(xB[i]), valA = axis_a.sample(xA[i]);
                    ok = ok && same(out[i], ((dE * (valB - valA)) / dR) + valA);
                }
                t.expect(ok, "sample_groups", c);
                // Sorted energies at least as dense as the axis, well inside it: the groups are all
                // taken in vector form but for the lanes of the last one.
                if (kind == 0 && density >= 1.0 && xA.front() > 20.0 && xB.front() > 20.0 &&
                    xA.back() < 2000.0 && xB.back() < 2000.0) {
                    t.expect(stop + 32 > n, "sample_groups takes a friendly row whole", c);
                }
            }
        }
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
            t.expect(same(small, want_small) && same(large, want_large), "fold_magnitudes", c);
            t.expect(flags == 0, "fold_magnitudes raises no flag", c);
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
            const std::int32_t first = std::int32_t(rng() % 100000);
            static const double kTotals[] = {1.0, 3.5, 0.0, -2.0, kInf, 1e-300, 1e300};
            const double total = rep < 2 ? 1.0 : (rng() % 2 ? uniform(rng, 0.5, 100.0) : kTotals[rng() % 7]);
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
                if (!t.expect(got == want, what, c)) continue;
                bool ok = true;
                for (std::size_t i = 0; i < got; ++i) ok = ok && gc[i] == wc[i] && same(gv[i], wv[i]);
                t.expect(ok, what, c);
                bool room = true;
                for (std::size_t i = n; i < n + kGuard; ++i) room = room && gc[i] == -7 && same(gv[i], 7.0);
                t.expect(room, "the gather writes no more than the room for n entries", c);
                t.expect(got_flags == want_flags, "the gather raises the scalar loop's flags", c);
            }
        }
    }
}

}  // namespace

int main() {
#if defined(__aarch64__) && defined(__linux__) && defined(PR_SVE_GET_VL)
    const int vl = prctl(PR_SVE_GET_VL);
    if (vl >= 0) std::printf("SVE vector length: %d bits\n", (vl & 0xffff) * 8);
#endif
    int status = 0;
    {
        // The scalar copy's own fold, which the vector copies are not compared with.
        Tally t;
        t.copy = "scalar";
        std::mt19937_64 rng(20261218);
        check_fold_magnitudes(kernels::scalar::kRespgrid, t, rng);
        std::printf("respgrid kernels, scalar magnitudes: %lld checks, %lld failed\n", t.checked, t.failed);
        if (t.failed != 0) status = 1;
    }
    for (const Copy& copy : vector_copies()) {
        if (!copy.runs) {
            std::printf("respgrid kernels, %s: skipped (the CPU lacks it)\n", copy.name);
            continue;
        }
        Tally t;
        t.copy = copy.name;
        std::mt19937_64 rng(20260417);
        check_stay_end(*copy.table, t, rng);
        check_map_energies(*copy.table, t, rng);
        check_blend(*copy.table, t, rng);
        check_sample_groups(*copy.table, t, rng);
        check_keep(*copy.table, t, rng);
        check_fold_magnitudes(*copy.table, t, rng);
        std::printf("respgrid kernels, %s against scalar: %lld checks, %lld failed\n", copy.name, t.checked, t.failed);
        if (t.failed != 0) status = 1;
    }
    return status;
}
