// A built row's way to the sparse result: the work row held from NumPy's results, the division by
// the row's sum (native where it gives NumPy's bits and raises no flag, NumPy's otherwise), the
// test on the row's magnitudes that tells beforehand whether that division is clean, the threshold
// gather into the row's span of the store, and the store itself.
#include "frame/np.hpp"
#include "respgrid_sparse.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace respgrid {
namespace {

using frame::Float64Var;
using frame::Ref;

// The entries of a piece read as a plain array above the threshold, divided by `total` first when
// `divide` is set; false when a division raised a floating-point flag (nothing kept then).
bool keep_piece(const Strided& piece, std::int32_t first, bool divide, double total,
                KeptEntries& entries) noexcept {
    if (!divide) {
        keep_above_threshold(piece, first, entries);
        return true;
    }
    return divide_and_keep(piece, first, total, entries);
}

// keep_piece for a piece of another layout (an odd `np`'s work row), copied into a plain array
// first, each value once: a piece is at most a block's entries. Out of line, so that the common gather's
// frame does not carry the copy.
ORVEX_NOINLINE bool keep_odd_piece(const Strided& piece, std::int32_t first, bool divide, double total,
                                   KeptEntries& entries) noexcept {
    double copy[KeptStore::kBlockEntries];
    for (Index k = 0; k < piece.length; ++k) copy[k] = piece[k];
    return keep_piece({reinterpret_cast<char*>(copy), Index(sizeof(double)), piece.length}, first, divide,
                      total, entries);
}

// Appends the entries of `row` above the threshold, divided by `total` first when `divide` is set,
// as a new span at the end of the store; touches no Python object but through `progress`. Keeps
// nothing of the row when a division raised a floating-point flag, memory ran out or `progress`
// asked to stop.
GatherStatus gather_unlocked(const Strided& row, bool divide, double total, KeptStore& kept,
                             RowSpan& span, Progress& progress) noexcept {
    const Py_ssize_t before = kept.size();
    const Py_ssize_t n = row.length;
    span = {before, 0};
    for (Py_ssize_t first = 0; first < n;) {
        KeptEntries entries{nullptr, nullptr, 0};
        Py_ssize_t room;
        if (!kept.room(entries.columns, entries.values, room)) {
            kept.truncate(before);
            return GatherStatus::out_of_memory;
        }
        const Py_ssize_t count = std::min(room, n - first);
        const Strided piece{row.data + first * row.stride, row.stride, count};
        // first < M <= 2**31 (checked at entry), so every column fits int32.
        const bool clean = direct(piece) ? keep_piece(piece, std::int32_t(first), divide, total, entries)
                                         : keep_odd_piece(piece, std::int32_t(first), divide, total, entries);
        if (!clean) {
            kept.truncate(before);
            return GatherStatus::flagged;
        }
        kept.commit(entries.count);
        first += count;
        // The piece's divisions have had their flags tested: a look may run a signal handler.
        if (!progress.advance(count)) {
            kept.truncate(before);
            return GatherStatus::interrupted;
        }
    }
    span.count = kept.size() - before;
    return GatherStatus::kept;
}

// NumPy's own attributes that the call trusts, strong references kept from import for the life of
// the process (read only after that).
struct NumpysOwn {
    const frame::Name* name;
    PyObject* object;
};
NumpysOwn g_numpys_own[] = {{&kEmpty, nullptr}, {&kNansum, nullptr}, {&kFloat64, nullptr},
                            {&kInt64, nullptr}, {&kInt32, nullptr}};

}  // namespace

bool keep_numpys_own() noexcept {
    for (NumpysOwn& own : g_numpys_own) {
        Ref object = frame::np_attr(*own.name);
        if (!object) return false;
        own.object = object.release();
    }
    return true;
}

bool numpys_own(const frame::Name& name, PyObject* object) noexcept {
    for (const NumpysOwn& own : g_numpys_own) {
        if (own.name == &name) return object != nullptr && object == own.object;
    }
    return false;
}

// Holds a NumPy result in the work row's array variable; None is refused like any non-array, and a
// row shorter than the output axis would let the row builder write past its end.
bool hold_work_row(Float64Var<1>& work_row, PyObject* result, Py_ssize_t M) noexcept {
    if (result == Py_None) {
        frame::raise_cannot_convert(result);
        return false;
    }
    if (!work_row.assign(result)) return false;
    if (work_row.view().shape(0) != M) {
        PyErr_Format(PyExc_ValueError, "the work row holds %zd values, expected %zd",
                     work_row.view().shape(0), M);
        return false;
    }
    return true;
}

