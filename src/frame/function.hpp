// The module's own function type: what Python code sees of each kernel entry.
#pragma once
#include "frame/names.hpp"

namespace frame {

using Entry = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// One static table per Python-visible function.
struct FunctionSpec {
    const char* name;                    // plain name, "multi_gaussian_cy"
    const char* qualname;                // traceback name, "orvex...gaussian.multi_gaussian_cy"
    int line;                            // line of the definition in the module's source
    std::span<Name* const> params;       // parameter names in order
    std::span<const char* const> varnames;  // co_varnames of __code__
    Entry entry;
};

// Readies the type (once per process).
int ready_function_type() noexcept;
// A new function object for `spec`, with `code` as `__code__` and `globals` as `__globals__`.
PyObject* new_function(const FunctionSpec& spec, PyObject* code, PyObject* module_name,
                       PyObject* globals) noexcept;

}  // namespace frame
