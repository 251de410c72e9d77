// Every vector copy of the Gaussian kernels this build has, against the scalar copy, on the CPU it
// runs on (copies the CPU lacks are reported and skipped; under qemu, the vector length is qemu's):
//  - the exponential, through d/dA, within one ulp of the platform's over a dense sample of every
//    exponent the kernels meet (subnormal results and the underflow bound included), and the same
//    bits from every copy;
//  - everything else bit for bit: each kernel's other results are recomputed here in scalar
//    arithmetic from the copy's own exponential, and the kernels that involve no exponential
//    (layouts, checks) must give the scalar copy's bits;
// over every length from 0 to 3 vectors and 4 blocks and a bit, at offsets that leave the arrays
// unaligned, with NaN, infinities and signed zeros among samples and parameters.
// Prints one line per copy; exits non-zero on any mismatch.
#include "gaussian/gaussian_copies.hpp"  // generated: the copies this build has
#include "gaussian/gaussian_kernels.hpp"
#include "harness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

using kernels::GaussianKernels;
using kernels::Peak;

namespace {

using harness::bits_of;
using harness::same;

// a and b are the same value or adjacent doubles of one sign (one ulp apart), or both NaN.
bool within_one_ulp(double a, double b) {
    if (same(a, b)) return true;
    if (std::isnan(a) || std::isnan(b) || std::signbit(a) != std::signbit(b)) return a == 0.0 && b == 0.0;
    const std::uint64_t x = bits_of(std::fabs(a)), y = bits_of(std::fabs(b));
    return (x > y ? x - y : y - x) <= 1;
}

Peak make_peak(double A, double mu, double variance) {
    const double vv = (variance + variance) * variance;
    return {A, mu, variance, 0.0 * A, vv};
}

double exponent_of(double x, const Peak& p) {
    const double dx = x - p.mu;
    return ((dx * -0.5) * dx) / p.variance;
}

// Each check of a value at sample x: what it is, what the copy gave and what was expected.
struct Report {
    harness::Tally& tally;

    void expect(bool ok, const char* what, double x, double got, double expected) {
        tally.checkf(ok, "%s at x = %a: got %a, expected %a", what, x, got, expected);
    }
};

// d/dA is the copy's exponential: within one ulp of the platform's at every sample, and +0.0 or
// infinite exactly where the platform's is (below -746, and overflow). Every copy runs the same
// operations in every lane, so each gives the bits of the first copy checked (`first`, filled then).
void check_exponential(Report& r, const GaussianKernels& k, std::vector<double>& first) {
    const bool compare = !first.empty();
    std::size_t at = 0;
    constexpr std::size_t kSamples = 1500001;
    std::vector<double> x(kSamples), rows(3 * kSamples);
    const struct { double variance, low, high; } ranges[] = {{1.0, -750.0, 0.0}, {-1.0, 0.0, 712.0},
                                                           {1.0, -746.5, -700.0}};
    for (const auto& range : ranges) {
        const Peak p = make_peak(1.0, 0.0, range.variance);
        for (std::size_t i = 0; i < kSamples; ++i) {
            const double t = range.low + (range.high - range.low) * double(i) / double(kSamples - 1);
            x[i] = std::sqrt(std::fabs(t) * 2.0);
        }
        k.jacobian_tile(x.data(), kSamples, 0, kSamples, p, rows.data(), 3, false);
        for (std::size_t i = 0; i < kSamples; ++i) {
            const double e = std::exp(exponent_of(x[i], p));
            const double got = rows[3 * i];
            r.expect(within_one_ulp(got, e) && (got == 0.0) == (e == 0.0) && std::isinf(got) == std::isinf(e),
                     "exp", x[i], got, e);
            if (compare) {
                r.expect(same(got, first[at]), "exp against the first copy", x[i], got, first[at]);
            } else {
                first.push_back(got);
            }
            ++at;
        }
    }
}

// Samples for one case: mostly where the peak reaches, some far out, and the odd special value.
std::vector<double> samples(std::mt19937_64& rng, std::size_t n, const Peak& p, bool specials) {
    std::uniform_real_distribution<double> near(-40.0, 40.0), far(-1e4, 1e4);
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1e300, -1e-310};
    std::vector<double> x(n);
    const double width = std::sqrt(std::fabs(p.variance)) + 1e-3;
    for (double& v : x) {
        const unsigned what = unsigned(rng() % 16);
        if (specials && what == 0) {
            v = odd[rng() % (sizeof odd / sizeof odd[0])];
        } else if (what < 4) {
            v = p.mu + far(rng);
        } else {
            v = p.mu + near(rng) * width / 4.0;
        }
    }
    return x;
}

