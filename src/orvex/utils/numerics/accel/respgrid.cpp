// Detector-response resampling: calculate_regions gives the region boundaries of a response row at
// one incident energy; respgrid_cy rebuilds the response for requested incident energies on a
// requested deposited-energy axis, region by region, and returns it in CSR form.
#include "frame/binder.hpp"
#include "frame/buffer.hpp"
#include "frame/np.hpp"
#include "frame/traceback.hpp"

#include <cmath>
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using frame::Access;
using frame::ArrayView;
using frame::Float64Var;
using frame::MemView;
using frame::Name;
using frame::Ref;

constexpr const char* kPath = "orvex/utils/numerics/accel/respgrid";
constexpr const char* kArrayLabel = "float64_t";
constexpr const char* kRegionsQualname = "orvex.utils.numerics.accel.respgrid.calculate_regions";
constexpr const char* kRowQualname = "orvex.utils.numerics.accel.respgrid.interpolate_response_row";
constexpr const char* kDriverQualname = "orvex.utils.numerics.accel.respgrid.respgrid_cy";

constexpr double kElectronMass = 511.0;     // keV; backscatter formula and single-escape offset
constexpr double kPeakHalfWidth = 10.0;     // keV either side of the photopeak
constexpr double kDoubleEscape = 1022.0;    // keV
constexpr double kKeepThreshold = 1e-12;    // values not above it are dropped from the sparse rows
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
Name kFloat64{"float64"};
Name kSum{"sum"};
Name kNansum{"nansum"};
Name kMax{"max"};
Name kAsarray{"asarray"};
Name kInt64{"int64"};
Name kInt32{"int32"};
Name* const kNames[] = {&kEmpty, &kFloat64, &kSum, &kNansum, &kMax, &kAsarray, &kInt64, &kInt32};
Name* const kRegionsParams[] = {&kEp, &kMaxValue, &kHasEscapePeaks};
Name* const kDriverParams[] = {&kResponseMatrix, &kRefIndices, &kRefEAxis, &kRequestedIndices,
                               &kRequestedEAxis};

[[gnu::cold]] PyObject* fail(const char* qualname, int line) noexcept {
    frame::add_traceback({qualname, kPath, line});
    return nullptr;
}

