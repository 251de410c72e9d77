// What the channel loop and the gather share: the loops chosen for this CPU, and whether a row
// is read as a plain array.
#pragma once

#include "respgrid/respgrid_kernels.hpp"
#include "respgrid_channels.hpp"

#include <cstdint>

namespace respgrid {

// The loops of the widest instruction set the CPU and ORVEX_ACCEL_DISABLE_CPU_FEATURES allow,
// chosen by prepare_kernels (respgrid_module.hpp) when the module is imported.
const kernels::RespgridKernels& channel_kernels() noexcept;

// Whether a window is read as a plain array: contiguous and aligned.
inline bool direct(const Strided& s) noexcept {
    return s.contiguous() && reinterpret_cast<std::uintptr_t>(s.data) % alignof(double) == 0;
}

}  // namespace respgrid
