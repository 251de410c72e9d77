// respgrid_cy: the road of one call. Its rows go in batches: each batch is planned with the
// interpreter lock held (intervals, reference rows, the regions moved to the row's energy), its
// channel loops run in one release together with the gathers of the batch before, and with the
// lock again the rows whose division raised a flag are settled by NumPy and the batch is
// normalised; at the end the result's arrays are filled from the rows' spans in the store.
#include "frame/binder.hpp"
#include "frame/buffer.hpp"
#include "frame/np.hpp"
#include "frame/raw_heap.hpp"
#include "frame/traceback.hpp"
#include "respgrid_driver.hpp"
#include "respgrid_regions.hpp"
#include "respgrid_sparse.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace {

using namespace respgrid;
using frame::Access;
using frame::ArrayView;
using frame::Float64Var;
using frame::MemView;
using frame::Name;
using frame::Ref;

constexpr Py_ssize_t kMaxChannels = Py_ssize_t{1} << 31;  // column positions are int32

// respgrid_cy's parameters, in order, each named by its index everywhere below: the binder's
// names, the code object's variable names and the names in messages all come from kArgumentNames.
enum Argument : std::size_t { kMatrixArg, kRefIndicesArg, kRefAxisArg, kRequestsArg, kAxisArg, kArgumentCount };
constexpr const char* kArgumentNames[kArgumentCount] = {"response_matrix", "ref_indices", "ref_E_axis",
                                                        "requested_indices", "requested_E_axis"};

template <std::size_t... I>
constexpr std::array<Name, kArgumentCount> argument_names(std::index_sequence<I...>) noexcept {
    return {Name{kArgumentNames[I]}...};
}
constinit std::array<Name, kArgumentCount> kArgumentNameObjects =
    argument_names(std::make_index_sequence<kArgumentCount>{});
template <std::size_t... I>
constexpr std::array<Name*, kArgumentCount> argument_params(std::index_sequence<I...>) noexcept {
    return {&kArgumentNameObjects[I]...};
}
constinit const std::array<Name*, kArgumentCount> kDriverParams =
    argument_params(std::make_index_sequence<kArgumentCount>{});

// ---------------------------------------------------------------------------------------------
// The row builder: a row's job for the channel loop, and the release that runs the loops

// The channel loop of slot s, with the magnitudes of what it wrote for the division that
// follows; false when the clock found a signal whose handler raised.
bool fill(Call& c, Slot& s) noexcept {
    // Where the work row's view was taken it was checked to hold the call's M values.
    assert(s.job.out_row.length == s.job.channels);
    // Without a scan the magnitudes say nothing, so the division is left to NumPy. The channel loop
    // takes them from each block as it writes it.
    if (!fill_row(s.job, c.clock, c.scan_magnitudes ? &s.built : nullptr)) return false;
    if (!c.scan_magnitudes) s.built = Magnitudes{0.0, 0.0};
    return true;
}