[[gnu::cold]] bool fail_row(int line) noexcept {
    frame::add_traceback({kRowQualname, kPath, line});
    return false;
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

PyObject* calculate_regions(double E_p, double max_value, PyObject* has_escape_peaks) noexcept;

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

// The module-internal entry: a new region list, or null with the error pending and an entry for
// calculate_regions on the traceback.
PyObject* calculate_regions(double E_p, double max_value, PyObject* has_escape_peaks) noexcept {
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

// ---------------------------------------------------------------------------------------------
// Row interpolation

// A reference axis that never decreases and holds no NaN lets the sampling search bisect: the test
// `x > axis[k]` is then true on a prefix and false after it, so the first false position is the
// same as the linear scan's.
bool is_searchable(const ArrayView<1>& axis) noexcept {
    for (Py_ssize_t k = 0; k < axis.shape(0); ++k) {
        const double v = axis.at(k);
        if (std::isnan(v) || (k > 0 && v < axis.at(k - 1))) return false;
    }
    return true;
}

struct Axis {
    const ArrayView<1>& values;
    Py_ssize_t length;
    bool searchable;

    // The first position k at which `x > values[k]` is false, `length` if there is none. On a
    // searchable axis the search starts from `hint`, the previous answer: consecutive channels map
    // to nearby energies, so a short gallop from there usually settles it.
    Py_ssize_t first_not_below(double x, Py_ssize_t& hint) const noexcept {
        if (!searchable) {
            Py_ssize_t k = 0;
            while (k < length && x > values.at(k)) ++k;
            return k;
        }
        Py_ssize_t lo, hi;  // the answer lies in [lo, hi]
        Py_ssize_t k = hint;
        if (k < length && x > values.at(k)) {
            Py_ssize_t step = 1;
            lo = k + 1;
            while (lo + step - 1 < length && x > values.at(lo + step - 1)) {
                lo += step;
                step *= 2;
            }
            hi = std::min(length, lo + step - 1);
        } else {
            Py_ssize_t step = 1;
            hi = k;
            while (hi - step >= 0 && !(x > values.at(hi - step))) {
                hi -= step;
                step *= 2;
            }
            lo = std::max(Py_ssize_t{0}, hi - step + 1);
        }
        while (lo < hi) {
            const Py_ssize_t mid = lo + (hi - lo) / 2;
            if (x > values.at(mid)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        hint = lo;
        return lo;
    }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A reference row sampled at energy x by linear interpolation between its neighbouring channels;
// NaN at or below the first channel and above the last.
double sample_row(const Axis& axis, const ArrayView<1>& row, double x, Py_ssize_t& hint) noexcept {
    const Py_ssize_t k = axis.first_not_below(x, hint);
    if (k == 0 || k == axis.length) return kNaN;
    const double r0 = row.at(k - 1), r1 = row.at(k);
    const double e0 = axis.values.at(k - 1), e1 = axis.values.at(k);
    return (((r1 - r0) * (x - e0)) / (e1 - e0)) + r0;
}

struct RegionSets {
    const ArrayView<1>& at_E;  // boundaries moved to the requested energy
    const ArrayView<1>& a;
    const ArrayView<1>& b;
    Py_ssize_t length;
};

// The per-channel loop; touches no Python object, so it runs without the interpreter lock.
void fill_row(const ArrayView<1>& E_axis, Py_ssize_t n, const Axis& ref_axis, const RegionSets& R,
              const ArrayView<1>& row_a, const ArrayView<1>& row_b, double dE, double dR,
              const ArrayView<1>& out_row) noexcept {
    Py_ssize_t hint_a = 0, hint_b = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double x = E_axis.at(i);
        Py_ssize_t j = 0;
        while (j < R.length && x > R.at_E.at(j)) ++j;
        if (j == 0 || j == R.length) {
            out_row.set(i, kNaN);
            continue;
        }
        const double lo = R.at_E.at(j - 1);
        const double t = (x - lo) / (R.at_E.at(j) - lo);
        const double xA = ((R.a.at(j) - R.a.at(j - 1)) * t) + R.a.at(j - 1);
        const double xB = ((R.b.at(j) - R.b.at(j - 1)) * t) + R.b.at(j - 1);
        const double valB = sample_row(ref_axis, row_b, xB, hint_b);
        const double valA = sample_row(ref_axis, row_a, xA, hint_a);
        out_row.set(i, ((dE * (valB - valA)) / dR) + valA);
    }
}

// np.max of the output axis as a double; false with the error pending.
bool axis_maximum(PyObject* E_axis, double& out) noexcept {
    Ref max = frame::np_attr(kMax);
    if (!max) return false;
    Ref value = Ref::steal(PyObject_CallOneArg(max.get(), E_axis));
    return value && frame::to_double(value.get(), out);
}

// The region list of one reference energy as a float64 array, held in `out`.
bool reference_regions(double E_ref, PyObject* E_axis, PyObject* escape, Float64Var<1>& out,
                       MemView& view) noexcept {
    double max_value;
    if (!axis_maximum(E_axis, max_value)) return false;
    Ref regions = Ref::steal(calculate_regions(E_ref, max_value, escape));
    if (!regions) return false;
    Ref array = frame::np_call_with_dtype(
        kAsarray, [&regions] { return Ref::borrow(regions.get()); }, kFloat64);
    return array && out.assign(array.get()) && view.acquire(array.get());
}

// (w * (regions_b - regions_a)) + regions_a, element by element through NumPy.
Ref move_regions(PyObject* regions_a, PyObject* regions_b, double w) noexcept {
    Ref weight = Ref::steal(PyFloat_FromDouble(w));
    if (!weight) return Ref();
    Ref difference = Ref::steal(PyNumber_Subtract(regions_b, regions_a));
    if (!difference) return Ref();
    Ref scaled = Ref::steal(PyNumber_Multiply(weight.get(), difference.get()));
    if (!scaled) return Ref();
    return Ref::steal(PyNumber_Add(scaled.get(), regions_a));
}

// False with ValueError pending when `view` holds fewer than `needed` values.
bool covers(const MemView& view, Py_ssize_t needed, const char* what) noexcept {
    if (view.view().shape(0) >= needed) return true;
    PyErr_Format(PyExc_ValueError, "%s holds %zd values, fewer than the %zd it must cover", what,
                 view.view().shape(0), needed);
    return false;
}

// Builds the row for incident energy E from the reference rows at E_a and E_b into out_row. On
// failure out_row is untouched and the error is pending with an entry for this routine.
bool interpolate_response_row(double E, const MemView& E_axis_view, const MemView& ref_axis_view,
                              bool ref_axis_searchable, double E_a, const MemView& row_a, double E_b,
                              const MemView& row_b, const MemView& out_row) noexcept {
    const ArrayView<1>& E_axis = E_axis_view.view();
    const ArrayView<1>& ref_axis = ref_axis_view.view();
    const Py_ssize_t n = E_axis.shape(0);
    const Py_ssize_t m = ref_axis.shape(0);
    // The caller's views bound every read and write of the loop below. The work row's length is
    // the driver's to keep (it refuses a work row of another length); the reference rows come from
    // NumPy's arithmetic and are checked here.
    assert(out_row.view().shape(0) >= n);
    if (!covers(row_a, m, "row_a")) return fail_row(__LINE__);
    if (!covers(row_b, m, "row_b")) return fail_row(__LINE__);

    PyObject* escape = E_a > kDoubleEscape ? Py_True : Py_False;
    Float64Var<1> regions_a(kArrayLabel, Access::read), regions_b(kArrayLabel, Access::read);
    MemView regions_a_view, regions_b_view, regions_view;
    if (!reference_regions(E_a, E_axis.exporter(), escape, regions_a, regions_a_view)) {
        return fail_row(__LINE__);
    }
    if (!reference_regions(E_b, E_axis.exporter(), escape, regions_b, regions_b_view)) {
        return fail_row(__LINE__);
    }
    const double dE = E - E_a;
    const double dR = E_b - E_a;
    const double w = dE / dR;
    Ref moved = move_regions(regions_a.object(), regions_b.object(), w);
    if (!moved) return fail_row(__LINE__);
    Float64Var<1> regions(kArrayLabel, Access::read);
    if (!regions.assign(moved.get()) || !regions_view.acquire(moved.get())) return fail_row(__LINE__);

    // Both lists come from the same flag, so the lengths agree; the shortest bounds the search all
    // the same, whatever `np` returned.
    Py_ssize_t L = regions_view.view().shape(0);
    L = std::min(L, std::min(regions_a_view.view().shape(0), regions_b_view.view().shape(0)));
    const Axis axis{ref_axis, m, ref_axis_searchable};
    const RegionSets sets{regions_view.view(), regions_a_view.view(), regions_b_view.view(), L};
    Py_BEGIN_ALLOW_THREADS
    fill_row(E_axis, n, axis, sets, row_a.view(), row_b.view(), dE, dR, out_row.view());
    Py_END_ALLOW_THREADS
    return true;
}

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

[[gnu::cold]] PyObject* raise_outside_range(Py_ssize_t i, double E, double lo, double hi) noexcept {
    Ref e = Ref::steal(PyFloat_FromDouble(E)), l = Ref::steal(PyFloat_FromDouble(lo)),
        h = Ref::steal(PyFloat_FromDouble(hi));
    if (!e || !l || !h) return nullptr;
    PyErr_Format(PyExc_ValueError,
                 "requested_indices[%zd] = %R lies outside the reference energy range [%R, %R]", i,
                 e.get(), l.get(), h.get());
    return nullptr;
}

// The inputs the resampling reads through: checked before any row is built, so that no read falls
// outside the caller's arrays. Null with the error pending.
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
        if (!(E >= lo && E <= hi)) {
            raise_outside_range(i, E, lo, hi);
            return false;
        }
    }
    return true;
}

// Upper neighbour: the first reference energy not below x. The range check guarantees one exists;
// an energy equal to the first reference energy is served by the first interval.
Py_ssize_t upper_index(const ArrayView<1>& ref_indices, Py_ssize_t L, double x) noexcept {
    Py_ssize_t j = 0;
    while (j < L && x > ref_indices.at(j)) ++j;
    assert(j < L);
    return j == 0 ? 1 : j;
}

// response_matrix[j] / np.sum(response_matrix[j]), held as a writable memory view.
bool scaled_reference_row(PyObject* response_matrix, Py_ssize_t j, Ref& row_object,
                          MemView& view) noexcept {
    Ref index = Ref::steal(PyLong_FromSsize_t(j));
    if (!index) return false;
    Ref row = Ref::steal(PyObject_GetItem(response_matrix, index.get()));
    if (!row) return false;
    Ref sum = frame::np_attr(kSum);
    if (!sum) return false;
    Ref again = Ref::steal(PyObject_GetItem(response_matrix, index.get()));
    if (!again) return false;
    Ref total = Ref::steal(PyObject_CallOneArg(sum.get(), again.get()));
    if (!total) return false;
    Ref quotient = Ref::steal(PyNumber_TrueDivide(row.get(), total.get()));
    if (!quotient) return false;
    view.release();
    if (!view.acquire(quotient.get())) return false;
    row_object = std::move(quotient);
    return true;
}

// The sparse rows are gathered in plain buffers and copied into their NumPy arrays once, at the end:
// per kept value a Python int, a Python float and two list appends would cost more than the whole
// row interpolation.
template <class T>
class Gathered {
public:
    Gathered() noexcept = default;
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    ~Gathered() { PyMem_Free(data_); }

    // False with MemoryError pending.
    bool push(T value) noexcept {
        if (size_ == capacity_ && !grow()) return false;
        data_[size_++] = value;
        return true;
    }
    Py_ssize_t size() const noexcept { return size_; }
    const T* data() const noexcept { return data_; }

private:
    bool grow() noexcept {
        const Py_ssize_t capacity = capacity_ == 0 ? 1024 : 2 * capacity_;
        if (capacity > PY_SSIZE_T_MAX / Py_ssize_t(sizeof(T))) {
            PyErr_NoMemory();
            return false;
        }
        void* data = PyMem_Realloc(data_, std::size_t(capacity) * sizeof(T));
        if (data == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<T*>(data);
        capacity_ = capacity;
        return true;
    }

    T* data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;
};

// np.empty(count, dtype=np.<dtype>) filled with `values`; null with the error pending.
template <class T>
Ref filled_array(const Gathered<T>& values, const Name& dtype) noexcept {
    Ref array = frame::np_call_with_dtype(kEmpty, frame::python_int(values.size()), dtype);
    if (!array) return Ref();
    Py_buffer buffer;
    if (PyObject_GetBuffer(array.get(), &buffer, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return Ref();
    const bool fits = buffer.len == values.size() * Py_ssize_t(sizeof(T)) &&
                      buffer.itemsize == Py_ssize_t(sizeof(T));
    if (fits && values.size() > 0) std::memcpy(buffer.buf, values.data(), std::size_t(buffer.len));
    PyBuffer_Release(&buffer);
    if (!fits) {
        PyErr_Format(PyExc_ValueError, "np.empty(%zd, dtype=np.%s) did not give %zd-byte elements",
                     values.size(), dtype.text, Py_ssize_t(sizeof(T)));
        return Ref();
    }
    return array;
}

// Holds a NumPy result in the work row's array variable; None is refused like any non-array, and a
// row shorter than the output axis would let the row builder write past its end.
bool hold_work_row(Float64Var<1>& work_row, PyObject* result, Py_ssize_t M) noexcept {
    if (result == Py_None) {
        frame::raise_cannot_convert(result);
        return false;
    }
    if (!work_row.assign(result)) return false;
    if (work_row.view().shape(0) != M) {
        PyErr_Format(PyExc_ValueError, "the work row holds %zd values, expected %zd",
                     work_row.view().shape(0), M);
        return false;
    }
    return true;
}

PyObject* respgrid_kernel(const DriverArgs& a) noexcept;

extern const frame::FunctionSpec kDriverSpec;

constexpr int kDriverLine = __LINE__ + 1;
PyObject* respgrid_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    frame::Bound<5> bound;
    if (!bound.bind(kDriverSpec, args, nargs, kwnames)) return fail(kDriverQualname, kDriverLine);
    for (std::size_t p = 0; p < 5; ++p) {
        if (!frame::check_array_type(kDriverParamNames[p], bound[p])) return nullptr;
    }
    ArrayView<2> response_matrix;
    ArrayView<1> ref_indices, ref_E_axis, requested_indices, requested_E_axis;
    if (!response_matrix.acquire(bound[0], kArrayLabel) || !ref_indices.acquire(bound[1], kArrayLabel) ||
        !ref_E_axis.acquire(bound[2], kArrayLabel) ||
        !requested_indices.acquire(bound[3], kArrayLabel) ||
        !requested_E_axis.acquire(bound[4], kArrayLabel)) {
        return fail(kDriverQualname, kDriverLine);
    }
    const DriverArgs driver_args{{bound[0], bound[1], bound[2], bound[3], bound[4]},
                                 response_matrix, ref_indices, ref_E_axis, requested_indices,
                                 requested_E_axis};
    PyObject* result = respgrid_kernel(driver_args);
    if (result == nullptr) return fail(kDriverQualname, kDriverLine);
    return result;
}

PyObject* respgrid_kernel(const DriverArgs& a) noexcept {
    if (!check_driver_inputs(a)) return fail(kDriverQualname, __LINE__);
    const Py_ssize_t L = a.ref_indices.shape(0);
    const Py_ssize_t M = a.requested_E_axis.shape(0);
    PyObject* response_matrix = a.objects[0];

    Gathered<std::int64_t> row_ptr;
    Gathered<std::int32_t> col_indices;
    Gathered<double> kept_values;
    if (!row_ptr.push(0)) return fail(kDriverQualname, __LINE__);

    Float64Var<1> work_row(kArrayLabel, Access::read);
    {
        Ref result = frame::np_call_with_dtype(kEmpty, frame::python_int(M), kFloat64);
        if (!result) return fail(kDriverQualname, __LINE__);
        if (!hold_work_row(work_row, result.get(), M)) return fail(kDriverQualname, __LINE__);
    }

    const Py_ssize_t N = a.requested_indices.shape(0);
    // Whether the sampling search may bisect is a property of ref_E_axis alone: decided once.
    const bool searchable = is_searchable(a.ref_E_axis);
    Ref row_a_object, row_b_object;
    MemView row_a, row_b;
    for (Py_ssize_t i = 0; i < N; ++i) {
        const double x = a.requested_indices.at(i);
        Py_ssize_t j;
        {
            MemView ref_indices;
            if (!ref_indices.acquire(a.objects[1])) return fail(kDriverQualname, __LINE__);
            j = upper_index(ref_indices.view(), L, x);
        }
        const double E_b = a.ref_indices.at(j);
        const double E_a = a.ref_indices.at(j - 1);
        if (!scaled_reference_row(response_matrix, j, row_b_object, row_b)) {
            return fail(kDriverQualname, __LINE__);
        }
        if (!scaled_reference_row(response_matrix, j - 1, row_a_object, row_a)) {
            return fail(kDriverQualname, __LINE__);
        }
        {
            MemView E_axis, ref_axis, out_row;
            if (!E_axis.acquire(a.objects[4])) return fail(kDriverQualname, __LINE__);
            if (!ref_axis.acquire(a.objects[2])) return fail(kDriverQualname, __LINE__);
            if (!out_row.acquire(work_row.object())) return fail(kDriverQualname, __LINE__);
            if (!interpolate_response_row(x, E_axis, ref_axis, searchable, E_a, row_a, E_b, row_b,
                                          out_row)) {
                return fail(kDriverQualname, __LINE__);
            }
        }
        {
            Ref nansum = frame::np_attr(kNansum);
            if (!nansum) return fail(kDriverQualname, __LINE__);
            Ref total = Ref::steal(PyObject_CallOneArg(nansum.get(), work_row.object()));
            if (!total) return fail(kDriverQualname, __LINE__);
            Ref quotient = Ref::steal(PyNumber_InPlaceTrueDivide(work_row.object(), total.get()));
            if (!quotient) return fail(kDriverQualname, __LINE__);
            if (!hold_work_row(work_row, quotient.get(), M)) return fail(kDriverQualname, __LINE__);
        }
        const ArrayView<1>& row = work_row.view();
        const Py_ssize_t width = row.shape(0);
        for (Py_ssize_t k = 0; k < width; ++k) {
            const double value = row.at(k);
            if (!(value > kKeepThreshold)) continue;
            // k < M <= 2**31 (checked at entry), so the column fits int32.
            if (!col_indices.push(std::int32_t(k))) return fail(kDriverQualname, __LINE__);
            if (!kept_values.push(value)) return fail(kDriverQualname, __LINE__);
        }
        if (!row_ptr.push(kept_values.size())) return fail(kDriverQualname, __LINE__);
    }

    Ref pointers = filled_array(row_ptr, kInt64);
    if (!pointers) return fail(kDriverQualname, __LINE__);
    Ref columns = filled_array(col_indices, kInt32);
    if (!columns) return fail(kDriverQualname, __LINE__);
    Ref values = filled_array(kept_values, kFloat64);
    if (!values) return fail(kDriverQualname, __LINE__);
    PyObject* result = PyTuple_Pack(3, pointers.get(), columns.get(), values.get());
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
    "respgrid",
    "orvex.utils.numerics.accel.respgrid",
    kPath,
    "init orvex.utils.numerics.accel.respgrid",
    "Module 'respgrid' has already been imported. Re-initialisation is not supported.",
    kNumpyImportLine,
    kNames,
    kFunctions,
    kResolvedBuiltins,
    true,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] PyObject* PyInit_respgrid() {
    return frame::init_module(kConfig);
}
