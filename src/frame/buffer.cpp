#include "frame/buffer.hpp"

#include "frame/format.hpp"

// Field accessors only: the C interface itself is imported by module.cpp.
#include <numpy/ndarraytypes.h>

namespace frame {
namespace {

constexpr Py_ssize_t kItemSize = sizeof(double);
// A native 'g' comes from NumPy's long double, whose size is that of the compiler NumPy (and the
// interpreter) were built with, as NumPy's headers for the platform record it: 8 bytes under MSVC
// even where this module's compiler has a 16-byte long double.
constexpr std::size_t kLongDoubleSize = NPY_SIZEOF_LONGDOUBLE;

ORVEX_COLD bool refuse(Py_buffer& buffer) noexcept {
    release_buffer(buffer);
    return false;
}

// An exact ndarray of native binary64 elements, read from its fields: what NumPy's export of it
// gives (an export that cannot fail for such an array, and whose release only drops the reference
// while ndarray has no release hook), without building the export's format record. Where a
// refusal or a warning could come out of the export (subclasses, other element types, dimensions,
// writes into arrays that do not own their data), the export itself runs.
bool read_ndarray_fields(Py_buffer& buffer, PyObject* object, int ndim, Access access,
                         Py_ssize_t* layout) noexcept {
    PyTypeObject* ndarray = state().ndarray;
    if (!Py_IS_TYPE(object, ndarray) || ndarray->tp_as_buffer == nullptr ||
        ndarray->tp_as_buffer->bf_releasebuffer != nullptr) {
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != ndim) return false;
    const PyArray_Descr* descr = PyArray_DESCR(array);
    if (descr->type_num != NPY_DOUBLE || !PyArray_ISNBO(descr->byteorder)) return false;
    const int flags = PyArray_FLAGS(array);
    constexpr int kOwnWritable = NPY_ARRAY_WRITEABLE | NPY_ARRAY_OWNDATA;
    if (access == Access::write && (flags & kOwnWritable) != kOwnWritable) return false;
    // The view keeps its own copy of the extents and strides: assigning `shape` replaces the
    // array's, and Python code may run while the view is held.
    Py_ssize_t count = 1;
    for (int d = 0; d < ndim; ++d) {
        layout[d] = PyArray_DIMS(array)[d];
        layout[ndim + d] = PyArray_STRIDES(array)[d];
        count *= layout[d];
    }
    buffer.buf = PyArray_DATA(array);
    buffer.obj = Py_NewRef(object);
    buffer.len = count * kItemSize;
    buffer.itemsize = kItemSize;
    buffer.readonly = (flags & NPY_ARRAY_WRITEABLE) == 0;
    buffer.ndim = ndim;
    buffer.format = const_cast<char*>("d");
    buffer.shape = layout;
    buffer.strides = layout + ndim;
    buffer.suboffsets = nullptr;
    buffer.internal = nullptr;
    return true;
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
                    bool memory_view, Py_ssize_t* layout) noexcept {
    if (!memory_view && read_ndarray_fields(buffer, object, ndim, access, layout)) return true;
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
    if (!check_element_format(buffer.format != nullptr ? buffer.format : "B", label, kLongDoubleSize, message)) {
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

PyObject* float64_memoryview(PyObject* object) noexcept {
    PyObject* view = PyMemoryView_FromObject(object);
    if (view == nullptr) return nullptr;
    // The view's own copy of the exporter's buffer description, which only this view reads: the
    // exporter's master copy, the one released, keeps its format.
    Py_buffer* buffer = PyMemoryView_GET_BUFFER(view);
    FormatMessage message;
    if (buffer->ndim == 1 && buffer->itemsize == kItemSize && buffer->format != nullptr &&
        check_element_format(buffer->format, "double", kLongDoubleSize, message)) {
        buffer->format = const_cast<char*>("d");
    }
    return view;
}

void release_buffer(Py_buffer& buffer) noexcept {
    if (buffer.obj == nullptr) return;
    ErrorGuard pending;
    PyBuffer_Release(&buffer);
}

}  // namespace frame
