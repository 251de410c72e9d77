#include "frame/cpu.hpp"
#include "respgrid_loops.hpp"
#include "respgrid/respgrid_copies.hpp"  // generated: the copies this build has

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace respgrid {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The loops of the instruction set chosen at import (prepare_kernels).
const kernels::RespgridKernels* g_kernels = &kernels::scalar::kRespgrid;

// Channels are built a block at a time in three passes, so that neither the searches nor the
// divisions wait on one another: the mapped energies of every channel, then the reference channels
// they fall between, then the samples and the blend, whose divisions are independent per channel.
constexpr Index kBlock = 256;

// The region sweep shared by both loops. The region of a channel is found by a sweep: j only moves
// forward while the channel energies ascend, and starts again from 0 when one does not (or is
// NaN), so it is always the linear scan's answer.
class RegionSweep {
public:
    explicit RegionSweep(const RowJob& job) noexcept
        : moved_(job.regions.moved->view()), A_(job.regions.a), B_(job.regions.b) {}

    // The region of channel energy x: 0 or L (the number of boundaries) where it has none.
    Index region_of(double x) noexcept {
        if (!(x >= previous_)) j_ = 0;
        previous_ = x;
        while (j_ < moved_.length && x > moved_.bound[j_]) ++j_;
        return j_;
    }
    bool mapped(Index j) const noexcept { return j != 0 && j != moved_.length; }

    // The end of the stretch of channels from `start` (at least 1) on that stay in region j, the
    // region of x[start - 1]: while the energies ascend and stay at or below the region's upper
    // bound, region_of would neither start again nor move on. Leaves the sweep as region_of would.
    Index stay(const kernels::RespgridKernels& k, const double* x, Index start, Index count, Index j) noexcept {
        const double upper = j < moved_.length ? moved_.bound[j] : kInf;
        const Index end = Index(k.stay_end(x, std::size_t(start), std::size_t(count), upper));
        previous_ = x[end - 1];
        return end;
    }

    // Region j's boundaries and widths, each difference rounded once as in the straightforward loop.
    kernels::RegionRun run(Index j) const noexcept {
        const double* R = moved_.values;
        const double lo = R[j - 1], a0 = A_[j - 1], b0 = B_[j - 1];
        return {0, true, lo, R[j] - lo, a0, A_[j] - a0, b0, B_[j] - b0};
    }

private:
    SearchView moved_;
    const double* A_;
    const double* B_;
    Index j_ = 0;
    double previous_ = -kInf;
};

// Direct loads for contiguous, aligned rows.
struct Contiguous {
    const double* p;
    double operator[](Index i) const noexcept { return p[i]; }
};

// One reference row's samples at a block's mapped energies, split where the division comes:
// (numerator / denominator) + base is the linear interpolation between the neighbouring channels
// of the reference axis, NaN at or below the first channel, above the last and for a NaN energy.
struct Samples {
    double numerator[kBlock];
    double denominator[kBlock];
    double base[kBlock];
    // The steps of the searches since the last look at it: a search that moves far from its hint
    // takes a step per bit of the distance, each a likely cache miss, and channels in no order
    // cost the loop a hundred times what ascending ones do.
    Index steps = 0;

    kernels::SampleParts parts() noexcept { return {numerator, denominator, base}; }

    // The work of a block of `count` channels on both rows, in channel-loop units; starts the next
    // block's count.
    static Index work(Index count, Samples& a, Samples& b) noexcept {
        const Index steps = a.steps + b.steps;
        a.steps = b.steps = 0;
        return count + 2 * steps;
    }

    // Needs an axis of at least two channels; the row is read at 1 <= k - 1, k < length only, and
    // the NaN just outside the axis values makes the sample NaN where k is 0 or length.
    template <class Row>
    void prepare(Index i, const SearchView& axis, const Row& row, double x, Index& hint) noexcept {
        if (std::isnan(x)) [[unlikely]] {
            numerator[i] = kNaN;
            denominator[i] = 1.0;
            base[i] = kNaN;
            return;
        }
        const Index from = hint;
        const Index k = axis.position(x, hint);
        steps += Index(std::bit_width(std::size_t(k > from ? k - from : from - k)));
        const Index inside = std::clamp(k, Index{1}, axis.length - 1);
        const double* e = axis.values;
        const double r0 = row[inside - 1], r1 = row[inside];
        numerator[i] = (r1 - r0) * (x - e[k - 1]);
        denominator[i] = e[k] - e[k - 1];
        base[i] = r0;
    }
};

}  // namespace

struct ChannelScratch {
    kernels::RegionRun runs[kBlock];
    double xA[kBlock], xB[kBlock], result[kBlock];
    Samples sa, sb;
};

void ChannelScratchDeleter::operator()(ChannelScratch* scratch) const noexcept { delete scratch; }

ChannelScratchPtr make_channel_scratch() noexcept { return ChannelScratchPtr(new (std::nothrow) ChannelScratch); }

