// Strided views of binary64 elements over any buffer exporter. Elements are addressed through the
// byte strides only: no contiguity, alignment or positive stride is assumed.
#pragma once
#include "frame/checks.hpp"

#include <cstring>

namespace frame {

enum class Access { read, write };

// Acquires `object`'s buffer as `ndim`-dimensional binary64 elements; `memory_view` selects the
// memory-view flavour (its item-size message and the direct-access check). `layout` (2 * ndim
// entries, owned by the caller for the life of the buffer) may receive the extents and strides. On
// failure the buffer is released, `buffer.obj` stays null and an exception is pending.
bool acquire_buffer(Py_buffer& buffer, PyObject* object, const char* label, int ndim, Access access,
                    bool memory_view, Py_ssize_t* layout) noexcept;
// A new memory view of `object`'s buffer; where that buffer is one-dimensional and its elements
// pass the element check (any spelling of one binary64, a one-field structure among them), the
// view's format reads plain "d", so that NumPy, handed the view, sees the float64 values the
// check accepted. Null with the error pending.
PyObject* float64_memoryview(PyObject* object) noexcept;
// Releases an acquired buffer with any pending exception set aside; an empty one is skipped.
void release_buffer(Py_buffer& buffer) noexcept;

template <int Dims>
class ArrayView {
    static_assert(Dims == 1 || Dims == 2);

public:
    ArrayView() noexcept = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ~ArrayView() { release(); }

    // None gives the empty view, which holds no data and must never be indexed.
    bool acquire(PyObject* object, const char* label, Access access = Access::read,
                 bool memory_view = false) noexcept {
        release();
        if (object == Py_None) return true;
        return acquire_buffer(buffer_, object, label, Dims, access, memory_view, layout_);
    }
    void release() noexcept { release_buffer(buffer_); }

    bool empty() const noexcept { return buffer_.obj == nullptr; }
    PyObject* exporter() const noexcept { return buffer_.obj; }
    Py_ssize_t shape(int d) const noexcept { return empty() ? 0 : buffer_.shape[d]; }
    Py_ssize_t stride(int d) const noexcept { return empty() ? 0 : buffer_.strides[d]; }
    char* data() const noexcept { return static_cast<char*>(buffer_.buf); }

    // Loads and stores go through memcpy: an exporter may hand out unaligned elements.
    double at(Py_ssize_t i) const noexcept
        requires(Dims == 1)
    {
        return load(data() + i * buffer_.strides[0]);
    }
    void set(Py_ssize_t i, double value) const noexcept
        requires(Dims == 1)
    {
        store(data() + i * buffer_.strides[0], value);
    }
    double at(Py_ssize_t i, Py_ssize_t j) const noexcept
        requires(Dims == 2)
    {
        return load(data() + i * buffer_.strides[0] + j * buffer_.strides[1]);
    }
    void set(Py_ssize_t i, Py_ssize_t j, double value) const noexcept
        requires(Dims == 2)
    {
        store(data() + i * buffer_.strides[0] + j * buffer_.strides[1], value);
    }

    static double load(const char* p) noexcept {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(char* p, double v) noexcept { std::memcpy(p, &v, sizeof v); }

private:
    Py_buffer buffer_{};
    Py_ssize_t layout_[2 * Dims] = {};
};

ORVEX_COLD inline void raise_cannot_convert(PyObject* object) noexcept {
    PyErr_Format(PyExc_TypeError, "%.1sCannot convert %.200s to %.200s", "", Py_TYPE(object)->tp_name,
                 state().ndarray->tp_name);
}

// A kernel-local float64 array variable: an object reference (or None) and its view. Reassignment
// releases the old view first and, if the new one cannot be had, takes the old one back.
template <int Dims>
class Float64Var {
public:
    Float64Var(const char* label, Access access) noexcept : label_(label), access_(access) {}
    Float64Var(const Float64Var&) = delete;
    Float64Var& operator=(const Float64Var&) = delete;

    // Assigns a borrowed object; false with an exception pending and the variable unchanged.
    bool assign(PyObject* object) noexcept {
        if (object != Py_None && !is_ndarray(object)) {
            raise_cannot_convert(object);
            return false;
        }
        view_.release();
        if (object != Py_None && !view_.acquire(object, label_, access_)) {
            reacquire_old();
            return false;
        }
        object_ = Ref::borrow(object);
        return true;
    }

    const ArrayView<Dims>& view() const noexcept { return view_; }
    PyObject* object() const noexcept { return object_.get(); }

private:
    ORVEX_COLD void reacquire_old() noexcept {
        if (!object_ || object_.get() == Py_None) return;
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (view_.acquire(object_.get(), label_, access_)) {
            PyErr_Restore(type, value, tb);
            return;
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError,
                        "Buffer acquisition failed on assignment; and then reacquiring the old "
                        "buffer failed too!");
    }

    // Declared before the view, so the view is released before its object is dropped.
    Ref object_;
    ArrayView<Dims> view_;
    const char* label_;
    Access access_;
};

// A writable one-dimensional memory view over any exporter, element label "double".
class MemView {
public:
    bool acquire(PyObject* object) noexcept {
        return view_.acquire(object, "double", Access::write, true);
    }
    const ArrayView<1>& view() const noexcept { return view_; }
    void release() noexcept { view_.release(); }

private:
    ArrayView<1> view_;
};

}  // namespace frame
