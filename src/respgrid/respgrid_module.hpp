// What every part of the respgrid module shares (respgrid.cpp): its names for tracebacks, the
// NumPy attribute names it looks up and the length check after Python code.
#pragma once
#include "frame/buffer.hpp"
#include "frame/names.hpp"
#include "respgrid_channels.hpp"

namespace respgrid {

inline constexpr const char* kPath = "orvex/utils/numerics/accel/respgrid";
inline constexpr const char* kArrayLabel = "float64_t";
inline constexpr const char* kRegionsQualname = "orvex.utils.numerics.accel.respgrid.calculate_regions";
inline constexpr const char* kRowQualname = "orvex.utils.numerics.accel.respgrid.interpolate_response_row";
inline constexpr const char* kDriverQualname = "orvex.utils.numerics.accel.respgrid.respgrid_cy";

inline constexpr double kDoubleEscape = 1022.0;  // keV

extern frame::Name kFloat64;
extern frame::Name kMax;
extern frame::Name kAsarray;
extern frame::Name kType;
extern frame::Name kEmpty;
extern frame::Name kSum;
extern frame::Name kNansum;
extern frame::Name kInt64;
extern frame::Name kInt32;


inline Strided strided(const frame::ArrayView<1>& view) noexcept {
    return {view.data(), view.stride(0), view.shape(0)};
}

// False with ValueError pending when `now`, the length of argument `name` in a view taken again
// after Python code may have run, is no longer `expected`, the length the call began with: the
// work row, the searches and the loops are sized by the latter.
bool same_length(const char* name, Py_ssize_t now, Py_ssize_t expected) noexcept;

}  // namespace respgrid
