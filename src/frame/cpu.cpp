// What the CPU and the operating system let a kernel use, read once per import, and the parse of
// the switch that turns features off. No interpreter here: the switch's warning and the reading of
// the variable are in cpu_switch.cpp.
#include "frame/cpu.hpp"
#include "frame/kernel_paths.hpp"  // generated: the switch's tokens
#include "frame/tokens.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__) || \
    ((defined(_M_X64) || defined(_M_IX86)) && !defined(_M_ARM64EC))
#define ORVEX_X86 1
// MSVC has only the <intrin.h> spellings; mingw has them too, which lets the Windows cross build
// test this branch (ORVEX_CPUID_INTRINSICS) under wine.
#if (defined(_MSC_VER) && !defined(__clang__)) || defined(ORVEX_CPUID_INTRINSICS)
#define ORVEX_INTRIN_H 1
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#elif defined(__aarch64__) || defined(_M_ARM64)
#define ORVEX_AARCH64 1
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#endif

namespace frame {
namespace {

#if defined(ORVEX_X86)
struct Registers {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The leaf's registers, or all zero when the CPU does not have the leaf (its range's highest leaf
// is below it), so that an absent leaf reads as no features.
Registers cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept {
    Registers r;
#if defined(ORVEX_INTRIN_H)
    int regs[4];
    __cpuidex(regs, int(leaf & 0x80000000u), 0);
    if (std::uint32_t(regs[0]) < leaf) return r;
    __cpuidex(regs, int(leaf), int(subleaf));
    r = {std::uint32_t(regs[0]), std::uint32_t(regs[1]), std::uint32_t(regs[2]), std::uint32_t(regs[3])};
#else
    unsigned a, b, c, d;
    if (std::uint32_t(__get_cpuid_max(leaf & 0x80000000u, nullptr)) < leaf) return r;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    r = {a, b, c, d};
#endif
    return r;
}

std::uint64_t read_xcr0() noexcept {
#if defined(ORVEX_INTRIN_H)
    return _xgetbv(0);
#else
    // Spelled out: the intrinsic would need the XSAVE target flag on the whole file.
    std::uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (std::uint64_t(edx) << 32) | eax;
#endif
}

constexpr bool bit(std::uint32_t word, int n) noexcept { return ((word >> n) & 1u) != 0; }

// XCR0 bits the OS sets when it saves a register file on a context switch.
constexpr std::uint64_t kXmmYmmState = 0x6;  // SSE and AVX
constexpr std::uint64_t kZmmState = 0xE0;    // opmask, upper halves of zmm0-15, zmm16-31

// macOS enables the AVX-512 state of a thread on its first AVX-512 instruction, so XCR0 lacks the
// bits until then; the kernel's own statement that it supports AVX-512 on this CPU stands in.
bool os_enables_zmm_on_use() noexcept {
#if defined(__APPLE__)
    int value = 0;
    std::size_t size = sizeof value;
    return sysctlbyname("hw.optional.avx512f", &value, &size, nullptr, 0) == 0 && value != 0;
#else
    return false;
#endif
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

}  // namespace

CpuFeatures detect_cpu_features() noexcept {
    CpuFeatures f;
#if defined(ORVEX_X86)
    const Registers leaf1 = cpuid(1, 0);
    const Registers leaf7 = cpuid(7, 0);
    // Instructions on the general registers need no saved state.
    f.bmi1 = bit(leaf7.ebx, 3);
    f.bmi2 = bit(leaf7.ebx, 8);
    const bool osxsave = bit(leaf1.ecx, 27), avx = bit(leaf1.ecx, 28);
    if (!osxsave || !avx) return f;
    const std::uint64_t xcr0 = read_xcr0();
    if ((xcr0 & kXmmYmmState) != kXmmYmmState) return f;
    f.fma = bit(leaf1.ecx, 12);
    f.avx2 = bit(leaf7.ebx, 5);
    if ((xcr0 & kZmmState) != kZmmState && !os_enables_zmm_on_use()) return f;
    f.avx512f = bit(leaf7.ebx, 16);
    f.avx512dq = bit(leaf7.ebx, 17);
    f.avx512cd = bit(leaf7.ebx, 28);
    f.avx512bw = bit(leaf7.ebx, 30);
    f.avx512vl = bit(leaf7.ebx, 31);
#elif defined(ORVEX_AARCH64)
    // Advanced SIMD is part of every AArch64 CPU an OS runs on.
    f.asimd = true;
#if defined(__linux__)
    constexpr unsigned long kHwcapSve = 1ul << 22;  // asm/hwcap.h
    f.sve = (getauxval(AT_HWCAP) & kHwcapSve) != 0;
#endif  // macOS and Windows expose no SVE
#endif
    return f;
}

bool disable_features(CpuFeatures& features, const char* list, UnknownFeature unknown) noexcept {
    if (list == nullptr) return true;
    return each_token(list, " ,\t\n", [&](std::string_view token) {
        bool known = false;
        for (const SwitchToken& name : paths::kSwitchTokens) {
            if (!same_token(token, name.name)) continue;
            for (bool CpuFeatures::* feature : name.clears) features.*feature = false;
            known = true;
        }
        return known || unknown(token);
    });
}

}  // namespace frame
