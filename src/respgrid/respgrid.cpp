// Detector-response resampling: calculate_regions gives the region boundaries of a response row at
// one incident energy; respgrid_cy rebuilds the response for requested incident energies on a
// requested deposited-energy axis, region by region, and returns it in CSR form.
#include "frame/binder.hpp"
#include "frame/buffer.hpp"
#include "frame/np.hpp"
#include "frame/traceback.hpp"
#include "respgrid_module.hpp"
#include "respgrid_sparse.hpp"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace respgrid {

frame::Name kFloat64{"float64"};
frame::Name kMax{"max"};
frame::Name kAsarray{"asarray"};
frame::Name kType{"type"};

bool same_length(const char* name, Py_ssize_t now, Py_ssize_t expected) noexcept {
    if (now == expected) return true;
    PyErr_Format(PyExc_ValueError, "%s changed length during the call, from %zd to %zd values", name,
                 expected, now);
    return false;
}

}  // namespace respgrid

namespace {

using namespace respgrid;
using frame::Access;
using frame::ArrayView;
using frame::Float64Var;
using frame::MemView;
using frame::Name;
using frame::Ref;

constexpr double kElectronMass = 511.0;     // keV; backscatter formula and single-escape offset
constexpr double kPeakHalfWidth = 10.0;     // keV either side of the photopeak
constexpr Py_ssize_t kMaxChannels = Py_ssize_t{1} << 31;  // column positions are int32

Name kEp{"E_p"};
Name kMaxValue{"max_value"};
Name kHasEscapePeaks{"has_escape_peaks"};
Name kResponseMatrix{"response_matrix"};
Name kRefIndices{"ref_indices"};
Name kRefEAxis{"ref_E_axis"};
Name kRequestedIndices{"requested_indices"};
Name kRequestedEAxis{"requested_E_axis"};
Name kEmpty{"empty"};
Name kSum{"sum"};
Name kNansum{"nansum"};
Name kInt64{"int64"};
Name kInt32{"int32"};
Name* const kNames[] = {&kEmpty, &kFloat64, &kSum, &kNansum, &kMax, &kAsarray, &kInt64, &kInt32,
                        &kType};
Name* const kRegionsParams[] = {&kEp, &kMaxValue, &kHasEscapePeaks};
Name* const kDriverParams[] = {&kResponseMatrix, &kRefIndices, &kRefEAxis, &kRequestedIndices,
                               &kRequestedEAxis};

ORVEX_COLD PyObject* fail(const char* qualname, int line) noexcept {
    frame::add_traceback({qualname, kPath, line});
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Region boundaries

// Sets one list item from a new float; false when the float could not be made.
bool set_float(PyObject* list, Py_ssize_t index, double value) noexcept {
    PyObject* item = PyFloat_FromDouble(value);
    if (item == nullptr) return false;
    PyList_SET_ITEM(list, index, item);
    return true;
}

extern const frame::FunctionSpec kRegionsSpec;

constexpr int kRegionsLine = __LINE__ + 1;
PyObject* calculate_regions_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    frame::Bound<3> bound;
    if (!bound.bind(kRegionsSpec, args, nargs, kwnames)) return fail(kRegionsQualname, kRegionsLine);
    double E_p;
    if (!frame::to_double(bound[0], E_p)) return fail(kRegionsQualname, __LINE__);
    double max_value;
    if (!frame::to_double(bound[1], max_value)) return fail(kRegionsQualname, __LINE__);
    if (!frame::check_flag("has_escape_peaks", bound[2])) return nullptr;
    PyObject* regions = calculate_regions(E_p, max_value, bound[2]);
    if (regions == nullptr) return fail(kRegionsQualname, kRegionsLine);
    return regions;
}

}  // namespace

