// Highway for a vector kernel copy: the target follows this translation unit's compile flags
// (static dispatch; simd/target.hpp checks that the copy got the one its build asked for), and the
// code of every simd/ header and kernel source sits between HWY_BEFORE_NAMESPACE() and
// HWY_AFTER_NAMESPACE(), under the target attributes of Highway's own operations.
// Every helper here and in the other simd/ headers has internal linkage inside the copy's own
// namespace, so no copy's code can stand in for another's at link time.
#pragma once

#include "simd/target.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/compiler.hpp"

HWY_BEFORE_NAMESPACE();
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

// Hardware-masked loads and stores leave the lanes past n untouched in memory: x86's from AVX2 on
// and SVE's. Elsewhere Highway's are a whole vector read (and written back), which could run past
// the end of an array, so short blocks go through a buffer: on every NEON target (with Highway 1.2
// and later a NEON build without the AES extension is NEON_WITHOUT_AES, not NEON).
#if (HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2) || HWY_HAVE_SCALABLE
constexpr bool kMaskedMemory = true;
#else
constexpr bool kMaskedMemory = false;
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
HWY_AFTER_NAMESPACE();
