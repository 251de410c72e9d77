// The region boundaries of a response row: calculate_regions at one incident energy, the region
// arrays of the reference energies and the boundaries moved to a requested energy between two of
// them, through native arithmetic where it gives NumPy's bits and raises no flag.
#include "frame/np.hpp"
#include "frame/traceback.hpp"
#include "respgrid_regions.hpp"

#include <algorithm>
#include <cfenv>
#include <cstring>
#include <utility>

namespace respgrid {
namespace {

using frame::Access;
using frame::Float64Var;
using frame::MemView;
using frame::Ref;

constexpr double kElectronMass = 511.0;     // keV; backscatter formula and single-escape offset
constexpr double kPeakHalfWidth = 10.0;     // keV either side of the photopeak

// Sets one list item from a new float; false when the float could not be made.
bool set_float(PyObject* list, Py_ssize_t index, double value) noexcept {
    PyObject* item = PyFloat_FromDouble(value);
    if (item == nullptr) return false;
    PyList_SET_ITEM(list, index, item);
    return true;
}

bool same_bits(double a, double b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

// (w * (regions_b - regions_a)) + regions_a, element by element through NumPy.
Ref numpy_moved_regions(PyObject* regions_a, PyObject* regions_b, double w) noexcept {
    Ref weight = Ref::steal(PyFloat_FromDouble(w));
    if (!weight) return Ref();
    Ref difference = Ref::steal(PyNumber_Subtract(regions_b, regions_a));
    if (!difference) return Ref();
    Ref scaled = Ref::steal(PyNumber_Multiply(weight.get(), difference.get()));
    if (!scaled) return Ref();
    return Ref::steal(PyNumber_Add(scaled.get(), regions_a));
}

}  // namespace

PyObject* calculate_regions(double E_p, double max_value, PyObject* has_escape_peaks) noexcept {
    const double s = E_p + E_p;
    const double q = s / kElectronMass;
    const double d = q + 1.0;
    const double E_bs = E_p / d;
    const double E_ce = E_p - E_bs;
    const int escape = PyObject_IsTrue(has_escape_peaks);
    if (escape < 0) return frame::fail({kRegionsQualname, kPath, __LINE__});

    Ref regions = Ref::steal(PyList_New(escape ? 8 : 6));
    if (!regions) return frame::fail({kRegionsQualname, kPath, __LINE__});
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
    if (!made) return frame::fail({kRegionsQualname, kPath, __LINE__});
    // The interpreter's stable sort: equal values (the int 0 and a float 0.0) keep their order.
    if (escape && PyList_Sort(list) < 0) return frame::fail({kRegionsQualname, kPath, __LINE__});
    return regions.release();
}

// np.max of the output axis's values as a double; false with the error pending. NumPy is handed a
// memory view of the values, so an ndarray subclass (a masked array) does not run its own max. The
// view is made from the argument itself: a subclass with its own __buffer__ exports through a
// wrapper object of the interpreter's, which is no buffer exporter in turn. The view reads as
// plain doubles whatever spelling of them the argument's format has (a one-field structure).
bool axis_maximum(PyObject* E_axis, double& out) noexcept {
    Ref max = frame::np_attr(kMax);
    if (!max) return false;
    Ref values = Ref::steal(frame::float64_memoryview(E_axis));
    if (!values) return false;
    Ref value = Ref::steal(PyObject_CallOneArg(max.get(), values.get()));
    return value && frame::to_double(value.get(), out);
}

// The region list of a reference energy as a float64 array, made once per reference row and flag
// (and again only if the row's energy has changed since); false with the error pending.
bool reference_regions(RegionArray& regions, double E_ref, double max_value, PyObject* escape) noexcept {
    if (regions.array && same_bits(regions.energy, E_ref)) return true;
    Ref list = Ref::steal(calculate_regions(E_ref, max_value, escape));
    if (!list) return false;
    Ref array = frame::np_call_with_dtype(
        kAsarray, [&list] { return Ref::borrow(list.get()); }, kFloat64);
    if (!array) return false;
    Float64Var<1> checked(kArrayLabel, Access::read);
    MemView view;
    if (!checked.assign(array.get()) || !view.acquire(array.get())) return false;
    const Py_ssize_t length = view.view().shape(0);
    // A list of 6 or 8 boundaries is converted: an empty array leaves every channel without a
    // region, which says more about the `np` that made it than about the response.
    if (length == 0) {
        Ref energy = Ref::steal(PyFloat_FromDouble(E_ref));
        if (!energy) return false;
        PyErr_Format(PyExc_ValueError,
                     "np.asarray gave no values for the %zd region boundaries of reference energy %R",
                     PyList_GET_SIZE(list.get()), energy.get());
        return false;
    }
    // The values of an earlier energy are kept until the new ones are in place.
    frame::Growable<double> values;
    double* out = values.fresh(std::size_t(length));
    if (out == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t k = 0; k < length; ++k) out[k] = view.view().at(k);
    regions.values = std::move(values);
    regions.energy = E_ref;
    regions.array = std::move(array);
    return true;
}

// The boundaries moved to the requested energy, into `moved`. The native arithmetic gives NumPy's
// bits; where it raises a floating-point flag NumPy does it again, so that its error settings
// (warnings, errors) see the same operations they always have.
bool move_regions(SearchBound& moved, const RegionArray& a, const RegionArray& b, double w) noexcept {
    // Both lists come from the same flag, so the lengths agree; the shortest bounds the search all
    // the same, whatever `np` returned.
    Py_ssize_t L = Py_ssize_t(std::min(a.values.size(), b.values.size()));
    double* out = moved.prepare(L);
    if (out == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    if (!move_boundaries(a.values.data(), b.values.data(), L, w, out)) {
        Ref regions = numpy_moved_regions(a.array.get(), b.array.get(), w);
        if (!regions) return false;
        Float64Var<1> checked(kArrayLabel, Access::read);
        MemView view;
        if (!checked.assign(regions.get()) || !view.acquire(regions.get())) return false;
        L = std::min(L, view.view().shape(0));
        out = moved.prepare(L);  // within the room already taken
        for (Py_ssize_t k = 0; k < L; ++k) out[k] = view.view().at(k);
    }
    moved.build();
    return true;
}

bool move_boundaries(const double* a, const double* b, Index length, double w, double* out) noexcept {
    std::feclearexcept(FE_ALL_EXCEPT);
    for (Index k = 0; k < length; ++k) out[k] = (w * (b[k] - a[k])) + a[k];
    return std::fetestexcept(kRaisedFlags) == 0;
}

}  // namespace respgrid
