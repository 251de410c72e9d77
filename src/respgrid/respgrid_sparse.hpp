// The sparse rows of a respgrid_cy result, gathered in plain buffers and copied into their NumPy
// arrays once, at the end: per kept value a Python int, a Python float and two list appends would
// cost more than the whole row interpolation.
#pragma once
#include "frame/buffer.hpp"
#include "frame/growable.hpp"
#include "frame/np.hpp"
#include "frame/raw_heap.hpp"
#include "respgrid_cache.hpp"
#include "respgrid_channels.hpp"
#include "respgrid_clock.hpp"
#include "respgrid_module.hpp"
#include "respgrid_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace respgrid {


// The kept entries of one normalised row are appended here; capacity for a whole row is reserved
// by the caller beforehand, so the gather itself never allocates.
struct KeptEntries {
    std::int32_t* columns;
    double* values;
    Index count;
};

// row[k] / total for every k, kept (as column first + k) where the quotient is above 1e-12.
// Returns false, keeping no entry, when any division raised a floating-point exception flag
// (division by zero, overflow, underflow, invalid): NumPy's division then decides what its error
// settings make of that, and keep_above_threshold gathers its result.
bool divide_and_keep(const Strided& row, std::int32_t first, double total, KeptEntries& kept) noexcept;
void keep_above_threshold(const Strided& row, std::int32_t first, KeptEntries& kept) noexcept;

// True when row[k] / total raises no floating-point exception flag for any k of a row with these
// magnitudes (quiet NaN and infinite values divide cleanly by a finite non-zero sum). A false
// answer only means the division may raise one.
bool divides_cleanly(const Magnitudes& m, double total) noexcept;


// How a row's gather without the lock ended; the caller raises MemoryError once it holds the lock
// again (a signal handler's exception is pending already), and a flagged row is divided by NumPy.
enum class GatherStatus { kept, flagged, out_of_memory, interrupted };

// Where a row's kept entries lie in the store: the rows gather in any order, each into a span of
// its own, and the result's row pointers are made from the spans in row order at the end.
struct RowSpan {
    Py_ssize_t begin = 0;
    Py_ssize_t count = 0;
};

// A row's threshold gather, run in the release that runs the next batch's channel loops, so that a
// batch of rows gives the lock up once rather than twice; with it the division by the row's sum
// when that is known to raise no floating-point flag.
struct Gather {
    Py_ssize_t index = 0;  // the requested row
    bool divide = false;
    Strided row;
    double total = 0.0;
    GatherStatus status = GatherStatus::kept;
};


// The kept entries (column, value) of all rows so far, in blocks made with the raw allocator, so
// gathering needs no interpreter lock. Blocks outlive the call in the process-wide pool of
// respgrid_pool.hpp, which has its own lock and keeps what the recent calls needed: blocks are
// taken from it a row's worth ahead of each gather, so calls running side by side in threads share
// it instead of the first one taking it all.
class KeptStore {
public:
    using Block = KeptBlock;
    static constexpr Py_ssize_t kBlockEntries = KeptBlock::kEntries;  // a block's entries

    KeptStore() noexcept = default;
    KeptStore(const KeptStore&) = delete;
    KeptStore& operator=(const KeptStore&) = delete;
    // Gives blocks back to the pool as far as the recent calls' need goes and frees the rest, with
    // any the pool holds beyond that need.
    ~KeptStore();

    Py_ssize_t size() const noexcept { return size_; }

    // Room for `count` more entries from the pool's blocks, as far as the pool has them; a gather beyond that room makes fresh blocks itself. Never fails.
    void take_pooled(Py_ssize_t count) noexcept;

    // Where the next entries go and how many fit there; false when memory ran out (no error is
    // set: the caller may not hold the lock).
    bool room(std::int32_t*& columns, double*& values, Py_ssize_t& room) noexcept {
        const auto b = std::size_t(size_ / kBlockEntries);
        const Py_ssize_t offset = size_ % kBlockEntries;
        if (b == table_.size() && !add_block()) return false;
        columns = table_[b]->columns + offset;
        values = table_[b]->values + offset;
        room = kBlockEntries - offset;
        return true;
    }
    void commit(Py_ssize_t count) noexcept { size_ += count; }
    void truncate(Py_ssize_t size) noexcept { size_ = size; }

