// The instruction sets a kernel may use in this process, and the switch that turns them off.
#pragma once
#include <span>
#include <string_view>

namespace frame {

struct CpuFeatures {
    // Named as /proc/cpuinfo names them, the names cmake/kernel_paths.cmake's rules use.
    // x86-64 (each one only where the CPU reports it AND the OS saves the register state)
    bool avx2 = false, fma = false, bmi1 = false, bmi2 = false;
    bool avx512f = false, avx512cd = false, avx512vl = false, avx512dq = false, avx512bw = false;
    // aarch64
    bool asimd = false, sve = false;
};

// Pure C++ (no interpreter needed), so that the C++ tests can call it.
CpuFeatures detect_cpu_features() noexcept;

// Clears the features `list` names: tokens separated by spaces or commas, matched without regard to
// case, each a token of frame::paths::kSwitchTokens (generated from cmake/kernel_paths.cmake:
// "AVX512F", "AVX512CD", "AVX512VL", "AVX512DQ", "AVX512BW", "AVX512_SKX" (all five), "AVX2", "FMA",
// "ASIMD" and "SVE"). Each other token goes to `unknown`; a false return from it stops the parse and
// is returned (an exception pending).
using UnknownFeature = bool (*)(std::string_view token) noexcept;
bool disable_features(CpuFeatures& features, const char* list, UnknownFeature unknown) noexcept;

// What this process may use: the CPU's and the operating system's features less those that
// ORVEX_ACCEL_DISABLE_CPU_FEATURES names, read now (each module reads it once, at import). A name
// the switch does not know gives a RuntimeWarning; false with an exception pending when the
// warning is an error (or when the variable could not be read).
bool features_in_use(CpuFeatures& features) noexcept;

// A kernel path of cmake/kernel_paths.cmake (frame/kernel_paths.hpp, generated, holds them all):
// its name and the CPU features its copies may use, every one its compile flags enable (which are
// also every feature Highway's target string for it names: simd/target.hpp checks that).
struct KernelPath {
    std::string_view name;
    std::string_view display;
    std::span<bool CpuFeatures::* const> needs;
};

constexpr bool runs(const KernelPath& path, const CpuFeatures& f) noexcept {
    for (bool CpuFeatures::* feature : path.needs) {
        if (!(f.*feature)) return false;
    }
    return true;
}

// A name of the switch and the features it turns off.
struct SwitchToken {
    std::string_view name;
    std::span<bool CpuFeatures::* const> clears;
};

// A module's copy of its kernels for one path. Each module's generated <module>_copies.hpp lists
// the copies the build has, in preference order, the scalar one (which needs nothing) last.
template <class Table>
struct KernelCopy {
    const KernelPath* path;
    const Table* table;
};

// The copy a module runs with these features: the first whose path the CPU runs.
template <class Table>
const KernelCopy<Table>& choose_copy(const CpuFeatures& f, std::span<const KernelCopy<Table>> copies) noexcept {
    for (const KernelCopy<Table>& copy : copies) {
        if (runs(*copy.path, f)) return copy;
    }
    return copies.back();
}

template <class Table>
const Table* choose_kernels(const CpuFeatures& f, std::span<const KernelCopy<Table>> copies) noexcept {
    return choose_copy(f, copies).table;
}

// Writes "<module>: kernel path <display> (<name>)" to sys.stderr when ORVEX_ACCEL_VERBOSE, read
// now, is set to anything but "" or "0". False with an exception pending when the variable could
// not be read.
bool report_kernel_path(const KernelPath& path) noexcept;

// What a module's import does to pick its kernels: the features in use (the switch read now), the
// copy they choose, and its report. Null with an exception pending.
template <class Table>
const Table* kernels_at_import(std::span<const KernelCopy<Table>> copies) noexcept {
    CpuFeatures cpu;
    if (!features_in_use(cpu)) return nullptr;
    const KernelCopy<Table>& copy = choose_copy(cpu, copies);
    if (!report_kernel_path(*copy.path)) return nullptr;
    return copy.table;
}

}  // namespace frame