namespace {

// The loop for strided windows, one channel at a time through each pass.
bool fill_strided(const RowJob& job, const General& E_axis, const General& row_a, const General& row_b,
                  const General& out, Magnitudes* written, Progress& progress) noexcept {
    const SearchView ref_axis = job.ref_axis->view();
    const Index n = job.E_axis.length;
    const double dE = job.dE, dR = job.dR;
    RegionSweep sweep(job);
    Index hint_a = 0, hint_b = 0;
    ChannelScratch& scratch = *job.scratch;
    double* const xA = scratch.xA;
    double* const xB = scratch.xB;
    double* const result = scratch.result;
    Samples& sa = scratch.sa;
    Samples& sb = scratch.sb;
    sa.steps = sb.steps = 0;
    for (Index start = 0; start < n; start += kBlock) {
        const Index count = std::min(kBlock, n - start);
        for (Index i = 0; i < count; ++i) {
            const double x = E_axis[start + i];
            const Index j = sweep.region_of(x);
            if (!sweep.mapped(j)) {
                // No region: both mapped energies NaN make the channel NaN.
                xA[i] = kNaN;
                xB[i] = kNaN;
                continue;
            }
            const kernels::RegionRun r = sweep.run(j);
            const double t = (x - r.lo) / r.width;
            xA[i] = (r.da * t) + r.a0;
            xB[i] = (r.db * t) + r.b0;
        }
        for (Index i = 0; i < count; ++i) {
            sb.prepare(i, ref_axis, row_b, xB[i], hint_b);
            sa.prepare(i, ref_axis, row_a, xA[i], hint_a);
        }
        for (Index i = 0; i < count; ++i) {
            const double valB = (sb.numerator[i] / sb.denominator[i]) + sb.base[i];
            const double valA = (sa.numerator[i] / sa.denominator[i]) + sa.base[i];
            result[i] = ((dE * (valB - valA)) / dR) + valA;
        }
        if (written != nullptr) {
            channel_kernels().fold_magnitudes(result, std::size_t(count), written->smallest, written->largest);
        }
        for (Index i = 0; i < count; ++i) out.store(start + i, result[i]);
        if (!progress.advance(Samples::work(count, sa, sb))) return false;
    }
    return true;
}

// The channels of a block split into runs of one region each (a sorted axis has a run per region
// it crosses); returns the number of runs.
std::size_t sweep_block(const kernels::RespgridKernels& k, RegionSweep& sweep, const double* x, Index count,
                        kernels::RegionRun* runs) noexcept {
    std::size_t n_runs = 0;
    Index current = -1;  // the region of the open run, 0 for channels without one
    Index i = 0;
    while (i < count) {
        const Index j = sweep.region_of(x[i]);
        const Index end = sweep.stay(k, x, i + 1, count, j);
        const Index key = sweep.mapped(j) ? j : 0;
        if (key != current) {
            runs[n_runs++] = key == 0 ? kernels::RegionRun{0, false, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0} : sweep.run(j);
            current = key;
        }
        runs[n_runs - 1].end = end;
        i = end;
    }
    return n_runs;
}

// The contiguous loop: the region sweep, the mapped energies, the searches and the blend, with
// every division in a loop of the chosen instruction set.
bool fill_contiguous(const RowJob& job, const double* E_axis, Contiguous row_a, Contiguous row_b,
                     double* out, Magnitudes* written, Progress& progress) noexcept {
    const SearchView ref_axis = job.ref_axis->view();
    const Index n = job.E_axis.length;
    const kernels::RespgridKernels& k = channel_kernels();
    RegionSweep sweep(job);
    Index hint_a = 0, hint_b = 0;
    ChannelScratch& scratch = *job.scratch;
    kernels::RegionRun* const runs = scratch.runs;
    double* const xA = scratch.xA;
    double* const xB = scratch.xB;
    double* const result = scratch.result;
    Samples& sa = scratch.sa;
    Samples& sb = scratch.sb;
    sa.steps = sb.steps = 0;
    const kernels::BlendJob blend{sa.parts(), sb.parts(), job.dE, job.dR};
    // Where a group leaves the vector loop, the next eight channels are searched one at a time
    // before the vector loop is tried again.
    const Index one_by_one = k.sample_groups == nullptr ? kBlock : 8;
    for (Index start = 0; start < n; start += kBlock) {
        const Index count = std::min(kBlock, n - start);
        const kernels::SampleJob samples{{ref_axis.values, ref_axis.bound, ref_axis.length, row_a.p},
                                         {ref_axis.values, ref_axis.bound, ref_axis.length, row_b.p},
                                         xA, xB, job.dE, job.dR, result};
        const std::size_t n_runs = sweep_block(k, sweep, E_axis + start, count, runs);
        k.map_energies(E_axis + start, runs, n_runs, xA, xB);
        // Groups of channels in vector form where the copy has that loop and the group allows;
        // the rest searched one channel at a time, the two searches interleaved so that neither
        // waits on the other, and blended in the vector loop.
        Index i = 0;
        while (i < count) {
            if (k.sample_groups != nullptr) {
                i = Index(k.sample_groups(samples, std::size_t(i), std::size_t(count), hint_a, hint_b));
            }
            const Index from = i, end = std::min(count, i + one_by_one);
            for (; i < end; ++i) {
                sb.prepare(i, ref_axis, row_b, xB[i], hint_b);
                sa.prepare(i, ref_axis, row_a, xA[i], hint_a);
            }
            k.blend(blend, std::size_t(from), std::size_t(end), result);
        }
        if (written != nullptr) k.fold_magnitudes(result, std::size_t(count), written->smallest, written->largest);
        // Written last, so that a work row that shares memory with an input reads as before.
        std::memcpy(out + start, result, std::size_t(count) * sizeof(double));
        if (!progress.advance(Samples::work(count, sa, sb))) return false;
    }
    return true;
}

}  // namespace