PyObject* respgrid::calculate_regions(double E_p, double max_value, PyObject* has_escape_peaks) noexcept {
    const double s = E_p + E_p;
    const double q = s / kElectronMass;
    const double d = q + 1.0;
    const double E_bs = E_p / d;
    const double E_ce = E_p - E_bs;
    const int escape = PyObject_IsTrue(has_escape_peaks);
    if (escape < 0) return fail(kRegionsQualname, __LINE__);

    Ref regions = Ref::steal(PyList_New(escape ? 8 : 6));
    if (!regions) return fail(kRegionsQualname, __LINE__);
    PyObject* list = regions.get();
    PyList_SET_ITEM(list, 0, Py_NewRef(frame::state().int_zero));
    bool made = set_float(list, 1, E_bs) && set_float(list, 2, E_ce) &&
                set_float(list, 3, E_p - kPeakHalfWidth) && set_float(list, 4, E_p + kPeakHalfWidth);
    if (escape) {
        made = made && set_float(list, 5, E_p - kElectronMass) &&
               set_float(list, 6, E_p - kDoubleEscape) && set_float(list, 7, max_value);
    } else {
        made = made && set_float(list, 5, max_value);
    }
    if (!made) return fail(kRegionsQualname, __LINE__);
    // The interpreter's stable sort: equal values (the int 0 and a float 0.0) keep their order.
    if (escape && PyList_Sort(list) < 0) return fail(kRegionsQualname, __LINE__);
    return regions.release();
}

