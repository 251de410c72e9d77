#include "frame/cpu.hpp"
#include "respgrid_sparse.hpp"
#include "respgrid/respgrid_copies.hpp"  // generated: the copies this build has

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

namespace respgrid {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The loops of the instruction set chosen at import (prepare_kernels).
const kernels::RespgridKernels* g_kernels = &kernels::scalar::kRespgrid;

constexpr Index kBlock = Index(kernels::kBlock);

}  // namespace

struct ChannelScratch {
    kernels::BlockScratch block;
    double result[kernels::kBlock];
};

void ChannelScratchDeleter::operator()(ChannelScratch* scratch) const noexcept { delete scratch; }

ChannelScratchPtr make_channel_scratch() noexcept { return ChannelScratchPtr(new (std::nothrow) ChannelScratch); }

namespace {

// Whether the `count` values from `values` share memory with the window.
bool shares_memory(const Strided& window, const double* values, Index count) noexcept {
    if (window.length == 0 || count == 0) return false;
    const auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    const std::uintptr_t first = at(window.data), last = at(window.data + (window.length - 1) * window.stride);
    const std::uintptr_t lo = std::min(first, last), hi = std::max(first, last) + sizeof(double);
    return at(values) < hi && lo < at(values + count);
}

// The plain array the blocks are written into directly: the work row where it is one and shares
// no memory with what the loop reads (an odd `np.empty` may hand out a view of an input); null
// otherwise, and then each block goes through the scratch and is written out last, so that such a
// work row reads as it did before the block.
double* direct_output(const RowJob& job) noexcept {
    const Index P = job.ref_axis->length();
    if (!direct(job.out_row) || shares_memory(job.out_row, job.E_axis, job.channels) ||
        shares_memory(job.out_row, job.row_a, P) || shares_memory(job.out_row, job.row_b, P)) {
        return nullptr;
    }
    return reinterpret_cast<double*>(job.out_row.data);
}

void write_out(const double* result, Index count, const Strided& out, Index start) noexcept {
    if (direct(out)) {
        std::memcpy(reinterpret_cast<double*>(out.data) + start, result, std::size_t(count) * sizeof(double));
        return;
    }
    for (Index i = 0; i < count; ++i) out.store(start + i, result[i]);
}

}  // namespace

const kernels::RespgridKernels& channel_kernels() noexcept { return *g_kernels; }

int prepare_kernels() noexcept {
    if (!keep_numpys_own()) return -1;
    const auto* chosen = frame::kernels_at_import<kernels::RespgridKernels>(kernels::kRespgridCopies);
    if (chosen == nullptr) return -1;
    g_kernels = chosen;
    return 0;
}

double* SearchBound::prepare(Index length) noexcept {
    length_ = 0;
    double* values = values_.fresh(std::size_t(length) + 2);
    double* bound = bound_.fresh(std::size_t(length) + 2);
    if (values == nullptr || bound == nullptr) return nullptr;
    length_ = length;
    return values + 1;
}

void SearchBound::build() noexcept {
    double* const values = values_.data();
    double* const bound = bound_.data();
    values[0] = kNaN;
    values[length_ + 1] = kNaN;
    bound[0] = -kInf;
    double top = -kInf;
    for (Index k = 0; k < length_; ++k) {
        const double v = values[k + 1];
        if (std::isnan(v)) {
            top = kInf;
        } else if (v > top) {
            top = v;
        }
        bound[k + 1] = top;
    }
    bound[length_ + 1] = kInf;
}

bool SearchBound::assign(const Strided& values, Progress& progress) noexcept {
    double* out = prepare(values.length);
    if (out == nullptr) return false;
    // The values are copied whole before the progress is told: a look for signals may run a
    // handler that gives the caller's array new memory, and `values` points into the old.
    for (Index k = 0; k < values.length; ++k) out[k] = values[k];
    build();
    return progress.advance(2 * values.length);
}

bool fill_row(const RowJob& job, Progress& progress, Magnitudes* written) noexcept {
    const Index n = job.channels;
    assert(job.out_row.length >= n);
    if (written != nullptr) *written = {kInf, 0.0};
    if (job.ref_axis->length() < 2) {
        // No pair of reference channels to interpolate between: every sample is NaN.
        for (Index i = 0; i < n; ++i) job.out_row.store(i, kNaN);
        return progress.advance(n);
    }
    const kernels::RespgridKernels& k = channel_kernels();
    const kernels::ChannelRow row{job.ref_axis->view(), job.row_a, job.row_b, job.moved->view(),
                                  job.bounds_a, job.bounds_b, job.dE, job.dR};
    kernels::BlockState state;
    state.fold = written != nullptr;
    ChannelScratch& scratch = *job.scratch;
    double* const out = direct_output(job);
    for (Index start = 0; start < n; start += kBlock) {
        const Index count = std::min(kBlock, n - start);
        // job.E_axis is read again for each block: a look for signals (progress.advance) may have
        // pointed it at new memory of the channel energies, their old memory given back.
        k.fill_block(row, job.E_axis + start, std::size_t(count), scratch.block, state,
                     out != nullptr ? out + start : scratch.result);
        if (out == nullptr) write_out(scratch.result, count, job.out_row, start);
        const Index work = count + 2 * state.steps;
        state.steps = 0;
        if (!progress.advance(work)) return false;
    }
    if (written != nullptr) *written = {state.smallest, state.largest};
    return true;
}

}  // namespace respgrid