// The values of a window copied into `copy`, memory of the call's own; null with MemoryError
// pending. The caller took the window's view with no Python code since.
const double* own_values(const Strided& window, frame::Growable<double>& copy) noexcept {
    double* values = copy.fresh(std::size_t(window.length));
    if (values == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (direct(window)) {
        std::memcpy(values, window.data, std::size_t(window.length) * sizeof(double));
    } else {
        for (Index k = 0; k < window.length; ++k) values[k] = window[k];
    }
    return values;
}

// The channel loops' view of requested_E_axis taken afresh and checked against M, and the jobs of
// the slots whose loops the release runs (c.loop_slots) pointed at its values: the argument's own
// memory where it is a plain array, else a copy in the call's own. Run with the lock held before
// each release that runs channel loops and, inside it, after each look for signals (a handler may
// have given the argument new memory), so that a loop never reads through a view taken before
// Python code ran. False with the error pending.
bool retake_loop_axis(Call& c) noexcept {
    if (!c.E_axis_now.acquire(c.E_axis_object, kArrayLabel) ||
        !same_length(kArgumentNames[kAxisArg], c.E_axis_now.shape(0), c.channels)) {
        return false;
    }
    const Strided axis = strided(c.E_axis_now);
    const double* E_axis =
        direct(axis) ? reinterpret_cast<const double*>(axis.data) : own_values(axis, c.E_axis_copy);
    if (E_axis == nullptr) return false;
    for (int k = 0; k < c.loop_count; ++k) c.loop_slots[k].job.E_axis = E_axis;
    return true;
}

// The clock's after-look step in a release that runs channel loops.
bool retake_after_look(void* call) noexcept { return retake_loop_axis(*static_cast<Call*>(call)); }

// Takes the loops' view of requested_E_axis afresh (retake_loop_axis) and points the jobs of the
// first `count` slots at their work rows' views; false with the error pending and an entry for
// interpolate_response_row.
bool take_loop_views(Call& c, Slot* slots, int count) noexcept {
    c.loop_slots = slots;
    c.loop_count = count;
    if (!retake_loop_axis(c)) return frame::fail({kRowQualname, kPath, __LINE__});
    for (int k = 0; k < count; ++k) {
        slots[k].job.channels = c.channels;
        slots[k].job.out_row = strided(slots[k].out_row.view());
    }
    return true;
}

// Plans slot s's row for incident energy E from the reference rows at E_a and E_b (the part of
// interpolate_response_row that runs with the lock): the regions of both moved to E and the channel
// loop's job, whose views take_loop_views points at the arrays afterwards. On failure the error is
// pending with an entry for interpolate_response_row.
bool plan_row(Call& c, Slot& s, double E, double E_a, ReferenceRow& row_a, double E_b,
              ReferenceRow& row_b) noexcept {
    // The lengths the loop relies on are checked where their views are taken: the driver refuses a
    // work row, a reference row or an axis whose length is not the one the call began with, and
    // take_loop_views takes the view of requested_E_axis the loops read right before they run.
    const bool escape = E_a > kDoubleEscape;
    PyObject* flag = escape ? Py_True : Py_False;
    RegionArray& regions_a = row_a.regions[escape];
    if (!reference_regions(regions_a, E_a, c.max_value, flag)) {
        return frame::fail({kRowQualname, kPath, __LINE__});
    }
    RegionArray& regions_b = row_b.regions[escape];
    if (!reference_regions(regions_b, E_b, c.max_value, flag)) {
        return frame::fail({kRowQualname, kPath, __LINE__});
    }
    const double dE = E - E_a;
    const double dR = E_b - E_a;
    const double w = dE / dR;
    if (!move_regions(s.moved, regions_a, regions_b, w)) return frame::fail({kRowQualname, kPath, __LINE__});
    // The loop reads as many boundaries of each reference energy as the moved list holds.
    const Index L = s.moved.length();
    double* copies = s.regions.fresh(std::size_t(2 * L));
    if (copies == nullptr) {
        PyErr_NoMemory();
        return frame::fail({kRowQualname, kPath, __LINE__});
    }
    std::copy_n(regions_a.values.data(), L, copies);
    std::copy_n(regions_b.values.data(), L, copies + L);
    s.job = {nullptr, 0, &c.ref_bound, &s.moved, copies, copies + L, row_a.values, row_b.values, {}, dE, dR,
             c.scratch.get()};
    return true;
}

// One release of the lock: the channel loops of slots[0, count) (this batch's rows) and the gathers
// of `gathers` (the batch before, in the other half of the slots), independent of each other. A
// gather that does not keep its entries leaves its status for settle_gather. False when a signal
// handler raised, with an entry for interpolate_response_row when the release built rows.
bool build_and_gather(Call& c, Slot* slots, int count, Slot* gathers, int gathered,
                      KeptStore& kept, RowSpan* spans) noexcept {
    bool interrupted = false;
    {
        WorkClock::Unlocked unlocked(c.clock, {count > 0 ? retake_after_look : nullptr, &c});
        for (int k = 0; k < std::max(count, gathered) && !interrupted; ++k) {
            if (k < gathered) {
                Gather& g = gathers[k].gather;
                interrupted = !run_gather(g, kept, spans[g.index], c.clock);
            }
            if (k < count && !interrupted) interrupted = !fill(c, slots[k]);
        }
    }
    // A release that built no rows ends the call's gathers: the driver's entry is enough there.
    if (interrupted) return count > 0 ? frame::fail({kRowQualname, kPath, __LINE__}) : false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The resampling driver

struct DriverArgs {
    PyObject* objects[kArgumentCount];  // by Argument
    const ArrayView<2>& response_matrix;
    const ArrayView<1>& ref_indices;
    const ArrayView<1>& ref_E_axis;
    const ArrayView<1>& requested_indices;
    const ArrayView<1>& requested_E_axis;
};

// Long loops over caller data look for a pending Ctrl-C this often.
constexpr Py_ssize_t kSignalInterval = Py_ssize_t{1} << 20;

ORVEX_COLD void raise_outside_range(Py_ssize_t i, double E, double lo, double hi) noexcept {
    Ref e = Ref::steal(PyFloat_FromDouble(E)), l = Ref::steal(PyFloat_FromDouble(lo)),
        h = Ref::steal(PyFloat_FromDouble(hi));
    if (!e || !l || !h) return;
    PyErr_Format(PyExc_ValueError,
                 "requested_indices[%zd] = %R lies outside the reference energy range [%R, %R]", i,
                 e.get(), l.get(), h.get());
}

bool inside(double E, double lo, double hi) noexcept { return E >= lo && E <= hi; }

// A view of a one-dimensional argument taken again, checked against the length the call began
// with; false with the error pending.
bool take_again(ArrayView<1>& view, PyObject* object, const char* name, Py_ssize_t expected) noexcept {
    return view.acquire(object, kArrayLabel) && same_length(name, view.shape(0), expected);
}

// The inputs the resampling reads through, checked before any row is built; requested_indices is
// read through `requests` from the first look for signals on (a handler may give the argument new
// memory). False with the error pending.
bool check_driver_inputs(const DriverArgs& a, ArrayView<1>& requests) noexcept {
    for (std::size_t p = 0; p < kArgumentCount; ++p) {
        if (a.objects[p] == Py_None) {
            frame::raise_none_array("respgrid_cy", kArgumentNames[p]);
            return false;
        }
    }
    const Py_ssize_t N = a.requested_indices.shape(0);
    if (N == 0) return true;
    const Py_ssize_t L = a.ref_indices.shape(0);
    const Py_ssize_t P = a.ref_E_axis.shape(0);
    const Py_ssize_t M = a.requested_E_axis.shape(0);
    if (L < 2) {
        PyErr_Format(PyExc_ValueError,
                     "ref_indices needs at least 2 reference energies to interpolate a requested "
                     "row, got %zd", L);
        return false;
    }
    if (a.response_matrix.shape(1) < P) {
        PyErr_Format(PyExc_ValueError, "response_matrix has %zd columns, fewer than the %zd entries of ref_E_axis",
                     a.response_matrix.shape(1), P);
        return false;
    }
    if (M > kMaxChannels) {
        PyErr_Format(PyExc_ValueError,
                     "requested_E_axis has %zd channels, more than the %zd that int32 column "
                     "positions can address", M, kMaxChannels);
        return false;
    }
    const double lo = a.ref_indices.at(0), hi = a.ref_indices.at(L - 1);
    const ArrayView<1>* values = &a.requested_indices;
    for (Py_ssize_t i = 0; i < N; ++i) {
        const double E = values->at(i);
        if (!inside(E, lo, hi)) {
            raise_outside_range(i, E, lo, hi);
            return false;
        }
        if (i % kSignalInterval == kSignalInterval - 1) {
            if (PyErr_CheckSignals() < 0 ||
                !take_again(requests, a.objects[kRequestsArg], kArgumentNames[kRequestsArg], N)) {
                return false;
            }
            values = &requests;
        }
    }
    return true;
}

struct Interval {
    Py_ssize_t j;  // the upper reference row; j - 1 is the lower one
    double E_a, E_b;
};

// The interval of requested energy x in a view of ref_indices (`object`) taken for this row: Python
// code run by the call (NumPy's, or a subclass's) may have changed the array since the entry check,
// so the range is checked again on the values there now. The view holds L values (the caller
// checks), and is taken again after each look for signals the walk makes. False with the entry
// check's ValueError pending, or a signal handler's exception.
bool find_interval(ArrayView<1>& ref_indices, PyObject* object, Py_ssize_t L, Py_ssize_t i, double x,
                   Interval& out, WorkClock& clock) noexcept {
    const double lo = ref_indices.at(0), hi = ref_indices.at(L - 1);
    Py_ssize_t j = 0;
    for (bool below = true; below;) {
        const Py_ssize_t end = std::min(L, j + kWorkPiece), from = j;
        while (j < end && x > ref_indices.at(j)) ++j;
        below = j == end && j < L;
        const std::uint64_t looks = clock.looks();
        if (!clock.advance(j - from + 1)) return false;
        if (clock.looks() != looks && !take_again(ref_indices, object, "ref_indices", L)) return false;
    }
    if (!inside(x, lo, hi) || j == L) {
        raise_outside_range(i, x, lo, hi);
        return false;
    }
    // An energy equal to the first reference energy is served by the first interval.
    if (j == 0) j = 1;
    out = {j, ref_indices.at(j - 1), ref_indices.at(j)};
    return true;
}

// Whether `array`, the quotient row / total that the call holds the one reference to (and no weak
// reference reaches), is a plain ndarray over memory of its own (no base array): then no Python
// code can reach it, and its memory stays put until the call lets it go. NumPy's own division of a
// plain row by a float gives a new array of its own memory; any other's result is asked for its
// base.
bool held_by_call_alone(PyObject* array, PyObject* row, PyObject* total) noexcept {
    PyTypeObject* ndarray = frame::state().ndarray;
    if (Py_REFCNT(array) != 1 || !Py_IS_TYPE(array, ndarray)) return false;
    const Py_ssize_t weaklist = Py_TYPE(array)->tp_weaklistoffset;
    if (weaklist > 0 && *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(array) + weaklist) != nullptr) {
        return false;
    }
    PyObject* total_type = reinterpret_cast<PyObject*>(Py_TYPE(total));
    if (Py_IS_TYPE(row, ndarray) && (PyFloat_CheckExact(total) || numpys_own(kFloat64, total_type))) return true;
    static PyObject* const name = PyUnicode_InternFromString("base");  // kept for the process
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    Ref base = Ref::steal(PyObject_GetAttr(array, name));
    if (!base) {
        PyErr_Clear();
        return false;
    }
    return base.get() == Py_None;
}

// Row j of the response matrix scaled to unit sum, response_matrix[j] / np.sum(response_matrix[j]),
// made on first use and kept for the call; null with the error pending. The channel loop samples it
// at each of the P entries of ref_E_axis, so a shorter row (the matrix changed since the entry
// check, or a subclass's indexing gave one) is refused.
ReferenceRow* reference_row(respgrid::ReferenceRows& rows, PyObject* response_matrix,
                            Py_ssize_t j, Py_ssize_t P, WorkClock& clock) noexcept {
    if (ReferenceRow* known = rows.find(j)) return known;
    Ref index = Ref::steal(PyLong_FromSsize_t(j));
    if (!index) return nullptr;
    Ref row = Ref::steal(PyObject_GetItem(response_matrix, index.get()));
    if (!row) return nullptr;
    Ref sum = frame::np_attr(kSum);
    if (!sum) return nullptr;
    Ref again = Ref::steal(PyObject_GetItem(response_matrix, index.get()));
    if (!again) return nullptr;
    Ref total = Ref::steal(PyObject_CallOneArg(sum.get(), again.get()));
    if (!total) return nullptr;
    Ref quotient = Ref::steal(PyNumber_TrueDivide(row.get(), total.get()));
    if (!quotient) return nullptr;
    // A memory view takes None as no view at all; the row would then read as one of no values.
    if (quotient.get() == Py_None) {
        PyErr_Format(PyExc_TypeError,
                     "response_matrix[%zd] / np.sum(response_matrix[%zd]) gave None, not a row of values",
                     j, j);
        return nullptr;
    }
    // Asked before the view below holds a reference of its own (taking a plain ndarray's view runs
    // no Python code).
    const bool alone = held_by_call_alone(quotient.get(), row.get(), total.get());
    // A failure below fails the call, so the half-made entry is never looked up.
    ReferenceRow* added = rows.add(j);
    if (added == nullptr || !added->view.acquire(quotient.get())) return nullptr;
    const frame::ArrayView<1>& view = added->view.view();
    const Py_ssize_t length = view.shape(0);
    if (length < P) {
        PyErr_Format(PyExc_ValueError,
                     "response_matrix[%zd] has %zd values, fewer than the %zd entries of ref_E_axis",
                     j, length, P);
        return nullptr;
    }
    const Strided values{view.data(), view.stride(0), P};
    if (alone && direct(values)) {
        added->values = reinterpret_cast<const double*>(values.data);
        added->row = std::move(quotient);
    } else {
        // Copied while the view just taken is good; the quotient is not read again.
        added->values = own_values(values, added->copy);
        added->view.release();
        if (added->values == nullptr) return nullptr;
    }
    // NumPy's sum and division, a pass over the row each.
    return clock.advance(2 * length) ? added : nullptr;
}

// What one respgrid_cy call holds from binding to return: the argument views, the rows' spans in
// the store, the slots with their work rows and searches, the reference-row cache and the result
// arrays being filled. Several kilobytes in all, so they live on the heap: a call that re-enters
// respgrid_cy through Python code (a replaced np.sum, a subclass's indexing) then costs the
// native stack only its frames, and the interpreter's recursion limit trips before the stack
// runs out. Members are destroyed in reverse order: the result arrays and per-row views first,
// the argument views last.
struct DriverState {
    ArrayView<2> response_matrix;
    ArrayView<1> ref_indices, ref_E_axis, requested_indices, requested_E_axis;
    frame::Growable<RowSpan, 1024, frame::RawHeap> spans;  // one per requested row
    KeptStore kept;
    Call call;
    // The two vectors each row reads with the lock held, taken again for every row: Python code
    // the rows before ran may have replaced their memory.
    ArrayView<1> requested_now, ref_indices_now;
    respgrid::NewArray<std::int64_t> pointers;
    respgrid::NewArray<std::int32_t> columns;
    respgrid::NewArray<double> values;
};

PyObject* drive_call(const DriverArgs& a, DriverState& state) noexcept;

constexpr int kDriverLine = __LINE__ + 1;
PyObject* respgrid_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    frame::Bound<kArgumentCount> bound;
    if (!bound.bind(kDriverSpec, args, nargs, kwnames)) {
        return frame::fail({kDriverQualname, kPath, kDriverLine});
    }
    for (std::size_t p = 0; p < kArgumentCount; ++p) {
        if (!frame::check_array_type(kArgumentNames[p], bound[p])) return nullptr;
    }
    const std::unique_ptr<DriverState> state(new (std::nothrow) DriverState);
    if (!state) {
        PyErr_NoMemory();
        return frame::fail({kDriverQualname, kPath, kDriverLine});
    }
    DriverState& s = *state;
    if (!s.response_matrix.acquire(bound[kMatrixArg], kArrayLabel) ||
        !s.ref_indices.acquire(bound[kRefIndicesArg], kArrayLabel) ||
        !s.ref_E_axis.acquire(bound[kRefAxisArg], kArrayLabel) ||
        !s.requested_indices.acquire(bound[kRequestsArg], kArrayLabel) ||
        !s.requested_E_axis.acquire(bound[kAxisArg], kArrayLabel)) {
        return frame::fail({kDriverQualname, kPath, kDriverLine});
    }
    DriverArgs driver_args{{}, s.response_matrix, s.ref_indices, s.ref_E_axis, s.requested_indices,
                           s.requested_E_axis};
    for (std::size_t p = 0; p < kArgumentCount; ++p) driver_args.objects[p] = bound[p];
    PyObject* result = drive_call(driver_args, s);
    if (result == nullptr) return frame::fail({kDriverQualname, kPath, kDriverLine});
    return result;
}

