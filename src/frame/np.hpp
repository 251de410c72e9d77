// NumPy at the Python level: the module global `np` is looked up at every use, module namespace
// first, then the builtins, so rebinding it in the module changes what is called.
#pragma once
#include "frame/module.hpp"

namespace frame {

[[gnu::cold]] inline void raise_np_undefined() noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", state().np.object);
}

// A new reference to the current `np`, or null with NameError (or a lookup error) pending.
inline Ref np_global() noexcept {
    const State& s = state();
    PyObject* found = PyDict_GetItemWithError(s.dict, s.np.object);
    if (found != nullptr) return Ref::borrow(found);
    if (PyErr_Occurred()) return Ref();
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

}  // namespace frame
