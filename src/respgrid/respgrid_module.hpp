// What the parts of the respgrid module share: its names for tracebacks, the NumPy attribute
// names it looks up, the internal entry of calculate_regions and the row builder with the state a
// respgrid_cy call keeps from row to row.
#pragma once
#include "frame/buffer.hpp"
#include "frame/names.hpp"
#include "respgrid_cache.hpp"
#include "respgrid_channels.hpp"
#include "respgrid_clock.hpp"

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

// The module's set-up at import: chooses the channel loops from the CPU's features and
// ORVEX_ACCEL_DISABLE_CPU_FEATURES; -1 with an exception pending (an unknown name warns, and the
// warning may be an error).
int prepare_kernels() noexcept;

// The module-internal entry: a new region list, or null with the error pending and an entry for
// calculate_regions on the traceback.
PyObject* calculate_regions(double E_p, double max_value, PyObject* has_escape_peaks) noexcept;

inline Strided strided(const frame::ArrayView<1>& view) noexcept {
    return {view.data(), view.stride(0), view.shape(0)};
}

class KeptStore;

// How a gather without the lock ended; the caller raises MemoryError once it holds the lock again
// (a signal handler's exception is pending already).
enum class GatherStatus { kept, flagged, out_of_memory, interrupted };

// A row's threshold gather, left for the next release of the lock (the one that fills the
// following row), so that a row gives the lock up once rather than twice; with it the division by
// the row's sum when that is known to raise no floating-point flag.
struct DeferredGather {
    bool pending = false;
    bool divide = false;
    Strided row;
    double total = 0.0;
    KeptStore* kept = nullptr;
    GatherStatus status = GatherStatus::kept;

    // Without the lock: runs the gather if one is pending and records how it ended.
    void run(Progress& progress) noexcept;
};

// What one respgrid_cy call keeps from its first row on. The views are writable, as the row
// builder has always taken them, so a read-only array is refused on the first row.
struct Call {
    PyObject* E_axis_object = nullptr;  // requested_E_axis, borrowed from the binder
    Py_ssize_t channels = 0;            // its length M when the call began
    frame::MemView ref_indices;
    frame::MemView E_axis;
    frame::MemView ref_axis;
    frame::MemView out_row;
    // requested_E_axis taken again right before each channel loop, after the Python code the row
    // ran (a subclass's indexing, NumPy's own), so that the loop never reads memory that code has
    // given back.
    frame::ArrayView<1> E_axis_now;
    SearchBound ref_bound;  // ref_E_axis as it was on the first row, with its search bound
    bool has_max = false;
    double max_value = 0.0;  // np.max of the requested axis, taken on the first row
    ReferenceRows rows;
    SearchBound moved;       // the current row's boundaries at its requested energy
    RowJob job{};            // the current row's channel loop
    Magnitudes built{};      // of the row the channel loop last wrote
    // Whether rows are scanned for their magnitudes: once a row of the call may raise a flag in
    // its division, the rows after it (alike, as they come from the same reference rows) are
    // divided by NumPy without a scan.
    bool scan_magnitudes = true;
    WorkClock clock;
};

// False with ValueError pending when `now`, the length of argument `name` in a view taken again
// after Python code may have run, is no longer `expected`, the length the call began with: the
// work row, the searches and the loops are sized by the latter.
bool same_length(const char* name, Py_ssize_t now, Py_ssize_t expected) noexcept;

// Takes the view of requested_E_axis the channel loop reads afresh, checked against M, and points
// c.job at it and at the work row's view; false with the error pending.
bool take_loop_views(Call& c) noexcept;

// Builds the row for incident energy E from the reference rows at E_a and E_b into the work row
// (c.out_row), releasing the lock for the channel loop; `before` runs first in the same release,
// and when it does not end with its entries kept the channel loop is left for fill_prepared_row.
// On failure the error is pending with an entry for interpolate_response_row, and the work row is
// untouched unless a signal handler raised during the channel loop (the call then fails too).
bool interpolate_response_row(Call& c, double E, double E_a, ReferenceRow& row_a, double E_b,
                              ReferenceRow& row_b, DeferredGather& before) noexcept;

// The channel loop of the row interpolate_response_row prepared last, without the lock; false
// with a signal handler's exception pending.
bool fill_prepared_row(Call& c) noexcept;

// Holds a NumPy result as the work row of M values; false with the error pending.
bool hold_work_row(frame::Float64Var<1>& work_row, PyObject* result, Py_ssize_t M) noexcept;

// The scalar type whose sums the work row may be divided by natively; empty when NumPy divides.
frame::Ref native_division_type(PyObject* work_row) noexcept;

// Divides the work row by its sum `total` and leaves its gather in `deferred`; false with the
// error pending.
bool normalise(frame::Float64Var<1>& work_row, PyObject* total, PyObject* division_type,
               Py_ssize_t M, Call& c, KeptStore& kept, DeferredGather& deferred) noexcept;

// Ends a deferred gather once the lock is held again (the work row, of M values, divided by
// `total` still as it was); false with the error pending.
bool settle_deferred(DeferredGather& deferred, PyObject* total, frame::Float64Var<1>& work_row,
                     Py_ssize_t M, KeptStore& kept, WorkClock& clock) noexcept;

}  // namespace respgrid