    // The kept entries [begin, begin + count) into `columns` and `values`, a block's part of each at
    // a time while the block is at hand; false when `progress` asked to stop.
    bool copy_range(Py_ssize_t begin, Py_ssize_t count, std::int32_t* columns, double* values,
                    Progress& progress) const noexcept {
        for (Py_ssize_t done = 0; done < count;) {
            const Py_ssize_t at = begin + done, offset = at % kBlockEntries;
            const Py_ssize_t piece = std::min(kBlockEntries - offset, count - done);
            const Block& block = *table_[std::size_t(at / kBlockEntries)];
            std::memcpy(columns + done, block.columns + offset, std::size_t(piece) * sizeof *columns);
            std::memcpy(values + done, block.values + offset, std::size_t(piece) * sizeof *values);
            done += piece;
            if (!progress.advance(2 * piece)) return false;
        }
        return true;
    }

private:
    bool add_block() noexcept;

    frame::Growable<Block*, 16, frame::RawHeap> table_;  // the blocks in use, in order
    Py_ssize_t size_ = 0;
};

// NumPy's own np.empty, np.nansum, np.float64, np.int64 and np.int32, as the module's `np` gave
// them at import (kept by prepare_kernels; false with the error pending), and whether `object` is
// the one of them named `name`. An array NumPy's own np.empty makes, handed to no Python code but
// NumPy's own np.nansum and NumPy's division, is seen by no Python code at all: no other holder can
// give it new memory, so its views stay good across Python code.
bool keep_numpys_own() noexcept;
bool numpys_own(const frame::Name& name, PyObject* object) noexcept;

// Whether a buffer's format is one native-order element of T's kind: a signed integer for the
// integer types, a binary64 float for double (the item size is checked beside it).
template <class T>
bool format_of_kind(const char* format) noexcept {
    if (format == nullptr) return false;
    const char order = *format;
    const bool little = std::endian::native == std::endian::little;
    if (order == '@' || order == '=' || order == (little ? '<' : '>')) ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    if constexpr (std::is_floating_point_v<T>) return format[0] == 'd';
    else return std::strchr("bhilqn", format[0]) != nullptr;
}

// A new np.empty(count, dtype=np.<dtype>) with its buffer held while it is filled. An array made
// by NumPy's own np.empty is seen by no one else yet, so it is filled without the lock; one made
// by another np.empty may be held by Python code (see `seen`).
template <class T>
class NewArray {
public:
    NewArray() noexcept = default;
    NewArray(const NewArray&) = delete;
    NewArray& operator=(const NewArray&) = delete;
    ~NewArray() { give_back(); }

    // np.empty(count, dtype=np.<dtype>), the look-ups and the argument made in that order; false
    // with the error pending.
    bool make(Py_ssize_t count, const frame::Name& dtype) noexcept {
        frame::Ref empty = frame::np_attr(kEmpty);
        frame::Ref length = empty ? frame::Ref::steal(PyLong_FromSsize_t(count)) : frame::Ref();
        frame::Ref type = length ? frame::np_attr(dtype) : frame::Ref();
        if (!type) return false;
        PyObject* call_args[] = {length.get(), type.get()};
        array_ = frame::Ref::steal(PyObject_Vectorcall(empty.get(), call_args, 1, frame::state().dtype_kwnames));
        if (!array_) return false;
        seen_ = !numpys_own(kEmpty, empty.get()) || !Py_IS_TYPE(array_.get(), frame::state().ndarray);
        // NumPy's own np.empty with NumPy's own type gives elements of that type.
        kind_known_ = !seen_ && numpys_own(dtype, type.get());
        count_ = count;
        dtype_ = dtype.text;
        return take_buffer();
    }

    // Whether Python code other than NumPy's own may hold the array: its buffer is then taken again
    // (take_buffer) after any Python code, and filled with the lock held.
    bool seen() const noexcept { return seen_; }

