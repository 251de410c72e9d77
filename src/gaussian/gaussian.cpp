// The Gaussian peak model: multi_gaussian_cy, the sum of unnormalised Gaussian peaks given as
// (amplitude, centre, variance) triples, and multi_gaussian_jacobian_cy, its derivatives.
#include "frame/binder.hpp"
#include "frame/buffer.hpp"
#include "frame/np.hpp"
#include "frame/traceback.hpp"
#include "gaussian_eval.hpp"

namespace {

using frame::Name;
using frame::Ref;

constexpr const char* kPath = "orvex/utils/numerics/accel/gaussian";
constexpr const char* kModelQualname = "orvex.utils.numerics.accel.gaussian.multi_gaussian_cy";
constexpr const char* kJacobianQualname =
    "orvex.utils.numerics.accel.gaussian.multi_gaussian_jacobian_cy";

// These objects have a null `object` until the module's exec step interns them, so the lookups
// below work only after import.
Name kX{"x"};
Name kParams{"params"};
Name kZeros{"zeros"};
Name kFloat64{"float64"};
Name* const kNames[] = {&kZeros, &kFloat64};
// The order here fixes the slots: bound[0] is x and bound[1] is params in call_with_vectors.
Name* const kParamNames[] = {&kX, &kParams};

// Both functions take (x, params): two float64 vectors, bound, type-checked and acquired in order
// into the call's state, which the kernel goes on with. The kernel is a template argument, so that
// the call's state stays where the compiler placed it for the kernel's own use.
template <class CallState>
using Kernel = PyObject* (*)(CallState&) noexcept;

template <class CallState, Kernel<CallState> kernel>
PyObject* call_with_vectors(const frame::FunctionSpec& fn, const char* result_name, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) noexcept {
    frame::Bound<2> bound;
    if (!bound.bind(fn, args, nargs, kwnames)) return frame::fail({fn.qualname, kPath, fn.line});
    if (!frame::check_array_type("x", bound[0]) || !frame::check_array_type("params", bound[1])) {
        return nullptr;
    }
    CallState call(bound[0], bound[1], result_name);
    if (!call.acquire_arguments()) return frame::fail({fn.qualname, kPath, fn.line});
    return kernel(call);
}

template <class CallState>
PyObject* reject_none(const CallState& call, const char* function, const char* qualname, int line) noexcept {
    frame::raise_none_array(function, call.x_object() == Py_None ? "x" : "params");
    return frame::fail({qualname, kPath, line});
}

// (m, n) as a tuple of two Python integers, converted in that order.
Ref shape_tuple(Py_ssize_t m, Py_ssize_t n) noexcept {
    Ref rows = Ref::steal(PyLong_FromSsize_t(m));
    if (!rows) return Ref();
    Ref columns = Ref::steal(PyLong_FromSsize_t(n));
    if (!columns) return Ref();
    PyObject* shape = PyTuple_New(2);
    if (shape == nullptr) return Ref();
    // SET_ITEM takes over the reference, hence release(); both integers exist before the tuple
    // does, so no half-filled tuple is ever dropped.
    PyTuple_SET_ITEM(shape, 0, rows.release());
    PyTuple_SET_ITEM(shape, 1, columns.release());
    return Ref::steal(shape);
}

// After np.zeros (Python code, which may have given x or params new memory) the call takes the
// arguments' views again; the loops go on with those.
constexpr int kModelLine = __LINE__ + 1;
PyObject* multi_gaussian_kernel(gaussian::ModelCall& call) noexcept {
    if (call.x_object() == Py_None || call.params_object() == Py_None) {
        return reject_none(call, "multi_gaussian_cy", kModelQualname, __LINE__);
    }
    const Py_ssize_t m = call.m();
    PyObject* zeros = nullptr;
    if (!call.hold_result(frame::np_call_with_dtype(kZeros, frame::python_int(m), kFloat64, &zeros), {m})) {
        return frame::fail({kModelQualname, kPath, __LINE__});
    }
    if (!call.renew_arguments()) return frame::fail({kModelQualname, kPath, __LINE__});
    // Only NumPy's own zeros is trusted to hand back +0.0 everywhere.
    const bool y_holds_zeros = zeros == gaussian::numpy_zeros();
    const Py_ssize_t n_gauss = call.n() / 3;
    if (!gaussian::add_gaussians(call, n_gauss, y_holds_zeros)) {
        return frame::fail({kModelQualname, kPath, __LINE__});
    }
    return Py_NewRef(call.result());
}

constexpr int kJacobianLine = __LINE__ + 1;
PyObject* multi_gaussian_jacobian_kernel(gaussian::JacobianCall& call) noexcept {
    if (call.x_object() == Py_None || call.params_object() == Py_None) {
        return reject_none(call, "multi_gaussian_jacobian_cy", kJacobianQualname, __LINE__);
    }
    const Py_ssize_t m = call.m();
    const Py_ssize_t n = call.n();
    Ref zeros = frame::np_attr(kZeros);
    if (!zeros) return frame::fail({kJacobianQualname, kPath, __LINE__});
    Ref shape = shape_tuple(m, n);
    if (!shape) return frame::fail({kJacobianQualname, kPath, __LINE__});
    if (!call.hold_result(Ref::steal(PyObject_CallOneArg(zeros.get(), shape.get())), {m, n})) {
        return frame::fail({kJacobianQualname, kPath, __LINE__});
    }
    if (!call.renew_arguments()) return frame::fail({kJacobianQualname, kPath, __LINE__});
    // Every entry is written, so J's zeros are not relied upon, whichever zeros made it.
    if (!gaussian::fill_jacobian(call, n / 3)) {
        return frame::fail({kJacobianQualname, kPath, __LINE__});
    }
    return Py_NewRef(call.result());
}

// The two parameters come first, as co_varnames requires of arguments; the rest name the
// function's locals for introspection and need not match the C++ variables.
constexpr const char* kModelVarnames[] = {"x", "params", "m", "n_gauss", "y", "i", "j",
                                          "A", "mu", "variance", "dx", "exponent"};
constexpr const char* kJacobianVarnames[] = {"x", "params", "m", "n", "n_gauss", "J", "i",
                                             "j", "A", "mu", "variance", "dx", "e"};

// Declared ahead because specs and entries refer to each other: each entry passes its spec on, and
// each spec holds its entry's address.
extern const frame::FunctionSpec kModelSpec;
extern const frame::FunctionSpec kJacobianSpec;

PyObject* multi_gaussian_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_with_vectors<gaussian::ModelCall, multi_gaussian_kernel>(kModelSpec, "y", args, nargs, kwnames);
}

