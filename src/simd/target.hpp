// Highway for one vector kernel copy, one static target chosen by the copy's compile flags, and the
// checks that the flags and Highway agree. A copy's code is compiled between HWY_BEFORE_NAMESPACE()
// and HWY_AFTER_NAMESPACE(), so it carries the target attributes Highway puts on its operations
// (HWY_TARGET_STR) and they inline into it on every Highway version, whatever that version adds
// to a target's string. The flags stay what the CPU rules (frame/cpu.hpp) ask of a copy: the
// second check below fails the build when a Highway's string names a feature the flags do not
// enable, since the copy could then execute an instruction the run-time rule never asked about.
// Standard headers are included before HWY_BEFORE_NAMESPACE(), so no inline function of theirs is
// compiled for the target (a weak copy of it could stand in for the scalar path's).
#pragma once

#if !defined(ORVEX_KERNEL_ISA) || !defined(ORVEX_KERNEL_TARGET)
#error "ORVEX_KERNEL_ISA names this copy's namespace, ORVEX_KERNEL_TARGET its Highway target"
#endif

// Nothing here uses AES, carry-less multiplication or half-precision conversion: leaving them out
// keeps the CPU requirements of the x86 copies to what the kernels execute (Highway drops them from
// its static-target check and from its target string alike).
#ifndef HWY_DISABLE_PCLMUL_AES
#define HWY_DISABLE_PCLMUL_AES
#endif
#ifndef HWY_DISABLE_F16C
#define HWY_DISABLE_F16C
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <string_view>

#include "frame/tokens.hpp"

// A flag set that falls short of a target would quietly compile a narrower copy, which passes every
// test and loses its speed. Highway after 1.0 names a NEON build without the AES extension a target
// of its own.
#if defined(HWY_NEON_WITHOUT_AES) && ORVEX_KERNEL_TARGET == HWY_NEON
static_assert(HWY_STATIC_TARGET == HWY_NEON || HWY_STATIC_TARGET == HWY_NEON_WITHOUT_AES,
              "the compile flags of this kernel copy do not give the Highway target it is built for");
#else
static_assert(HWY_STATIC_TARGET == ORVEX_KERNEL_TARGET,
              "the compile flags of this kernel copy do not give the Highway target it is built for");
#endif

// MSVC predefines only some of the feature macros (none for FMA or BMI), and takes no target
// attributes: its /arch switch gives the whole set.
#if defined(HWY_TARGET_STR) && !HWY_COMPILER_MSVC
namespace kernels::target_check {
namespace {

// The features the compile flags enable, each between commas, in the spelling of target strings.
constexpr std::string_view kEnabled = ","
#if defined(__SSE2__)
    "sse2,"
#endif
#if defined(__SSSE3__)
    "ssse3,"
#endif
#if defined(__SSE4_1__)
    "sse4.1,"
#endif
#if defined(__SSE4_2__)
    "sse4.2,"
#endif
#if defined(__AVX__)
    "avx,"
#endif
#if defined(__AVX2__)
    "avx2,"
#endif
#if defined(__BMI__)
    "bmi,"
#endif
#if defined(__BMI2__)
    "bmi2,"
#endif
#if defined(__FMA__)
    "fma,"
#endif
#if defined(__F16C__)
    "f16c,"
#endif
#if defined(__PCLMUL__)
    "pclmul,"
#endif
#if defined(__AES__)
    "aes,"
#endif
#if defined(__AVX512F__)
    "avx512f,"
#endif
#if defined(__AVX512CD__)
    "avx512cd,"
#endif
#if defined(__AVX512VL__)
    "avx512vl,"
#endif
#if defined(__AVX512DQ__)
    "avx512dq,"
#endif
#if defined(__AVX512BW__)
    "avx512bw,"
#endif
// GCC 14 and 15 and Clang 18 and later let AVX-512 code use 512-bit vectors only with evex512,
// which -mavx512f turns on unless told otherwise; Highway 1.3 names it.
#if defined(__EVEX512__)
    "evex512,"
#endif
// Arm target strings add features with '+'.
#if defined(__ARM_FEATURE_AES)
    "aes,"
#endif
#if defined(__ARM_FEATURE_CRYPTO)
    "crypto,"
#endif
#if defined(__ARM_FEATURE_SVE)
    "sve,"
#endif
#if defined(__ARM_FEATURE_SVE2)
    "sve2,"
#endif
    "";

constexpr bool enabled(std::string_view feature) {
    for (std::size_t at = kEnabled.find(feature); at != kEnabled.npos; at = kEnabled.find(feature, at + 1)) {
        if (kEnabled[at - 1] == ',' && kEnabled[at + feature.size()] == ',') return true;
    }
    return false;
}

// Every feature of a target string ("sse2,ssse3,...", "+sve2,+sve") is one the flags enable.
constexpr bool flags_enable_all(std::string_view target) {
    return frame::each_token(target, ",+", enabled);
}

static_assert(flags_enable_all(HWY_TARGET_STR),
              "Highway's target string for this copy names a feature its compile flags do not enable: "
              "add the flag, and the feature to the copy's CPU rule in frame/cpu.hpp");

}  // namespace
}  // namespace kernels::target_check
#endif
