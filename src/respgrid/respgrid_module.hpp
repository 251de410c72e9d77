// What the parts of the respgrid module share: its names for tracebacks, the NumPy attribute
// names it looks up, the internal entry of calculate_regions and the row builder with the state a
// respgrid_cy call keeps from row to row.
#pragma once
#include "frame/buffer.hpp"
#include "frame/names.hpp"
#include "respgrid_cache.hpp"
#include "respgrid_channels.hpp"
#include "respgrid_clock.hpp"

#include <cstdlib>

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

// How a row's gather without the lock ended; the caller raises MemoryError once it holds the lock
// again (a signal handler's exception is pending already), and a flagged row is divided by NumPy.
enum class GatherStatus { kept, flagged, out_of_memory, interrupted };

// Where a row's kept entries lie in the store: the rows gather in any order, each into a span of
// its own, and the result's row pointers are made from the spans in row order at the end.
struct RowSpan {
    Py_ssize_t begin = 0;
    Py_ssize_t count = 0;
};

// A row's threshold gather, run in the release that runs the next batch's channel loops, so that a
// batch of rows gives the lock up once rather than twice; with it the division by the row's sum
// when that is known to raise no floating-point flag.
struct Gather {
    Py_ssize_t index = 0;  // the requested row
    bool divide = false;
    Strided row;
    double total = 0.0;
    GatherStatus status = GatherStatus::kept;
};

// Room for the region boundaries of the two reference energies of one row, copied out of the
// reference rows' region arrays: a later row of the same batch may make those again (its reference
// energy changed meanwhile) while this row's channel loop is still to run.
class RegionCopies {
public:
    RegionCopies() noexcept = default;
    RegionCopies(const RegionCopies&) = delete;
    RegionCopies& operator=(const RegionCopies&) = delete;
    ~RegionCopies() { std::free(values_); }

    // Room for two lists of `length` values each; null when memory ran out.
    double* prepare(Index length) noexcept {
        if (2 * length > capacity_ || values_ == nullptr) {
            auto* values = static_cast<double*>(std::malloc(std::size_t(2 * length) * sizeof(double) + 1));
            if (values == nullptr) return nullptr;
            std::free(values_);
            values_ = values;
            capacity_ = 2 * length;
        }
        return values_;
    }

private:
    double* values_ = nullptr;
    Index capacity_ = 0;
};

// Rows are built in batches: the channel loops of a batch run in one release of the lock, after
// which the lock is held for their NumPy sums and the next batch's reference rows. A batch's work
// rows take at most about the second-level cache; two batches' rows are at hand, the one whose
// loops run and the one whose gathers run in the same release.
inline constexpr int kBatchRows = 16;
inline constexpr Py_ssize_t kBatchBytes = Py_ssize_t{1} << 20;

// One row of a batch: its work row (a NumPy array, as np.nansum and NumPy's division see it), its
// channel loop and what the loop leaves for the division and the gather.
struct Slot {
    frame::Float64Var<1> work_row{kArrayLabel, frame::Access::read};
    frame::MemView out_row;  // the work row's writable view, which the channel loop writes
    SearchBound moved;       // the row's boundaries at its requested energy
    RegionCopies regions;    // the two reference energies' boundaries
    RowJob job{};
    Magnitudes built{};      // of the row the channel loop wrote
    Gather gather;           // the row's way into the store, once normalised
    frame::Ref total;        // its sum, for the division should NumPy have to make it
};

// What one respgrid_cy call keeps from its first row on. The views are writable, as the row
// builder has always taken them, so a read-only array is refused on the first row.
struct Call {
    PyObject* E_axis_object = nullptr;  // requested_E_axis, borrowed from the binder
    Py_ssize_t channels = 0;            // its length M when the call began
    frame::MemView ref_indices;
    frame::MemView E_axis;
    frame::MemView ref_axis;
    // requested_E_axis taken again right before each release for channel loops, after the Python
    // code the batch ran (a subclass's indexing, NumPy's own), so that the loops never read memory
    // that code has given back.
    frame::ArrayView<1> E_axis_now;
    SearchBound ref_bound;  // ref_E_axis as it was on the first row, with its search bound
    bool has_max = false;
    double max_value = 0.0;  // np.max of the requested axis, taken on the first row
    ReferenceRows rows;
    // Whether rows are scanned for their magnitudes: once a row of the call may raise a flag in
    // its division, the rows filled after it (alike, as they come from the same reference rows)
    // are divided by NumPy without a scan.
    bool scan_magnitudes = true;
    WorkClock clock;
    ChannelScratchPtr scratch;  // made on the first row
    frame::Ref division_type;          // taken on the first row: see native_division_type
    Slot slots[2 * kBatchRows];  // two halves, a batch in each in turn
};

// False with ValueError pending when `now`, the length of argument `name` in a view taken again
// after Python code may have run, is no longer `expected`, the length the call began with: the
// work row, the searches and the loops are sized by the latter.
bool same_length(const char* name, Py_ssize_t now, Py_ssize_t expected) noexcept;

// Takes the view of requested_E_axis the channel loops read afresh, checked against M, and points
// the jobs of the first `count` slots at it and at their work rows' views; false with the error
// pending and an entry for interpolate_response_row.
bool take_loop_views(Call& c, Slot* slots, int count) noexcept;

// Prepares slot s to build the row for incident energy E from the reference rows at E_a and E_b:
// the regions of both moved to E and the channel loop's job, whose views take_loop_views points
// at the arrays afterwards. On failure the error is pending with an entry for
// interpolate_response_row.
bool interpolate_response_row(Call& c, Slot& s, double E, double E_a, ReferenceRow& row_a, double E_b,
                              ReferenceRow& row_b) noexcept;

// One release of the lock: the channel loops of slots[0, count) (this batch's rows) and the gathers
// of `gathers` (the batch before, in the other half of the slots), independent of each other. A
// gather that does not keep its entries leaves its status for settle_gather. False when a signal
// handler raised, with an entry for interpolate_response_row when the release built rows.
bool build_and_gather(Call& c, Slot* slots, int count, Slot* gathers, int gathered,
                      KeptStore& kept, RowSpan* spans) noexcept;

// Holds a NumPy result as the work row of M values; false with the error pending.
bool hold_work_row(frame::Float64Var<1>& work_row, PyObject* result, Py_ssize_t M) noexcept;

// The scalar type whose sums the work row may be divided by natively; empty when NumPy divides.
frame::Ref native_division_type(PyObject* work_row) noexcept;

// Divides slot s's work row by its sum `total`, or leaves that to the gather in the slot, which
// the next release runs for requested row `index`. False with the error pending.
bool normalise(Slot& s, Py_ssize_t index, PyObject* total, Py_ssize_t M, Call& c) noexcept;

// Without the lock: slot's gather into a new span of the store, its status recorded; false when a
// signal handler raised.
bool run_gather(Gather& g, KeptStore& kept, RowSpan& span, Progress& progress) noexcept;

// With the lock held again, after a release that ran slot s's gather: MemoryError when memory ran
// out, the signal handler's exception when one raised, and the row divided by NumPy and gathered
// again into a new span when its division raised a flag. False with the error pending.
bool settle_gather(Slot& s, Py_ssize_t M, KeptStore& kept, RowSpan& span, WorkClock& clock) noexcept;

}  // namespace respgrid
