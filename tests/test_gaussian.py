"""Numbers of multi_gaussian_cy and multi_gaussian_jacobian_cy.

The oracle in reference.py performs the kernels' operations one by one in
Python floats; Python's math.exp and the modules' exp come from the same math
library, so agreement is expected bit for bit (NaN payloads aside). Strided,
reversed and read-only inputs are covered with the buffer tests."""

import math

import numpy as np
import pytest

import reference

inf, nan = math.inf, math.nan

ORACLE = {
    "multi_gaussian_cy": reference.multi_gaussian,
    "multi_gaussian_jacobian_cy": reference.multi_gaussian_jacobian,
}


def f64(values):
    return np.array(values, dtype=np.float64)


def oracle_for(func):
    return ORACLE[func.__name__]


EXAMPLES = [
    ("multi_gaussian_cy", [1.0], [2.0, 0.0, 1.0], [1.2130613194252668]),
    ("multi_gaussian_jacobian_cy", [1.0], [2.0, 0.0, 1.0],
     [[0.6065306597126334, 1.2130613194252668, 0.6065306597126334]]),
    ("multi_gaussian_jacobian_cy", [3.0], [1.5, 1.0, 4.0],
     [[0.6065306597126334, 0.45489799478447507, 0.11372449869611877]]),
]


@pytest.mark.parametrize("name, x, params, expected", EXAMPLES)
def test_oracle_reproduces_the_examples(name, x, params, expected, assert_same):
    assert_same(ORACLE[name](x, params), expected)


@pytest.mark.parametrize("name, x, params, expected", EXAMPLES)
def test_examples(gaussian, name, x, params, expected, assert_same):
    assert_same(getattr(gaussian, name)(f64(x), f64(params)), expected)


