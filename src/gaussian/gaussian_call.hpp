// The state of one Gaussian call: the arguments' objects and views, the result's, the work counted
// towards the next look for pending signals, and the tiles of samples its loops hold.
//
// A view's memory belongs to Python: any Python code may give the array new memory and free the
// old (ndarray.__setstate__, resize(refcheck=False), a subclass's __buffer__), whoever else still
// reads it. Python code runs inside a call at two kinds of points: the calls through np (np.zeros
// and the lookups before it) and each look for pending signals, which runs the signal handlers.
// So after each, renew() takes every view again with the binder's checks and compares its extents
// with those the call began with, and no pointer into an array's memory crosses such a point: the
// loops take their pointers from the views or from the tiles below after every look, and a look
// first writes the pending tile of y out to y and takes every tile again from the new views after.
// A handler that changes the values, not only the memory, gives a result from the values as each
// stretch of the loops reads them.
#pragma once
#include "frame/buffer.hpp"
#include "frame/ref.hpp"

#include <Python.h>
// Field accessors only: the C interface itself is imported by the frame.
#include <numpy/ndarraytypes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace gaussian {

using frame::Access;
using frame::ArrayView;
using frame::Ref;

constexpr const char* kLabel = "double";

// Pending signals are looked at after about this many terms, counted across Gaussians and tiles, so
// that Ctrl-C stops a long call within a small fraction of a second whatever its shape.
constexpr std::size_t kSignalPeriod = std::size_t{1} << 20;

// Samples are processed in tiles that fit the first cache levels; a tile of a view that is not
// native contiguous memory is gathered into a buffer first.
constexpr Py_ssize_t kTile = 4096;

class Buffer {
public:
    bool allocate(std::size_t n) noexcept {
        data_.reset(new (std::nothrow) double[n]);
        if (!data_) PyErr_NoMemory();
        return bool(data_);
    }
    double* get() const noexcept { return data_.get(); }

private:
    std::unique_ptr<double[]> data_;
};

// The view's elements as a native array, or null where they are strided or misaligned.
inline double* native(const ArrayView<1>& v) noexcept {
    char* data = v.data();
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) != 0) return nullptr;
    if (v.shape(0) > 1 && v.stride(0) != Py_ssize_t(sizeof(double))) return nullptr;
    return reinterpret_cast<double*>(data);
}

// The bytes a view's elements occupy, [lo, hi); empty for an empty view.
struct Extent {
    std::uintptr_t lo = 0, hi = 0;
};

