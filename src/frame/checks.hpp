// Conversions and checks of bound arguments, in the order the entry points apply them.
#pragma once
#include "frame/module.hpp"

namespace frame {

ORVEX_COLD void raise_incorrect_type(const char* param, const char* expected,
                                        PyObject* got) noexcept;

// A float argument: a `float`'s value is read directly, anything else goes through the interpreter's
// conversion. False with that conversion's exception pending.
inline bool to_double(PyObject* object, double& out) noexcept {
    if (PyFloat_CheckExact(object)) {
        out = PyFloat_AS_DOUBLE(object);
        return true;
    }
    out = PyFloat_AsDouble(object);
    return !(out == -1.0 && PyErr_Occurred());
}

// A flag argument is exactly True, False or None.
inline bool check_flag(const char* param, PyObject* object) noexcept {
    if (object == Py_None || Py_IS_TYPE(object, &PyBool_Type)) return true;
    raise_incorrect_type(param, "bool", object);
    return false;
}

inline bool is_ndarray(PyObject* object) noexcept {
    PyTypeObject* ndarray = state().ndarray;
    return Py_IS_TYPE(object, ndarray) || PyType_IsSubtype(Py_TYPE(object), ndarray);
}

// An array argument is a numpy.ndarray (or subclass) or None.
inline bool check_array_type(const char* param, PyObject* object) noexcept {
    if (object == Py_None || is_ndarray(object)) return true;
    raise_incorrect_type(param, state().ndarray->tp_name, object);
    return false;
}

// The kernels need real arrays: None passes the binder's type check but has nothing to read.
ORVEX_COLD void raise_none_array(const char* function, const char* param) noexcept;

}  // namespace frame
