// Traceback entries: a failure site is data (qualified name, source path, line), written next to the
// statement it names so the reported line always points at that statement.
#pragma once
#include "frame/compiler.hpp"
#include "frame/ref.hpp"

namespace frame {

struct Site {
    const char* qualname;  // e.g. "orvex.utils.numerics.accel.gaussian.multi_gaussian_cy"
    const char* path;      // e.g. "orvex/utils/numerics/accel/gaussian"
    int line;
};

// Pushes an entry for `site` onto the pending exception's traceback, with the module namespace as
// the frame's globals. A failure to build the entry loses the entry, never the error result.
void add_traceback(const Site& site) noexcept;

// What a failing step returns once its entry is on the traceback: null for a function that returns
// an object, false for one that returns success, -1 for one that returns a status. Used only as a
// return value.
struct Failed {
    constexpr operator PyObject*() const noexcept { return nullptr; }
    constexpr operator bool() const noexcept { return false; }
    constexpr operator int() const noexcept { return -1; }
};

// The one way to fail with a traceback entry: add_traceback(site), then the failure result, as in
// `return frame::fail({qualname, path, __LINE__});`, written at the statement that failed.
ORVEX_COLD Failed fail(const Site& site) noexcept;

// A code object with no instructions, for `__code__` of the module's functions.
PyObject* new_function_code(const char* path, const char* name, int first_line, int arg_count,
                            PyObject* varnames) noexcept;

}  // namespace frame
