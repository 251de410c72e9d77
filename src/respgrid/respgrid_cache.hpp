// What one respgrid_cy call keeps of each reference row it uses: the row scaled to unit sum and
// its region boundaries for each escape-peak flag, made once however many requested rows need them.
#pragma once
#include "frame/buffer.hpp"
#include "frame/growable.hpp"

#include <new>

namespace respgrid {

// The boundaries of one reference energy: the float64 array NumPy made of the region list, kept
// for NumPy's own arithmetic when the native one is set aside, and a native copy of its values.
struct RegionArray {
    frame::Ref array;
    double energy = 0.0;  // the reference energy they were made for, compared bit for bit
    frame::Growable<double> values;
};

struct ReferenceRow {
    // The first P values of response_matrix[j] / np.sum(response_matrix[j]) as the channel loop
    // reads them. A quotient that no one else holds (a plain ndarray of its own memory, referenced
    // by `row` alone) is read where it lies, through `view`: no Python code can reach it to give it
    // new memory. Any other is copied into `copy`, memory of the call's own, as soon as it is made,
    // since Python code run later (a subclass's indexing, a signal handler) may renew it.
    frame::Ref row;
    frame::MemView view;
    const double* values = nullptr;
    frame::Growable<double> copy;
    RegionArray regions[2];  // by escape-peak flag
};

// Reference rows by their index in response_matrix: an open-addressing table of stable entries.
class ReferenceRows {
public:
    ReferenceRows() noexcept = default;
    ReferenceRows(const ReferenceRows&) = delete;
    ReferenceRows& operator=(const ReferenceRows&) = delete;
    ~ReferenceRows() {
        for (Py_ssize_t s = 0; s < capacity_; ++s) delete entries_[s].row;
        PyMem_Free(entries_);
    }

    ReferenceRow* find(Py_ssize_t j) const noexcept {
        if (capacity_ == 0) return nullptr;
        for (Py_ssize_t s = home(j);; s = (s + 1) & (capacity_ - 1)) {
            if (entries_[s].row == nullptr) return nullptr;
            if (entries_[s].key == j) return entries_[s].row;
        }
    }

    // A new empty entry for row j (not yet present); null with MemoryError pending.
    ReferenceRow* add(Py_ssize_t j) noexcept {
        if (2 * (size_ + 1) > capacity_ && !grow()) return nullptr;
        ReferenceRow* row = new (std::nothrow) ReferenceRow;
        if (row == nullptr) {
            PyErr_NoMemory();
            return nullptr;
        }
        place(j, row);
        ++size_;
        return row;
    }

private:
    struct Entry {
        Py_ssize_t key;
        ReferenceRow* row;  // null for a free entry
    };

    Py_ssize_t home(Py_ssize_t j) const noexcept {
        return Py_ssize_t((std::size_t(j) * 0x9E3779B97F4A7C15u) >> 7) & (capacity_ - 1);
    }
    void place(Py_ssize_t j, ReferenceRow* row) noexcept {
        Py_ssize_t s = home(j);
        while (entries_[s].row != nullptr) s = (s + 1) & (capacity_ - 1);
        entries_[s] = {j, row};
    }
    bool grow() noexcept {
        const Py_ssize_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
        Entry* old = entries_;
        const Py_ssize_t old_capacity = capacity_;
        entries_ = static_cast<Entry*>(PyMem_Calloc(std::size_t(capacity), sizeof(Entry)));
        if (entries_ == nullptr) {
            entries_ = old;
            PyErr_NoMemory();
            return false;
        }
        capacity_ = capacity;
        for (Py_ssize_t s = 0; s < old_capacity; ++s) {
            if (old[s].row != nullptr) place(old[s].key, old[s].row);
        }
        PyMem_Free(old);
        return true;
    }

    Entry* entries_ = nullptr;
    Py_ssize_t capacity_ = 0;  // a power of two, at most half full
    Py_ssize_t size_ = 0;
};

}  // namespace respgrid