@pytest.mark.parametrize("n", range(6))
@pytest.mark.parametrize("m", [0, 1, 4])
def test_parameter_and_sample_counts(func, m, n, assert_same):
    """Only whole triples are Gaussians: one or two trailing values change nothing
    in y and leave their Jacobian columns at +0.0; no samples give an empty result."""
    x = np.linspace(-1.0, 2.0, m)
    params = f64([2.0, 0.5, 1.5, 7.0, 8.0])[:n]
    whole = 3 * (n // 3)
    result = func(x, params)
    assert_same(result, oracle_for(func)(x, params))
    if func.__name__ == "multi_gaussian_cy":
        assert result.shape == (m,)
        assert_same(result, func(x, params[:whole]))
    else:
        assert result.shape == (m, n)
        assert_same(result[:, whole:], np.zeros((m, n - whole)))
        assert_same(result[:, :whole], func(x, params[:whole]))


X_SPECIAL = [-inf, -1.0, 0.0, 1.0, inf, nan]

EDGES = [
    # x, params, expected y, expected J (None: the oracle alone decides)
    pytest.param([1.0, -1.0], [2.0, 0.0, 0.0], [0.0, 0.0], [[0.0, nan, nan]] * 2,
                 id="variance 0, dx=+-1: exponent -inf"),
    pytest.param([0.0], [2.0, 0.0, 0.0], [nan], [[nan, nan, nan]],
                 id="variance 0, dx=0: exponent nan"),
    pytest.param([10.0, 100.0], [1.0, 0.0, -1.0], [math.exp(50.0), inf], None,
                 id="negative variance grows up to inf"),
    # exponent ~1.125 (squaring dx first would overflow to inf)
    pytest.param([1.5e154], [1.0, 0.0, -1e308], [3.080216848918032], None,
                 id="dx*-0.5 before the second factor: no overflow"),
    pytest.param([0.0], [1e16, 0.0, 1.0, 1.0, 0.0, 1.0, -1e16, 0.0, 1.0], [0.0], None,
                 id="terms added in parameter order"),
    pytest.param([0.0, 1.0], [-0.0, 0.0, 1.0], [0.0, 0.0], None,
                 id="sum starts from +0.0"),
    pytest.param([1e-80], [1.0, 0.0, 8.626903632435095e-161], None, None,
                 id="subnormal (v+v)*v differs from (v*v)*2"),
    # far tails: exp is subnormal or 0 there, yet a huge, infinite or NaN
    # amplitude still shows in the sum
    pytest.param(list(np.linspace(37.9, 38.7, 17)), [1e308, 0.0, 1.0], None, None,
                 id="tail where exp turns subnormal, then 0"),
    pytest.param([40.0, -1e3], [inf, 0.0, 1.0], [nan, nan], [[0.0, nan, nan]] * 2,
                 id="exp 0 times infinite A"),
    pytest.param([40.0], [nan, 0.0, 1.0], [nan], [[0.0, nan, nan]],
                 id="exp 0 times NaN A"),
] + [
    pytest.param(X_SPECIAL, p, None, None, id=f"A,mu,var={p}")
    for p in ([inf, 0.0, 1.0], [-inf, 0.0, 1.0], [nan, 0.0, 1.0],
              [1.0, inf, 1.0], [1.0, -inf, 1.0], [1.0, nan, 1.0],
              [1.0, 0.0, inf], [1.0, 0.0, -inf], [1.0, 0.0, nan],
              [1.0, 0.0, -0.0], [-2.0, 0.0, 0.0])
]


@pytest.mark.parametrize("x, params, y, J", EDGES)
def test_ieee_edges(func, x, params, y, J, assert_same):
    result = func(f64(x), f64(params))
    assert_same(result, oracle_for(func)(x, params))
    expected = y if func.__name__ == "multi_gaussian_cy" else J
    if expected is not None:
        assert_same(result, expected)


def random_case(seed):
    """Samples and Gaussians spread so that the exponentials span their whole
    range, some variances negative, and up to two trailing values."""
    rng = np.random.default_rng(seed)
    m = int(rng.integers(1, 150))
    g = int(rng.integers(1, 7))
    x = rng.uniform(-60.0, 60.0, m)
    A = rng.uniform(-1e3, 1e3, g)
    mu = rng.uniform(-60.0, 60.0, g)
    variance = 10.0 ** rng.uniform(-2.0, 3.0, g)
    flip = rng.random(g) < 0.25
    variance[flip] = -(10.0 ** rng.uniform(2.0, 4.0, int(flip.sum())))
    trailing = rng.uniform(-5.0, 5.0, int(rng.integers(0, 3)))
    return x, np.concatenate([np.column_stack([A, mu, variance]).ravel(), trailing])


@pytest.mark.parametrize("seed", range(12))
def test_agrees_bit_for_bit_with_the_oracle(func, seed, assert_same):
    x, params = random_case(seed)
    assert_same(func(x, params), oracle_for(func)(x, params))


def test_jacobian_matches_finite_differences_of_the_model(gaussian):
    """The two functions describe one model: every column of the Jacobian is the
    central difference of multi_gaussian_cy in that parameter (trailing values
    included, whose derivative is 0)."""
    model = gaussian.multi_gaussian_cy
    x = np.linspace(-5.0, 15.0, 41)
    params = f64([2.0, 3.0, 1.5, -1.2, 8.0, 4.0, 0.5, 5.0, 9.0, 0.7, 0.3])
    J = gaussian.multi_gaussian_jacobian_cy(x, params)
    scale = np.abs(J).max()
    for k in range(params.size):
        h = 1e-6 * max(1.0, abs(params[k]))
        up, down = params.copy(), params.copy()
        up[k] += h
        down[k] -= h
        fd = (model(x, up) - model(x, down)) / (up[k] - down[k])
        np.testing.assert_allclose(J[:, k], fd, rtol=1e-6, atol=1e-8 * scale,
                                   err_msg=f"column {k}")


def test_result_is_a_fresh_float64_array_and_inputs_stay(func):
    x, params = random_case(99)
    x_before, params_before = x.copy(), params.copy()
    first, second = func(x, params), func(x, params)
    expected_shape = (x.size,) if func.__name__ == "multi_gaussian_cy" else (x.size, params.size)
    for result in (first, second):
        assert type(result) is np.ndarray
        assert result.dtype == np.float64 and result.shape == expected_shape
        assert result.flags.c_contiguous and result.flags.writeable
    assert first is not second and not np.shares_memory(first, second)
    np.testing.assert_array_equal(x, x_before)
    np.testing.assert_array_equal(params, params_before)


@pytest.mark.parametrize("m", [2**31 + 1, 2**32 + 1])
def test_jacobian_counts_are_not_truncated_to_32_bits(gaussian, m):
    """A zero-stride x of more than 2**31 samples with no parameters costs no
    memory: the result must have m rows, not a count cut to 32 bits."""
    try:
        np.zeros((m, 0))
    except MemoryError:
        pytest.skip("this NumPy cannot make an empty array of that many rows")
    x = np.broadcast_to(np.float64(0.5), (m,))
    J = gaussian.multi_gaussian_jacobian_cy(x, np.zeros(0))
    assert J.shape == (m, 0) and J.dtype == np.float64