Peak random_peak(std::mt19937_64& rng, bool specials) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double A = std::pow(10.0, unit(rng) * 12.0 - 4.0) * (rng() % 4 == 0 ? -1.0 : 1.0);
    double mu = unit(rng) * 200.0 - 100.0;
    double variance = std::pow(10.0, unit(rng) * 6.0 - 2.0);
    if (specials) {
        switch (rng() % 10) {
            case 0: A = std::numeric_limits<double>::infinity(); break;
            case 1: A = std::numeric_limits<double>::quiet_NaN(); break;
            case 2: A = 1e300; break;
            case 3: variance = -variance; break;
            case 4: variance = 0.0; break;
            case 5: variance = 1e-310; break;
            case 6: A = -0.0; break;
            default: break;
        }
    }
    return make_peak(A, mu, variance);
}

// The kernels that take an exponential: everything but e itself recomputed from the copy's e.
void check_peak_kernels(Report& r, const GaussianKernels& k, const GaussianKernels& ref, std::mt19937_64& rng,
                        std::size_t n, std::size_t offset, bool specials) {
    const Peak p = random_peak(rng, specials);
    std::vector<double> xs = samples(rng, n + offset, p, specials);
    // A sorted axis, as the model's loops hand over, has its unreached rows at both ends.
    if (!specials && rng() % 2 == 0) std::sort(xs.begin(), xs.end());
    const double* x = xs.data() + offset;
    std::uniform_real_distribution<double> background(-2.0, 2.0);
    std::vector<double> y0(n + offset), y(n + offset);
    for (std::size_t j = 0; j < n + offset; ++j) {
        const unsigned what = unsigned(rng() % 8);
        y0[j] = what == 0 ? 0.0 : what == 1 ? -0.0 : what == 2 ? 1e-300 : background(rng);
    }
    y = y0;
    // Rows of five entries, three written: every row's d/dA is e, the copy's exponential.
    std::vector<double> rows(5 * n + 5, 7.0);
    k.jacobian_tile(x, n, 0, n, p, rows.data(), 5, false);
    k.add_peak(x, y.data() + offset, n, p);
    for (std::size_t j = 0; j < n; ++j) {
        const double e = rows[5 * j];
        const double dx = x[j] - p.mu;
        const double t = (e * p.A) * dx;
        r.expect(within_one_ulp(e, std::exp(exponent_of(x[j], p))), "exp in rows", x[j], e,
                 std::exp(exponent_of(x[j], p)));
        r.expect(same(rows[5 * j + 1], t / p.variance), "d/dmu in rows", x[j], rows[5 * j + 1], t / p.variance);
        r.expect(same(rows[5 * j + 2], (t * dx) / p.twice_variance_variance), "d/dvariance in rows", x[j],
                 rows[5 * j + 2], (t * dx) / p.twice_variance_variance);
        r.expect(rows[5 * j + 3] == 7.0 && rows[5 * j + 4] == 7.0, "rows beyond three entries", x[j], rows[5 * j + 3],
                 7.0);
        r.expect(same(y[offset + j], (e * p.A) + y0[offset + j]), "model", x[j], y[offset + j],
                 (e * p.A) + y0[offset + j]);
    }
    for (std::size_t j = 0; j < offset; ++j) r.expect(same(y[j], y0[j]), "model before the start", 0.0, y[j], y0[j]);
    r.expect(rows[5 * n] == 7.0, "rows past the end", 0.0, rows[5 * n], 7.0);

    // The same rows with those outside [lo, hi) given as unreached: those must be rows whose
    // exponent underflows, so lo and hi are taken from where it does. Inside, the bits of the rows
    // above; outside, the scalar copy's; with and without the +0.0 after each row's three entries,
    // and nothing written beyond the fourth.
    std::size_t lo = 0, hi = n;
    if (p.variance > 0.0 && p.twice_variance_variance > 0.0 && std::isfinite(p.twice_variance_variance) &&
        std::isfinite(p.A)) {
        while (lo < n && exponent_of(x[lo], p) < kernels::kExpUnderflow) ++lo;
        while (hi > lo && exponent_of(x[hi - 1], p) < kernels::kExpUnderflow) --hi;
    }
    std::vector<double> unreached(5 * n + 5, 7.0);
    ref.jacobian_tile(x, n, lo, hi, p, unreached.data(), 5, false);
    for (const bool spill : {false, true}) {
        std::vector<double> tile(5 * n + 5, 7.0);
        k.jacobian_tile(x, n, lo, hi, p, tile.data(), 5, spill);
        for (std::size_t j = 0; j < n; ++j) {
            const double* want = (j >= lo && j < hi ? rows.data() : unreached.data()) + 5 * j;
            r.expect(same(tile[5 * j], want[0]), "d/dA in a tile", x[j], tile[5 * j], want[0]);
            r.expect(same(tile[5 * j + 1], want[1]), "d/dmu in a tile", x[j], tile[5 * j + 1], want[1]);
            r.expect(same(tile[5 * j + 2], want[2]), "d/dvariance in a tile", x[j], tile[5 * j + 2], want[2]);
            const double after = spill ? 0.0 : 7.0;
            r.expect(bits_of(tile[5 * j + 3]) == bits_of(after) && tile[5 * j + 4] == 7.0, "a tile's row beyond three",
                     x[j], tile[5 * j + 3], after);
        }
        r.expect(tile[5 * n] == 7.0, "a tile past the end", 0.0, tile[5 * n], 7.0);
    }
}

