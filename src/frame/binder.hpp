// The argument binder: maps a vectorcall's positionals and keyword names onto a function's fixed,
// all-required parameter list, without allocating.
#pragma once
#include "frame/function.hpp"

#include <array>
#include <cassert>

namespace frame {

// Binds into `slots` (one per parameter, each a new reference). On failure a TypeError is set and
// the slots bound so far are dropped by their owner.
bool bind_arguments(const FunctionSpec& fn, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Ref* slots) noexcept;

template <std::size_t N>
struct Bound {
    std::array<Ref, N> slots;

    bool bind(const FunctionSpec& fn, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames) noexcept {
        assert(fn.params.size() == N);
        return bind_arguments(fn, args, nargs, kwnames, slots.data());
    }
    PyObject* operator[](std::size_t i) const noexcept { return slots[i].get(); }
};

}  // namespace frame
