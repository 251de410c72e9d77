// Detector-response resampling, the module: calculate_regions gives the region boundaries of a
// response row at one incident energy (respgrid_regions.cpp); respgrid_cy rebuilds the response for
// requested incident energies on a requested deposited-energy axis, region by region, and returns
// it in CSR form (respgrid_driver.cpp). Here: the binding of calculate_regions, the module's names
// and its set-up.
#include "frame/binder.hpp"
#include "frame/module.hpp"
#include "frame/traceback.hpp"
#include "respgrid_driver.hpp"
#include "respgrid_module.hpp"
#include "respgrid_regions.hpp"

namespace respgrid {

frame::Name kFloat64{"float64"};
frame::Name kMax{"max"};
frame::Name kAsarray{"asarray"};
frame::Name kType{"type"};
frame::Name kEmpty{"empty"};
frame::Name kSum{"sum"};
frame::Name kNansum{"nansum"};
frame::Name kInt64{"int64"};
frame::Name kInt32{"int32"};

bool same_length(const char* name, Py_ssize_t now, Py_ssize_t expected) noexcept {
    if (now == expected) return true;
    PyErr_Format(PyExc_ValueError, "%s changed length during the call, from %zd to %zd values", name,
                 expected, now);
    return false;
}

}  // namespace respgrid

namespace {

using namespace respgrid;
using frame::Name;

Name kEp{"E_p"};
Name kMaxValue{"max_value"};
Name kHasEscapePeaks{"has_escape_peaks"};
Name* const kNames[] = {&kEmpty, &kFloat64, &kSum, &kNansum, &kMax, &kAsarray, &kInt64, &kInt32,
                        &kType};
Name* const kRegionsParams[] = {&kEp, &kMaxValue, &kHasEscapePeaks};

extern const frame::FunctionSpec kRegionsSpec;

constexpr int kRegionsLine = __LINE__ + 1;
PyObject* calculate_regions_entry(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    frame::Bound<3> bound;
    if (!bound.bind(kRegionsSpec, args, nargs, kwnames)) {
        return frame::fail({kRegionsQualname, kPath, kRegionsLine});
    }
    double E_p;
    if (!frame::to_double(bound[0], E_p)) return frame::fail({kRegionsQualname, kPath, __LINE__});
    double max_value;
    if (!frame::to_double(bound[1], max_value)) return frame::fail({kRegionsQualname, kPath, __LINE__});
    if (!frame::check_flag("has_escape_peaks", bound[2])) return nullptr;
    PyObject* regions = calculate_regions(E_p, max_value, bound[2]);
    if (regions == nullptr) return frame::fail({kRegionsQualname, kPath, kRegionsLine});
    return regions;
}

constexpr const char* kRegionsVarnames[] = {"E_p", "max_value", "has_escape_peaks"};

constexpr frame::FunctionSpec kRegionsSpec{"calculate_regions", kRegionsQualname, kRegionsLine,
                                           kRegionsParams, kRegionsVarnames, calculate_regions_entry};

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
