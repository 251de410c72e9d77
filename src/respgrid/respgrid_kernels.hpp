// The loops of a response row over contiguous native arrays: one table per kernel path
// (cmake/kernel_paths.cmake), filled by the copy of respgrid_simd.cpp compiled for it (the scalar
// one always, and each vector path of the target's architecture). Each loop does per channel
// exactly the operations of the straightforward loop in its order, every division an IEEE division
// of the same operands, so every copy gives the same bits; the tables hold plain functions on
// plain doubles.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kernels {

// The channels one call of fill_block takes at most: its arrays stay in the first-level cache.
inline constexpr std::size_t kBlock = 256;

// A list of values with its search bound: bound[k] is the largest of values[0..k] with NaN as
// +inf, so `x > values[k]` first fails where `x > bound[k]` does, and the latter holds on a
// prefix. values[-1] and values[length] are NaN, bound[-1] is -inf and bound[length] +inf.
struct SearchList {
    const double* values;
    const double* bound;
    std::ptrdiff_t length;
};

// What a row's channel loop reads, the same for each of its blocks.
struct ChannelRow {
    SearchList axis;     // the reference axis, at least two values
    const double* row_a;  // the two reference rows, axis.length values each
    const double* row_b;
    SearchList moved;    // the region boundaries moved to the row's energy
    const double* bounds_a;  // the same boundaries at the two reference energies, moved.length each
    const double* bounds_b;
    double dE;  // E - E_a
    double dR;  // E_b - E_a
};

// What a row's loop carries from one block to the next: the region sweep's place, where the two
// searches start (positions on the axis, 0 <= hint <= length), the search steps taken since the
// caller last took them (a search that moves far from its hint takes a step per bit of the
// distance, each a likely cache miss) and, where asked, the extremes of the written values'
// magnitudes as fold_magnitudes gives them.
struct BlockState {
    std::ptrdiff_t region = 0;
    double previous = -std::numeric_limits<double>::infinity();
    std::ptrdiff_t hint_a = 0, hint_b = 0;
    std::ptrdiff_t steps = 0;
    bool fold = false;
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0.0;
};

// A stretch of channels that fall in one region of the moved boundaries: channels [previous end,
// end) of a block. Without a region (`mapped` false) both mapped energies are NaN.
struct RegionRun {
    std::ptrdiff_t end;
    bool mapped;
    double lo, width;  // the region's lower boundary and its width
    double a0, da;     // the same region on the lower reference energy's boundaries
    double b0, db;     // and on the upper one's
};

// One reference row's samples at a block's mapped energies, split where the division comes:
// (numerator[i] / denominator[i]) + base[i] is the linear interpolation of channel i.
struct SampleParts {
    double numerator[kBlock];
    double denominator[kBlock];
    double base[kBlock];
};

// fill_block's working arrays, some 35 KB: the caller makes them once and keeps them off the
// native stack.
struct BlockScratch {
    RegionRun runs[kBlock];
    double xA[kBlock], xB[kBlock];
    SampleParts a, b;
};

struct RespgridKernels {
    // out[i] for the channels of energies x[0, count), count <= kBlock, the block after the one
    // `state` was left by: each channel's region among row.moved (found by a sweep, the linear
    // scan's answer), its two mapped energies, their places on the axis (each search the linear
    // scan's answer, started from the hint), the samples of both rows there and their blend.
    void (*fill_block)(const ChannelRow& row, const double* x, std::size_t count, BlockScratch& scratch,
                       BlockState& state, double* out) noexcept;
    // For k < n, appends (first + k, row[k] / total) where the quotient is above the keep threshold
    // to columns and values; returns how many it appended. Both arrays have room for n entries; the
    // caller tests the floating-point flags the divisions raised.
    std::size_t (*divide_and_keep)(const double* row, std::size_t n, std::int32_t first, double total,
                                   std::int32_t* columns, double* values) noexcept;
    // The same without a division: row[k] itself where it is above the threshold.
    std::size_t (*keep_above)(const double* row, std::size_t n, std::int32_t first,
                              std::int32_t* columns, double* values) noexcept;
    // Folds |x[k]| for k < n into the extremes: smallest takes the non-zero ones (inf included),
    // largest the finite ones; NaN counts for neither. The comparisons raise no flag.
    void (*fold_magnitudes)(const double* x, std::size_t n, double& smallest, double& largest) noexcept;
};

// Each copy's table is kernels::<path>::kRespgrid; respgrid/respgrid_copies.hpp (generated)
// declares those the build has.

// Values not above it are dropped from the sparse rows.
constexpr double kKeepThreshold = 1e-12;

}  // namespace kernels