// The kernels without an exponential give the scalar copy's bits.
void check_exact_kernels(Report& r, const GaussianKernels& k, const GaussianKernels& ref, std::mt19937_64& rng,
                         std::size_t n, std::size_t offset) {
    const Peak p = random_peak(rng, true);
    std::vector<double> xs = samples(rng, n + offset, p, true);
    const double* x = xs.data() + offset;

    // Unreached rows over a few Gaussians' columns, every entry written (the row's spare column
    // and what lies past the end stay as they were).
    const std::size_t n_gauss = 1 + rng() % 7, n_cols = 3 * n_gauss + offset % 3;
    std::vector<double> mu(n_cols), zero_term(n_cols), kind(n_cols);
    for (std::size_t c = 0; c < n_cols; ++c) {
        const Peak q = random_peak(rng, true);
        mu[c] = q.mu;
        zero_term[c] = q.zero_term;
        kind[c] = double(c % 3);
    }
    const kernels::UnreachedColumns columns{mu.data(), zero_term.data(), kind.data(), n_cols};
    const std::ptrdiff_t row_stride = std::ptrdiff_t(n_cols + 1);
    std::vector<double> J(n * std::size_t(row_stride) + 1, 7.0), J_ref(J.size(), 7.0);
    k.write_unreached_rows(x, n, columns, J.data(), row_stride);
    ref.write_unreached_rows(x, n, columns, J_ref.data(), row_stride);
    for (std::size_t i = 0; i < J.size(); ++i) {
        r.expect(same(J[i], J_ref[i]), "unreached rows", 0.0, J[i], J_ref[i]);
        const bool spare = i % std::size_t(row_stride) == n_cols || i == J.size() - 1;
        r.expect(spare == (J[i] == 7.0), "unreached rows written whole", 0.0, J[i], 7.0);
    }

    // The checks: sorted runs with one fault (or none) anywhere, and a -0.0 (or none) anywhere.
    std::vector<double> axis(n + offset);
    for (std::size_t j = 0; j < axis.size(); ++j) axis[j] = double(j) * 0.5;
    const double faults[] = {std::numeric_limits<double>::quiet_NaN(), -1.0};
    for (std::size_t at = 0; at <= n; ++at) {
        std::vector<double> a = axis;
        if (at < n) a[offset + at] = faults[at % 2] + (at % 2 ? a[offset + at] : 0.0);
        const bool want = ref.ascending_numbers(a.data() + offset, n);
        r.expect(k.ascending_numbers(a.data() + offset, n) == want, "ascending", double(at), 0.0, double(want));
        std::vector<double> z(n + offset, 0.0);
        if (at < n) z[offset + at] = -0.0;
        if (offset > 0) z[offset - 1] = -0.0;  // before the start: not looked at
        const bool zero_wanted = ref.holds_negative_zero(z.data() + offset, n);
        r.expect(k.holds_negative_zero(z.data() + offset, n) == zero_wanted, "negative zero", double(at), 0.0,
                 double(zero_wanted));
    }
}

}  // namespace

