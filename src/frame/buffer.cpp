#include "frame/buffer.hpp"

#include "frame/format.hpp"

namespace frame {
namespace {

constexpr Py_ssize_t kItemSize = sizeof(double);

[[gnu::cold]] bool refuse(Py_buffer& buffer) noexcept {
    release_buffer(buffer);
    return false;
}

}  // namespace

void raise_incorrect_type(const char* param, const char* expected, PyObject* got) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                 param, expected, Py_TYPE(got)->tp_name, "", state().empty_str);
}

void raise_none_array(const char* function, const char* param) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a numpy.ndarray, not None", function,
                 param);
}

bool acquire_buffer(Py_buffer& buffer, PyObject* object, const char* label, int ndim, Access access,
                    bool memory_view) noexcept {
    int flags = PyBUF_FORMAT | PyBUF_STRIDES;
    if (access == Access::write) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(object, &buffer, flags) < 0) {
        buffer.obj = nullptr;
        return false;
    }
    // Checked in this order: a 2-D float32 array offered for a vector is reported for its dimensions.
    if (buffer.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     ndim, buffer.ndim);
        return refuse(buffer);
    }
    FormatMessage message;
    if (!check_element_format(buffer.format != nullptr ? buffer.format : "B", label, message)) {
        PyErr_SetString(PyExc_ValueError, message.text);
        return refuse(buffer);
    }
    if (buffer.itemsize != kItemSize) {
        const char* plural = buffer.itemsize > 1 ? "s" : "";
        if (memory_view) {
            PyErr_Format(PyExc_ValueError,
                         "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                         std::size_t(buffer.itemsize), plural, label, std::size_t(kItemSize), "s");
        } else {
            PyErr_Format(PyExc_ValueError,
                         "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                         buffer.itemsize, plural, label, kItemSize, "s");
        }
        return refuse(buffer);
    }
    if (memory_view && buffer.suboffsets != nullptr && buffer.len > 0) {
        for (int d = 0; d < ndim; ++d) {
            if (buffer.suboffsets[d] >= 0) {
                PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", d);
                return refuse(buffer);
            }
        }
    }
    return true;
}

void release_buffer(Py_buffer& buffer) noexcept {
    if (buffer.obj == nullptr) return;
    ErrorGuard pending;
    PyBuffer_Release(&buffer);
}

}  // namespace frame
