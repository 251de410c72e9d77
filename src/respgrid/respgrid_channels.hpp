// The native half of a response row: the per-channel interpolation and the normalisation with the
// threshold gather. Nothing here touches a Python object (the loops tell their progress through
// Progress, whose looks for signals take the lock back), so all of it runs without the interpreter
// lock; the caller owns every buffer and keeps it alive and unchanged in length meanwhile.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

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

// The galloping search behind SearchView::first_not_below.
Index gallop(const double* bound, Index length, double x, Index hint) noexcept;

// A list of values with its search bound (see SearchBound), as plain pointers a loop can keep in
// registers.
struct SearchView {
    const double* values;  // values[-1] and values[length] are NaN
    const double* bound;   // bound[-1] is -inf, bound[length] +inf
    Index length;

    // The first k with !(x > values[k]), `length` if none; x must not be NaN. Starts from `hint`
    // (the previous answer, 0 <= hint <= length): neighbouring channels map to neighbouring
    // energies, so most answers are the hint or the one after it; otherwise a galloping search
    // bounds the answer and a binary search settles it.
    Index first_not_below(double x, Index hint) const noexcept {
        if (x > bound[hint - 1]) {
            if (!(x > bound[hint])) return hint;
            if (!(x > bound[hint + 1])) return hint + 1;
        }
        return gallop(bound, length, x, hint);
    }

    // first_not_below for the channel loop, which keeps the hint: a NaN x gets position 1 (its
    // sample is NaN wherever it is taken) and leaves the hint as it is.
    Index position(double x, Index& hint) const noexcept {
        if (std::isnan(x)) [[unlikely]] return 1;
        hint = first_not_below(x, hint);
        return hint;
    }
};

// A monotone stand-in for a list of values: bound[k] is the largest of values[0..k], NaN counted as
// +inf. The test `x > values[k]` first fails at the same k as `x > bound[k]` (a value that stops
// the scan is at least x or NaN, and everything before it is below x), and on the bound that test
// holds on a prefix only, so a sorted search gives the linear scan's answer on any list.
class SearchBound {
public:
    SearchBound() noexcept = default;
    SearchBound(const SearchBound&) = delete;
    SearchBound& operator=(const SearchBound&) = delete;
    ~SearchBound();

    // Copies `values` (each read once) and builds the bound, telling `progress` as it goes; false
    // when memory ran out or `progress` asked to stop.
    bool assign(const Strided& values, Progress& progress) noexcept;
    // Storage for `length` values, to be written by the caller before build(); the storage is
    // reused from one assignment to the next. Null when memory ran out.
    double* prepare(Index length) noexcept;
    void build() noexcept;

    Index length() const noexcept { return length_; }
    SearchView view() const noexcept { return {values_ + 1, bound_ + 1, length_}; }

private:
    double* values_ = nullptr;  // length + 2 entries: NaN, the values, NaN
    double* bound_ = nullptr;   // length + 2 entries: -inf, the bound, +inf
    Index length_ = 0;
    Index capacity_ = 0;
};

// The region boundaries of one row: R moved to the requested energy, A and B those of the two
// reference energies, all of the same length.
struct Regions {
    const SearchBound* moved;  // R, searched by the channel energies
    const double* a;
    const double* b;
};

// The per-block arrays of the channel loop, some 35 KB, made once per call and kept off the native
// stack: the loop runs at the deepest point of a call, and a call re-entered from Python code sits
// near the end of the stack once the interpreter's check of it has let the last level in.
struct ChannelScratch;
struct ChannelScratchDeleter {
    void operator()(ChannelScratch* scratch) const noexcept;
};
using ChannelScratchPtr = std::unique_ptr<ChannelScratch, ChannelScratchDeleter>;
// Null when memory ran out.
ChannelScratchPtr make_channel_scratch() noexcept;

struct RowJob {
    Strided E_axis;         // n channel energies
    const SearchBound* ref_axis;
    Regions regions;
    Strided row_a;          // at least ref_axis->length() values each
    Strided row_b;
    Strided out_row;        // n values written
    double dE;              // E - E_a
    double dR;              // E_b - E_a
    ChannelScratch* scratch;  // the loop's block arrays, used by one loop at a time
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
// magnitudes() of those channels gives).
bool fill_row(const RowJob& job, Progress& progress, Magnitudes* written = nullptr) noexcept;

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

Magnitudes magnitudes(const Strided& row) noexcept;

// True when row[k] / total raises no floating-point exception flag for any k of a row with these
// magnitudes (quiet NaN and infinite values divide cleanly by a finite non-zero sum). A false
// answer only means the division may raise one.
bool divides_cleanly(const Magnitudes& m, double total) noexcept;

// (w * (b - a)) + a element by element; false when an operation raised a floating-point exception
// flag, so that NumPy can do it under its error settings instead.
bool move_boundaries(const double* a, const double* b, Index length, double w, double* out) noexcept;

}  // namespace respgrid
