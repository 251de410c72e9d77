// The sparse rows of a respgrid_cy result, gathered in plain buffers and copied into their NumPy
// arrays once, at the end: per kept value a Python int, a Python float and two list appends would
// cost more than the whole row interpolation.
#pragma once
#include "frame/np.hpp"
#include "respgrid_clock.hpp"

#include <algorithm>
#include <cstdint>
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

// The kept entries (column, value) of all rows so far, in blocks made with the raw allocator, so
// gathering needs no interpreter lock. Blocks outlive the call in a small process-wide pool: a call
// that gives its blocks back to the allocator sees the heap trimmed under it, and the next call pays
// a page fault for every fresh page its gather touches. The pool is guarded by the interpreter lock,
// so blocks are taken from it only with the lock held, a row's worth ahead of each gather: calls
// running side by side in threads share it instead of the first one taking it all.
class KeptStore {
public:
    static constexpr Py_ssize_t kBlock = 4096;

    KeptStore() noexcept = default;
    KeptStore(const KeptStore&) = delete;
    KeptStore& operator=(const KeptStore&) = delete;
    // Gives blocks back to the pool up to its size and frees the rest, with the lock held.
    ~KeptStore();

    Py_ssize_t size() const noexcept { return size_; }

    // With the interpreter lock held: room for `count` more entries from the pool's blocks, as far
    // as the pool has them; a gather beyond that room makes fresh blocks itself. Never fails.
    void take_pooled(Py_ssize_t count) noexcept;

    // Where the next entries go and how many fit there; false when memory ran out (no error is
    // set: the caller may not hold the lock).
    bool room(std::int32_t*& columns, double*& values, Py_ssize_t& room) noexcept {
        const Py_ssize_t b = size_ / kBlock, offset = size_ % kBlock;
        if (b == blocks_ && !add_block()) return false;
        columns = table_[b]->columns + offset;
        values = table_[b]->values + offset;
        room = kBlock - offset;
        return true;
    }
    void commit(Py_ssize_t count) noexcept { size_ += count; }
    void truncate(Py_ssize_t size) noexcept { size_ = size; }

    // False when `progress` asked to stop.
    template <class T>
    bool copy_to(T* out, Progress& progress) const noexcept {
        for (Py_ssize_t done = 0; done < size_; done += kBlock) {
            const Py_ssize_t count = std::min(kBlock, size_ - done);
            const Block& block = *table_[done / kBlock];
            if constexpr (sizeof(T) == sizeof(std::int32_t)) {
                std::memcpy(out + done, block.columns, std::size_t(count) * sizeof(T));
            } else {
                std::memcpy(out + done, block.values, std::size_t(count) * sizeof(T));
            }
            if (!progress.advance(count)) return false;
        }
        return true;
    }

    struct Block {
        std::int32_t columns[kBlock];
        double values[kBlock];
    };

private:
    bool grow_table(Py_ssize_t blocks) noexcept;
    bool add_block() noexcept;

    Block** table_ = nullptr;
    Py_ssize_t blocks_ = 0;
    Py_ssize_t table_capacity_ = 0;
    Py_ssize_t size_ = 0;
};

// np.empty(count, dtype=np.<dtype>) filled by `fill(T* data, Progress&)`, which must not touch
// Python objects and returns false when the clock found a signal whose handler raised; null with
// the error pending.
template <class T, class Fill>
frame::Ref filled_array(Py_ssize_t count, Fill fill, const frame::Name& function,
                        const frame::Name& dtype, WorkClock& clock) noexcept {
    frame::Ref array = frame::np_call_with_dtype(function, frame::python_int(count), dtype);
    if (!array) return frame::Ref();
    Py_buffer buffer;
    if (PyObject_GetBuffer(array.get(), &buffer, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        return frame::Ref();
    }
    const bool fits = buffer.len == count * Py_ssize_t(sizeof(T)) &&
                      buffer.itemsize == Py_ssize_t(sizeof(T));
    bool filled = true;
    if (fits && count > 0) {
        // The array is new and seen by no one else yet: it is filled without the lock.
        WorkClock::Unlocked unlocked(clock);
        filled = fill(static_cast<T*>(buffer.buf), static_cast<Progress&>(clock));
    }
    PyBuffer_Release(&buffer);
    if (!filled) return frame::Ref();
    if (!fits) {
        PyErr_Format(PyExc_ValueError, "np.empty(%zd, dtype=np.%s) did not give %zd-byte elements",
                     count, dtype.text, Py_ssize_t(sizeof(T)));
        return frame::Ref();
    }
    return array;
}

}  // namespace respgrid