template <int Dims>
inline Extent extent_of(const ArrayView<Dims>& v) noexcept {
    Extent e;
    std::intptr_t lo = 0, hi = 0;
    for (int d = 0; d < Dims; ++d) {
        if (v.shape(d) == 0) return e;
        const std::intptr_t reach = std::intptr_t(v.shape(d) - 1) * v.stride(d);
        (reach < 0 ? lo : hi) += reach;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(v.data());
    e.lo = base + std::uintptr_t(lo);
    e.hi = base + std::uintptr_t(hi) + sizeof(double);
    return e;
}

inline bool overlap(const Extent& a, const Extent& b) noexcept {
    return a.lo < a.hi && b.lo < b.hi && a.lo < b.hi && b.lo < a.hi;
}

// J's layout lets its rows be addressed as doubles: aligned, columns adjacent, rows a whole number
// of doubles apart.
inline bool addressable_rows(const ArrayView<2>& J) noexcept {
    constexpr Py_ssize_t kItem = sizeof(double);
    return reinterpret_cast<std::uintptr_t>(J.data()) % alignof(double) == 0 &&
           (J.shape(1) <= 1 || J.stride(1) == kItem) && J.stride(0) % kItem == 0;
}

// A tile of a view's samples as native memory: the view's own where it is contiguous, else
// gathered into a buffer (and, for an output, scattered back by store()).
class Tiles {
public:
    Tiles() noexcept = default;
    Tiles(const Tiles&) = delete;
    Tiles& operator=(const Tiles&) = delete;

    // `v` is a view of the call's, taken again in place after each look.
    bool open(const ArrayView<1>& v, Py_ssize_t m, bool output) noexcept {
        view_ = &v;
        output_ = output;
        capacity_ = std::size_t(std::min(m, kTile));
        native_ = native(v);
        return native_ != nullptr || buffer_.allocate(capacity_);
    }
    double* load(Py_ssize_t first, Py_ssize_t n) noexcept {
        first_ = first;
        n_ = n;
        tile_ = native_ != nullptr ? native_ + first : gather(buffer_.get());
        return tile_;
    }
    // The tile load() last gave, where it is now.
    double* tile() const noexcept { return tile_; }
    void store() const noexcept {
        if (tile_ != nullptr && tile_ == buffer_.get()) scatter();
    }

    // Before Python code runs: an output's pending values go to the view.
    void before_look() const noexcept {
        if (output_) store();
    }
    // After the views were taken again: the tile is taken again from the view's memory, as load()
    // would take it.
    bool after_renew() noexcept {
        native_ = native(*view_);
        if (tile_ == nullptr) return true;
        if (native_ != nullptr) {
            tile_ = native_ + first_;
            return true;
        }
        if (!buffer_.get() && !buffer_.allocate(capacity_)) return false;
        tile_ = gather(buffer_.get());
        return true;
    }

private:
    double* gather(double* out) const noexcept {
        for (Py_ssize_t j = 0; j < n_; ++j) out[j] = view_->at(first_ + j);
        return out;
    }
    void scatter() const noexcept {
        for (Py_ssize_t j = 0; j < n_; ++j) view_->set(first_ + j, tile_[j]);
    }

    const ArrayView<1>* view_ = nullptr;
    bool output_ = false;
    std::size_t capacity_ = 0;
    double* native_ = nullptr;
    Buffer buffer_;
    double* tile_ = nullptr;
    Py_ssize_t first_ = 0, n_ = 0;
};

// Rows of doubles: where the first starts and how far apart they are (in doubles). For a J written
// in place, taken from J's view when the loop begins and again after every look.
class Rows {
public:
    void point(double* first, Py_ssize_t stride) noexcept {
        first_ = first;
        stride_ = stride;
    }
    void point(const ArrayView<2>& J) noexcept {
        point(reinterpret_cast<double*>(J.data()), J.stride(0) / Py_ssize_t(sizeof(double)));
    }
    double* row(Py_ssize_t r) const noexcept { return first_ + r * stride_; }
    Py_ssize_t stride() const noexcept { return stride_; }

private:
    double* first_ = nullptr;
    Py_ssize_t stride_ = 0;
};

// The work counted towards the next look for pending signals, across Gaussians and tiles: true
// where a look is due. A loop that keeps its own clock keeps the count in registers.
class Clock {
public:
    bool due(std::size_t terms) noexcept {
        done_ += terms;
        if (done_ < kSignalPeriod) [[likely]] return false;
        done_ = 0;
        return true;
    }

private:
    std::size_t done_ = 0;
};

template <int OutDims>
class Call {
    static_assert(OutDims == 1 || OutDims == 2);

public:
    // The arguments' objects, borrowed from the binder, which holds them for the call.
    Call(PyObject* x, PyObject* params, const char* out_name) noexcept
        : x_object_(x), params_object_(params), out_name_(out_name), ndarray_(frame::state().ndarray) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The binder's acquisition of x, then params (None gives an empty view); their lengths are the
    // call's.
    bool acquire_arguments() noexcept {
        if (!x_.acquire(x_object_, kLabel) || !params_.acquire(params_object_, kLabel)) return false;
        m_ = x_.shape(0);
        n_ = params_.shape(0);
        return true;
    }

    // The result of np.zeros as the writable output of this shape; false with the error pending.
    // A result that cannot be written as `shape` is refused before any write.
    bool hold_result(Ref result, const Py_ssize_t (&shape)[OutDims]) noexcept {
        if (!result) return false;
        if (result.get() == Py_None || !frame::is_ndarray(result.get())) {
            frame::raise_cannot_convert(result.get());
            return false;
        }
        if (!out_.acquire(result.get(), kLabel, Access::write)) return false;
        for (int d = 0; d < OutDims; ++d) {
            shape_[d] = shape[d];
            if (out_.shape(d) != shape[d]) {
                PyErr_Format(PyExc_ValueError,
                             "np.zeros returned an array of extent %zd in dimension %d, expected %zd",
                             out_.shape(d), d, shape[d]);
                return false;
            }
        }
        out_object_ = std::move(result);
        return true;
    }

    // Every view taken again after Python code ran, with the checks it was first taken with, and
    // its extents compared with the call's. False with the error pending.
    bool renew() noexcept {
        if (!renew_arguments() || !renew_result()) return false;
        if ((x_moved_ || params_moved_ || out_moved_) && tiled_) {
            if (const char* input = input_sharing_result()) {
                PyErr_Format(PyExc_ValueError, "%s came to share memory with %s during the call", out_name_, input);
                return false;
            }
        }
        return true;
    }
    // The input whose memory the result's overlaps ("x", then "params"), or null.
    const char* input_sharing_result() const noexcept {
        const Extent out = extent_of(out_);
        if (overlap(out, extent_of(x_))) return "x";
        if (overlap(out, extent_of(params_))) return "params";
        return nullptr;
    }
    // The same for x and params alone, right after the result's view was taken. Where both arrays'
    // fields still name their views (the plain call), nothing is taken again.
    bool renew_arguments() noexcept {
        if (current(x_object_, x_, Access::read) && current(params_object_, params_, Access::read)) [[likely]] {
            x_moved_ = params_moved_ = false;
            return true;
        }
        return retake_arguments();
    }
    bool renew_result() noexcept {
        out_moved_ = false;
        if (!out_object_ || current(out_object_.get(), out_, Access::write)) return true;
        out_moved_ = true;
        return out_.acquire(out_object_.get(), kLabel, Access::write) && same_shape();
    }

    // Counts work done; past the period, looks for pending signals. False with the handler's
    // exception (KeyboardInterrupt) or the renewal's pending, or with none where the loop must
    // start over (see start_over()).
    bool tick(std::size_t terms) noexcept { return !clock_.due(terms) || look(); }
    // Looks for pending signals, which runs their handlers and, from CPython 3.12, a scheduled
    // garbage collection (any __del__): so every view is taken again after, and the tiles with
    // those that moved. The result as tick()'s.
    ORVEX_NOINLINE bool look() noexcept {
        if (x_tiles_ != nullptr) x_tiles_->before_look();
        if (y_tiles_ != nullptr) y_tiles_->before_look();
        if (PyErr_CheckSignals() != 0 || !renew()) return false;
        // Tiles of views that kept their memory stay as they are.
        if (x_moved_ && x_tiles_ != nullptr && !x_tiles_->after_renew()) return false;
        if (out_moved_ && y_tiles_ != nullptr && !y_tiles_->after_renew()) return false;
        if constexpr (OutDims == 2) {
            if (out_moved_ && J_rows_ != nullptr) {
                if (!addressable_rows(out_)) {
                    start_over_ = true;
                    return false;
                }
                J_rows_->point(out_);
            }
        }
        return true;
    }

    // The running loop reads and writes through tiles of native memory (and J's rows as doubles,
    // for a Jacobian written in place: `J_rows`, pointed at J here): no output may share memory
    // with an input, and the tiles and rows are held across each look.
    void begin_tiled(Tiles* x_tiles, Tiles* y_tiles, Rows* J_rows) noexcept {
        tiled_ = true;
        x_tiles_ = x_tiles;
        y_tiles_ = y_tiles;
        J_rows_ = J_rows;
        if constexpr (OutDims == 2) {
            if (J_rows_ != nullptr) J_rows_->point(out_);
        }
    }
    // A look from a tiled loop that keeps its tiles' pointers in hand and counts on its own Clock:
    // the tiles are held only for the look (the plain path holds nothing), and the loop takes its
    // pointers from them again after it.
    ORVEX_NOINLINE bool look_holding(Tiles& x_tiles, Tiles& y_tiles) noexcept {
        begin_tiled(&x_tiles, &y_tiles, nullptr);
        const bool went_on = look();
        end_tiled();
        return went_on;
    }
    // The same for the Jacobian's loop, which holds x's tiles and, writing J in place, J's rows.
    ORVEX_NOINLINE bool look_holding(Tiles& x_tiles, Rows* J_rows) noexcept {
        begin_tiled(&x_tiles, nullptr, J_rows);
        const bool went_on = look();
        end_tiled();
        return went_on;
    }
    void end_tiled() noexcept {
        tiled_ = false;
        x_tiles_ = y_tiles_ = nullptr;
        J_rows_ = nullptr;
    }
    // A look gave J a layout whose rows cannot be written in place where the running loop writes
    // them so: the loop has stopped with no error pending, and the call starts over with the plain
    // loop, which writes every entry of the Gaussians' columns once more.
    bool start_over() const noexcept { return start_over_; }

    PyObject* x_object() const noexcept { return x_object_; }
    PyObject* params_object() const noexcept { return params_object_; }
    const ArrayView<1>& x() const noexcept { return x_; }
    const ArrayView<1>& params() const noexcept { return params_; }
    const ArrayView<OutDims>& out() const noexcept { return out_; }
    PyObject* result() const noexcept { return out_object_.get(); }
    Py_ssize_t m() const noexcept { return m_; }
    Py_ssize_t n() const noexcept { return n_; }

private:
    // The view as a new acquisition would give it again: an exact ndarray of native float64 whose
    // fields still name the view's memory, extents and strides (and, to be written, that owns its
    // data and is writable). Whether or not its memory was renewed at the same address, the view
    // reads the array's own memory.
    template <int Dims>
    bool current(PyObject* object, const ArrayView<Dims>& view, Access access) const noexcept {
        if (!Py_IS_TYPE(object, ndarray_) || view.empty()) return false;
        auto* array = reinterpret_cast<PyArrayObject*>(object);
        const PyArray_Descr* descr = PyArray_DESCR(array);
        if (PyArray_NDIM(array) != Dims || PyArray_DATA(array) != view.data() || descr->type_num != NPY_DOUBLE ||
            !PyArray_ISNBO(descr->byteorder)) {
            return false;
        }
        constexpr int kOwnWritable = NPY_ARRAY_WRITEABLE | NPY_ARRAY_OWNDATA;
        if (access == Access::write && (PyArray_FLAGS(array) & kOwnWritable) != kOwnWritable) return false;
        for (int d = 0; d < Dims; ++d) {
            if (PyArray_DIMS(array)[d] != view.shape(d) || PyArray_STRIDES(array)[d] != view.stride(d)) return false;
        }
        return true;
    }

    ORVEX_NOINLINE bool retake_arguments() noexcept {
        x_moved_ = !current(x_object_, x_, Access::read);
        if (x_moved_ && (!x_.acquire(x_object_, kLabel) || !same_length("x", x_.shape(0), m_))) return false;
        params_moved_ = !current(params_object_, params_, Access::read);
        if (params_moved_ &&
            (!params_.acquire(params_object_, kLabel) || !same_length("params", params_.shape(0), n_))) {
            return false;
        }
        return true;
    }
    static bool same_length(const char* name, Py_ssize_t now, Py_ssize_t expected) noexcept {
        if (now == expected) return true;
        PyErr_Format(PyExc_ValueError, "%s changed length during the call, from %zd to %zd values", name,
                     expected, now);
        return false;
    }
    bool same_shape() const noexcept {
        if constexpr (OutDims == 1) {
            return same_length(out_name_, out_.shape(0), shape_[0]);
        } else {
            if (out_.shape(0) == shape_[0] && out_.shape(1) == shape_[1]) return true;
            PyErr_Format(PyExc_ValueError, "%s changed shape during the call, from (%zd, %zd) to (%zd, %zd)",
                         out_name_, shape_[0], shape_[1], out_.shape(0), out_.shape(1));
            return false;
        }
    }

    PyObject* x_object_;
    PyObject* params_object_;
    const char* out_name_;
    PyTypeObject* ndarray_;
    ArrayView<1> x_, params_;
    // Declared before its view, so that the view is released before the object is dropped.
    Ref out_object_;
    ArrayView<OutDims> out_;
    Py_ssize_t m_ = 0, n_ = 0;
    Py_ssize_t shape_[OutDims] = {};
    Clock clock_;
    bool tiled_ = false;
    bool start_over_ = false;
    // Set by the last renewal: the view was taken again (its array's fields had changed).
    bool x_moved_ = false, params_moved_ = false, out_moved_ = false;
    Tiles* x_tiles_ = nullptr;
    Tiles* y_tiles_ = nullptr;
    Rows* J_rows_ = nullptr;
};

using ModelCall = Call<1>;
using JacobianCall = Call<2>;

}  // namespace gaussian
