// Highway for a vector kernel copy: the target follows this translation unit's compile flags
// (static dispatch), and the copy checks that it got the one its build asked for, so a flag set
// that falls short of a target fails the build instead of quietly compiling a narrower copy.
// Every helper here and in the other simd/ headers has internal linkage inside the copy's own
// namespace, so no copy's code can stand in for another's at link time.
#pragma once

#if !defined(ORVEX_KERNEL_ISA) || !defined(ORVEX_KERNEL_TARGET)
#error "ORVEX_KERNEL_ISA names this copy's namespace, ORVEX_KERNEL_TARGET its Highway target"
#endif

// Nothing here uses AES, carry-less multiplication or half-precision conversion: leaving them out
// keeps the CPU requirements of the x86 copies to what the kernels execute.
#ifndef HWY_DISABLE_PCLMUL_AES
#define HWY_DISABLE_PCLMUL_AES
#endif
#ifndef HWY_DISABLE_F16C
#define HWY_DISABLE_F16C
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/compiler.hpp"

// Highway after 1.0 names a NEON build without the AES extension a target of its own.
#if defined(HWY_NEON_WITHOUT_AES) && ORVEX_KERNEL_TARGET == HWY_NEON
static_assert(HWY_STATIC_TARGET == HWY_NEON || HWY_STATIC_TARGET == HWY_NEON_WITHOUT_AES,
              "the compile flags of this kernel copy do not give the Highway target it is built for");
#else
static_assert(HWY_STATIC_TARGET == ORVEX_KERNEL_TARGET,
              "the compile flags of this kernel copy do not give the Highway target it is built for");
#endif

namespace kernels::ORVEX_KERNEL_ISA {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;
using M = hn::Mask<D>;

// The most lanes a vector of this target holds (SVE's length is known only at run time).
constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);

// Hardware-masked loads and stores leave the lanes past n untouched in memory; NEON's are a whole
// vector read (and written back), which could run past the end of an array, so its short blocks go
// through a buffer.
#if HWY_TARGET == HWY_NEON
constexpr bool kMaskedMemory = false;
#else
constexpr bool kMaskedMemory = true;
#endif

inline V load_first(D d, const double* p, std::size_t n) {
    if constexpr (kMaskedMemory) {
        return hn::MaskedLoad(hn::FirstN(d, n), d, p);
    } else {
        HWY_ALIGN double buffer[kMaxLanes] = {};
        for (std::size_t k = 0; k < n; ++k) buffer[k] = p[k];
        return hn::Load(d, buffer);
    }
}

inline void store_first(D d, V v, double* p, std::size_t n) {
    if constexpr (kMaskedMemory) {
        hn::BlendedStore(v, hn::FirstN(d, n), d, p);
    } else {
        HWY_ALIGN double buffer[kMaxLanes];
        hn::Store(v, d, buffer);
        for (std::size_t k = 0; k < n; ++k) p[k] = buffer[k];
    }
}

}  // namespace
}  // namespace kernels::ORVEX_KERNEL_ISA