// The views native code reads, taken again after each stretch of Python code (NumPy's, a
// subclass's indexing), which may have replaced their memory or changed their lengths; each is
// checked against the length the call began with, and false comes with the error pending.
// Before row i is planned: the requested energies and ref_indices.
bool take_row_inputs(DriverState& state, const DriverArgs& a) noexcept {
    return take_again(state.requested_now, a.objects[kRequestsArg], kArgumentNames[kRequestsArg],
                      a.requested_indices.shape(0)) &&
           take_again(state.ref_indices_now, a.objects[kRefIndicesArg], kArgumentNames[kRefIndicesArg],
                      a.ref_indices.shape(0));
}

// Once a row's reference rows are at hand: the writable view of its slot's work row, where NumPy's
// division gave a new one.
bool take_row_output(const Call& c, Slot& s) noexcept {
    PyObject* work_row = s.work_row.object();
    if (s.out_row.view().exporter() == work_row) return true;
    s.out_row.release();
    if (!s.out_row.acquire(work_row)) return false;
    if (s.out_row.view().shape(0) != c.channels) {
        PyErr_Format(PyExc_ValueError, "the work row holds %zd values, expected %zd", s.out_row.view().shape(0),
                     c.channels);
        return false;
    }
    return true;
}

// The rows a batch holds. The call's work rows take up to kBatchRows rows and as many as fit
// kBatchBytes (one at least): one batch of them when the call has no more rows, otherwise two
// batches of half as many, which take turns, so that a batch's channel loops and the batch before's
// gathers, which share a release, touch no more memory than one batch did.
int batch_rows(Py_ssize_t N, Py_ssize_t M) noexcept {
    const Py_ssize_t fit = kBatchBytes / (std::max<Py_ssize_t>(M, 1) * Py_ssize_t(sizeof(double)));
    const Py_ssize_t rows = std::max<Py_ssize_t>(1, std::min(Py_ssize_t{kBatchRows}, fit));
    return int(N <= rows ? std::max<Py_ssize_t>(N, 1) : std::max<Py_ssize_t>(rows / 2, 1));
}

