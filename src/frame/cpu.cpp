/*
 * Works out which instruction sets this process may use: it probes the processor and the operating
 * system, then clears the features named in an environment variable. A flag starts false and is
 * set only once its checks succeed, so an unrecognised platform or a failed probe leaves the
 * scalar path. Unknown names go to a callback that issues a Python warning, so features_in_use
 * needs a running interpreter, while detection does not.
 */
#include <Python.h>  // first, as the interpreter asks of its headers

#include "frame/cpu.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ACCEL_X86 1
#else
#define ACCEL_X86 0
#endif

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#define ACCEL_AARCH64_LINUX 1
#else
#define ACCEL_AARCH64_LINUX 0
#endif

namespace frame {
namespace {

#if ACCEL_X86
// XCR0 bits the OS sets when it saves a register file on a context switch.
constexpr std::uint64_t kXmmYmmState = 0x6;   // SSE and AVX
constexpr std::uint64_t kZmmState = 0xE0;     // opmask, upper halves of zmm0-15, zmm16-31

// Executes xgetbv with ecx = 0, which selects XCR0. The instruction faults unless the OS has
// enabled it, so the OSXSAVE bit must be tested first.
std::uint64_t read_xcr0() noexcept {
    std::uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (std::uint64_t(edx) << 32) | eax;
}
#endif

// Only the token is upper-cased, so name must already be in capitals: "avx2" matches "AVX2".
bool same_token(std::string_view token, std::string_view name) noexcept {
    if (token.size() != name.size()) return false;
    for (std::size_t i = 0; i < token.size(); ++i) {
        char c = token[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != name[i]) return false;
    }
    return true;
}

bool is_separator(char c) noexcept { return c == ' ' || c == ',' || c == '\t' || c == '\n'; }

}  // namespace

CpuFeatures detect_cpu_features() noexcept {
    CpuFeatures f;
#if ACCEL_X86
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    // These bits are copied out now because the leaf 7 query below overwrites the same registers.
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const bool fma = (ecx & bit_FMA) != 0;
    const bool f16c = (ecx & bit_F16C) != 0;
    if (!osxsave || !avx) return f;
    const std::uint64_t xcr0 = read_xcr0();
    // Both bits are required. A CPU with AVX whose OS does not save the ymm registers would
    // otherwise lose their contents on a context switch.
    if ((xcr0 & kXmmYmmState) != kXmmYmmState) return f;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
    f.fma = fma;
    f.f16c = f16c;
    f.avx2 = (ebx & bit_AVX2) != 0;
    f.bmi1 = (ebx & bit_BMI) != 0;
    f.bmi2 = (ebx & bit_BMI2) != 0;
    // An XCR0 of 0x07 allows AVX2 but no AVX-512 flag; 0xE7 allows both.
    const bool zmm = (xcr0 & kZmmState) == kZmmState;
    f.avx512f = zmm && (ebx & bit_AVX512F) != 0;
    f.avx512vl = zmm && (ebx & bit_AVX512VL) != 0;
    f.avx512dq = zmm && (ebx & bit_AVX512DQ) != 0;
    f.avx512bw = zmm && (ebx & bit_AVX512BW) != 0;
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) f.lzcnt = (ecx & bit_LZCNT) != 0;
#elif ACCEL_AARCH64_LINUX
    // The kernel reports SVE only where it also saves the SVE registers.
    const unsigned long hwcap = getauxval(AT_HWCAP);
    f.asimd = (hwcap & HWCAP_ASIMD) != 0;
    f.aes = (hwcap & HWCAP_AES) != 0;
    f.sve = (hwcap & HWCAP_SVE) != 0;
#endif
    return f;
}

bool disable_features(CpuFeatures& features, const char* list, UnknownFeature unknown) noexcept {
    if (list == nullptr) return true;
    const std::string_view text(list);
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !is_separator(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        // Advancing before the match lets every branch move on. For "avx2, fma" the first token
        // ends at index 4, and the comma and space are then skipped one by one.
        i = end;
        if (same_token(token, "AVX512F")) {
            // Clearing any one of the four AVX-512 flags is enough to rule out avx3_path, which
            // can then fall back to AVX2.
            features.avx512f = false;
        } else if (same_token(token, "AVX512VL")) {
            features.avx512vl = false;
        } else if (same_token(token, "AVX512DQ")) {
            features.avx512dq = false;
        } else if (same_token(token, "AVX512BW")) {
            features.avx512bw = false;
        } else if (same_token(token, "AVX512_SKX")) {
            features.avx512f = features.avx512vl = features.avx512dq = features.avx512bw = false;
        } else if (same_token(token, "ASIMD")) {
            features.asimd = false;
        } else if (same_token(token, "SVE")) {
            features.sve = false;
        } else if (same_token(token, "AVX2")) {
            features.avx2 = false;
        } else if (same_token(token, "FMA")) {
            features.fma = false;
        } else if (!unknown(token)) {
            // Features cleared by earlier tokens stay cleared when the parse stops here.
            return false;
        }
    }
    return true;
}

namespace {

constexpr const char* kDisableVariable = "ORVEX_ACCEL_DISABLE_CPU_FEATURES";

[[gnu::cold]] bool warn_unknown_feature(std::string_view token) noexcept {
    char text[64];
    // The token is a slice of the list with no terminator of its own, so at most 63 bytes are
    // copied and one is kept for the null.
    const std::size_t n = std::min(token.size(), sizeof text - 1);
    std::memcpy(text, token.data(), n);
    text[n] = '\0';
    // A nonzero result means the warning was turned into an exception, and the false returned here
    // stops the parse.
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%s: unknown CPU feature '%s' ignored",
                            kDisableVariable, text) == 0;
}

}  // namespace

bool features_in_use(CpuFeatures& features) noexcept {
    features = detect_cpu_features();
    return disable_features(features, std::getenv(kDisableVariable), warn_unknown_feature);
}

}  // namespace frame
