// The sparse rows of a respgrid_cy result, gathered in plain buffers and copied into their NumPy
// arrays once, at the end: per kept value a Python int, a Python float and two list appends would
// cost more than the whole row interpolation.
#pragma once
#include "frame/np.hpp"

#include <algorithm>
#include <cstring>

namespace respgrid {

template <class T>
class Gathered {
public:
    Gathered() noexcept = default;
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    ~Gathered() { PyMem_RawFree(data_); }

    // False with MemoryError pending.
    bool push(T value) noexcept {
        if (size_ == capacity_ && !reserve(size_ + 1)) return false;
        data_[size_++] = value;
        return true;
    }
    // Room for `capacity` values in all, growing geometrically; false with MemoryError pending.
    bool reserve(Py_ssize_t capacity) noexcept {
        if (capacity <= capacity_) return true;
        capacity = std::max(capacity, capacity_ == 0 ? Py_ssize_t{1024} : 2 * capacity_);
        if (capacity > PY_SSIZE_T_MAX / Py_ssize_t(sizeof(T))) {
            PyErr_NoMemory();
            return false;
        }
        void* data = PyMem_RawRealloc(data_, std::size_t(capacity) * sizeof(T));
        if (data == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<T*>(data);
        capacity_ = capacity;
        return true;
    }
    // Values written directly into the reserved room are taken in by resize.
    void resize(Py_ssize_t size) noexcept { size_ = size; }
    Py_ssize_t size() const noexcept { return size_; }
    T* data() const noexcept { return data_; }

private:
    T* data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;
};

// np.empty(count, dtype=np.<dtype>) filled with `values`; null with the error pending.
template <class T>
frame::Ref filled_array(const Gathered<T>& values, const frame::Name& function, const frame::Name& dtype) noexcept {
    frame::Ref array = frame::np_call_with_dtype(function, frame::python_int(values.size()), dtype);
    if (!array) return frame::Ref();
    Py_buffer buffer;
    if (PyObject_GetBuffer(array.get(), &buffer, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        return frame::Ref();
    }
    const bool fits = buffer.len == values.size() * Py_ssize_t(sizeof(T)) &&
                      buffer.itemsize == Py_ssize_t(sizeof(T));
    if (fits && values.size() > 0) std::memcpy(buffer.buf, values.data(), std::size_t(buffer.len));
    PyBuffer_Release(&buffer);
    if (!fits) {
        PyErr_Format(PyExc_ValueError, "np.empty(%zd, dtype=np.%s) did not give %zd-byte elements",
                     values.size(), dtype.text, Py_ssize_t(sizeof(T)));
        return frame::Ref();
    }
    return array;
}

}  // namespace respgrid
