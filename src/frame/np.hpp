// NumPy at the Python level: the module global `np` is looked up at every use, module namespace
// first, then the builtins, so rebinding it in the module changes what is called. No lookup keeps a
// cache (no namespace version and value remembered between calls), so there is nothing shared to
// guard here; the item found is owned before another thread could rebind `np` and free it.
#pragma once
#include "frame/module.hpp"
#include "frame/version.hpp"

namespace frame {

ORVEX_COLD inline void raise_np_undefined() noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", state().np.object);
}

// A new reference to the current `np`, or null with NameError (or a lookup error) pending.
inline Ref np_global() noexcept {
    const State& s = state();
    Ref found;
    const int present = dict_get_item_ref(s.dict, s.np.object, found);
    if (present != 0) return found;  // empty, with the error pending, when the lookup failed
    Ref builtin = Ref::steal(PyObject_GetAttr(s.builtins, s.np.object));
    if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise_np_undefined();
    }
    return builtin;
}

// `np.<attribute>`, looked up afresh.
inline Ref np_attr(const Name& attribute) noexcept {
    Ref np = np_global();
    if (!np) return Ref();
    return Ref::steal(PyObject_GetAttr(np.get(), attribute.object));
}

// np.<function>(argument, dtype=np.<dtype>), with the lookups and the argument made in that order.
// `make_argument` returns a Ref (empty with the error pending). Null with the error pending.
// `called`, when given, receives the function object that was called (only its identity may be
// used once the call has returned).
template <class MakeArgument>
Ref np_call_with_dtype(const Name& function, MakeArgument make_argument, const Name& dtype,
                       PyObject** called = nullptr) noexcept {
    Ref callable = np_attr(function);
    if (!callable) return Ref();
    if (called != nullptr) *called = callable.get();
    Ref argument = make_argument();
    if (!argument) return Ref();
    Ref type = np_attr(dtype);
    if (!type) return Ref();
    PyObject* call_args[] = {argument.get(), type.get()};
    return Ref::steal(PyObject_Vectorcall(callable.get(), call_args, 1, state().dtype_kwnames));
}

// A maker for a count argument of np_call_with_dtype.
inline auto python_int(Py_ssize_t value) noexcept {
    return [value] { return Ref::steal(PyLong_FromSsize_t(value)); };
}

}  // namespace frame