const kernels::RespgridKernels& channel_kernels() noexcept { return *g_kernels; }

int prepare_kernels() noexcept {
    frame::CpuFeatures cpu;
    if (!frame::features_in_use(cpu)) return -1;
    g_kernels = frame::choose_kernels<kernels::RespgridKernels>(cpu, kernels::kRespgridCopies);
    return 0;
}

SearchBound::~SearchBound() {
    std::free(values_);
    std::free(bound_);
}

double* SearchBound::prepare(Index length) noexcept {
    length_ = 0;
    if (length > capacity_ || values_ == nullptr || bound_ == nullptr) {
        const auto fits = std::size_t(std::numeric_limits<Index>::max()) / sizeof(double) - 2;
        if (std::size_t(length) > fits) return nullptr;
        std::free(values_);
        std::free(bound_);
        values_ = static_cast<double*>(std::malloc((std::size_t(length) + 2) * sizeof(double)));
        bound_ = static_cast<double*>(std::malloc((std::size_t(length) + 2) * sizeof(double)));
        if (values_ == nullptr || bound_ == nullptr) {
            std::free(values_);
            std::free(bound_);
            values_ = bound_ = nullptr;
            capacity_ = 0;
            return nullptr;
        }
        capacity_ = length;
    }
    length_ = length;
    return values_ + 1;
}

void SearchBound::build() noexcept {
    values_[0] = kNaN;
    values_[length_ + 1] = kNaN;
    bound_[0] = -kInf;
    double top = -kInf;
    for (Index k = 0; k < length_; ++k) {
        const double v = values_[k + 1];
        if (std::isnan(v)) {
            top = kInf;
        } else if (v > top) {
            top = v;
        }
        bound_[k + 1] = top;
    }
    bound_[length_ + 1] = kInf;
}

bool SearchBound::assign(const Strided& values, Progress& progress) noexcept {
    double* out = prepare(values.length);
    if (out == nullptr) return false;
    for (Index first = 0; first < values.length; first += kWorkPiece) {
        const Index end = std::min(values.length, first + kWorkPiece);
        for (Index k = first; k < end; ++k) out[k] = values[k];
        if (!progress.advance(end - first)) return false;
    }
    build();
    return progress.advance(values.length);
}

Index gallop(const double* b, Index length, double x, Index k) noexcept {
    assert(!std::isnan(x) && k >= 0 && k <= length);
    if (!(x > b[-1])) return 0;  // x is -inf
    Index lo, hi;  // the answer lies in [lo, hi]
    if (x > b[k - 1]) {
        // Walk forward: b[length] is +inf, so the walk stops at length at the latest.
        if (!(x > b[k])) return k;
        if (!(x > b[k + 1])) return k + 1;
        Index step = 2;
        lo = k + 2;
        while (lo + step < length && x > b[lo + step]) {
            lo += step + 1;
            step *= 2;
        }
        hi = std::min(length, lo + step);
    } else {
        // The answer is below k (so k >= 1), and x > b[-1]: the walk back stops at 0 at the latest.
        if (x > b[k - 2]) return k - 1;
        Index step = 2;
        hi = k - 2;
        while (hi - step > 0 && !(x > b[hi - step - 1])) {
            hi -= step + 1;
            step *= 2;
        }
        lo = std::max(Index{0}, hi - step);
    }
    while (lo < hi) {
        const Index mid = lo + (hi - lo) / 2;
        if (x > b[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

bool fill_row(const RowJob& job, Progress& progress, Magnitudes* written) noexcept {
    assert(job.out_row.length >= job.E_axis.length);
    assert(job.row_a.length >= job.ref_axis->length() && job.row_b.length >= job.ref_axis->length());
    if (written != nullptr) *written = {kInf, 0.0};
    if (job.ref_axis->length() < 2) {
        // No pair of reference channels to interpolate between: every sample is NaN.
        for (Index i = 0; i < job.E_axis.length; ++i) job.out_row.store(i, kNaN);
        return progress.advance(job.E_axis.length);
    }
    if (direct(job.E_axis) && direct(job.row_a) && direct(job.row_b) && direct(job.out_row)) {
        const auto pointer = [](const Strided& s) { return reinterpret_cast<double*>(s.data); };
        return fill_contiguous(job, pointer(job.E_axis), Contiguous{pointer(job.row_a)},
                               Contiguous{pointer(job.row_b)}, pointer(job.out_row), written, progress);
    }
    return fill_strided(job, General(job.E_axis), General(job.row_a), General(job.row_b),
                        General(job.out_row), written, progress);
}

}  // namespace respgrid
