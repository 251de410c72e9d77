// What the C++ tests and the loop benchmark share: a tally of checks that prints each failure, the
// bit comparison of doubles, and a module's kernel copies as this build has them, each with whether
// this CPU runs it by the module's own rule.
#pragma once
#include "frame/compiler.hpp"
#include "frame/cpu.hpp"
#include "frame/kernel_paths.hpp"  // generated

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__aarch64__) && defined(__linux__)
#include <sys/prctl.h>
#endif

namespace harness {

// Counts checks and prints a line for each failure ("FAIL <name>: <what>"), the first kShown of
// them: a fault that breaks every case shows without burying the summary.
class Tally {
public:
    static constexpr long long kShown = 20;

    explicit Tally(const char* name = "") noexcept : name_(name) {}

    // `ok`, so that a caller can stop at a failed check.
    bool check(bool ok, std::string_view what) { return checkf(ok, "%.*s", int(what.size()), what.data()); }
    // The same for the case numbered `number` of a generated sequence.
    bool check(bool ok, std::string_view what, long long number) {
        return checkf(ok, "%.*s (case %lld)", int(what.size()), what.data(), number);
    }

    ORVEX_PRINTF_FORMAT(3, 4) bool checkf(bool ok, const char* format, ...) {
        if (ok) {
            ++passed_;
            return true;
        }
        if (++failed_ <= kShown) {
            std::printf("FAIL %s%s", name_, *name_ != '\0' ? ": " : "");
            va_list args;
            va_start(args, format);
            std::vprintf(format, args);
            va_end(args);
            std::printf("\n");
        }
        return false;
    }

    long long passed() const noexcept { return passed_; }
    long long failed() const noexcept { return failed_; }
    long long checked() const noexcept { return passed_ + failed_; }

private:
    const char* name_;
    long long passed_ = 0, failed_ = 0;
};

inline std::uint64_t bits_of(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// Bit for bit, but any NaN matches any NaN: IEEE leaves NaN payloads open, and which operand's NaN
// an operation passes on depends on the operand order the compiler picks.
inline bool same(double a, double b) { return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b)); }

template <class Table>
struct Copy {
    const char* name;
    const Table* table;
    bool runs;  // this CPU runs it, by frame::runs as the module's choice applies it
};

// The copies of a module's generated list (<module>_copies.hpp), in its order; the scalar copy,
// which every CPU runs, only `with_scalar`.
template <class Table, std::size_t N>
std::vector<Copy<Table>> copies(const frame::KernelCopy<Table> (&built)[N], bool with_scalar) {
    const frame::CpuFeatures cpu = frame::detect_cpu_features();
    std::vector<Copy<Table>> out;
    for (const frame::KernelCopy<Table>& copy : built) {
        if (copy.path == &frame::paths::scalar && !with_scalar) continue;
        out.push_back({copy.path->name.data(), copy.table, frame::runs(*copy.path, cpu)});
    }
    return out;
}

// The SVE vector length in bits this thread runs with, 0 where there is none to read.
inline int sve_vector_bits() {
#if defined(__aarch64__) && defined(__linux__) && defined(PR_SVE_GET_VL)
    const int vl = prctl(PR_SVE_GET_VL);
    if (vl >= 0) return 8 * (vl & PR_SVE_VL_LEN_MASK);
#endif
    return 0;
}

}  // namespace harness