// Whether the np.empty that made `result` and the np.nansum the rows go to are NumPy's own and the
// result a plain ndarray: then no Python code sees the work rows (Call::rows_private). A failed
// look-up of np.nansum says no, and is left for the row that calls it.
bool private_rows(PyObject* empty, PyObject* result) noexcept {
    if (!numpys_own(kEmpty, empty) || !Py_IS_TYPE(result, frame::state().ndarray)) return false;
    Ref nansum = frame::np_attr(kNansum);
    if (!nansum) PyErr_Clear();
    return numpys_own(kNansum, nansum.get());
}

// The work rows of the call's slots from one np.empty: np.empty(M) for a call of one row, the rows
// of np.empty((R, M)) otherwise, R being B or, when the call has more than one batch, 2B (a half of
// the slots for each batch in turn). False with the error pending.
bool make_work_rows(Call& c, int R, Py_ssize_t M) noexcept {
    PyObject* empty = nullptr;  // its identity only
    if (R == 1) {
        Ref result = frame::np_call_with_dtype(kEmpty, frame::python_int(M), kFloat64, &empty);
        if (!result || !hold_work_row(c.slots[0].work_row, result.get(), M)) return false;
        c.rows_private = private_rows(empty, result.get());
        return true;
    }
    const auto shape = [R, M] { return Ref::steal(Py_BuildValue("(nn)", Py_ssize_t(R), M)); };
    Ref rows = frame::np_call_with_dtype(kEmpty, shape, kFloat64, &empty);
    if (!rows) return false;
    Float64Var<2> checked(kArrayLabel, Access::read);
    if (rows.get() == Py_None) {
        frame::raise_cannot_convert(rows.get());
        return false;
    }
    if (!checked.assign(rows.get())) return false;
    if (checked.view().shape(0) != R || checked.view().shape(1) != M) {
        PyErr_Format(PyExc_ValueError, "the work rows hold %zd by %zd values, expected %d by %zd",
                     checked.view().shape(0), checked.view().shape(1), R, M);
        return false;
    }
    for (int k = 0; k < R; ++k) {
        Ref row = Ref::steal(PySequence_GetItem(rows.get(), k));
        if (!row || !hold_work_row(c.slots[k].work_row, row.get(), M)) return false;
    }
    // NumPy's own np.empty((R, M)) gives R rows of fresh memory, apart from each other.
    c.rows_private = private_rows(empty, rows.get());
    return true;
}

