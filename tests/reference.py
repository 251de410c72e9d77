"""Straightforward evaluation of the Gaussian model, one operation at a time.

Every value is a Python float and every operation is a single binary64
operation in the same order as the native kernels, so the results are
expected to agree with them bit for bit. Python raises where IEEE arithmetic
gives an infinity or a NaN (division by zero, overflow of exp); the two
helpers below give the IEEE result instead.
"""

import math

import numpy as np


def ieee_div(a, b):
    """a / b with IEEE semantics, also for b == +-0.0."""
    if b != 0.0:  # also true for NaN
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def ieee_exp(v):
    """exp(v); an overflowing result is +inf instead of OverflowError."""
    try:
        return math.exp(v)
    except OverflowError:
        return math.inf


def _floats(values):
    return [float(v) for v in values]


def _gaussians(params):
    p = _floats(params)
    return [(p[3 * i], p[3 * i + 1], p[3 * i + 2]) for i in range(len(p) // 3)]


def _exponential(dx, variance):
    return ieee_exp(ieee_div((dx * -0.5) * dx, variance))


def multi_gaussian(x, params, start=None, aliased=False):
    """Sum of the Gaussians at every sample, accumulated in parameter order from +0.0
    (or from `start`, what np.zeros handed back); `aliased`: y is x itself, so every
    sample reads what the Gaussians before wrote."""
    xs = _floats(x)
    y = list(xs) if aliased else [0.0] * len(xs) if start is None else _floats(start)
    for A, mu, variance in _gaussians(params):
        for j, xj in enumerate(xs):
            dx = (y[j] if aliased else xj) - mu
            e = _exponential(dx, variance)
            y[j] = (e * A) + y[j]
    return np.array(y, dtype=np.float64).reshape(len(xs))


def multi_gaussian_jacobian(x, params):
    """Partial derivatives, one row per sample and one column per entry of params."""
    xs = _floats(x)
    n = len(params)
    J = np.zeros((len(xs), n), dtype=np.float64)
    for i, (A, mu, variance) in enumerate(_gaussians(params)):
        two_variance = variance + variance
        for j, xj in enumerate(xs):
            dx = xj - mu
            e = _exponential(dx, variance)
            t = (e * A) * dx
            J[j, 3 * i] = e
            J[j, 3 * i + 1] = ieee_div(t, variance)
            J[j, 3 * i + 2] = ieee_div(t * dx, two_variance * variance)
    return J


def multi_gaussian_magnitude(x, params):
    """Sum of |e * A| at every sample: the scale of one ulp per term of multi_gaussian."""
    xs = _floats(x)
    total = [0.0] * len(xs)
    for A, mu, variance in _gaussians(params):
        for j, xj in enumerate(xs):
            term = abs(_exponential(xj - mu, variance) * A)
            total[j] = term + total[j] if not math.isnan(term) else total[j]
    return np.array(total, dtype=np.float64).reshape(len(xs))
