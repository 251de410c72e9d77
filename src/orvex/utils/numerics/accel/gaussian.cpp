// The Gaussian peak model: multi_gaussian_cy, the sum of unnormalised Gaussian peaks given as
// (amplitude, centre, variance) triples, and multi_gaussian_jacobian_cy, its derivatives.
#include "frame/binder.hpp"
#include "frame/buffer.hpp"
#include "frame/np.hpp"
#include "frame/traceback.hpp"

#include <algorithm>
#include <cmath>

namespace {

using frame::Access;
using frame::ArrayView;
using frame::Float64Var;
using frame::Name;
using frame::Ref;
using frame::Site;

constexpr const char* kPath = "orvex/utils/numerics/accel/gaussian";
constexpr const char* kLabel = "double";
constexpr const char* kModelQualname = "orvex.utils.numerics.accel.gaussian.multi_gaussian_cy";
constexpr const char* kJacobianQualname =
    "orvex.utils.numerics.accel.gaussian.multi_gaussian_jacobian_cy";

Name kX{"x"};
Name kParams{"params"};
Name kZeros{"zeros"};
Name kFloat64{"float64"};
Name* const kNames[] = {&kZeros, &kFloat64};
Name* const kParamNames[] = {&kX, &kParams};

// Both functions take (x, params): two float64 vectors, bound, type-checked and acquired in order.
struct Inputs {
    PyObject* x_object;
    PyObject* params_object;
    const ArrayView<1>& x;
    const ArrayView<1>& params;
};

using Kernel = PyObject* (*)(const Inputs&) noexcept;

[[gnu::cold]] PyObject* fail(const char* qualname, int line) noexcept {
    frame::add_traceback({qualname, kPath, line});
    return nullptr;
}

PyObject* call_with_vectors(const frame::FunctionSpec& fn, Kernel kernel, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) noexcept {
    frame::Bound<2> bound;
    if (!bound.bind(fn, args, nargs, kwnames)) return fail(fn.qualname, fn.line);
    if (!frame::check_array_type("x", bound[0]) || !frame::check_array_type("params", bound[1])) {
        return nullptr;
    }
    ArrayView<1> x, params;
    if (!x.acquire(bound[0], kLabel) || !params.acquire(bound[1], kLabel)) {
        return fail(fn.qualname, fn.line);
    }
    return kernel({bound[0], bound[1], x, params});
}

// Holds the result of np.zeros in a writable array variable; false with the error pending. A
// result that cannot be written as `shape` is refused before any write.
template <int Dims>
bool hold_zeros(Float64Var<Dims>& out, const Ref& result, const Py_ssize_t (&shape)[Dims]) noexcept {
    if (!result) return false;
    if (result.get() == Py_None) {
        frame::raise_cannot_convert(result.get());
        return false;
    }
    if (!out.assign(result.get())) return false;
    for (int d = 0; d < Dims; ++d) {
        if (out.view().shape(d) != shape[d]) {
            PyErr_Format(PyExc_ValueError,
                         "np.zeros returned an array of extent %zd in dimension %d, expected %zd",
                         out.view().shape(d), d, shape[d]);
            return false;
        }
    }
    return true;
}

PyObject* reject_none(const Inputs& in, const char* function, const char* qualname, int line) noexcept {
    frame::raise_none_array(function, in.x_object == Py_None ? "x" : "params");
    return fail(qualname, line);
}

// Below this exponent exp rounds to +0.0 (e**-745.14 is under half the smallest subnormal), so the
// far tails of a peak skip the library call, whose underflow path is several times slower.
constexpr double kExpUnderflow = -746.0;

inline double peak_exp(double exponent) noexcept {
    return exponent < kExpUnderflow ? 0.0 : std::exp(exponent);
}

// y[j] accumulates its terms in ascending Gaussian order from +0.0; the exponent is formed as
// ((dx * -0.5) * dx) / variance, which stays finite where squaring dx first would overflow.
void add_gaussians(const ArrayView<1>& x, const ArrayView<1>& params, Py_ssize_t m,
                   Py_ssize_t n_gauss, const ArrayView<1>& y) noexcept {
    for (Py_ssize_t i = 0; i < n_gauss; ++i) {
        const double A = params.at(3 * i);
        const double mu = params.at(3 * i + 1);
        const double variance = params.at(3 * i + 2);
        for (Py_ssize_t j = 0; j < m; ++j) {
            const double dx = x.at(j) - mu;
            const double exponent = ((dx * -0.5) * dx) / variance;
            const double e = peak_exp(exponent);
            y.set(j, (e * A) + y.at(j));
        }
    }
}

// Rows are filled in bands, so a C-ordered J is written row segment by row segment while each
// Gaussian's parameters (and twice its variance) are formed once per band.
void fill_jacobian(const ArrayView<1>& x, const ArrayView<1>& params, Py_ssize_t m,
                   Py_ssize_t n_gauss, const ArrayView<2>& J) noexcept {
    constexpr Py_ssize_t kBand = 64;
    for (Py_ssize_t j0 = 0; j0 < m; j0 += kBand) {
        const Py_ssize_t j1 = std::min(m, j0 + kBand);
        for (Py_ssize_t i = 0; i < n_gauss; ++i) {
            const double A = params.at(3 * i);
            const double mu = params.at(3 * i + 1);
            const double variance = params.at(3 * i + 2);
            const double twice_variance = variance + variance;
            for (Py_ssize_t j = j0; j < j1; ++j) {
                const double dx = x.at(j) - mu;
                const double e = peak_exp(((dx * -0.5) * dx) / variance);
                const double t = (e * A) * dx;
                J.set(j, 3 * i, e);
                J.set(j, 3 * i + 1, t / variance);
                J.set(j, 3 * i + 2, (t * dx) / (twice_variance * variance));
            }
        }
    }
}

constexpr int kModelLine = __LINE__ + 1;
PyObject* multi_gaussian_kernel(const Inputs& in) noexcept {
    if (in.x_object == Py_None || in.params_object == Py_None) {
        return reject_none(in, "multi_gaussian_cy", kModelQualname, __LINE__);
    }
    const Py_ssize_t m = in.x.shape(0);
    Float64Var<1> y(kLabel, Access::write);
    if (!hold_zeros<1>(y, frame::np_call_with_dtype(kZeros, frame::python_int(m), kFloat64), {m})) {
        return fail(kModelQualname, __LINE__);
    }
    const Py_ssize_t n_gauss = in.params.shape(0) / 3;
    add_gaussians(in.x, in.params, m, n_gauss, y.view());
    return Py_NewRef(y.object());
}

constexpr int kJacobianLine = __LINE__ + 1;
PyObject* multi_gaussian_jacobian_kernel(const Inputs& in) noexcept {
    if (in.x_object == Py_None || in.params_object == Py_None) {
        return reject_none(in, "multi_gaussian_jacobian_cy", kJacobianQualname, __LINE__);
    }
    const Py_ssize_t m = in.x.shape(0);
    const Py_ssize_t n = in.params.shape(0);
    Ref zeros = frame::np_attr(kZeros);
    if (!zeros) return fail(kJacobianQualname, __LINE__);
    Ref shape = Ref::steal(Py_BuildValue("(nn)", m, n));
    if (!shape) return fail(kJacobianQualname, __LINE__);
    Float64Var<2> J(kLabel, Access::write);
    if (!hold_zeros<2>(J, Ref::steal(PyObject_CallOneArg(zeros.get(), shape.get())), {m, n})) {
        return fail(kJacobianQualname, __LINE__);
    }
    fill_jacobian(in.x, in.params, m, n / 3, J.view());
    return Py_NewRef(J.object());
}

constexpr const char* kModelVarnames[] = {"x", "params", "m", "n_gauss", "y", "i", "j",
                                          "A", "mu", "variance", "dx", "exponent"};
constexpr const char* kJacobianVarnames[] = {"x", "params", "m", "n", "n_gauss", "J", "i",
                                             "j", "A", "mu", "variance", "dx", "e"};

extern const frame::FunctionSpec kModelSpec;
extern const frame::FunctionSpec kJacobianSpec;

PyObject* multi_gaussian_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_with_vectors(kModelSpec, multi_gaussian_kernel, args, nargs, kwnames);
}

PyObject* multi_gaussian_jacobian_entry(PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
    return call_with_vectors(kJacobianSpec, multi_gaussian_jacobian_kernel, args, nargs, kwnames);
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
    "gaussian",
    "orvex.utils.numerics.accel.gaussian",
    kPath,
    "init orvex.utils.numerics.accel.gaussian",
    "Module 'gaussian' has already been imported. Re-initialisation is not supported.",
    kNumpyImportLine,
    kNames,
    kFunctions,
    {},
    false,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] PyObject* PyInit_gaussian() {
    return frame::init_module(kConfig);
}
