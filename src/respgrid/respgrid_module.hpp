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

// How a gather without the lock ended; the caller raises MemoryError once it holds the lock again
// (a signal handler's exception is pending already). A gather is left waiting when one before it
// in the same release did not keep its entries, so that the rows keep their order in the store.
enum class GatherStatus { kept, flagged, out_of_memory, interrupted, waiting };

// A row's threshold gather, left for the next release of the lock (the one that fills the rows of
// the following batch), so that a batch of rows gives the lock up once rather than twice; with it
// the division by the row's sum when that is known to raise no floating-point flag.
struct DeferredGather {
    bool pending = false;
    bool divide = false;
    Strided row;
    double total = 0.0;
    KeptStore* kept = nullptr;
    GatherStatus status = GatherStatus::kept;
    Py_ssize_t end = 0;  // the store's size once the row's entries are in, which closes the row

    // Without the lock: runs the gather if one is pending and records how it ended.
    void run(Progress& progress) noexcept;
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
// rows take at most about the second-level cache.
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
    Magnitudes built{};      // of the row the channel loop last wrote
    bool filled = false;     // whether the channel loop has written the row of the current batch
    DeferredGather deferred; // the previous batch's row in this work row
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
    Slot slots[kBatchRows];
};

// False with ValueError pending when `now`, the length of argument `name` in a view taken again
// after Python code may have run, is no longer `expected`, the length the call began with: the
// work row, the searches and the loops are sized by the latter.
bool same_length(const char* name, Py_ssize_t now, Py_ssize_t expected) noexcept;

// Takes the view of requested_E_axis the channel loops read afresh, checked against M, and points
// the jobs of the first `count` slots at it and at their work rows' views; false with the error
// pending and an entry for interpolate_response_row.
bool take_loop_views(Call& c, int count) noexcept;

// Prepares slot s to build the row for incident energy E from the reference rows at E_a and E_b:
// the regions of both moved to E and the channel loop's job, whose views take_loop_views points
// at the arrays afterwards. On failure the error is pending with an entry for
// interpolate_response_row.
bool interpolate_response_row(Call& c, Slot& s, double E, double E_a, ReferenceRow& row_a, double E_b,
                              ReferenceRow& row_b) noexcept;

// In one release of the lock, the gathers the first `pending` slots hold from the batch before and
// the channel loops of the first `count` slots, each slot's gather before its loop. Once a gather
// does not keep its entries, the gathers after it are left waiting and their slots' loops to
// fill_prepared_row. False when a signal handler raised, with an entry for
// interpolate_response_row when the release built rows.
bool build_batch(Call& c, int pending, int count) noexcept;

// The channel loop of slot s, prepared by interpolate_response_row, without the lock; false with
// a signal handler's exception pending.
bool fill_prepared_row(Call& c, Slot& s) noexcept;

// Holds a NumPy result as the work row of M values; false with the error pending.
bool hold_work_row(frame::Float64Var<1>& work_row, PyObject* result, Py_ssize_t M) noexcept;

// The scalar type whose sums the work row may be divided by natively; empty when NumPy divides.
frame::Ref native_division_type(PyObject* work_row) noexcept;

// Divides slot s's work row by its sum `total` and leaves its gather in the slot; `ahead` is the
// number of entries the rows before it in the batch may keep first. False with the error pending.
bool normalise(Slot& s, PyObject* total, PyObject* division_type, Py_ssize_t M, Py_ssize_t ahead,
               Call& c, KeptStore& kept) noexcept;

// Ends a deferred gather once the lock is held again (the work row, of M values, divided by
// `total` still as it was), running it first if it was left waiting; false with the error pending.
bool settle_deferred(DeferredGather& deferred, PyObject* total, frame::Float64Var<1>& work_row,
                     Py_ssize_t M, KeptStore& kept, WorkClock& clock) noexcept;

}  // namespace respgrid