// A batch: requested rows [first, first + count) in slots[0, count), one half of the call's slots.
struct Batch {
    Py_ssize_t first = 0;
    int count = 0;
    Slot* slots = nullptr;
};

// Row i's requested energy, read once here and checked where it is used, its interval and its two
// reference rows; false with the error pending.
struct RowReferences {
    double x;
    Interval interval;
    ReferenceRow* row_a;
    ReferenceRow* row_b;
};
bool find_references(DriverState& state, const DriverArgs& a, Py_ssize_t i, RowReferences& out) noexcept {
    Call& c = state.call;
    const Py_ssize_t L = a.ref_indices.shape(0), P = a.ref_E_axis.shape(0);
    if (!take_row_inputs(state, a)) return false;
    out.x = state.requested_now.at(i);
    if (!find_interval(state.ref_indices_now, a.objects[kRefIndicesArg], L, i, out.x, out.interval, c.clock)) {
        return false;
    }
    out.row_b = reference_row(c.rows, a.objects[kMatrixArg], out.interval.j, P, c.clock);
    if (out.row_b == nullptr) return false;
    out.row_a = reference_row(c.rows, a.objects[kMatrixArg], out.interval.j - 1, P, c.clock);
    return out.row_a != nullptr;
}

// The rest of row i's plan in slot s once its reference rows are at hand: the work row's view and
// plan_row. False with the error pending.
bool plan_with_references(Call& c, Slot& s, const RowReferences& r) noexcept {
    return take_row_output(c, s) && plan_row(c, s, r.x, r.interval.E_a, *r.row_a, r.interval.E_b, *r.row_b);
}