    // The array's buffer taken (again), checked to hold `count` elements of T's kind; false with the
    // error pending.
    bool take_buffer() noexcept {
        give_back();
        const int flags = PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | (kind_known_ ? 0 : PyBUF_FORMAT);
        if (PyObject_GetBuffer(array_.get(), &buffer_, flags) < 0) return false;
        held_ = true;
        if (buffer_.len != count_ * Py_ssize_t(sizeof(T)) || buffer_.itemsize != Py_ssize_t(sizeof(T))) {
            give_back();
            PyErr_Format(PyExc_ValueError, "np.empty(%zd, dtype=np.%s) did not give %zd-byte elements",
                         count_, dtype_, Py_ssize_t(sizeof(T)));
            return false;
        }
        if (!kind_known_ && !format_of_kind<T>(buffer_.format)) {
            const char* format = buffer_.format != nullptr ? buffer_.format : "B";
            frame::Ref described = frame::Ref::steal(PyUnicode_FromString(format));
            give_back();
            if (!described) return false;
            PyErr_Format(PyExc_TypeError, "np.empty(%zd, dtype=np.%s) did not give %s (buffer format %R)",
                         count_, dtype_,
                         std::is_floating_point_v<T> ? "binary64 floats" : "signed integers", described.get());
            return false;
        }
        return true;
    }

    T* data() const noexcept { return static_cast<T*>(buffer_.buf); }

    // The filled array, its buffer given back.
    frame::Ref take() noexcept {
        give_back();
        return std::move(array_);
    }

private:
    void give_back() noexcept {
        if (held_) PyBuffer_Release(&buffer_);
        held_ = false;
    }

    frame::Ref array_;
    Py_buffer buffer_{};
    bool held_ = false;
    bool seen_ = false;
    bool kind_known_ = false;
    Py_ssize_t count_ = 0;
    const char* dtype_ = "";
};

// A built row's way from its work row into the store: the work row (a NumPy array, as np.nansum
// and NumPy's division see it), the magnitudes of what the channel loop wrote there, its sum for
// the division should NumPy have to make it, and its gather.
struct RowOutput {
    frame::Float64Var<1> work_row{kArrayLabel, frame::Access::read};
    Magnitudes built{};
    Gather gather;
    frame::Ref total;
};

// Holds a NumPy result as the work row of M values; false with the error pending.
bool hold_work_row(frame::Float64Var<1>& work_row, PyObject* result, Py_ssize_t M) noexcept;

// The scalar type whose sums the work row may be divided by natively; empty when NumPy divides.
frame::Ref native_division_type(PyObject* work_row) noexcept;

// How normalise left a row.
enum class Division {
    failed,         // the error pending
    left_to_gather, // to the gather, natively: its magnitudes show the division raises no flag
    by_numpy,       // by NumPy now, its quotients left to the gather
    may_raise,      // by NumPy now, as the row's division may raise a flag: the rows built after it,
                    // alike, may as well, and are better divided by NumPy without their magnitudes
};

// Divides row r's work row by its sum `total`, or leaves that to its gather, which the next release
// runs for requested row `index`; `division_type` is the scalar type a native division takes
// (native_division_type). r.built reads {0, 0} when the channel loop took no magnitudes, which no
// division passes as clean. For work rows that no Python code but NumPy's sees (Call::rows_private).
Division normalise(RowOutput& r, Py_ssize_t index, PyObject* total, Py_ssize_t M, PyObject* division_type,
                   WorkClock& clock) noexcept;

// A work row that Python code may hold: divided by NumPy now, the quotient read into the call's
// own row at once (before any further Python code, as the one-row-at-a-time road keeps a row's
// entries right after its division) and gathered from there into `span`. False with the error
// pending.
bool normalise_and_keep(RowOutput& r, PyObject* total, Py_ssize_t M, frame::Growable<double>& own_row,
                        WorkClock& clock, KeptStore& kept, RowSpan& span) noexcept;

// Without the lock: slot's gather into a new span of the store, its status recorded; false when a
// signal handler raised.
bool run_gather(Gather& g, KeptStore& kept, RowSpan& span, Progress& progress) noexcept;

// With the lock held again, after a release that ran row r's gather: MemoryError when memory ran
// out, the signal handler's exception when one raised, and the row divided by NumPy and gathered
// again into a new span when its division raised a flag. False with the error pending.
bool settle_gather(RowOutput& r, Py_ssize_t M, KeptStore& kept, RowSpan& span, WorkClock& clock) noexcept;

}  // namespace respgrid