namespace {

// ---------------------------------------------------------------------------------------------
// The resampling driver

struct DriverArgs {
    PyObject* objects[5];
    const ArrayView<2>& response_matrix;
    const ArrayView<1>& ref_indices;
    const ArrayView<1>& ref_E_axis;
    const ArrayView<1>& requested_indices;
    const ArrayView<1>& requested_E_axis;
};

constexpr const char* kDriverParamNames[] = {"response_matrix", "ref_indices", "ref_E_axis",
                                             "requested_indices", "requested_E_axis"};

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

// The inputs the resampling reads through, checked before any row is built. False with the error
// pending.
bool check_driver_inputs(const DriverArgs& a) noexcept {
    for (int p = 0; p < 5; ++p) {
        if (a.objects[p] == Py_None) {
            frame::raise_none_array("respgrid_cy", kDriverParamNames[p]);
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
    for (Py_ssize_t i = 0; i < N; ++i) {
        const double E = a.requested_indices.at(i);
        if (!inside(E, lo, hi)) {
            raise_outside_range(i, E, lo, hi);
            return false;
        }
        if (i % kSignalInterval == kSignalInterval - 1 && PyErr_CheckSignals() < 0) return false;
    }
    return true;
}

struct Interval {
    Py_ssize_t j;  // the upper reference row; j - 1 is the lower one
    double E_a, E_b;
};

// The interval of requested energy x in a view of ref_indices taken for this row: Python code run
// by the call (NumPy's, or a subclass's) may have changed the array since the entry check, so the
// range is checked again on the values there now. The view holds L values (the caller checks).
// False with the entry check's ValueError pending, or a signal handler's exception.
bool find_interval(const ArrayView<1>& ref_indices, Py_ssize_t L, Py_ssize_t i, double x,
                   Interval& out, WorkClock& clock) noexcept {
    const double lo = ref_indices.at(0), hi = ref_indices.at(L - 1);
    Py_ssize_t j = 0;
    for (bool below = true; below;) {
        const Py_ssize_t end = std::min(L, j + kWorkPiece), from = j;
        while (j < end && x > ref_indices.at(j)) ++j;
        below = j == end && j < L;
        if (!clock.advance(j - from + 1)) return false;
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
    // A failure below fails the call, so the half-made entry is never looked up.
    ReferenceRow* added = rows.add(j);
    if (added == nullptr || !added->view.acquire(quotient.get())) return nullptr;
    added->row = std::move(quotient);
    const Py_ssize_t length = added->view.view().shape(0);
    if (length < P) {
        PyErr_Format(PyExc_ValueError,
                     "response_matrix[%zd] has %zd values, fewer than the %zd entries of ref_E_axis",
                     j, length, P);
        return nullptr;
    }
    // NumPy's sum and division, a pass over the row each.
    return clock.advance(2 * length) ? added : nullptr;
}

// The first row takes the writable views of the two axes and the native copy of ref_E_axis;
// later rows only take their work row's view again if NumPy's division gave a new work row. Python
// code has run since the call read M and P, so every view is checked against them.
bool take_row_views(Call& c, const DriverArgs& a, Slot& s, bool first) noexcept {
    if (first) {
        if (!c.E_axis.acquire(a.objects[4]) || !c.ref_axis.acquire(a.objects[2])) return false;
        if (!same_length("requested_E_axis", c.E_axis.view().shape(0), c.channels) ||
            !same_length("ref_E_axis", c.ref_axis.view().shape(0), a.ref_E_axis.shape(0))) {
            return false;
        }
        if (!c.ref_bound.assign(strided(c.ref_axis.view()), c.clock)) {
            if (!PyErr_Occurred()) PyErr_NoMemory();
            return false;
        }
    }
    PyObject* work_row = s.work_row.object();
    if (s.out_row.view().exporter() != work_row) {
        s.out_row.release();
        if (!s.out_row.acquire(work_row)) return false;
        if (s.out_row.view().shape(0) != c.channels) {
            PyErr_Format(PyExc_ValueError, "the work row holds %zd values, expected %zd",
                         s.out_row.view().shape(0), c.channels);
            return false;
        }
    }
    return true;
}

// A view of a one-dimensional argument taken again for this row, checked against the length the
// call began with; false with the error pending.
bool take_again(ArrayView<1>& view, PyObject* object, const char* name, Py_ssize_t expected) noexcept {
    return view.acquire(object, kArrayLabel) && same_length(name, view.shape(0), expected);
}


// The row pointers into the new array, a piece at a time for the clock; false when it asked to stop.
bool copy_pointers(const respgrid::Gathered<std::int64_t>& row_ptr, std::int64_t* out,
                   respgrid::Progress& progress) noexcept {
    for (Py_ssize_t first = 0; first < row_ptr.size(); first += kWorkPiece) {
        const Py_ssize_t count = std::min(kWorkPiece, row_ptr.size() - first);
        std::memcpy(out + first, row_ptr.data() + first, std::size_t(count) * sizeof *out);
        if (!progress.advance(count)) return false;
    }
    return true;
}

// The rows a batch holds: up to kBatchRows, as many as fit kBatchBytes (one at least), and no more
// than the call has.
int batch_rows(Py_ssize_t N, Py_ssize_t M) noexcept {
    const Py_ssize_t fit = kBatchBytes / (std::max<Py_ssize_t>(M, 1) * Py_ssize_t(sizeof(double)));
    return int(std::max<Py_ssize_t>(1, std::min({Py_ssize_t{kBatchRows}, fit, N})));
}

// The work rows of the call's batches from one np.empty: np.empty(M) for a batch of one row, the
// rows of np.empty((B, M)) otherwise. False with the error pending.
bool make_work_rows(Call& c, int B, Py_ssize_t M) noexcept {
    if (B == 1) {
        Ref result = frame::np_call_with_dtype(kEmpty, frame::python_int(M), kFloat64);
        return result && hold_work_row(c.slots[0].work_row, result.get(), M);
    }
    const auto shape = [B, M] { return Ref::steal(Py_BuildValue("(nn)", Py_ssize_t(B), M)); };
    Ref rows = frame::np_call_with_dtype(kEmpty, shape, kFloat64);
    if (!rows) return false;
    Float64Var<2> checked(kArrayLabel, Access::read);
    if (rows.get() == Py_None) {
        frame::raise_cannot_convert(rows.get());
        return false;
    }
    if (!checked.assign(rows.get())) return false;
    if (checked.view().shape(0) != B || checked.view().shape(1) != M) {
        PyErr_Format(PyExc_ValueError, "the work rows hold %zd by %zd values, expected %d by %zd",
                     checked.view().shape(0), checked.view().shape(1), B, M);
        return false;
    }
    for (int k = 0; k < B; ++k) {
        Ref row = Ref::steal(PySequence_GetItem(rows.get(), k));
        if (!row || !hold_work_row(c.slots[k].work_row, row.get(), M)) return false;
    }
    return true;
}

// Ends the gathers of the previous batch's rows, in row order, and closes each row's pointer;
// false with the error pending.
bool settle_batch(Call& c, int pending, Py_ssize_t M, KeptStore& kept,
                  respgrid::Gathered<std::int64_t>& row_ptr) noexcept {
    for (int k = 0; k < pending; ++k) {
        Slot& s = c.slots[k];
        if (!settle_deferred(s.deferred, s.total.get(), s.work_row, M, kept, c.clock) ||
            !row_ptr.push(s.deferred.end)) {
            return false;
        }
    }
    return true;
}

// The channel loops a gather that did not keep its entries left for after its settling, on the
// work rows as they are now; false with the error pending.
bool fill_left_rows(Call& c, const DriverArgs& a, int count) noexcept {
    bool left = false;
    for (int k = 0; k < count; ++k) {
        if (c.slots[k].filled) continue;
        left = true;
        if (!take_row_views(c, a, c.slots[k], false)) return false;
    }
    if (!left) return true;
    if (!take_loop_views(c, count)) return false;
    for (int k = 0; k < count; ++k) {
        if (!c.slots[k].filled && !respgrid::fill_prepared_row(c, c.slots[k])) return false;
    }
    return true;
}

// What one respgrid_cy call holds from binding to return: the argument views, the gathered rows,
// the batch's slots with their work rows and searches, the reference-row cache and the result
// arrays being filled. Several kilobytes in all, so they live on the heap: a call that re-enters
// respgrid_cy through Python code (a replaced np.sum, a subclass's indexing) then costs the
// native stack only its frames, and the interpreter's recursion limit trips before the stack
// runs out. Members are destroyed in reverse order: the result arrays and per-row views first,
// the argument views last.
struct DriverState {
    ArrayView<2> response_matrix;
    ArrayView<1> ref_indices, ref_E_axis, requested_indices, requested_E_axis;
    respgrid::Gathered<std::int64_t> row_ptr;
    KeptStore kept;
    Call call;
    // The two vectors each row reads with the lock held, taken again for every row: Python code
    // the rows before ran may have replaced their memory.
    ArrayView<1> requested_now, ref_indices_now;
    respgrid::NewArray<std::int64_t> pointers;
    respgrid::NewArray<std::int32_t> columns;
    respgrid::NewArray<double> values;
};

PyObject* respgrid_kernel(const DriverArgs& a, DriverState& state) noexcept;

extern const frame::FunctionSpec kDriverSpec;

constexpr int kDriverLine = __LINE__ + 1;
PyObject* respgrid_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    frame::Bound<5> bound;
    if (!bound.bind(kDriverSpec, args, nargs, kwnames)) return fail(kDriverQualname, kDriverLine);
    for (std::size_t p = 0; p < 5; ++p) {
        if (!frame::check_array_type(kDriverParamNames[p], bound[p])) return nullptr;
    }
    const std::unique_ptr<DriverState> state(new (std::nothrow) DriverState);
    if (!state) {
        PyErr_NoMemory();
        return fail(kDriverQualname, kDriverLine);
    }
    DriverState& s = *state;
    if (!s.response_matrix.acquire(bound[0], kArrayLabel) || !s.ref_indices.acquire(bound[1], kArrayLabel) ||
        !s.ref_E_axis.acquire(bound[2], kArrayLabel) ||
        !s.requested_indices.acquire(bound[3], kArrayLabel) ||
        !s.requested_E_axis.acquire(bound[4], kArrayLabel)) {
        return fail(kDriverQualname, kDriverLine);
    }
    const DriverArgs driver_args{{bound[0], bound[1], bound[2], bound[3], bound[4]},
                                 s.response_matrix, s.ref_indices, s.ref_E_axis, s.requested_indices,
                                 s.requested_E_axis};
    PyObject* result = respgrid_kernel(driver_args, s);
    if (result == nullptr) return fail(kDriverQualname, kDriverLine);
    return result;
}

PyObject* respgrid_kernel(const DriverArgs& a, DriverState& state) noexcept {
    if (!check_driver_inputs(a)) return fail(kDriverQualname, __LINE__);
    const Py_ssize_t L = a.ref_indices.shape(0);
    const Py_ssize_t M = a.requested_E_axis.shape(0);
    PyObject* response_matrix = a.objects[0];

    respgrid::Gathered<std::int64_t>& row_ptr = state.row_ptr;
    KeptStore& kept = state.kept;
    // One pointer per requested row and the leading 0, room made once rather than by doublings
    // that copy the pointers so far each time.
    if (!row_ptr.reserve(a.requested_indices.shape(0) + 1) || !row_ptr.push(0)) {
        return fail(kDriverQualname, __LINE__);
    }

    const Py_ssize_t N = a.requested_indices.shape(0);
    const Py_ssize_t P = a.ref_E_axis.shape(0);
    Call& c = state.call;
    c.E_axis_object = a.objects[4];
    c.channels = M;
    const int B = batch_rows(N, M);
    if (!make_work_rows(c, B, M)) return fail(kDriverQualname, __LINE__);

    ArrayView<1>& requested_indices = state.requested_now;
    ArrayView<1>& ref_indices = state.ref_indices_now;
    Ref division_type;
    int pending = 0;  // slots holding rows of the previous batch, their gathers deferred
    for (Py_ssize_t first = 0; first < N;) {
        const int count = int(std::min<Py_ssize_t>(B, N - first));
        for (int k = 0; k < count; ++k) {
            const Py_ssize_t i = first + k;
            if (PyErr_CheckSignals() < 0) return fail(kDriverQualname, __LINE__);
            // Each requested energy is read once, here, and checked where it is used.
            if (!take_again(requested_indices, a.objects[3], "requested_indices", N)) {
                return fail(kDriverQualname, __LINE__);
            }
            const double x = requested_indices.at(i);
            if (i == 0 && (!c.ref_indices.acquire(a.objects[1]) ||
                           !same_length("ref_indices", c.ref_indices.view().shape(0), L))) {
                return fail(kDriverQualname, __LINE__);
            }
            if (!take_again(ref_indices, a.objects[1], "ref_indices", L)) return fail(kDriverQualname, __LINE__);
            Interval interval;
            if (!find_interval(ref_indices, L, i, x, interval, c.clock)) return fail(kDriverQualname, __LINE__);
            ReferenceRow* row_b = reference_row(c.rows, response_matrix, interval.j, P, c.clock);
            if (row_b == nullptr) return fail(kDriverQualname, __LINE__);
            ReferenceRow* row_a = reference_row(c.rows, response_matrix, interval.j - 1, P, c.clock);
            if (row_a == nullptr) return fail(kDriverQualname, __LINE__);
            Slot& s = c.slots[k];
            if (!take_row_views(c, a, s, i == 0)) return fail(kDriverQualname, __LINE__);
            if (!interpolate_response_row(c, s, x, interval.E_a, *row_a, interval.E_b, *row_b)) {
                return fail(kDriverQualname, __LINE__);
            }
        }
        // One release for the previous batch's gathers and this batch's channel loops.
        if (!take_loop_views(c, count)) return fail(kDriverQualname, __LINE__);
        if (!build_batch(c, pending, count)) return fail(kDriverQualname, __LINE__);
        if (!settle_batch(c, pending, M, kept, row_ptr)) return fail(kDriverQualname, __LINE__);
        if (!fill_left_rows(c, a, count)) return fail(kDriverQualname, __LINE__);

        for (int k = 0; k < count; ++k) {
            Slot& s = c.slots[k];
            Ref nansum = frame::np_attr(kNansum);
            if (!nansum) return fail(kDriverQualname, __LINE__);
            Ref total = Ref::steal(PyObject_CallOneArg(nansum.get(), s.work_row.object()));
            // np.nansum makes a copy of the row with its NaN replaced, then sums it.
            if (!total || !c.clock.advance(2 * M)) return fail(kDriverQualname, __LINE__);
            if (first == 0 && k == 0) division_type = native_division_type(s.work_row.object());
            if (!normalise(s, total.get(), division_type.get(), M, k * M, c, kept)) {
                return fail(kDriverQualname, __LINE__);
            }
            s.total = std::move(total);
        }
        pending = count;
        first += count;
    }
    // The last batch's gathers, in a release of their own.
    if (!build_batch(c, pending, 0) || !settle_batch(c, pending, M, kept, row_ptr)) {
        return fail(kDriverQualname, __LINE__);
    }

    // The three result arrays, filled in one release.
    respgrid::NewArray<std::int64_t>& pointers = state.pointers;
    respgrid::NewArray<std::int32_t>& columns = state.columns;
    respgrid::NewArray<double>& values = state.values;
    if (!pointers.make(row_ptr.size(), kEmpty, kInt64) || !columns.make(kept.size(), kEmpty, kInt32) ||
        !values.make(kept.size(), kEmpty, kFloat64)) {
        return fail(kDriverQualname, __LINE__);
    }
    bool copied;
    {
        WorkClock::Unlocked unlocked(c.clock);
        copied = copy_pointers(row_ptr, pointers.data(), c.clock) &&
                 kept.copy_to(columns.data(), values.data(), c.clock);
    }
    if (!copied) return fail(kDriverQualname, __LINE__);
    Ref pointer_array = pointers.take(), column_array = columns.take(), value_array = values.take();
    PyObject* result = PyTuple_Pack(3, pointer_array.get(), column_array.get(), value_array.get());
    if (result == nullptr) return fail(kDriverQualname, __LINE__);
    return result;
}
constexpr const char* kRegionsVarnames[] = {"E_p", "max_value", "has_escape_peaks"};
constexpr const char* kDriverVarnames[] = {"response_matrix", "ref_indices", "ref_E_axis",
                                           "requested_indices", "requested_E_axis"};

constexpr frame::FunctionSpec kRegionsSpec{"calculate_regions", kRegionsQualname, kRegionsLine,
                                           kRegionsParams, kRegionsVarnames, calculate_regions_entry};
constexpr frame::FunctionSpec kDriverSpec{"respgrid_cy", kDriverQualname, kDriverLine, kDriverParams,
                                          kDriverVarnames, respgrid_entry};

const frame::FunctionSpec* const kFunctions[] = {&kRegionsSpec, &kDriverSpec};
constexpr const char* kResolvedBuiltins[] = {"__import__", "enumerate", "Ellipsis", "id"};

// `np` is bound from the numpy module at this line of the module's set-up.
constexpr int kNumpyImportLine = __LINE__;

constexpr frame::ModuleConfig kConfig{
    .short_name = "respgrid",
    .full_name = "orvex.utils.numerics.accel.respgrid",
    .source_path = kPath,
    .init_name = "init orvex.utils.numerics.accel.respgrid",
    .reinit_message = "Module 'respgrid' has already been imported. Re-initialisation is not supported.",
    .numpy_import_line = kNumpyImportLine,
    .names = kNames,
    .functions = kFunctions,
    .resolved_builtins = kResolvedBuiltins,
    .integer_constants = true,
    .prepare = respgrid::prepare_kernels,
};

}  // namespace

PyMODINIT_FUNC PyInit_respgrid() {
    return frame::init_module(kConfig);
}
