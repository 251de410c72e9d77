// The native half of a response row (respgrid_channels.cpp): the per-channel interpolation, its
// search bounds and the loops chosen for this CPU, with what the gather and the region moves share
// (Strided, Progress, the flags that hand an operation to NumPy). Nothing here touches a Python
// object (the loops tell their progress through Progress, whose looks for signals take the lock
// back), so all of it runs without the interpreter lock; the caller owns every buffer and keeps it
// alive and unchanged in length meanwhile.
#pragma once

#include <cfenv>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "frame/growable.hpp"
#include "respgrid/respgrid_kernels.hpp"

namespace respgrid {

using Index = std::ptrdiff_t;

// A window of binary64 values at any byte stride, read and written through memcpy (an exporter may
// hand out unaligned elements).
struct Strided {
    char* data;
    Index stride;
    Index length;

    double operator[](Index i) const noexcept {
        double v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
    void store(Index i, double v) const noexcept { std::memcpy(data + i * stride, &v, sizeof v); }
    bool contiguous() const noexcept { return stride == Index(sizeof(double)); }
};

// The pieces in which the loops over whole rows that have no blocks of their own (copies, scans,
// the gather) tell their progress.
inline constexpr Index kWorkPiece = Index{1} << 16;

// Told of the work a loop has done as it goes, so that a long loop can stop for a pending signal:
// false asks the loop to stop where it is, the rest of its output unwritten.
class Progress {
public:
    virtual bool advance(Index work) noexcept = 0;

protected:
    ~Progress() = default;
};

// A monotone stand-in for a list of values: bound[k] is the largest of values[0..k], NaN counted as
// +inf. The test `x > values[k]` first fails at the same k as `x > bound[k]` (a value that stops
// the scan is at least x or NaN, and everything before it is below x), and on the bound that test
// holds on a prefix only, so a sorted search gives the linear scan's answer on any list.
class SearchBound {
public:
    // Copies `values` (each read once) and builds the bound, then tells `progress`; false when
    // memory ran out or `progress` asked to stop.
    bool assign(const Strided& values, Progress& progress) noexcept;
    // Storage for `length` values, to be written by the caller before build(); the storage is
    // reused from one assignment to the next. Null when memory ran out.
    double* prepare(Index length) noexcept;
    void build() noexcept;

    Index length() const noexcept { return length_; }
    kernels::SearchList view() const noexcept { return {values_.data() + 1, bound_.data() + 1, length_}; }

private:
    frame::Growable<double> values_;  // length + 2 entries: NaN, the values, NaN
    frame::Growable<double> bound_;   // length + 2 entries: -inf, the bound, +inf
    Index length_ = 0;
};

// The channel loop's block arrays and its block of results, some 37 KB, made once per call and
// kept off the native stack: the loop runs at the deepest point of a call, and a call re-entered
// from Python code sits near the end of the stack once the interpreter's check of it has let the
// last level in.
struct ChannelScratch;
struct ChannelScratchDeleter {
    void operator()(ChannelScratch* scratch) const noexcept;
};
using ChannelScratchPtr = std::unique_ptr<ChannelScratch, ChannelScratchDeleter>;
// Null when memory ran out.
ChannelScratchPtr make_channel_scratch() noexcept;

// One row's channel loop. Its inputs are plain arrays: the driver copies an input of another layout
// into one before the loop (moving values changes no bit), so every copy of the loop sees one
// layout; the output may be any window, as each block is written out last.
struct RowJob {
    const double* E_axis;  // the `channels` channel energies; may change at each progress.advance
    Index channels;
    const SearchBound* ref_axis;
    const SearchBound* moved;  // the region boundaries moved to the requested energy
    const double* bounds_a;    // the same at the two reference energies, as many values each
    const double* bounds_b;
    const double* row_a;       // the two reference rows, ref_axis->length() values each
    const double* row_b;
    Strided out_row;           // at least `channels` values, the first `channels` written
    double dE;                 // E - E_a
    double dR;                 // E_b - E_a
    ChannelScratch* scratch;   // used by one loop at a time
};

// The smallest non-zero and the largest finite magnitude among a row's values (+inf and 0 when it
// has none), enough to tell beforehand that dividing the row by a sum raises no flag.
struct Magnitudes {
    double smallest;
    double largest;
};

// Writes every channel of job.out_row, operation by operation as the straightforward loop does,
// telling `progress` after each block of channels; false when it asked to stop. With `written`,
// also the magnitudes of the channels written, taken from each block while it is at hand (what
// the copy's fold_magnitudes gives).
bool fill_row(const RowJob& job, Progress& progress, Magnitudes* written = nullptr) noexcept;

// The loops of the widest instruction set the CPU and ORVEX_ACCEL_DISABLE_CPU_FEATURES allow,
// chosen by prepare_kernels when the module is imported.
const kernels::RespgridKernels& channel_kernels() noexcept;

// The module's set-up at import: keeps NumPy's own attributes the call trusts (keep_numpys_own,
// respgrid_sparse.hpp) and chooses the channel loops from the CPU's features and
// ORVEX_ACCEL_DISABLE_CPU_FEATURES; -1 with an exception pending (an unknown name warns, and the
// warning may be an error).
int prepare_kernels() noexcept;

// Whether a window is read as a plain array: contiguous and aligned.
inline bool direct(const Strided& s) noexcept {
    return s.contiguous() && reinterpret_cast<std::uintptr_t>(s.data) % alignof(double) == 0;
}

// The floating-point exception flags whose rise hands an operation to NumPy, whose error settings
// decide what it gives: division by zero, overflow, underflow, invalid.
inline constexpr int kRaisedFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

}  // namespace respgrid
