// The region boundaries of a response row (respgrid_regions.cpp).
#pragma once
#include "respgrid_cache.hpp"
#include "respgrid_module.hpp"

namespace respgrid {

// The module-internal entry: a new region list, or null with the error pending and an entry for
// calculate_regions on the traceback.
PyObject* calculate_regions(double E_p, double max_value, PyObject* has_escape_peaks) noexcept;

// np.max of the output axis's values as a double; false with the error pending.
bool axis_maximum(PyObject* E_axis, double& out) noexcept;

// The region list of a reference energy as a float64 array, made once per reference row and flag
// (and again only if the row's energy has changed since); false with the error pending.
bool reference_regions(RegionArray& regions, double E_ref, double max_value, PyObject* escape) noexcept;

// The boundaries of `a` and `b` moved by weight `w`, into `moved` with its search bound; false
// with the error pending.
bool move_regions(SearchBound& moved, const RegionArray& a, const RegionArray& b, double w) noexcept;

// (w * (b - a)) + a element by element; false when an operation raised a floating-point exception
// flag, so that NumPy can do it under its error settings instead.
bool move_boundaries(const double* a, const double* b, Index length, double w, double* out) noexcept;

}  // namespace respgrid
