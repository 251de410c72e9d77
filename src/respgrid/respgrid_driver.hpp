// The state of one respgrid_cy call from batch to batch (respgrid_driver.cpp): the call's views
// and reference rows, and the slots that carry each row from its plan through its channel loop to
// its gather.
#pragma once
#include "frame/buffer.hpp"
#include "frame/function.hpp"
#include "frame/growable.hpp"
#include "respgrid_cache.hpp"
#include "respgrid_clock.hpp"
#include "respgrid_module.hpp"
#include "respgrid_sparse.hpp"

#include <cstdlib>

namespace respgrid {

// Rows are built in batches: the channel loops of a batch run in one release of the lock, after
// which the lock is held for their NumPy sums and the next batch's reference rows. The call's work
// rows take at most about the second-level cache; when the call has more rows than they hold, they
// are two halves, one batch each: the one whose loops run and the one whose gathers run in the same
// release.
inline constexpr int kBatchRows = 16;
inline constexpr Py_ssize_t kBatchBytes = Py_ssize_t{1} << 20;

// One row of a batch: its plan and channel loop, and (RowOutput) its work row with what the loop
// leaves for the division and the gather.
struct Slot : RowOutput {
    frame::MemView out_row;  // the work row's writable view, which the channel loop writes
    SearchBound moved;       // the row's boundaries at its requested energy
    // The two reference energies' boundaries, copied out of the reference rows' region arrays: a
    // later row of the same batch may make those again (its reference energy changed meanwhile)
    // while this row's channel loop is still to run.
    frame::Growable<double> regions;
    RowJob job{};
};

// What one respgrid_cy call keeps from its first row on. The views are writable, as the row
// builder has always taken them, so a read-only array is refused on the first row.
//
// The rule on memory that Python code can reach (an argument, a reference row's quotient, a work
// row): a pointer into it is used only between two points where no Python code runs. Python code
// runs in every call through `np`, in an operator or item access on a caller's object and in a
// look for pending signals (WorkClock::looks counts them), which may run a handler. So:
// - the arguments are read through views taken again after each such stretch and checked against
//   the lengths the call began with (take_row_inputs, take_row_output, find_interval,
//   check_driver_inputs, begin_call);
// - the channel loops read requested_E_axis through a view taken right before each release and
//   again after each look for signals inside it (retake_loop_axis, the clock's AfterLook); every
//   other input they read is the call's own memory or memory no Python code can reach: each
//   reference row's quotient held alone by the call or else copied as it is made (reference_row),
//   the region boundaries and the search bounds copied when they are made;
// - the work rows are written and read across such stretches only while no Python code but
//   NumPy's own sees them (rows_private). Otherwise each row goes the one-row-at-a-time road
//   (build_exposed_row): built into the call's own row, copied into its work row right after that
//   row's view is taken again, summed and divided by NumPy, its quotient copied back at once and
//   gathered from the copy, before the next row's Python code runs;
// - the result arrays are filled without the lock only when NumPy's own np.empty made them;
//   otherwise their buffers are taken again after the last np.empty and filled with no look for
//   signals (finish).
struct Call {
    PyObject* E_axis_object = nullptr;  // requested_E_axis, borrowed from the binder
    Py_ssize_t channels = 0;            // its length M when the call began
    frame::MemView ref_indices;
    frame::MemView E_axis;
    frame::MemView ref_axis;
    // requested_E_axis taken again right before each release for channel loops, after the Python
    // code the batch ran (a subclass's indexing, NumPy's own), and after each look for signals in
    // the release, so that the loops never read memory that code has given back.
    frame::ArrayView<1> E_axis_now;
    frame::Growable<double> E_axis_copy;  // E_axis_now as a plain array, where it has another layout
    Slot* loop_slots = nullptr;  // the slots whose channel loops the coming release runs
    int loop_count = 0;
    SearchBound ref_bound;  // ref_E_axis as it was on the first row, with its search bound
    double max_value = 0.0;  // np.max of the requested axis, taken on the first row (begin_call)
    ReferenceRows rows;
    // Whether rows are scanned for their magnitudes: once a row of the call may raise a flag in
    // its division, the rows filled after it (alike, as they come from the same reference rows)
    // are divided by NumPy without a scan.
    bool scan_magnitudes = true;
    WorkClock clock;
    ChannelScratchPtr scratch;  // made on the first row (begin_call)
    frame::Ref division_type;   // taken by begin_call: see native_division_type
    // Whether the work rows are seen by no Python code but NumPy's: made by NumPy's own np.empty
    // as a plain ndarray, handed to no np.nansum but NumPy's own. Only then are the rows built in
    // batches, whose gathers run after later rows' Python code.
    bool rows_private = false;
    frame::Growable<double> own_row;  // a row of M values the call's own, for rows that Python code may see
    Slot slots[kBatchRows];      // one batch, or two halves with a batch in each in turn
};

// respgrid_cy's binding, for the module's function table.
extern const frame::FunctionSpec kDriverSpec;

}  // namespace respgrid
