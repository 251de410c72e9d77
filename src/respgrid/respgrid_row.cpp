// The row builder: the region boundaries of both reference energies moved to the requested
// energy, then the channel loop without the interpreter lock.
#include "frame/np.hpp"
#include "frame/traceback.hpp"
#include "respgrid_module.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace respgrid {
namespace {

using frame::Access;
using frame::Float64Var;
using frame::MemView;
using frame::Ref;

ORVEX_COLD bool fail_row(int line) noexcept {
    frame::add_traceback({kRowQualname, kPath, line});
    return false;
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

bool same_bits(double a, double b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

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
    auto* values = static_cast<double*>(std::malloc(std::size_t(length) * sizeof(double) + 1));
    if (values == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t k = 0; k < length; ++k) values[k] = view.view().at(k);
    std::free(regions.values);
    regions.values = values;
    regions.length = length;
    regions.energy = E_ref;
    regions.array = std::move(array);
    return true;
}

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

// The boundaries moved to the requested energy, into `moved`. The native arithmetic gives NumPy's
// bits; where it raises a floating-point flag NumPy does it again, so that its error settings
// (warnings, errors) see the same operations they always have.
bool move_regions(SearchBound& moved, const RegionArray& a, const RegionArray& b, double w) noexcept {
    // Both lists come from the same flag, so the lengths agree; the shortest bounds the search all
    // the same, whatever `np` returned.
    Py_ssize_t L = std::min(a.length, b.length);
    double* out = moved.prepare(L);
    if (out == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    if (!move_boundaries(a.values, b.values, L, w, out)) {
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

// The magnitudes of a row, scanned a piece at a time so that the clock sees the scan's progress;
// false when it asked to stop.
bool row_magnitudes(const Strided& row, WorkClock& clock, Magnitudes& out) noexcept {
    out = {std::numeric_limits<double>::infinity(), 0.0};
    for (Index first = 0; first < row.length; first += kWorkPiece) {
        const Index count = std::min(kWorkPiece, row.length - first);
        const Magnitudes piece = magnitudes({row.data + first * row.stride, row.stride, count});
        out.smallest = std::min(out.smallest, piece.smallest);
        out.largest = std::max(out.largest, piece.largest);
        if (!clock.advance(count)) return false;
    }
    return true;
}

// The channel loop of slot s, then the magnitudes of what it wrote for the division that
// follows; false when the clock found a signal whose handler raised.
bool fill(Call& c, Slot& s) noexcept {
    // Without a scan the magnitudes say nothing, so the division is left to NumPy. The channel loop
    // takes them as it writes when it writes the whole row.
    const bool whole = s.job.out_row.length == s.job.E_axis.length;
    if (!fill_row(s.job, c.clock, c.scan_magnitudes && whole ? &s.built : nullptr)) return false;
    if (!c.scan_magnitudes) {
        s.built = Magnitudes{0.0, 0.0};
        return true;
    }
    return whole || row_magnitudes(s.job.out_row, c.clock, s.built);
}

}  // namespace

bool take_loop_views(Call& c, Slot* slots, int count) noexcept {
    if (!c.E_axis_now.acquire(c.E_axis_object, kArrayLabel) ||
        !same_length("requested_E_axis", c.E_axis_now.shape(0), c.channels)) {
        return fail_row(__LINE__);
    }
    for (int k = 0; k < count; ++k) {
        slots[k].job.E_axis = strided(c.E_axis_now);
        slots[k].job.out_row = strided(slots[k].out_row.view());
    }
    return true;
}

bool interpolate_response_row(Call& c, Slot& s, double E, double E_a, ReferenceRow& row_a, double E_b,
                              ReferenceRow& row_b) noexcept {
    // The lengths the loop relies on are checked where their views are taken: the driver refuses a
    // work row, a reference row or an axis whose length is not the one the call began with, and
    // take_loop_views takes the view of requested_E_axis the loops read right before they run.
    const bool escape = E_a > kDoubleEscape;
    PyObject* flag = escape ? Py_True : Py_False;
    if (!c.has_max) {
        if (!axis_maximum(c.E_axis_object, c.max_value)) return fail_row(__LINE__);
        c.has_max = true;
        if (!c.clock.advance(c.channels)) return fail_row(__LINE__);
    }
    RegionArray& regions_a = row_a.regions[escape];
    if (!reference_regions(regions_a, E_a, c.max_value, flag)) return fail_row(__LINE__);
    RegionArray& regions_b = row_b.regions[escape];
    if (!reference_regions(regions_b, E_b, c.max_value, flag)) return fail_row(__LINE__);
    const double dE = E - E_a;
    const double dR = E_b - E_a;
    const double w = dE / dR;
    if (!move_regions(s.moved, regions_a, regions_b, w)) return fail_row(__LINE__);
    // The loop reads as many boundaries of each reference energy as the moved list holds.
    const Index L = s.moved.length();
    double* copies = s.regions.prepare(L);
    if (copies == nullptr) {
        PyErr_NoMemory();
        return fail_row(__LINE__);
    }
    std::copy_n(regions_a.values, L, copies);
    std::copy_n(regions_b.values, L, copies + L);
    if (!c.scratch) {
        c.scratch = make_channel_scratch();
        if (!c.scratch) {
            PyErr_NoMemory();
            return fail_row(__LINE__);
        }
    }
    s.job = {{}, &c.ref_bound, {&s.moved, copies, copies + L}, strided(row_a.view.view()),
             strided(row_b.view.view()), {}, dE, dR, c.scratch.get()};
    return true;
}

bool build_and_gather(Call& c, Slot* slots, int count, Slot* gathers, int gathered,
                      KeptStore& kept, RowSpan* spans) noexcept {
    bool interrupted = false;
    {
        WorkClock::Unlocked unlocked(c.clock);
        for (int k = 0; k < std::max(count, gathered) && !interrupted; ++k) {
            if (k < gathered) {
                Gather& g = gathers[k].gather;
                interrupted = !run_gather(g, kept, spans[g.index], c.clock);
            }
            if (k < count && !interrupted) interrupted = !fill(c, slots[k]);
        }
    }
    // A release that built no rows ends the call's gathers: the driver's entry is enough there.
    if (interrupted) return count > 0 ? fail_row(__LINE__) : false;
    return true;
}

}  // namespace respgrid
