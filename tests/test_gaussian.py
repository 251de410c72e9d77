"""Numbers of multi_gaussian_cy and multi_gaussian_jacobian_cy.

The oracle in reference.py performs the kernels' operations one by one in
Python floats; Python's math.exp and the scalar path's exp come from the same
math library, so there agreement is expected bit for bit (NaN payloads aside);
a vector path agrees within one ulp per term (test_paths.py runs this file once
per path). Strided,
reversed and read-only inputs are covered with the buffer tests."""

import math
import types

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


# exp(-0.5) as this process's platform has it (glibc, the UCRT, Apple's libm): the scalar path
# calls the same function, whose last bit differs between platforms for some arguments.
E = math.exp(-0.5)

EXAMPLES = [
    ("multi_gaussian_cy", [1.0], [2.0, 0.0, 1.0], [E * 2.0]),
    ("multi_gaussian_jacobian_cy", [1.0], [2.0, 0.0, 1.0], [[E, E * 2.0, E * 2.0 / 2.0]]),
    ("multi_gaussian_jacobian_cy", [3.0], [1.5, 1.0, 4.0],
     [[E, ((E * 1.5) * 2.0) / 4.0, (((E * 1.5) * 2.0) * 2.0) / ((4.0 + 4.0) * 4.0)]]),
]


@pytest.mark.parametrize("name, x, params, expected", EXAMPLES)
def test_oracle_reproduces_the_examples(name, x, params, expected, assert_same):
    assert_same(ORACLE[name](x, params), expected)


@pytest.mark.parametrize("name, x, params, expected", EXAMPLES)
def test_examples(gaussian, name, x, params, expected, assert_same):
    assert_same(getattr(gaussian, name)(f64(x), f64(params)), expected)


