// The loops of a response row over contiguous native arrays: one table per kernel path
// (cmake/kernel_paths.cmake), filled by the copy of respgrid_simd.cpp compiled for it (the scalar
// one always, and each vector path of the target's architecture). Each loop does per channel exactly the operations of the
// straightforward loop in its order, every division an IEEE division of the same operands, so
// every copy gives the same bits; the tables hold plain functions on plain doubles.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kernels {

// A stretch of channels that fall in one region of the moved boundaries: channels [previous end,
// end) of a block. Without a region (`mapped` false) both mapped energies are NaN.
struct RegionRun {
    std::ptrdiff_t end;
    bool mapped;
    double lo, width;  // the region's lower boundary and its width
    double a0, da;     // the same region on the lower reference energy's boundaries
    double b0, db;     // and on the upper one's
};

// One block's samples of a reference row at its mapped energies, split where the division comes:
// (numerator[i] / denominator[i]) + base[i] is the linear interpolation of channel i.
struct SampleParts {
    double* numerator;
    double* denominator;
    double* base;
};

// A reference axis with its search bound and one reference row over it. bound[k] is the largest of
// values[0..k] with NaN as +inf, so `x > values[k]` first fails where `x > bound[k]` does, and
// the latter holds on a prefix; values[-1] and values[length] are NaN, bound[-1] is -inf.
struct AxisRow {
    const double* values;
    const double* bound;
    std::ptrdiff_t length;
    const double* row;  // at least `length` values
};

struct BlendJob {
    SampleParts a, b;
    double dE;  // E - E_a
    double dR;  // E_b - E_a
};

// A block's channels on both reference rows, from their mapped energies to the blended result.
struct SampleJob {
    AxisRow a, b;
    const double* xA;
    const double* xB;
    double dE, dR;  // as in BlendJob
    double* out;
};

struct RespgridKernels {
    // The first i in [start, n) with !(x[i] >= x[i - 1]) or x[i] > upper, n if none; start >= 1.
    std::size_t (*stay_end)(const double* x, std::size_t start, std::size_t n, double upper) noexcept;
    // xA[i] = (da * t) + a0 and xB[i] = (db * t) + b0, t = (x[i] - lo) / width, over the runs that
    // cover channels [0, count) of a block.
    void (*map_energies)(const double* x, const RegionRun* runs, std::size_t n_runs, double* xA,
                         double* xB) noexcept;
    // out[i] = ((dE * (valB - valA)) / dR) + valA for start <= i < n, valA and valB the samples
    // of job.a and job.b.
    void (*blend)(const BlendJob& job, std::size_t start, std::size_t n, double* out) noexcept;
    // job.out[i] for channels [start, n) a group of lanes at a time, samples and blend as the two
    // loops above give them, as long as the answers of a whole group on both rows lie a few places
    // after the first channel's, inside the axis, and no energy is NaN; returns the channel it
    // stopped at (start plus a multiple of the copy's lanes); null in the scalar copy. The hints
    // (positions on the reference axis, 0 <= hint <= length) are where the searches start, and
    // are left where the rest may be searched from.
    std::size_t (*sample_groups)(const SampleJob& job, std::size_t start, std::size_t n,
                                 std::ptrdiff_t& hint_a, std::ptrdiff_t& hint_b) noexcept;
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