PyObject* multi_gaussian_jacobian_entry(PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    return call_with_vectors<gaussian::JacobianCall, multi_gaussian_jacobian_kernel>(kJacobianSpec, "J", args, nargs,
                                                                                     kwnames);
}

constexpr frame::FunctionSpec kModelSpec{"multi_gaussian_cy", kModelQualname, kModelLine,
                                         kParamNames, kModelVarnames, multi_gaussian_entry};
constexpr frame::FunctionSpec kJacobianSpec{"multi_gaussian_jacobian_cy", kJacobianQualname,
                                            kJacobianLine, kParamNames, kJacobianVarnames,
                                            multi_gaussian_jacobian_entry};

const frame::FunctionSpec* const kFunctions[] = {&kModelSpec, &kJacobianSpec};

// `np` is bound from the numpy module at this line of the module's set-up.
constexpr int kNumpyImportLine = __LINE__;

constexpr frame::ModuleConfig kConfig{
    .short_name = "gaussian",
    .full_name = "orvex.utils.numerics.accel.gaussian",
    .source_path = kPath,
    .init_name = "init orvex.utils.numerics.accel.gaussian",
    .reinit_message = "Module 'gaussian' has already been imported. Re-initialisation is not supported.",
    .numpy_import_line = kNumpyImportLine,
    .names = kNames,
    .functions = kFunctions,
    .resolved_builtins = {},
    .integer_constants = false,
    .prepare = gaussian::prepare_kernels,
};

}  // namespace

// The suffix after PyInit_ has to equal the last part of the module's dotted name, or the import
// system won't find the entry point. kConfig has static storage, so pointers to it stay valid
// after this returns.
PyMODINIT_FUNC PyInit_gaussian() {
    return frame::init_module(kConfig);
}