@pytest.mark.parametrize("n", range(6))
@pytest.mark.parametrize("m", [0, 1, 4])
def test_parameter_and_sample_counts(func, m, n, assert_same, assert_agrees):
    """Only whole triples are Gaussians: one or two trailing values change nothing
    in y and leave their Jacobian columns at +0.0; no samples give an empty result."""
    x = np.linspace(-1.0, 2.0, m)
    params = f64([2.0, 0.5, 1.5, 7.0, 8.0])[:n]
    whole = 3 * (n // 3)
    result = func(x, params)
    assert_agrees(func, result, x, params)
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
    pytest.param([1.5e154], [1.0, 0.0, -1e308], [math.exp(((1.5e154 * -0.5) * 1.5e154) / -1e308)], None,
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
def test_ieee_edges(func, x, params, y, J, assert_same, assert_agrees):
    result = func(f64(x), f64(params))
    assert_agrees(func, result, x, params)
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
def test_agrees_with_the_oracle(func, seed, assert_agrees):
    x, params = random_case(seed)
    assert_agrees(func, func(x, params), x, params)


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


@pytest.mark.parametrize("m", [2**31 + 1, 2**32 + 1, 2**40])
def test_jacobian_counts_are_not_truncated_to_32_bits(gaussian, m):
    """A zero-stride x of more than 2**31 samples with no parameters costs no
    memory: the result must have m rows, not a count cut to 32 bits (and with no
    Gaussian there is no row to walk)."""
    try:
        np.zeros((m, 0))
    except MemoryError:
        pytest.skip("this NumPy cannot make an empty array of that many rows")
    x = np.broadcast_to(np.float64(0.5), (m,))
    J = gaussian.multi_gaussian_jacobian_cy(x, np.zeros(0))
    assert J.shape == (m, 0) and J.dtype == np.float64


# ------------------------------------------------ fast paths against the plain loop
#
# The kernels take a vector block at a time, compute only the samples a peak can
# reach when x is ascending, and gather strided inputs; none of that may change a
# bit: a sample's result depends only on its own x and the parameters.

NARROW = f64([5.0, 20.0, 4.0, -3.0, 61.5, 9.0, 1e3, 150.0, 0.25])  # widths 2, 3 and 0.5


def narrow_axis(n):
    return np.linspace(0.0, 200.0, n)


def rows_of(result):
    return [result[k] for k in range(result.shape[0])]


@pytest.mark.parametrize("n", list(range(18)) + [23, 24, 25, 31, 32, 33, 63, 64, 65, 255, 256, 257,
                               4095, 4097])
def test_each_sample_as_if_alone(func, n, assert_same, assert_agrees):
    """Tails of every length: the result of each sample equals the result of that
    sample passed alone, and the straightforward evaluation."""
    x = narrow_axis(n)
    result = func(x, NARROW)
    if n <= 257:
        assert_agrees(func, result, x, NARROW)
    for k in range(0, n, max(1, n // 40)):
        assert_same(result[k], func(x[k:k + 1], NARROW)[0])


def test_layouts_give_the_same_bits(func, assert_same):
    """Reversed, stepped, shuffled (no range search) and zero-stride x give the
    contiguous result rearranged, bit for bit, signed zeros included."""
    x = narrow_axis(700)
    base = func(x, NARROW)
    assert_same(func(x[::-1], NARROW), base[::-1])
    wide = np.repeat(x, 3)
    assert_same(func(wide[::3], NARROW), base)
    perm = np.random.default_rng(5).permutation(x.size)
    assert_same(func(x[perm], NARROW), base[perm])
    assert_same(func(np.broadcast_to(x[100], (50,)), NARROW), np.stack([base[100]] * 50))
    params = np.repeat(NARROW, 2)[::2]
    assert_same(func(x, params), base)


def test_nan_in_an_ascending_axis(func, assert_same):
    x = narrow_axis(300)
    base = func(x, NARROW)
    holed = np.insert(x, 150, np.nan)
    result = func(holed, NARROW)
    assert_same(np.delete(result, 150, axis=0), base)
    assert_same(result[150], func(f64([np.nan]), NARROW)[0])


# long enough for the range search (short axes take the plain loop)
SORTED_X = [-inf] + list(np.arange(0.0, 300.0)) + [inf]

NARROW_EDGES = [
    pytest.param(p, id=f"A,mu,var={p}") for p in (
        [inf, 100.0, 4.0], [-inf, 100.0, 4.0], [nan, 100.0, 4.0], [-0.0, 100.0, 4.0],
        [0.0, 100.0, 4.0], [-3.0, 100.0, 4.0], [1.0, 100.0, 0.0], [1.0, 100.0, -4.0],
        [1.0, 100.0, inf], [1.0, 100.0, nan], [1.0, inf, 4.0], [1.0, -inf, 4.0],
        [1.0, nan, 4.0], [1.0, 100.0, 1e-160], [1.0, 100.3, 1e308], [1.0, 100.5, 5e-324],
        [2.0, 0.0, 4.0], [2.0, 299.0, 4.0], [2.0, -50.0, 4.0], [2.0, 360.0, 4.0],
        [1e308, 150.0, 9.0, -1e308, 150.0, 9.0])
]


@pytest.mark.parametrize("params", NARROW_EDGES)
def test_narrow_peaks_on_an_ascending_axis(func, params, assert_agrees, assert_same):
    """IEEE edges of the parameters, infinite ends of x and peaks at or beyond the
    ends of the axis: the range search gives the full loop's values."""
    result = func(f64(SORTED_X), f64(params))
    assert_agrees(func, result, SORTED_X, params)
    perm = np.random.default_rng(1).permutation(len(SORTED_X))
    assert_same(func(f64(SORTED_X)[perm], f64(params)), result[perm])


def test_jacobian_of_many_narrow_peaks(gaussian, assert_agrees):
    """Tiles of rows mostly out of the peaks' reach are written whole, then each peak's
    reach over them: more columns than a kernel takes at once and not a whole number of
    vectors, amplitudes of both signs, peaks without a reach (infinite A, a
    tiny variance) among them, infinite ends of the axis and two trailing values."""
    rng = np.random.default_rng(17)
    g = 23
    x = np.concatenate([[-inf], np.arange(0.0, 601.0), [inf]])
    params = np.column_stack([rng.uniform(-50.0, 50.0, g), rng.uniform(-20.0, 620.0, g),
                              rng.uniform(0.5, 30.0, g) ** 2])
    params[5], params[11] = [inf, 300.0, 4.0], [1.0, 200.0, 1e-160]
    params = np.append(params.ravel(), [1.5, -2.0])
    J = gaussian.multi_gaussian_jacobian_cy(x, params)
    assert_agrees(gaussian.multi_gaussian_jacobian_cy, J, x, params)


@pytest.mark.parametrize("A", [2.0, -2.0, 0.0, -0.0])
def test_jacobian_signed_zeros_outside_the_reach(gaussian, A, assert_same, assert_agrees):
    """Far from a peak e is +0.0, t = (+0.0 * A) * dx, so d/dmu is a zero with the
    sign of A * dx and d/dvariance one with the sign of A."""
    x = narrow_axis(400)
    J = gaussian.multi_gaussian_jacobian_cy(x, f64([A, 100.0, 2.0]))
    far_left, far_right = x < 40.0, x > 160.0
    sign_A = math.copysign(1.0, A)
    assert_same(J[far_left | far_right, 0], np.zeros(int((far_left | far_right).sum())))
    assert (np.copysign(1.0, J[far_left, 1]) == -sign_A).all()
    assert (np.copysign(1.0, J[far_right, 1]) == sign_A).all()
    assert (np.copysign(1.0, J[far_left | far_right, 2]) == sign_A).all()
    assert_agrees(gaussian.multi_gaussian_jacobian_cy, J, x, [A, 100.0, 2.0])


# exponent -x*x/2 (variance 1) or +x*x/2 (variance -1) across the subnormal range,
# the underflow bound and the overflow threshold
EXP_EDGE_X = {
    "subnormal, underflow": (np.linspace(37.0, 39.0, 403), 1.0),
    "normal, near -708": (np.linspace(37.55, 37.70, 301), 1.0),
    "overflow": (np.linspace(37.60, 37.75, 301), -1.0),
}


@pytest.mark.parametrize("case", EXP_EDGE_X)
def test_exponential_at_the_edges_of_its_range(gaussian, case, assert_agrees):
    """d/dA is exp itself: within one ulp of the platform's (subnormal results
    included), infinite exactly where it is."""
    x, variance = EXP_EDGE_X[case]
    x = np.concatenate([-x[::-1], x])
    params = f64([1.0, 0.0, variance])
    J = gaussian.multi_gaussian_jacobian_cy(x, params)
    e = np.array([reference.ieee_exp(reference.ieee_div((v * -0.5) * v, variance)) for v in x])
    ulps = np.abs(J[:, 0].view(np.int64) - e.view(np.int64))
    assert ulps.max() <= 1
    assert (np.isinf(J[:, 0]) == np.isinf(e)).all()
    for f in (gaussian.multi_gaussian_cy, gaussian.multi_gaussian_jacobian_cy):
        assert_agrees(f, f(x, params), x, params)


@pytest.mark.parametrize("A", [5000.0, 1.0, -3.0, 1e300])
@pytest.mark.parametrize("background", [1e3, 1e-288, 1e-290, 1e-300, 0.0, -2.0])
def test_subnormal_terms_onto_any_y(gaussian, A, background, assert_same):
    """Terms from the subnormal tail of a peak (exp below 2**-1022) added onto a y that
    is large, tiny or zero: each sample is (e * A) + y as IEEE rounds it, with e the
    exponential the same path gives (d/dA of the Jacobian)."""
    x = np.linspace(37.4, 38.7, 1001)  # exponents -x*x/2 from about -699 to -749
    under = f64([background, 38.0, 1e6])
    peak = f64([A, 0.0, 1.0])
    y = gaussian.multi_gaussian_cy(x, np.concatenate([under, peak]))
    first = gaussian.multi_gaussian_cy(x, under)
    e = gaussian.multi_gaussian_jacobian_cy(x, peak)[:, 0]
    assert_same(y, (e * A) + first)


@pytest.mark.parametrize("variance, low, high", [(1.0, -746.0, 0.0), (-1.0, 0.0, 709.0)])
def test_exponential_over_its_whole_range(gaussian, variance, low, high):
    """A dense sample of every exponent the kernels meet: the model of one peak with
    A = 1 is exp itself, within one ulp of the platform's at each sample."""
    x = np.sqrt(np.abs(np.linspace(low, high, 1_500_001)) * 2.0)
    x.sort()
    y = gaussian.multi_gaussian_cy(x, f64([1.0, 0.0, variance]))
    e = np.array([math.exp(t) for t in ((x * -0.5) * x) / variance])
    assert np.abs(y.view(np.int64) - e.view(np.int64)).max() <= 1


def test_output_sharing_an_input_takes_the_plain_loop(gaussian, monkeypatch, assert_same):
    """np.zeros handing back x itself: every sample reads what the Gaussians before
    it wrote, as the loop is written; handing back -0.0 values: the sum starts there."""
    x = narrow_axis(64)
    params = f64([1.0, 50.0, 4.0, 2.0, 150.0, 9.0])
    expected = reference.multi_gaussian(x, params, aliased=True)
    shared = x.copy()
    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(
        zeros=lambda *a, **k: shared, float64=np.float64))
    assert gaussian.multi_gaussian_cy(shared, params) is shared
    assert_same(shared, expected)
    # from -0.0 every term of a positive A gives what it gives from +0.0: -0.0 + +0.0
    # is +0.0, so no far-tail sample may keep the -0.0
    monkeypatch.undo()
    x = narrow_axis(600)
    plain = gaussian.multi_gaussian_cy(x, f64([1.0, 100.0, 4.0]))
    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(
        zeros=lambda *a, **k: np.full(600, -0.0), float64=np.float64))
    assert_same(gaussian.multi_gaussian_cy(x, f64([1.0, 100.0, 4.0])), plain)


@pytest.mark.parametrize("fill", [7.0, np.nan, -0.0])
@pytest.mark.parametrize("params", [
    pytest.param([2.0, 100.0, 2.0, -3.0, 300.0, 5.0, 0.5], id="narrow peaks, rows written whole"),
    pytest.param([2.0, 100.0, 900.0, -3.0, 300.0, 2500.0, 1.0, 200.0, 400.0, 0.5],
                 id="wide peaks, every row by each peak"),
])
def test_jacobian_is_written_in_full_whatever_zeros_holds(gaussian, monkeypatch, fill, params, assert_same):
    """J's zeros are not relied upon: a rebound np.zeros handing back other contents gets
    every entry of the Gaussians' columns, signed zeros included, and its trailing column
    is left as it came."""
    x = narrow_axis(400)
    params = f64(params)
    whole = 3 * (len(params) // 3)
    plain = gaussian.multi_gaussian_jacobian_cy(x, params)
    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(
        zeros=lambda shape: np.full(shape, fill)))
    J = gaussian.multi_gaussian_jacobian_cy(x, params)
    assert_same(J[:, :whole], plain[:, :whole])
    assert_same(J[:, whole], np.full(400, fill))


@pytest.mark.parametrize("layout", ["C", "F", "rows reversed", "columns stepped", "unaligned",
                                    "odd row stride"])
def test_jacobian_of_many_gaussians_in_any_layout(gaussian, monkeypatch, layout, assert_same):
    """Gaussians are taken in chunks and rows in bands, and J may come back from np.zeros
    in any layout: each Gaussian's columns are those it has alone."""
    x = np.linspace(-10.0, 310.0, 333)
    rng = np.random.default_rng(3)
    g = 70
    params = np.column_stack([rng.uniform(-5, 5, g), rng.uniform(0, 300, g),
                              rng.uniform(0.5, 40, g)]).ravel()
    params = np.append(params, 1.5)
    make = {
        "C": lambda shape: np.zeros(shape),
        "F": lambda shape: np.zeros(shape, order="F"),
        "rows reversed": lambda shape: np.zeros(shape)[::-1],
        "columns stepped": lambda shape: np.zeros((shape[0], 2 * shape[1]))[:, ::2],
        "unaligned": lambda shape: np.zeros(8 * shape[0] * shape[1] + 1, dtype=np.uint8)[1:]
        .view(np.float64).reshape(shape),
        # rows 8 * columns + 4 bytes apart: aligned at the start, every other row not
        "odd row stride": lambda shape: np.lib.stride_tricks.as_strided(
            np.zeros(shape[0] * (shape[1] + 1)), shape=shape, strides=(8 * shape[1] + 4, 8)),
    }[layout]
    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(zeros=make, float64=np.float64))
    J = gaussian.multi_gaussian_jacobian_cy(x, params)
    monkeypatch.undo()
    assert J.shape == (333, 3 * g + 1)
    for i in range(g):
        assert_same(J[:, 3 * i:3 * i + 3],
                    gaussian.multi_gaussian_jacobian_cy(x, params[3 * i:3 * i + 3]))
    assert_same(J[:, -1], np.zeros(333))


# Assigning `shape` in place is the point of the test; NumPy 2.5 deprecates it.
@pytest.mark.filterwarnings("ignore:Setting the shape on a NumPy array:DeprecationWarning")
@pytest.mark.parametrize("back", [True, False], ids=["reshaped back", "left two-dimensional"])
def test_inputs_reshaped_while_the_call_runs(gaussian, monkeypatch, assert_same, back):
    """Python code run by the call (here a rebound np.zeros) may give x and params
    new shapes; the call takes its views again after it, with the binder's checks:
    reshaped back, the result is the plain one; left two-dimensional, x is refused."""
    x = narrow_axis(64)
    params = np.concatenate([NARROW[:6], [0.5, 1.0]])
    expected_y = gaussian.multi_gaussian_cy(x, params)
    expected_J = gaussian.multi_gaussian_jacobian_cy(x, params)

    def zeros(shape, **kwargs):
        x.shape, params.shape = (8, 8), (2, 4)
        if back:
            x.shape, params.shape = (64,), (8,)
        return np.zeros(shape, **kwargs)

    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(zeros=zeros, float64=np.float64))
    for func, expected in ((gaussian.multi_gaussian_cy, expected_y),
                           (gaussian.multi_gaussian_jacobian_cy, expected_J)):
        x.shape, params.shape = (64,), (8,)
        if back:
            assert_same(func(x, params), expected)
            continue
        with pytest.raises(ValueError, match=r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$"):
            func(x, params)


@pytest.mark.parametrize("layout", ["stepped", "reversed", "unaligned"])
def test_model_into_any_layout_of_y(gaussian, monkeypatch, layout, assert_same):
    """A y that is not native contiguous memory is filled tile by tile through a buffer."""
    x = narrow_axis(5000)
    expected = gaussian.multi_gaussian_cy(x, NARROW)

    def unaligned(n):
        return np.zeros(8 * n + 1, dtype=np.uint8)[1:].view(np.float64)

    make = {"stepped": lambda n: np.zeros(2 * n)[::2],
            "reversed": lambda n: np.zeros(n)[::-1],
            "unaligned": unaligned}[layout]
    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(
        zeros=lambda n, dtype: make(n), float64=np.float64))
    y = gaussian.multi_gaussian_cy(x, NARROW)
    assert layout != "unaligned" or y.ctypes.data % 8 == 1
    assert_same(y, expected)
