"""Benchmarks: the native kernels against what a user would write in NumPy instead.

Run with `make bench`. Prints wall time per call (best of several repeats) and the peak of
Python-tracked memory (NumPy's buffers included) for one call of each.
"""
from __future__ import annotations

import time
import tracemalloc

import numpy as np

from orvex.utils.numerics.accel.gaussian import multi_gaussian_cy, multi_gaussian_jacobian_cy
from orvex.utils.numerics.accel.respgrid import calculate_regions, respgrid_cy


def best_time(fn, repeat=7, number=None):
    if number is None:
        number, t = 1, 0.0
        while t < 0.05:
            start = time.perf_counter()
            for _ in range(number):
                fn()
            t = time.perf_counter() - start
            if t < 0.05:
                number *= 4
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def peak_memory(fn):
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


def report(name, native, numpy_version):
    tn, tp = best_time(native), best_time(numpy_version)
    mn, mp = peak_memory(native), peak_memory(numpy_version)
    print(f"{name:<42} native {tn * 1e3:9.3f} ms {mn / 1e6:8.2f} MB   "
          f"numpy {tp * 1e3:9.3f} ms {mp / 1e6:8.2f} MB   speed-up {tp / tn:6.1f}x")


# --- Gaussian model -------------------------------------------------------------------------------

def numpy_model(x, params):
    p = params[: len(params) // 3 * 3].reshape(-1, 3)
    dx = x[None, :] - p[:, 1:2]
    return (np.exp(((dx * -0.5) * dx) / p[:, 2:3]) * p[:, 0:1]).sum(axis=0)


def numpy_jacobian(x, params):
    p = params[: len(params) // 3 * 3].reshape(-1, 3)
    A, mu, var = p[:, 0:1], p[:, 1:2], p[:, 2:3]
    dx = x[None, :] - mu
    e = np.exp(((dx * -0.5) * dx) / var)
    t = (e * A) * dx
    J = np.zeros((len(x), len(params)))
    J[:, 0:3 * len(p):3] = e.T
    J[:, 1:3 * len(p):3] = (t / var).T
    J[:, 2:3 * len(p):3] = ((t * dx) / ((var + var) * var)).T
    return J


def bench_gaussian():
    rng = np.random.default_rng(1)
    for m, n_gauss in [(64, 2), (400, 4), (4096, 8), (100_000, 3)]:
        x = np.linspace(0.0, 3000.0, m)
        params = np.column_stack([rng.uniform(10, 1000, n_gauss), rng.uniform(0, 3000, n_gauss),
                                  rng.uniform(1, 10, n_gauss)]).ravel()
        report(f"multi_gaussian_cy m={m} peaks={n_gauss}",
               lambda: multi_gaussian_cy(x, params), lambda: numpy_model(x, params))
        report(f"multi_gaussian_jacobian_cy m={m} peaks={n_gauss}",
               lambda: multi_gaussian_jacobian_cy(x, params), lambda: numpy_jacobian(x, params))


# --- Response resampling --------------------------------------------------------------------------

def response_fixture(n_ref=30, p=4096, n_req=500, m=3000):
    ref_indices = np.linspace(100.0, 3000.0, n_ref)
    ref_axis = np.arange(1, p + 1) * 0.75
    rows = []
    for E in ref_indices:
        edge = E - E / (1 + 2 * E / 511.0)
        row = np.where(ref_axis < edge, 1.0, 0.05) + 50 * np.exp(-0.5 * ((ref_axis - E) / 2.0) ** 2)
        rows.append(row)
    response = np.array(rows)
    requested = np.linspace(ref_indices[0] + 1.0, ref_indices[-1], n_req)
    req_axis = np.linspace(1.0, ref_axis[-1], m)
    return response, ref_indices, ref_axis, requested, req_axis


def numpy_respgrid(response, ref_indices, ref_axis, requested, req_axis):
    """A vectorised version of the same resampling, region by region per requested row."""
    top = req_axis.max()
    indptr, indices, data = [0], [], []
    for E in requested:
        j = max(int(np.searchsorted(ref_indices, E, side="left")), 1)
        E_a, E_b = ref_indices[j - 1], ref_indices[j]
        row_b = response[j] / response[j].sum()
        row_a = response[j - 1] / response[j - 1].sum()
        escape = bool(E_a > 1022.0)
        Ra = np.asarray(calculate_regions(E_a, top, escape), dtype=np.float64)
        Rb = np.asarray(calculate_regions(E_b, top, escape), dtype=np.float64)
        w = (E - E_a) / (E_b - E_a)
        R = (w * (Rb - Ra)) + Ra
        k = np.searchsorted(R, req_axis, side="left")
        ok = (k > 0) & (k < len(R))
        k = np.clip(k, 1, len(R) - 1)
        t = (req_axis - R[k - 1]) / (R[k] - R[k - 1])
        xa = ((Ra[k] - Ra[k - 1]) * t) + Ra[k - 1]
        xb = ((Rb[k] - Rb[k - 1]) * t) + Rb[k - 1]
        va = np.interp(xa, ref_axis, row_a, left=np.nan, right=np.nan)
        vb = np.interp(xb, ref_axis, row_b, left=np.nan, right=np.nan)
        out = np.where(ok, (((E - E_a) * (vb - va)) / (E_b - E_a)) + va, np.nan)
        out /= np.nansum(out)
        keep = np.nonzero(out > 1e-12)[0]
        indices.append(keep)
        data.append(out[keep])
        indptr.append(indptr[-1] + len(keep))
    return (np.asarray(indptr, dtype=np.int64), np.concatenate(indices).astype(np.int32),
            np.concatenate(data))


def bench_respgrid():
    for n_req, m in [(50, 1000), (500, 3000)]:
        args = response_fixture(n_req=n_req, m=m)
        native = respgrid_cy(*args)
        other = numpy_respgrid(*args)
        same_shape = np.array_equal(native[0], other[0]) and np.array_equal(native[1], other[1])
        diff = np.max(np.abs(native[2] - other[2])) if same_shape else float("nan")
        report(f"respgrid_cy rows={n_req} channels={m}", lambda: respgrid_cy(*args),
               lambda: numpy_respgrid(*args))
        print(f"{'':<42} (same sparsity: {same_shape}, max |difference| {diff:.2e})")
    report("calculate_regions", lambda: calculate_regions(1500.0, 3000.0, True),
           lambda: sorted([0, 1500.0 / (1 + 3000.0 / 511), 1500.0 - 1500.0 / (1 + 3000.0 / 511),
                           1490.0, 1510.0, 989.0, 478.0, 3000.0]))


if __name__ == "__main__":
    bench_gaussian()
    bench_respgrid()
