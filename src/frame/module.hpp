// Module initialisation shared by both deliverables: the create and exec steps and the process-wide
// state they fill, parameterised by one small table per module.
#pragma once
#include "frame/function.hpp"
#include "frame/compiler.hpp"

#include <cstdint>

namespace frame {

struct ModuleConfig {
    const char* short_name;      // definition name, "gaussian"
    const char* full_name;       // "orvex.utils.numerics.accel.gaussian"
    const char* source_path;     // traceback path, "orvex/utils/numerics/accel/gaussian"
    const char* init_name;       // "init orvex.utils.numerics.accel.gaussian"
    const char* reinit_message;  // RuntimeError text for an exec step on a second module object
    int numpy_import_line;       // source line reported when binding `np` fails
    std::span<Name* const> names;                 // identifiers the module's code uses
    std::span<const FunctionSpec* const> functions;  // bound in this order
    std::span<const char* const> resolved_builtins;  // looked up once at import
    bool integer_constants;      // creates the shared integers 0 and -1
    int (*prepare)() noexcept = nullptr;  // the module's own set-up, before the functions; -1 with an exception
};

// Process-wide state of this deliverable; filled by the exec step and read-only afterwards.
struct State {
    std::int64_t interpreter = -1;
    PyObject* module = nullptr;       // the current module, null before and after a failed exec
    PyObject* dict = nullptr;         // its namespace
    PyObject* builtins = nullptr;
    std::uint32_t version_word = 0;
    PyTypeObject* ndarray = nullptr;  // numpy.ndarray, for the argument type checks
    PyObject* empty_tuple = nullptr;
    PyObject* empty_bytes = nullptr;
    PyObject* empty_str = nullptr;
    PyObject* dtype_kwnames = nullptr;  // ("dtype",), for keyword calls into NumPy
    PyObject* int_zero = nullptr;
    PyObject* int_minus_one = nullptr;
    Name np{"np"};
    Name dtype{"dtype"};
    const ModuleConfig* config = nullptr;
};

State& state() noexcept;

// The body of PyInit_<name>: hands the module definition to multi-phase initialisation.
PyObject* init_module(const ModuleConfig& config) noexcept;

}  // namespace frame
