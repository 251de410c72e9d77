// The instruction sets a kernel may use in this process, and the switch that turns them off.
#pragma once
#include <string_view>

namespace frame {

struct CpuFeatures {
    // x86-64 (each one only where the CPU reports it AND the OS saves the register state)
    bool avx2 = false, fma = false, f16c = false, bmi1 = false, bmi2 = false, lzcnt = false;
    bool avx512f = false, avx512cd = false, avx512vl = false, avx512dq = false, avx512bw = false;
    // aarch64
    bool asimd = false, aes = false, sve = false;
};

// Pure C++ (no interpreter needed), so that the C++ tests can call it.
CpuFeatures detect_cpu_features() noexcept;

// Clears the features `list` names: tokens separated by spaces or commas, matched without regard to
// case: "AVX512F", "AVX512CD", "AVX512VL", "AVX512DQ", "AVX512BW", "AVX512_SKX" (all five), "AVX2",
// "FMA", "ASIMD" and "SVE". Each other token goes to `unknown`; a false return from it stops the parse and
// is returned (an exception pending).
using UnknownFeature = bool (*)(std::string_view token) noexcept;
bool disable_features(CpuFeatures& features, const char* list, UnknownFeature unknown) noexcept;

// What this process may use: the CPU's and the operating system's features less those that
// ORVEX_ACCEL_DISABLE_CPU_FEATURES names, read now (each module reads it once, at import). A name
// the switch does not know gives a RuntimeWarning; false with an exception pending when the
// warning is an error (or when the variable could not be read).
bool features_in_use(CpuFeatures& features) noexcept;

// The vector paths both modules build their kernel copies for, each asking for what its copies'
// compile flags let the compiler use (see CMakeLists.txt), which are also every feature Highway's
// target string for the copy names (simd/target.hpp checks that at compile time). The AVX-512
// copies are compiled with the AVX2 copies' flags too, and with the conflict-detection extension
// (CD), which the AVX-512 target of Highway 1.2 and 1.3 names (1.0.3 did not).
inline bool avx2_path(const CpuFeatures& f) noexcept { return f.avx2 && f.fma && f.bmi1 && f.bmi2; }
inline bool avx3_path(const CpuFeatures& f) noexcept {
    return avx2_path(f) && f.avx512f && f.avx512cd && f.avx512vl && f.avx512dq && f.avx512bw;
}
inline bool neon_path(const CpuFeatures& f) noexcept { return f.asimd; }
inline bool sve_path(const CpuFeatures& f) noexcept { return f.sve; }

// A module's kernel tables: the scalar one, which every build has, and each vector copy the build
// compiled (nullptr for one it left out).
template <class Table>
struct KernelCopies {
    const Table* scalar;
    const Table* avx2 = nullptr;
    const Table* avx3 = nullptr;
    const Table* neon = nullptr;
    const Table* sve = nullptr;
};

// The table a module runs with these features: the best copy it has whose path the CPU runs (SVE
// over NEON, AVX-512 over AVX2), else the scalar one.
template <class Table>
const Table* choose_kernels(const CpuFeatures& f, const KernelCopies<Table>& copies) noexcept {
    if (copies.sve != nullptr && sve_path(f)) return copies.sve;
    if (copies.neon != nullptr && neon_path(f)) return copies.neon;
    if (copies.avx3 != nullptr && avx3_path(f)) return copies.avx3;
    if (copies.avx2 != nullptr && avx2_path(f)) return copies.avx2;
    return copies.scalar;
}

}  // namespace frame