// The scalar type of the work row's elements when the work row is a plain float64 ndarray, so
// that `work_row /= total` is NumPy's one IEEE division per element; empty otherwise (an odd `np`),
// and then NumPy divides every row itself.
Ref native_division_type(PyObject* work_row) noexcept {
    if (!Py_IS_TYPE(work_row, frame::state().ndarray)) return Ref();
    Ref dtype = Ref::steal(PyObject_GetAttr(work_row, frame::state().dtype.object));
    Ref type = dtype ? Ref::steal(PyObject_GetAttr(dtype.get(), kType.object)) : Ref();
    if (!type) {
        PyErr_Clear();
        return Ref();
    }
    // NumPy's float64 derives from float and keeps its value where float does.
    if (!PyType_Check(type.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.get()), &PyFloat_Type)) {
        return Ref();
    }
    return type;
}

// Divides the work row by its NaN-ignoring sum; what lies above the threshold is kept by the next
// release of the lock, through the slot's gather. When the work row is a plain float64 ndarray and
// the sum a float or NumPy float64, NumPy's in-place division is one IEEE division per element:
// when the row's magnitudes show it raises no floating-point flag, that division is left to the
// release as well. Otherwise NumPy divides now, under its error settings (a row with subnormal
// tails underflows), and the release gathers its quotients. False with the error pending.
Division normalise(RowOutput& r, Py_ssize_t index, PyObject* total, Py_ssize_t M, PyObject* division_type,
                   WorkClock& clock) noexcept {
    Float64Var<1>& work_row = r.work_row;
    PyObject* total_type = reinterpret_cast<PyObject*>(Py_TYPE(total));
    const bool native = division_type != nullptr &&
                        Py_IS_TYPE(work_row.object(), frame::state().ndarray) && PyFloat_Check(total) &&
                        (PyFloat_CheckExact(total) || total_type == division_type);
    const bool divide = native && divides_cleanly(r.built, PyFloat_AS_DOUBLE(total));
    if (!divide) {
        Ref quotient = Ref::steal(PyNumber_InPlaceTrueDivide(work_row.object(), total));
        if (!quotient || !hold_work_row(work_row, quotient.get(), M) || !clock.advance(M)) return Division::failed;
    }
    r.gather = {index, divide, strided(work_row.view()), divide ? PyFloat_AS_DOUBLE(total) : 0.0,
                GatherStatus::kept};
    if (divide) return Division::left_to_gather;
    return native ? Division::may_raise : Division::by_numpy;
}

