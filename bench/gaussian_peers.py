"""What a user would write instead of the gaussian module: a NumPy-vectorised version and a numba
@njit version, both in the module's order of operations, so that the results can be compared term
for term: exponent ((dx * -0.5) * dx) / variance, then exp, then y = (e * A) + y over the Gaussians
in ascending order, y starting from +0.0."""
from __future__ import annotations

import numpy as np


# Vectorised over the samples, one Gaussian at a time, in place: a (Gaussians x samples) broadcast
# makes temporaries too large for the allocator's free lists, and fresh pages for every one of them
# cost more than the arithmetic.

def exponential(x, mu, var):
    """dx = x - mu and e = exp(((dx * -0.5) * dx) / var), one temporary for e."""
    dx = x - mu
    e = dx * -0.5
    e *= dx
    e /= var
    np.exp(e, out=e)
    return dx, e


def numpy_model(x, params):
    y = np.zeros(len(x))
    for i in range(len(params) // 3):
        A, mu, var = params[3 * i], params[3 * i + 1], params[3 * i + 2]
        _, e = exponential(x, mu, var)
        e *= A
        y += e
    return y


def numpy_jacobian(x, params):
    n = len(params)
    J = np.zeros((len(x), n))
    for i in range(n // 3):
        A, mu, var = params[3 * i], params[3 * i + 1], params[3 * i + 2]
        dx, e = exponential(x, mu, var)
        J[:, 3 * i] = e
        t = e
        t *= A
        t *= dx
        np.divide(t, var, out=J[:, 3 * i + 1])
        t *= dx
        np.divide(t, (var + var) * var, out=J[:, 3 * i + 2])
    return J


def numba_peers():
    """(model, jacobian) compiled with numba, or None when numba is not installed."""
    try:
        import math

        import numba
    except ImportError:
        return None

    @numba.njit(cache=False)
    def model(x, params):
        m, n_gauss = x.shape[0], params.shape[0] // 3
        y = np.zeros(m)
        for i in range(n_gauss):
            A, mu, var = params[3 * i], params[3 * i + 1], params[3 * i + 2]
            for j in range(m):
                dx = x[j] - mu
                y[j] = (math.exp(((dx * -0.5) * dx) / var) * A) + y[j]
        return y

    @numba.njit(cache=False)
    def jacobian(x, params):
        m, n = x.shape[0], params.shape[0]
        J = np.zeros((m, n))
        for i in range(n // 3):
            A, mu, var = params[3 * i], params[3 * i + 1], params[3 * i + 2]
            two_var = var + var
            for j in range(m):
                dx = x[j] - mu
                e = math.exp(((dx * -0.5) * dx) / var)
                t = (e * A) * dx
                J[j, 3 * i] = e
                J[j, 3 * i + 1] = t / var
                J[j, 3 * i + 2] = (t * dx) / (two_var * var)
        return J

    return model, jacobian


# --- the cases ------------------------------------------------------------------------------------

def _params(A, mu, var):
    return np.column_stack([A, mu, var]).ravel()


def spectrum_like():
    """A 4096-channel spectrum with 16 peaks of 2-10 channels' width spread over the axis: most
    terms underflow to zero."""
    rng = np.random.default_rng(7)
    x = np.arange(4096.0)
    mu = np.sort(rng.uniform(100.0, 4000.0, 16))
    sigma = rng.uniform(2.0, 10.0, 16)
    return x, _params(rng.uniform(50.0, 5000.0, 16), mu, sigma * sigma)


def dense():
    """4096 samples on [0, 100] and 16 peaks 30-80 wide: every term counts."""
    rng = np.random.default_rng(11)
    x = np.linspace(0.0, 100.0, 4096)
    sigma = rng.uniform(30.0, 80.0, 16)
    return x, _params(rng.uniform(1.0, 100.0, 16), rng.uniform(0.0, 100.0, 16), sigma * sigma)


def small():
    """64 samples and 2 peaks: the fixed cost of a call."""
    return np.arange(64.0), _params([100.0, 40.0], [20.0, 41.5], [9.0, 16.0])


# --- agreement ------------------------------------------------------------------------------------

def _ordered(a):
    """The binary64 values as integers in the same order, adjacent values one apart."""
    bits = np.ascontiguousarray(a, dtype=np.float64).view(np.int64)
    return np.where(bits < 0, np.int64(-(2**63)) - bits, bits)


def max_ulp(a, b):
    """Largest distance in units in the last place between a and b, element by element; NaN in
    one but not the other, or a shape mismatch, counts as infinitely far."""
    a, b = np.asarray(a), np.asarray(b)
    if a.shape != b.shape:
        return float("inf")
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    if np.any(nan_a != nan_b):
        return float("inf")
    keep = ~nan_a
    if not np.any(keep):
        return 0
    oa, ob = _ordered(a[keep]), _ordered(b[keep])
    with np.errstate(over="ignore"):
        d = oa - ob
    overflowed = ((oa ^ ob) & (oa ^ d)) < 0
    if np.any(overflowed):
        return float("inf")
    return int(np.max(np.abs(d)))
