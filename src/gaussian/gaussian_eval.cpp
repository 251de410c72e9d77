// The Gaussian module's set-up (NumPy's own zeros, the kernels for this CPU) and the model's loops:
// the straightforward one for an output that shares memory with an input, and the tiled one.
#include "gaussian_eval.hpp"
#include "gaussian_loops.hpp"

#include "frame/cpu.hpp"
#include "frame/ref.hpp"
#include "gaussian/gaussian_copies.hpp"  // generated: the copies this build has
#include "gaussian/gaussian_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace gaussian {

const kernels::GaussianKernels* g_kernels = &kernels::scalar::kGaussian;

namespace {

PyObject* g_numpy_zeros = nullptr;  // a strong reference, kept for the life of the process

int remember_numpy_zeros() noexcept {
    frame::Ref numpy = frame::Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return -1;
    g_numpy_zeros = PyObject_GetAttrString(numpy.get(), "zeros");
    return g_numpy_zeros != nullptr ? 0 : -1;
}

// The straightforward loops over the views, for an output that shares memory with an input (a
// rebound np.zeros can hand one back): every read then sees the writes before it, as written.
bool add_gaussians_in_order(ModelCall& call, Py_ssize_t n_gauss) noexcept {
    // The call's own views, taken again in place after each look.
    const ArrayView<1>& x = call.x();
    const ArrayView<1>& y = call.out();
    const Py_ssize_t m = call.m();
    for (Py_ssize_t i = 0; i < n_gauss; ++i) {
        const Peak p = read_peak(call.params(), i);
        for (Py_ssize_t j = 0; j < m; ++j) {
            const double e = straightforward_exp(kernels::offset(x.at(j), p.mu), p.variance);
            y.set(j, kernels::sum(kernels::term(e, p.A), y.at(j)));
            if (!call.tick(1)) return false;
        }
        if (!call.tick(1)) return false;
    }
    return true;
}

// Tile by tile, each Gaussian over the samples it reaches. A loop that goes on after a look of the
// plain loop's (`resume`) starts in tile t0 at Gaussian `next` with that tile's `searchable`, the
// look first.
struct Resume {
    Py_ssize_t t0, next;
    bool searchable;
};

bool add_gaussians_tiled(ModelCall& call, Py_ssize_t n_gauss, bool y_holds_zeros, Tiles& xs, Tiles& ys,
                         const Resume* resume) noexcept {
    const Py_ssize_t m = call.m();
    Clock clock;
    for (Py_ssize_t t0 = resume != nullptr ? resume->t0 : 0; t0 < m; t0 += kTile) {
        const Py_ssize_t n = std::min(kTile, m - t0);
        // The tiles' memory, taken again from the tiles after each look (which may move them).
        const double* xt;
        double* yt;
        bool searchable;
        Py_ssize_t i = 0;
        if (resume != nullptr) {
            searchable = resume->searchable;
            i = resume->next;
            resume = nullptr;
            if (!call.look_holding(xs, ys)) return false;
            xt = xs.tile();
            yt = ys.tile();
        } else {
            xt = xs.load(t0, n);
            yt = ys.load(t0, n);
            searchable = searchable_axis(xt, n) &&
                         (y_holds_zeros || !g_kernels->holds_negative_zero(yt, std::size_t(n)));
            // The gather and the checks count too: a tile no peak reaches still costs its samples.
            if (clock.due(std::size_t(n))) [[unlikely]] {
                if (!call.look_holding(xs, ys)) return false;
                xt = xs.tile();
                yt = ys.tile();
            }
        }
        for (; i < n_gauss; ++i) {
            const Peak p = read_peak(call.params(), i);
            const Span s = searchable && has_reach(p) ? reach(xt, n, p) : Span{0, n};
            if (s.hi > s.lo) g_kernels->add_peak(xt + s.lo, yt + s.lo, std::size_t(s.hi - s.lo), p);
            if (clock.due(std::size_t(s.hi - s.lo) + kPeakCost)) [[unlikely]] {
                if (!call.look_holding(xs, ys)) return false;
                xt = xs.tile();
                yt = ys.tile();
            }
        }
        ys.store();
    }
    return true;
}

// The plain loop's look: the tiles are opened where the loop stands (the views' own memory, as the
// loop read it) and the tiled loop goes on from the look.
ORVEX_NOINLINE bool go_on_tiled(ModelCall& call, Py_ssize_t n_gauss, bool y_holds_zeros,
                                const Resume& resume) noexcept {
    const Py_ssize_t m = call.m();
    Tiles xs, ys;
    if (!xs.open(call.x(), m, false) || !ys.open(call.out(), m, true)) return false;
    const Py_ssize_t n = std::min(kTile, m - resume.t0);
    xs.load(resume.t0, n);
    ys.load(resume.t0, n);
    return add_gaussians_tiled(call, n_gauss, y_holds_zeros, xs, ys, &resume);
}

// x and y native memory (the plain call): the tiles are the views' own memory, in hand until a look
// is due, when the tiled loop goes on with Tiles that take it again from the views.
bool add_gaussians_native(ModelCall& call, Py_ssize_t n_gauss, bool y_holds_zeros, const double* x,
                          double* y) noexcept {
    const Py_ssize_t m = call.m();
    Clock clock;
    for (Py_ssize_t t0 = 0; t0 < m; t0 += kTile) {
        const Py_ssize_t n = std::min(kTile, m - t0);
        const double* const xt = x + t0;
        double* const yt = y + t0;
        const bool searchable = searchable_axis(xt, n) &&
                                (y_holds_zeros || !g_kernels->holds_negative_zero(yt, std::size_t(n)));
        if (clock.due(std::size_t(n))) [[unlikely]] {
            return go_on_tiled(call, n_gauss, y_holds_zeros, {t0, 0, searchable});
        }
        for (Py_ssize_t i = 0; i < n_gauss; ++i) {
            const Peak p = read_peak(call.params(), i);
            const Span s = searchable && has_reach(p) ? reach(xt, n, p) : Span{0, n};
            if (s.hi > s.lo) g_kernels->add_peak(xt + s.lo, yt + s.lo, std::size_t(s.hi - s.lo), p);
            if (clock.due(std::size_t(s.hi - s.lo) + kPeakCost)) [[unlikely]] {
                return go_on_tiled(call, n_gauss, y_holds_zeros, {t0, i + 1, searchable});
            }
        }
    }
    return true;
}

}  // namespace

PyObject* numpy_zeros() noexcept { return g_numpy_zeros; }

int prepare_kernels() noexcept {
    if (g_numpy_zeros == nullptr && remember_numpy_zeros() != 0) return -1;
    const auto* chosen = frame::kernels_at_import<kernels::GaussianKernels>(kernels::kGaussianCopies);
    if (chosen == nullptr) return -1;
    g_kernels = chosen;
    return 0;
}

bool add_gaussians(ModelCall& call, Py_ssize_t n_gauss, bool y_holds_zeros) noexcept {
    const Py_ssize_t m = call.m();
    if (m <= 0 || n_gauss <= 0) return true;
    const ArrayView<1>& y = call.out();
    if (call.input_sharing_result() != nullptr) return add_gaussians_in_order(call, n_gauss);
    const double* const x_native = native(call.x());
    double* const y_native = native(y);
    if (x_native != nullptr && y_native != nullptr) {
        return add_gaussians_native(call, n_gauss, y_holds_zeros, x_native, y_native);
    }
    Tiles xs, ys;
    if (!xs.open(call.x(), m, false) || !ys.open(y, m, true)) return false;
    return add_gaussians_tiled(call, n_gauss, y_holds_zeros, xs, ys, nullptr);
}

}  // namespace gaussian
