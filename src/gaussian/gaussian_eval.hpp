// The loops of the Gaussian module over acquired views: the kernel table chosen at import, tiles of
// samples gathered into native memory where the views are not, the range of samples each peak can
// reach, and the pending-signal checks of a long call.
#pragma once
#include "gaussian/gaussian_call.hpp"

namespace gaussian {

// The module's set-up at import: remembers NumPy's own zeros and chooses the kernels from the CPU's
// features and ORVEX_ACCEL_DISABLE_CPU_FEATURES; -1 with an exception pending (an unknown token
// warns, and the warning may be an error).
int prepare_kernels() noexcept;

// y[j] += the terms of the first n_gauss Gaussians of params, in ascending Gaussian order, over the
// call's views (y its result). False with an exception pending (KeyboardInterrupt, MemoryError for
// a gather buffer, or the error of a view taken again after a look). With y_holds_zeros, y is
// known to hold +0.0 in every entry.
bool add_gaussians(ModelCall& call, Py_ssize_t n_gauss, bool y_holds_zeros) noexcept;

// Writes every entry of columns 0 .. 3 * n_gauss - 1 of the m rows of the call's result J,
// whatever J held; false with an exception pending.
bool fill_jacobian(JacobianCall& call, Py_ssize_t n_gauss) noexcept;

// NumPy's own zeros function, remembered at import (the module keeps a reference for the life of
// the process): a result of calling it holds +0.0 in every entry.
PyObject* numpy_zeros() noexcept;

}  // namespace gaussian