// With the lock: each row's interval and reference rows, its regions moved to its energy and its
// channel loop's job; the call's first row is planned by begin_call. False with the error pending.
bool plan_batch(DriverState& state, const DriverArgs& a, const Batch& batch) noexcept {
    for (int k = batch.first == 0 ? 1 : 0; k < batch.count; ++k) {
        if (PyErr_CheckSignals() < 0) return frame::fail({kDriverQualname, kPath, __LINE__});
        RowReferences references;
        if (!find_references(state, a, batch.first + k, references)) {
            return frame::fail({kDriverQualname, kPath, __LINE__});
        }
        if (!plan_with_references(state.call, batch.slots[k], references)) {
            return frame::fail({kDriverQualname, kPath, __LINE__});
        }
    }
    return true;
}

// One release of the lock for this batch's channel loops and the batch before's gathers, with the
// view the loops read taken again right before it and a row's worth of pooled blocks taken ahead
// of each gather. False with the error pending.
bool release_batch(DriverState& state, const Batch& batch, const Batch& gathered) noexcept {
    Call& c = state.call;
    // Rows that Python code may see are built one at a time, each right before its sum.
    const int built = c.rows_private ? batch.count : 0;
    if (built == 0 && gathered.count == 0) return true;
    if (built > 0 && !take_loop_views(c, batch.slots, built)) {
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    state.kept.take_pooled(gathered.count * c.channels);  // a row keeps at most its M entries
    if (!build_and_gather(c, batch.slots, built, gathered.slots, gathered.count, state.kept,
                          state.spans.data())) {
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    return true;
}

// With the lock: the rows of the batch before whose gathers did not keep their entries, settled
// (NumPy's division and a gather again, MemoryError, a signal handler's exception). False with
// the error pending.
bool settle_batch(DriverState& state, const Batch& gathered) noexcept {
    for (int k = 0; k < gathered.count; ++k) {
        Slot& s = gathered.slots[k];
        if (!settle_gather(s, state.call.channels, state.kept, state.spans.data()[s.gather.index],
                           state.call.clock)) {
            return frame::fail({kDriverQualname, kPath, __LINE__});
        }
    }
    return true;
}

// With the lock held, no release between: the gathers of the first `count` rows of the batch, whose
// divisions have run (a flagged one divided by NumPy and gathered again). False with the error
// pending.
bool gather_now(DriverState& state, const Batch& batch, int count) noexcept {
    Call& c = state.call;
    for (int k = 0; k < count; ++k) {
        Slot& s = batch.slots[k];
        state.kept.take_pooled(c.channels);
        RowSpan& span = state.spans.data()[s.gather.index];
        if (!run_gather(s.gather, state.kept, span, c.clock) ||
            !settle_gather(s, c.channels, state.kept, span, c.clock)) {
            return false;
        }
    }
    return true;
}

// Row i on the one-row-at-a-time road, for work rows that Python code may see (Call::rows_private
// is false): its channel loop writes the call's own row from requested_E_axis as it is now, the
// work row's view is taken again and the row copied into it, then np.nansum (`nansum`), NumPy's
// division and the gather (normalise_and_keep), all before the next row's Python code. False with
// the error pending.
bool build_exposed_row(DriverState& state, Slot& s, Py_ssize_t i, PyObject* nansum) noexcept {
    Call& c = state.call;
    const Py_ssize_t M = c.channels;
    if (!take_loop_views(c, &s, 1)) return false;
    double* own = c.own_row.fresh(std::size_t(M));
    if (own == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    s.job.out_row = {reinterpret_cast<char*>(own), Index(sizeof(double)), M};
    bool built;
    {
        WorkClock::Unlocked unlocked(c.clock, {retake_after_look, &c});
        built = fill(c, s);
    }
    if (!built) return frame::fail({kRowQualname, kPath, __LINE__});
    s.out_row.release();
    if (!s.out_row.acquire(s.work_row.object())) return false;
    const ArrayView<1>& out = s.out_row.view();
    if (out.shape(0) != M) {
        PyErr_Format(PyExc_ValueError, "the work row holds %zd values, expected %zd", out.shape(0), M);
        return false;
    }
    for (Py_ssize_t k = 0; k < M; ++k) out.set(k, own[k]);
    s.out_row.release();
    Ref total = Ref::steal(PyObject_CallOneArg(nansum, s.work_row.object()));
    if (!total || !c.clock.advance(2 * M)) return false;
    return normalise_and_keep(s, total.get(), M, c.own_row, c.clock, state.kept, state.spans.data()[i]);
}

// What a batch's normalisation leaves to the release that follows.
enum class Normalised {
    failed,           // the error pending
    gathers_pending,  // the batch's gathers, which the next release runs
    gathered,         // nothing: the rows are gathered already
};

// With the lock: each row's sum through np.nansum and its division, now by NumPy or left to its
// gather; for rows that Python code may see, the whole row one at a time (build_exposed_row).
Normalised normalise_batch(DriverState& state, const Batch& batch) noexcept {
    Call& c = state.call;
    const Py_ssize_t M = c.channels;
    for (int k = 0; k < batch.count; ++k) {
        Slot& s = batch.slots[k];
        Ref nansum = frame::np_attr(kNansum);
        if (!nansum) return frame::fail({kDriverQualname, kPath, __LINE__}), Normalised::failed;
        if (c.rows_private && !numpys_own(kNansum, nansum.get())) {
            // Another's np.nansum (`np` rebound during the call) sees the rows from here on: the
            // rows divided so far keep what they hold now, and this row and the rest go one at a
            // time, built again right before their sums.
            if (!gather_now(state, batch, k)) {
                return frame::fail({kDriverQualname, kPath, __LINE__}), Normalised::failed;
            }
            c.rows_private = false;
        }
        if (!c.rows_private) {
            if (!build_exposed_row(state, s, batch.first + k, nansum.get())) {
                return frame::fail({kDriverQualname, kPath, __LINE__}), Normalised::failed;
            }
            continue;
        }
        Ref total = Ref::steal(PyObject_CallOneArg(nansum.get(), s.work_row.object()));
        // np.nansum makes a copy of the row with its NaN replaced, then sums it.
        if (!total || !c.clock.advance(2 * M)) {
            return frame::fail({kDriverQualname, kPath, __LINE__}), Normalised::failed;
        }
        switch (normalise(s, batch.first + k, total.get(), M, c.division_type.get(), c.clock)) {
        case Division::failed: return frame::fail({kDriverQualname, kPath, __LINE__}), Normalised::failed;
        case Division::may_raise: c.scan_magnitudes = false; break;
        case Division::left_to_gather:
        case Division::by_numpy: break;
        }
        s.total = std::move(total);
    }
    return c.rows_private ? Normalised::gathers_pending : Normalised::gathered;
}

// Progress that never looks for signals.
struct Uninterrupted final : Progress {
    bool advance(Index) noexcept override { return true; }
};

// The three result arrays, filled in one release: the row pointers from the rows' spans, and the
// kept entries copied span by span in row order (spans that follow each other in the store as
// one). Null with the error pending.
PyObject* finish(DriverState& state, Py_ssize_t N) noexcept {
    const RowSpan* spans = state.spans.data();
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < N; ++i) kept += spans[i].count;
    respgrid::NewArray<std::int64_t>& pointers = state.pointers;
    respgrid::NewArray<std::int32_t>& columns = state.columns;
    respgrid::NewArray<double>& values = state.values;
    if (!pointers.make(N + 1, kInt64) || !columns.make(kept, kInt32) ||
        !values.make(kept, kFloat64)) {
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    // Arrays that Python code may hold (another's np.empty made them) may have been given new
    // memory by the later calls: their buffers are taken again, and they are filled with the lock
    // held and no look for signals, so that no Python code runs until they are full.
    const bool seen = pointers.seen() || columns.seen() || values.seen();
    if (seen && (!pointers.take_buffer() || !columns.take_buffer() || !values.take_buffer())) {
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    Uninterrupted uninterrupted;
    WorkClock& looking = state.call.clock;
    Progress& clock = seen ? static_cast<Progress&>(uninterrupted) : looking;
    bool copied = true;
    {
        std::optional<WorkClock::Unlocked> unlocked;
        if (!seen) unlocked.emplace(looking);
        std::int64_t* row_ptr = pointers.data();
        row_ptr[0] = 0;
        for (Py_ssize_t i = 0; i < N && copied; ++i) {
            row_ptr[i + 1] = row_ptr[i] + spans[i].count;
            if (i % kWorkPiece == kWorkPiece - 1) copied = clock.advance(kWorkPiece);
        }
        for (Py_ssize_t i = 0; i < N && copied;) {
            const Py_ssize_t begin = spans[i].begin, at = row_ptr[i];
            Py_ssize_t end = begin + spans[i].count;
            for (++i; i < N && spans[i].begin == end; ++i) end += spans[i].count;
            copied = state.kept.copy_range(begin, end - begin, columns.data() + at, values.data() + at, clock);
        }
    }
    if (!copied) return frame::fail({kDriverQualname, kPath, __LINE__});
    Ref pointer_array = pointers.take(), column_array = columns.take(), value_array = values.take();
    PyObject* result = PyTuple_Pack(3, pointer_array.get(), column_array.get(), value_array.get());
    return result != nullptr ? result : frame::fail({kDriverQualname, kPath, __LINE__});
}

// The call's first stage, the setup every later row relies on, each step at its point in the
// one-row-at-a-time order: the entry check, the rows' spans and the work rows (np.empty); then the
// first row's plan with what the call keeps from it: the writable view of ref_indices before its
// interval, the writable views of requested_E_axis and ref_E_axis (ref_E_axis's search bound from
// it) once its reference rows are made, and the maximum of the requested axis (np.max, taken once
// for the call) before its region lists. False with the error pending and the driver's entry.
bool begin_call(DriverState& state, const DriverArgs& a, int B) noexcept {
    if (!check_driver_inputs(a, state.requested_now)) return frame::fail({kDriverQualname, kPath, __LINE__});
    const Py_ssize_t N = a.requested_indices.shape(0), M = a.requested_E_axis.shape(0);
    Call& c = state.call;
    c.E_axis_object = a.objects[kAxisArg];
    c.channels = M;
    if (!state.spans.reserve(std::size_t(N))) {
        PyErr_NoMemory();
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    for (Py_ssize_t i = 0; i < N; ++i) state.spans.push_back(RowSpan{});
    if (!make_work_rows(c, N > B ? 2 * B : B, M)) return frame::fail({kDriverQualname, kPath, __LINE__});
    if (N == 0) return true;
    c.division_type = native_division_type(c.slots[0].work_row.object());
    if (PyErr_CheckSignals() < 0) return frame::fail({kDriverQualname, kPath, __LINE__});
    const Py_ssize_t L = a.ref_indices.shape(0), P = a.ref_E_axis.shape(0);
    if (!c.ref_indices.acquire(a.objects[kRefIndicesArg]) ||
        !same_length(kArgumentNames[kRefIndicesArg], c.ref_indices.view().shape(0), L)) {
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    RowReferences references;
    if (!find_references(state, a, 0, references)) return frame::fail({kDriverQualname, kPath, __LINE__});
    if (!c.E_axis.acquire(a.objects[kAxisArg]) || !c.ref_axis.acquire(a.objects[kRefAxisArg]) ||
        !same_length(kArgumentNames[kAxisArg], c.E_axis.view().shape(0), M) ||
        !same_length(kArgumentNames[kRefAxisArg], c.ref_axis.view().shape(0), P)) {
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    if (!c.ref_bound.assign(strided(c.ref_axis.view()), c.clock)) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    Slot& s = c.slots[0];
    if (!take_row_output(c, s)) return frame::fail({kDriverQualname, kPath, __LINE__});
    // interpolate_response_row's first step on the first row.
    if (!axis_maximum(c.E_axis_object, c.max_value) || !c.clock.advance(M)) {
        frame::fail({kRowQualname, kPath, __LINE__});
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    c.scratch = make_channel_scratch();
    if (!c.scratch) {
        PyErr_NoMemory();
        frame::fail({kRowQualname, kPath, __LINE__});
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    if (!plan_row(c, s, references.x, references.interval.E_a, *references.row_a, references.interval.E_b,
                  *references.row_b)) {
        return frame::fail({kDriverQualname, kPath, __LINE__});
    }
    return true;
}

// The road of one call: its first stage (begin_call), then the batches in turn, each planned with
// the lock held, its channel loops run in the release that runs the gathers of the batch before,
// its flagged rows of the batch before settled and its own rows normalised with the lock again; a
// last release for the last batch's gathers, and the result.
PyObject* drive_call(const DriverArgs& a, DriverState& state) noexcept {
    const Py_ssize_t N = a.requested_indices.shape(0), M = a.requested_E_axis.shape(0);
    const int B = batch_rows(N, M);
    if (!begin_call(state, a, B)) return nullptr;
    Call& c = state.call;

    Batch gathered;  // the batch before, whose gathers are still to run
    for (Py_ssize_t first = 0; first < N || gathered.count > 0;) {
        // Rows that Python code may see go one at a time.
        const int rows = c.rows_private ? B : 1;
        const Batch batch{first, int(std::min<Py_ssize_t>(rows, N - first)),
                          c.slots + (gathered.slots == c.slots ? B : 0)};
        if (!plan_batch(state, a, batch) || !release_batch(state, batch, gathered) ||
            !settle_batch(state, gathered)) {
            return nullptr;
        }
        const Normalised normalised = normalise_batch(state, batch);
        if (normalised == Normalised::failed) return nullptr;
        gathered = normalised == Normalised::gathers_pending ? batch : Batch{};
        first += batch.count;
    }
    return finish(state, N);
}

}  // namespace

namespace respgrid {

extern constexpr frame::FunctionSpec kDriverSpec{"respgrid_cy", kDriverQualname, kDriverLine, kDriverParams,
                                                 kArgumentNames, respgrid_entry};

}  // namespace respgrid