bool normalise_and_keep(RowOutput& r, PyObject* total, Py_ssize_t M, frame::Growable<double>& own_row,
                        WorkClock& clock, KeptStore& kept, RowSpan& span) noexcept {
    Float64Var<1>& work_row = r.work_row;
    Ref quotient = Ref::steal(PyNumber_InPlaceTrueDivide(work_row.object(), total));
    if (!quotient || !hold_work_row(work_row, quotient.get(), M)) return false;
    // The view was taken just now, with no Python code since: the quotient is read into the call's
    // own row before anything (a look for signals included) may give it new memory.
    double* own = own_row.fresh(std::size_t(M));
    if (own == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    const frame::ArrayView<1>& view = work_row.view();
    for (Py_ssize_t k = 0; k < M; ++k) own[k] = view.at(k);
    r.gather = {0, false, {reinterpret_cast<char*>(own), Index(sizeof(double)), M}, 0.0, GatherStatus::kept};
    if (!clock.advance(M)) return false;
    kept.take_pooled(M);
    GatherStatus status;
    {
        WorkClock::Unlocked unlocked(clock);
        status = gather_unlocked(r.gather.row, false, 0.0, kept, span, clock);
    }
    r.gather.status = status;
    if (status == GatherStatus::out_of_memory) PyErr_NoMemory();
    return status == GatherStatus::kept;
}

bool run_gather(Gather& g, KeptStore& kept, RowSpan& span, Progress& progress) noexcept {
    g.status = gather_unlocked(g.row, g.divide, g.total, kept, span, progress);
    return g.status != GatherStatus::interrupted;
}

// A division the gather made was known to be clean, so the row has kept its entries unless memory
// ran out; should it all the same have raised a flag, the row (untouched since) is divided by NumPy
// as above and gathered again.
bool settle_gather(RowOutput& r, Py_ssize_t M, KeptStore& kept, RowSpan& span, WorkClock& clock) noexcept {
    switch (r.gather.status) {
    case GatherStatus::kept: return true;
    case GatherStatus::out_of_memory: PyErr_NoMemory(); return false;
    case GatherStatus::interrupted: return false;
    case GatherStatus::flagged: break;
    }
    Float64Var<1>& work_row = r.work_row;
    Ref quotient = Ref::steal(PyNumber_InPlaceTrueDivide(work_row.object(), r.total.get()));
    if (!quotient || !hold_work_row(work_row, quotient.get(), M) || !clock.advance(M)) return false;
    kept.take_pooled(M);
    GatherStatus status;
    {
        WorkClock::Unlocked unlocked(clock);
        status = gather_unlocked(strided(work_row.view()), false, 0.0, kept, span, clock);
    }
    r.gather.status = status;
    if (status == GatherStatus::out_of_memory) PyErr_NoMemory();
    return status == GatherStatus::kept;
}

void KeptStore::take_pooled(Py_ssize_t count) noexcept {
    const Py_ssize_t room = Py_ssize_t(table_.size()) * kBlockEntries - size_;
    if (room >= count) return;
    const auto wanted = std::size_t((count - room + kBlockEntries - 1) / kBlockEntries);
    if (!table_.reserve(table_.size() + wanted)) return;  // the gather reports the shortage itself
    const std::size_t taken = kept_block_pool().take(table_.end(), wanted);
    table_.resize(table_.size() + taken);  // within the room reserved
}

KeptStore::~KeptStore() {
    BlockPool& pool = kept_block_pool();
    const std::size_t kept = pool.give(table_.data(), table_.size());
    for (std::size_t b = kept; b < table_.size(); ++b) PyMem_RawFree(table_[b]);
    // What the pool holds beyond the recent calls' need goes back to the allocator too, through
    // the table's storage, whose entries are all given back or freed by now.
    if (table_.capacity() > 0) {
        for (std::size_t n; (n = pool.trim(table_.data(), table_.capacity())) > 0;) {
            for (std::size_t b = 0; b < n; ++b) PyMem_RawFree(table_.data()[b]);
        }
    }
}

bool KeptStore::add_block() noexcept {
    if (!table_.reserve(table_.size() + 1)) return false;
    auto* block = static_cast<Block*>(PyMem_RawMalloc(sizeof(Block)));
    if (block == nullptr) return false;
    kept_block_pool().made(1);  // the pool was short: the calls' need is larger than it knew
    table_.push_back(block);  // within the room reserved
    return true;
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const double* values_of(const Strided& row) noexcept { return reinterpret_cast<const double*>(row.data); }

}  // namespace

// Both take a row read as a plain array (the gather copies a row of another layout first).
bool divide_and_keep(const Strided& row, std::int32_t first, double total, KeptEntries& kept) noexcept {
    const Index before = kept.count;
    std::feclearexcept(FE_ALL_EXCEPT);
    kept.count += Index(channel_kernels().divide_and_keep(values_of(row), std::size_t(row.length), first, total,
                                                          kept.columns + kept.count, kept.values + kept.count));
    if (std::fetestexcept(kRaisedFlags) == 0) return true;
    kept.count = before;
    return false;
}

void keep_above_threshold(const Strided& row, std::int32_t first, KeptEntries& kept) noexcept {
    kept.count += Index(channel_kernels().keep_above(values_of(row), std::size_t(row.length), first,
                                                     kept.columns + kept.count, kept.values + kept.count));
}

bool divides_cleanly(const Magnitudes& m, double total) noexcept {
    const double t = std::fabs(total);
    if (!(t > 0.0 && t < kInf)) return false;
    // Rounding is monotone, so every quotient lies between these two: no quotient overflows when
    // the largest stays well below the top of the range, and none is tiny (underflow) when the
    // smallest stays at least twice the smallest normal number.
    const bool no_overflow = m.largest / t <= std::numeric_limits<double>::max() / 2;
    const bool no_underflow = m.smallest / t >= 2 * std::numeric_limits<double>::min();
    return no_overflow && no_underflow;
}

}  // namespace respgrid