#if __has_include(<sys/mman.h>)
// Arrays that end where a page without access begins, so that a copy reading or writing one lane
// past an array's end (a masked load or store that touches the whole vector) stops the test with
// a fault: the kernels that take an array of samples and a model row, at every length up to two
// of the widest vectors and a bit.
struct GuardedArray {
    std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    GuardedArray() {
        if (map == MAP_FAILED || mprotect(static_cast<char*>(map) + page, page, PROT_NONE) != 0) std::abort();
    }
    ~GuardedArray() { munmap(map, 2 * page); }
    double* ending(std::size_t n) const { return reinterpret_cast<double*>(static_cast<char*>(map) + page) - n; }
};

void check_array_ends(Report& r, const GaussianKernels& k) {
    const GuardedArray xs, ys;
    const Peak p = make_peak(1.0, 0.25, 2.0);  // y = e, the copy's exponential
    for (std::size_t n = 1; n <= 2 * 32 + 3; ++n) {
        double* x = xs.ending(n);
        double* y = ys.ending(n);
        for (std::size_t j = 0; j < n; ++j) {
            x[j] = double(j) / 8.0;
            y[j] = 0.0;
        }
        k.add_peak(x, y, n, p);
        const double last = std::exp(exponent_of(x[n - 1], p));
        r.expect(within_one_ulp(y[n - 1], last), "add_peak at an array's end", x[n - 1], y[n - 1], last);
        r.expect(k.ascending_numbers(x, n), "ascending_numbers at an array's end", x[n - 1], 0.0, 1.0);
        r.expect(!k.holds_negative_zero(y, n), "holds_negative_zero at an array's end", x[n - 1], 1.0, 0.0);
    }
}
#endif

int main() {
    const auto all = harness::copies(kernels::kGaussianCopies, false);
    std::vector<double> first_exponentials;
    bool ok = true;
    if (all.empty()) std::printf("gaussian kernels: this build has no vector copies\n");
    for (const auto& c : all) {
        if (!c.runs) {
            std::printf("gaussian kernels (%s): skipped, the CPU lacks the instruction set\n", c.name);
            continue;
        }
        harness::Tally tally(c.name);
        Report r{tally};
        check_exponential(r, *c.table, first_exponentials);
        std::mt19937_64 rng(20261218);
        // Up to 4 blocks of the widest vector (SVE at 2048 bits: 32 lanes) and a bit beyond.
        for (std::size_t n = 0; n <= 4 * 32 + 3; ++n) {
            for (std::size_t offset = 0; offset < 3; ++offset) {
                for (int round = 0; round < 6; ++round) {
                    check_peak_kernels(r, *c.table, kernels::scalar::kGaussian, rng, n, offset, round % 2 == 1);
                }
                check_exact_kernels(r, *c.table, kernels::scalar::kGaussian, rng, n, offset);
            }
        }
        for (int round = 0; round < 40; ++round) {
            check_peak_kernels(r, *c.table, kernels::scalar::kGaussian, rng, 1000 + rng() % 3000, rng() % 3, round % 2 == 1);
        }
#if __has_include(<sys/mman.h>)
        check_array_ends(r, *c.table);
#endif
        const int vector_bits = std::string_view(c.name) == "sve" ? harness::sve_vector_bits() : 0;
        if (vector_bits != 0) {
            std::printf("gaussian kernels (%s, %d-bit vectors): %lld checked, %lld failed\n", c.name, vector_bits,
                        tally.checked(), tally.failed());
        } else {
            std::printf("gaussian kernels (%s): %lld checked, %lld failed\n", c.name, tally.checked(), tally.failed());
        }
        ok = ok && tally.failed() == 0;
    }
    if (!first_exponentials.empty()) {
        // The same on every architecture and vector length: compare it across runs.
        std::uint64_t h = 1469598103934665603u;
        for (double e : first_exponentials) h = (h ^ bits_of(e)) * 1099511628211u;
        std::printf("gaussian kernels: exponential sample checksum %016llx\n", static_cast<unsigned long long>(h));
    }
    return ok ? 0 : 1;
}
