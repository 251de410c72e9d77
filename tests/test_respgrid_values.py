"""Tests of orvex.utils.numerics.accel.respgrid.

calculate_regions is checked against known boundary lists and the reference
evaluation; respgrid_cy against the reference evaluation in
respgrid_reference.py, bit for bit, on a small detector response, plus the
driver's checks, its failure reporting, its handling of references and buffers,
the interpreter lock and its use of the module global ``np``.
"""

import builtins
import fractions
import math
import os
import sys
import threading
import time
import types

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import respgrid_reference as ref  # noqa: E402
from conftest import interpreter  # noqa: E402

from orvex.utils.numerics.accel import respgrid  # noqa: E402

MODULE = "orvex.utils.numerics.accel.respgrid"
SOURCE = "orvex/utils/numerics/accel/respgrid"
CR = MODULE + ".calculate_regions"
RC = MODULE + ".respgrid_cy"
# The flag refusal names the type as its tp_name: numpy.bool in NumPy 2, numpy.bool_ in 1.x.
NUMPY_BOOL = "numpy." + type(np.True_).__name__
IRR = MODULE + ".interpolate_response_row"
NAMES = ("response_matrix", "ref_indices", "ref_E_axis",
         "requested_indices", "requested_E_axis")


# ---------------------------------------------------------------- helpers


def entries(exc):
    """(name, file, line) of this module's traceback entries, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith(MODULE + "."):
            found.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return found


def raises_exact(exc_type, message, func, *args, **kwargs):
    with pytest.raises(exc_type) as info:
        func(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    return info.value


def same_list(got, expected):
    assert type(got) is list
    assert [(type(v), repr(v)) for v in got] == [(type(v), repr(v)) for v in expected]


def assert_csr_equal(got, expected):
    assert type(got) is tuple and len(got) == 3
    for g, e, dtype in zip(got, expected, (np.int64, np.int32, np.float64)):
        assert type(g) is np.ndarray and g.ndim == 1
        assert g.dtype == dtype and g.shape == e.shape
    assert np.array_equal(got[0], expected[0])
    assert np.array_equal(got[1], expected[1])
    assert np.array_equal(got[2].view(np.int64), expected[2].view(np.int64))


def driver_entries_ok(exc, inner=()):
    """Two driver entries (definition line outermost), then `inner` names."""
    found = entries(exc)
    assert [name for name, _, _ in found] == [RC, RC, *inner]
    assert all(path == SOURCE for _, path, _ in found)
    first = respgrid.respgrid_cy.__code__.co_firstlineno
    assert found[0][2] == first
    assert found[1][2] > first
    return found[1][2]


def numpy_namespace(**overrides):
    """Stand-in for the module global np with the attributes the module uses."""
    names = ("empty", "float64", "sum", "nansum", "max", "asarray", "int64", "int32")
    ns = types.SimpleNamespace(**{name: getattr(np, name) for name in names})
    for name, value in overrides.items():
        setattr(ns, name, value)
    return ns


class Reached(Exception):
    """Raised by stand-ins for NumPy functions the call must not reach."""


def refuse(name):
    def call(*args, **kwargs):
        raise Reached(name)
    return call


# ---------------------------------------------------------------- inputs


REF_ENERGIES = (100.0, 200.0, 300.0, 400.0, 511.0, 662.0, 800.0,
                1000.0, 1022.0, 1173.2, 1332.5, 2000.0, 3000.0)
# Unsorted, repeated, equal to reference energies (the first and the last
# included), on both sides of 1022 keV.
REQUESTED = (1000.0, 150.0, 3000.0, 100.0, 1022.0, 1100.0, 1250.0, 662.0,
             2500.0, 150.0, 511.0, 1332.5, 101.5, 2999.0)
AXES = {
    # (offset of the reference axis, requested axis)
    # Reference axis from 3 keV; requested channels at 0 keV (no region) and
    # below the reference axis, the top one inside it.
    "inside": (3.0, np.concatenate([[0.0, 1.0], np.linspace(3.0, 3100.0, 240)])),
    # Reference axis from -6 keV (a calibration offset); requested channels
    # past its end.
    "beyond": (-6.0, np.linspace(0.0, 3300.0, 241)),
}


def _gauss(x, mu, sigma):
    return np.exp(-0.5 * ((x - mu) / sigma) ** 2)


def detector_row(E, x):
    """Noise pedestal, photopeak, Compton continuum up to the edge,
    backscatter, escape peaks."""
    sigma = 3.0 + 0.01 * E
    edge = E - E / (1.0 + 2.0 * E / 511.0)
    row = 0.01 * _gauss(x, 0.0, 8.0)
    row += _gauss(x, E, sigma)
    row += (0.02 * (1.0 + 0.6 * (x / edge) ** 2)
            / (1.0 + np.exp(np.minimum((x - edge) / sigma, 700.0))))
    row += 0.05 * _gauss(x, E - edge, 2.0 * sigma)
    if E > 1022.0:
        row += 0.15 * _gauss(x, E - 511.0, sigma) + 0.08 * _gauss(x, E - 1022.0, sigma)
    row[row < 1e-18] = 0.0
    return row


class Problem:
    def __init__(self, response_matrix, ref_indices, ref_E_axis,
                 requested_indices, requested_E_axis):
        self.arrays = (response_matrix, ref_indices, ref_E_axis,
                       requested_indices, requested_E_axis)

    def args(self, **replace):
        """Fresh copies of the five arrays, some replaced by name."""
        out = dict(zip(NAMES, (a.copy() for a in self.arrays)))
        out.update(replace)
        return tuple(out[name] for name in NAMES)

    def __getattr__(self, name):
        if name in NAMES:
            return self.arrays[NAMES.index(name)].copy()
        raise AttributeError(name)


def detector_problem(axis="inside"):
    offset, requested_E_axis = AXES[axis]
    channel = np.arange(320.0)
    ref_E_axis = offset + 9.7 * channel + 3e-4 * channel ** 2
    rows = [detector_row(E, ref_E_axis) for E in REF_ENERGIES]
    # A row beyond the reference energies: never used, poisons a wrong fetch.
    rows.append(np.full(ref_E_axis.size, np.nan))
    return Problem(np.vstack(rows), np.array(REF_ENERGIES), ref_E_axis,
                   np.array(REQUESTED), requested_E_axis.copy())


def small_problem():
    return Problem(np.arange(1.0, 16.0).reshape(3, 5),
                   np.array([100.0, 1000.0, 3000.0]),
                   np.linspace(10.0, 3000.0, 5),
                   np.array([500.0]),
                   np.linspace(5.0, 2900.0, 4))


@pytest.fixture(scope="module")
def problems():
    out = {}
    for axis in AXES:
        out[axis] = detector_problem(axis)
        out[axis].expected = ref.respgrid_cy(*out[axis].args())
    return out


@pytest.fixture
def detector(problems):
    return problems["inside"]


@pytest.fixture
def small():
    return small_problem()


# ---------------------------------------------------------------- calculate_regions

inf, nan = math.inf, math.nan


@pytest.mark.parametrize("args, expected", [
    ((1000.0, 3000.0, False),
     [0, 203.50457984866588, 796.4954201513341, 990.0, 1010.0, 3000.0]),
    ((100.0, 3000.0, False),
     [0, 71.87060478199719, 28.129395218002813, 90.0, 110.0, 3000.0]),
    ((1500.0, 3000.0, True),
     [0, 218.3138706921105, 478.0, 989.0, 1281.6861293078896, 1490.0, 1510.0, 3000.0]),
    ((1022.0, 3000.0, True),
     [0, 0.0, 204.4, 511.0, 817.6, 1012.0, 1032.0, 3000.0]),
    ((600.0, 3000.0, True),
     [-422.0, 0, 89.0, 179.19345412039743, 420.8065458796026, 590.0, 610.0, 3000.0]),
    ((-255.5, 7.0, False), [0, -inf, inf, -265.5, -245.5, 7.0]),
    ((1000.0, 5.0, False),
     [0, 203.50457984866588, 796.4954201513341, 990.0, 1010.0, 5.0]),
])
def test_calculate_regions_known_values(args, expected):
    got = respgrid.calculate_regions(*args)
    same_list(got, expected)
    zero = [v for v in got if type(v) is int]
    again = [v for v in respgrid.calculate_regions(*args) if type(v) is int]
    assert len(zero) == 1 and zero[0] is again[0]


@pytest.mark.parametrize("E_p", [100.0, 255.5, 511.0, 661.657, 1022.0,
                                 1022.0000000000002, 2614.5, -255.5, 0.0, -0.0,
                                 5e-324, 1e308, nan, inf, -inf])
def test_calculate_regions_matches_reference(E_p):
    # includes a max_value below the other boundaries and NaN in the sort
    for max_value in (3000.0, 5.0, nan):
        for flag in (False, True, None):
            same_list(respgrid.calculate_regions(E_p, max_value, flag),
                      ref.calculate_regions(E_p, max_value, flag))


@pytest.mark.parametrize("E_p", [100.0, 1500.0])
def test_flag_none_means_plain_form(E_p):
    same_list(respgrid.calculate_regions(E_p, 3000.0, None),
              respgrid.calculate_regions(E_p, 3000.0, False))


@pytest.mark.parametrize("flag, got", [
    (1, "int"), (0, "int"), (np.True_, NUMPY_BOOL), (np.False_, NUMPY_BOOL),
    (1.0, "float"), ("yes", "str"), ([], "list"),
], ids=repr)
def test_flag_must_be_exactly_bool(flag, got):
    exc = raises_exact(
        TypeError,
        "Argument 'has_escape_peaks' has incorrect type (expected bool, got %s)" % got,
        respgrid.calculate_regions, 1000.0, 3000.0, flag)
    assert entries(exc) == []


class IndexOnly:
    def __index__(self):
        return 1500


class FloatOverride(float):
    def __float__(self):
        return 0.0


@pytest.mark.parametrize("value", [
    1500, np.float64(1500.0), np.float32(1500.0), np.int64(1500), np.int16(1500),
    IndexOnly(), FloatOverride(1500.0), fractions.Fraction(3001, 2), True,
], ids=lambda v: type(v).__name__)
def test_number_conversion_accepts_float_like(value):
    for args in ((value, 3000.0, True), (1000.0, value, False)):
        same_list(respgrid.calculate_regions(*args), ref.calculate_regions(*args))


class Boom:
    error = ArithmeticError("conversion failed")

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("args", [
    ("a", "b", 1),            # E_p reported first
    ("a", None, 1),
    (1000.0, None, 1),        # max_value before the flag
    (10 ** 400, "b", True),
    (1000.0, 10 ** 400, True),
    (b"1", 3000.0, True),
], ids=repr)
def test_conversion_errors_in_parameter_order(args):
    with pytest.raises(Exception) as expected:
        ref.calculate_regions(*args)
    with pytest.raises(Exception) as got:
        respgrid.calculate_regions(*args)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)
    found = entries(got.value)
    assert [(n, p) for n, p, _ in found] == [(CR, SOURCE)]
    assert found[0][2] >= respgrid.calculate_regions.__code__.co_firstlineno


def test_conversion_error_propagates_unchanged():
    with pytest.raises(ArithmeticError) as got:
        respgrid.calculate_regions(1000.0, Boom(), True)
    assert got.value is Boom.error
    assert [n for n, _, _ in entries(got.value)] == [CR]


CR_COUNT = "calculate_regions() takes exactly 3 positional arguments (%d given)"


@pytest.mark.parametrize("args, kwargs, message", [
    ((1.0,), {"max_value": 2.0}, CR_COUNT % 2),
    ((), {}, CR_COUNT % 0),
    ((1.0, 2.0), {}, CR_COUNT % 2),
    ((1.0, 2.0, True, 4.0), {}, CR_COUNT % 4),
    ((1.0, 2.0, True, 4.0), {"E_p": 1.0}, CR_COUNT % 4),
    ((1.0,), {"has_escape_peaks": True}, CR_COUNT % 1),
    ((), {"max_value": 2.0, "has_escape_peaks": True}, CR_COUNT % 0),
    ((1.0, 2.0, True), {"E_p": 1.0},
     "calculate_regions() got multiple values for keyword argument 'E_p'"),
    ((1.0, 2.0), {"flag": True},
     "calculate_regions() got an unexpected keyword argument 'flag'"),
])
def test_calculate_regions_binding_errors(args, kwargs, message):
    exc = raises_exact(TypeError, message, respgrid.calculate_regions, *args, **kwargs)
    assert entries(exc) == [
        (CR, SOURCE, respgrid.calculate_regions.__code__.co_firstlineno)]


class Key(str):
    pass


@pytest.mark.parametrize("args, kwargs", [
    ((), {"has_escape_peaks": True, "E_p": 1500.0, "max_value": 3000.0}),
    ((1500.0,), {"has_escape_peaks": True, "max_value": 3000.0}),
    ((), {Key("E_p"): 1500.0, Key("max_value"): 3000.0, "has_escape_peaks": True}),
])
def test_calculate_regions_keywords(args, kwargs):
    same_list(respgrid.calculate_regions(*args, **kwargs),
              ref.calculate_regions(1500.0, 3000.0, True))


# ---------------------------------------------------------------- respgrid_cy values


@pytest.mark.parametrize("axis", sorted(AXES))
def test_resampled_response_matches_reference(problems, axis):
    detector = problems[axis]
    args = detector.args()
    got = respgrid.respgrid_cy(*args)
    assert_csr_equal(got, detector.expected)

    row_ptr, cols, _ = got
    assert row_ptr[0] == 0 and row_ptr.size == len(REQUESTED) + 1
    for a, b in zip(row_ptr[:-1], row_ptr[1:]):
        assert np.all(np.diff(cols[a:b]) > 0)
    # The first reference energy is served by the first interval (rows 0 and 1),
    # never by the unused poisoned row at the end.
    assert np.diff(row_ptr)[REQUESTED.index(100.0)] > 0
    # The caller's arrays are only read.
    for before, after in zip(detector.args(), args):
        np.testing.assert_array_equal(after, before)


def test_unordered_reference_axis_matches_reference(detector):
    # A reference axis that is not ascending everywhere is searched from its start for every
    # sample, as the ascending one is searched from the previous answer: both give the same bits.
    ref_E_axis = detector.ref_E_axis
    ref_E_axis[[40, 41]] = ref_E_axis[[41, 40]]
    ref_E_axis[-1] = np.nan
    args = detector.args(ref_E_axis=ref_E_axis)
    assert_csr_equal(respgrid.respgrid_cy(*args), ref.respgrid_cy(*detector.args(ref_E_axis=ref_E_axis)))


@pytest.mark.parametrize("length", [3, 5])
def test_work_row_of_wrong_length_refused(monkeypatch, small, length):
    # The row builder writes every channel of the work row: a row of another length is refused.
    monkeypatch.setattr(respgrid, "np", numpy_namespace(
        empty=lambda n, dtype: np.empty(length, dtype=dtype)))
    exc = raises_exact(ValueError, f"the work row holds {length} values, expected 4",
                       respgrid.respgrid_cy, *small.args())
    driver_entries_ok(exc)


def _strided(a):
    if a.ndim == 1:
        buf = np.full(3 * a.size, -7e300)
        buf[::3] = a
        return buf[::3]
    buf = np.full((2 * a.shape[0], 3 * a.shape[1]), -7e300)
    buf[::2, ::3] = a
    return buf[::2, ::3]


def _reversed(a):
    flip = (slice(None, None, -1),) * a.ndim
    return a[flip].copy()[flip]


def _fortran(a):
    return np.asfortranarray(a)


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = [
    ("response_matrix", _fortran), ("response_matrix", _strided),
    ("response_matrix", _reversed), ("response_matrix", _read_only),
    ("ref_indices", _strided), ("ref_indices", _reversed),
    ("ref_E_axis", _strided), ("ref_E_axis", _reversed),
    ("requested_indices", _strided), ("requested_indices", _reversed),
    ("requested_indices", _read_only),
    ("requested_E_axis", _strided), ("requested_E_axis", _reversed),
]


@pytest.mark.parametrize("names, layout",
                         [((name,), fn) for name, fn in LAYOUTS]
                         + [(NAMES, _strided), (NAMES, _reversed)],
                         ids=lambda v: v.__name__.strip("_") if callable(v) else "+".join(v))
def test_layouts_give_the_contiguous_result(detector, names, layout):
    replaced = {name: layout(getattr(detector, name)) for name in names}
    copies = {name: a.copy() for name, a in replaced.items()}
    got = respgrid.respgrid_cy(*detector.args(**replaced))
    assert_csr_equal(got, detector.expected)
    for name, a in replaced.items():
        np.testing.assert_array_equal(a, copies[name])


def test_whole_fetched_rows_enter_the_sums(detector):
    # Columns beyond ref_E_axis are never sampled but belong to each row's sum.
    rm = detector.response_matrix
    wider = np.hstack([rm, np.linspace(0.5, 1.5, rm.shape[0])[:, None] * np.ones(2)])
    args = detector.args(response_matrix=wider)
    assert_csr_equal(respgrid.respgrid_cy(*args), ref.respgrid_cy(*args))


def test_driver_example_through_crafted_response():
    # Rows built as (1, 0, 3) and (nan, 2, 0), up to a factor: the first request
    # sits on the first reference energy (weight 0), the second on the last
    # (weight 1); channel 0 of the second maps below the reference axis.
    axis = np.arange(1.0, 201.0)
    rm = np.zeros((2, axis.size))
    rm[0, [1, 2]] = 1.0
    rm[0, [49, 50]] = 3.0
    rm[1, [19, 20]] = 1.0
    args = (rm, np.array([100.0, 3000.0]), axis,
            np.array([100.0, 3000.0]), np.array([2.5, 20.5, 50.5]))
    dense = ref.normalised_rows(*args)
    np.testing.assert_array_equal(dense[0], [0.25, 0.0, 0.75])
    np.testing.assert_array_equal(dense[1], [np.nan, 1.0, 0.0])
    expected = (np.array([0, 2, 3], dtype=np.int64), np.array([0, 2, 1], dtype=np.int32),
                np.array([0.25, 0.75, 1.0]))
    assert_csr_equal(respgrid.respgrid_cy(*args), expected)


def _divides_to(target, s):
    """A float v with v / s == target (the division rounded once)."""
    v = float(np.float64(target) * s)
    for _ in range(16):
        got = v / s
        if got == target:
            return v
        v = float(np.nextafter(v, math.inf if got < target else -math.inf))
    raise AssertionError("no value divides to %r" % target)


def threshold_problem(repeat=1):
    """Normalised row values exactly 1e-12, the float above and the float below.

    The request sits on the first reference energy, so every channel takes the
    first reference row's value where that row is flat around it; the raw values
    are solved for through both normalising divisions. With `repeat` the eight
    channels come again and again, so that each value is met at several places
    of a long row.
    """
    T = 1e-12
    targets = {1: T, 2: float(np.nextafter(T, 1.0)), 4: float(np.nextafter(T, 0.0))}
    ref_E_axis = np.arange(1.0, 400.0)
    channels = np.tile([4.0 * b + 2.5 for b in range(8)], repeat)   # inside flat blocks
    rm = np.ones((2, ref_E_axis.size))
    rm[0] = 0.0

    def block(b, v):
        rm[0, 4 * b:4 * b + 4] = v

    block(0, 1.0)
    block(5, 1.0)
    for b, t in targets.items():
        block(b, t)
    for _ in range(3):
        s0 = np.sum(rm[0])
        s1 = np.nansum((rm[0] / s0)[channels.astype(int) - 1])
        for b, t in targets.items():
            block(b, _divides_to(_divides_to(t, s1), s0))
    args = (rm, np.array([500.0, 3000.0]), ref_E_axis, np.array([500.0, 500.0]), channels)
    dense = ref.normalised_rows(*args)[0]
    assert [dense[b] for b in targets] == list(targets.values())
    assert dense[3] == 0.0 and dense[0] > 0.4 / repeat and dense[5] > 0.4 / repeat
    return args


def test_threshold_drops_1e_12_and_keeps_the_next_float():
    args = threshold_problem()
    got = respgrid.respgrid_cy(*args)
    assert_csr_equal(got, ref.respgrid_cy(*args))
    row_ptr, cols, vals = got
    assert row_ptr.tolist() == [0, 3, 6]
    assert cols.tolist() == [0, 2, 5, 0, 2, 5]
    assert vals[1] == np.nextafter(1e-12, 1.0)


def test_threshold_holds_at_every_place_of_a_long_row():
    # Eight channels six times over: each kept or dropped value sits at several places of the
    # row, in both halves of the sixteen the gather takes at once, and in the remainder after them.
    args = threshold_problem(repeat=6)
    got = respgrid.respgrid_cy(*args)
    assert_csr_equal(got, ref.respgrid_cy(*args))
    kept = [c + 8 * r for r in range(6) for c in (0, 2, 5)]
    assert got[1].tolist() == kept + kept


def _zero_row(problem):
    rm = problem.response_matrix
    rm[5] = 0.0
    return {"response_matrix": rm}


def _nan_in_row(problem):
    rm = problem.response_matrix
    rm[5, 40] = np.nan
    return {"response_matrix": rm}


def _equal_first_energies(problem):
    ri = problem.ref_indices
    ri[1] = ri[0]
    return {"ref_indices": ri}


@pytest.mark.parametrize("change, requests, empty", [
    (_zero_row, [600.0, 662.0, 700.0, 1000.0, 150.0], [0, 1, 2]),
    (_nan_in_row, [600.0, 662.0, 700.0, 1000.0, 150.0], [0, 1, 2]),
    (_zero_row, [700.0, 662.0, 700.0], [0, 1, 2]),      # nothing kept at all
    (_equal_first_energies, [100.0, 150.0], [0]),      # dR = 0
], ids=["zero-row", "nan-in-row", "all-rows-empty", "equal-neighbours"])
def test_rows_that_turn_nan_are_empty(detector, change, requests, empty):
    args = detector.args(requested_indices=np.array(requests), **change(detector))
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = ref.respgrid_cy(*args)
        got = respgrid.respgrid_cy(*args)
    assert_csr_equal(got, expected)
    counts = np.diff(got[0])
    assert all((counts[i] == 0) == (i in empty) for i in range(len(requests)))


def _empty_args():
    return (np.empty((0, 0)), np.empty(0), np.empty(0), np.empty(0), np.empty(0))


@pytest.mark.parametrize("make", [
    lambda p: p.args(requested_indices=np.empty(0)),
    lambda p: p.args(requested_indices=np.empty(0), ref_indices=_read_only(p.ref_indices),
                     ref_E_axis=_read_only(p.ref_E_axis),
                     requested_E_axis=_read_only(p.requested_E_axis)),
    lambda p: _empty_args(),
    lambda p: tuple(_read_only(a) for a in _empty_args()),
    # the checks of requested rows do not apply without requests
    lambda p: (np.ones((1, 2)), np.array([5.0]), np.ones(7), np.empty(0), np.ones(3)),
], ids=["plain", "read-only", "all-empty", "all-empty-read-only", "unchecked"])
def test_no_requested_rows(small, make):
    expected = (np.array([0], dtype=np.int64), np.empty(0, dtype=np.int32),
                np.empty(0, dtype=np.float64))
    assert_csr_equal(respgrid.respgrid_cy(*make(small)), expected)


# ---------------------------------------------------------------- driver checks


@pytest.mark.parametrize("nones", [(0,), (1,), (2,), (3,), (4,), (2, 4), (1, 3, 4)],
                         ids=lambda v: "+".join(NAMES[i] for i in v))
def test_none_arrays_refused_in_parameter_order(monkeypatch, small, nones):
    args = list(small.args())
    for i in nones:
        args[i] = None
    monkeypatch.setattr(respgrid, "np", numpy_namespace(empty=refuse("np.empty")))
    exc = raises_exact(
        TypeError,
        "respgrid_cy() argument '%s' must be a numpy.ndarray, not None" % NAMES[nones[0]],
        respgrid.respgrid_cy, *args)
    driver_entries_ok(exc)


def _huge_axis(m):
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=(m,), strides=(0,))


RANGE = "lies outside the reference energy range [100.0, 3000.0]"
TOO_MANY = ("requested_E_axis has 2147483649 channels, more than the 2147483648 "
            "that int32 column positions can address")


@pytest.mark.parametrize("replace, exc_type, message", [
    ({"ref_indices": np.array([100.0])}, ValueError,
     "ref_indices needs at least 2 reference energies to interpolate a requested row, got 1"),
    ({"ref_indices": np.empty(0)}, ValueError,
     "ref_indices needs at least 2 reference energies to interpolate a requested row, got 0"),
    ({"response_matrix": np.ones((3, 3))}, ValueError,
     "response_matrix has 3 columns, fewer than the 5 entries of ref_E_axis"),
    ({"requested_E_axis": _huge_axis(2 ** 31 + 1)}, ValueError, TOO_MANY),
    ({"requested_E_axis": _huge_axis(2 ** 31)}, Reached, "np.empty"),   # still allowed
    ({"requested_indices": np.array([500.0, 200.0, 2999.0, 50.0])}, ValueError,
     "requested_indices[3] = 50.0 " + RANGE),
    ({"requested_indices": np.array([3000.0000000000005])}, ValueError,
     "requested_indices[0] = 3000.0000000000005 " + RANGE),
    ({"requested_indices": np.array([99.99999999999999])}, ValueError,
     "requested_indices[0] = 99.99999999999999 " + RANGE),
    ({"requested_indices": np.array([500.0, np.nan])}, ValueError,
     "requested_indices[1] = nan " + RANGE),
    ({"requested_indices": np.array([np.inf])}, ValueError,
     "requested_indices[0] = inf " + RANGE),
    ({"requested_indices": np.array([-np.inf])}, ValueError,
     "requested_indices[0] = -inf " + RANGE),
    ({"requested_indices": np.array([1000.0, 1e-05, 5000.0])}, ValueError,
     "requested_indices[1] = 1e-05 " + RANGE),
    # the checks run in this order
    ({"ref_indices": np.array([100.0]), "response_matrix": np.ones((1, 2)),
      "requested_indices": np.array([50.0])}, ValueError,
     "ref_indices needs at least 2 reference energies to interpolate a requested row, got 1"),
    ({"response_matrix": np.ones((3, 4)), "requested_E_axis": _huge_axis(2 ** 31 + 1),
      "requested_indices": np.array([50.0])}, ValueError,
     "response_matrix has 4 columns, fewer than the 5 entries of ref_E_axis"),
    ({"requested_E_axis": _huge_axis(2 ** 31 + 1), "requested_indices": np.array([50.0])},
     ValueError, TOO_MANY),
], ids=["one-energy", "no-energy", "columns", "channels", "channels-limit", "below",
        "above", "just-below", "nan", "inf", "-inf", "tiny", "order-count",
        "order-columns", "order-channels"])
def test_checks_before_any_row(monkeypatch, small, replace, exc_type, message):
    monkeypatch.setattr(respgrid, "np", numpy_namespace(
        empty=refuse("np.empty"), sum=refuse("np.sum")))
    exc = raises_exact(exc_type, message, respgrid.respgrid_cy, *small.args(**replace))
    driver_entries_ok(exc)


def test_too_few_rows_keeps_numpys_index_error(detector):
    rm = detector.response_matrix[:5]
    with pytest.raises(IndexError) as numpy_error:
        rm[int(np.searchsorted(REF_ENERGIES, 1500.0))]    # the upper row for 1500 keV
    args = detector.args(response_matrix=rm, requested_indices=np.array([150.0, 1500.0]))
    exc = raises_exact(IndexError, str(numpy_error.value), respgrid.respgrid_cy, *args)
    driver_entries_ok(exc)


@pytest.mark.parametrize("name", ["ref_indices", "ref_E_axis", "requested_E_axis"])
def test_read_only_arrays_that_need_writable_views(small, name):
    args = small.args(**{name: _read_only(getattr(small, name))})
    exc = raises_exact(ValueError, "buffer source array is read-only",
                       respgrid.respgrid_cy, *args)
    driver_entries_ok(exc)


# ---------------------------------------------------------------- failure reporting


def test_failures_at_different_steps_report_different_lines(small):
    lines = []
    for replace in ({"requested_indices": np.array([50.0])},           # checks
                    {"response_matrix": small.response_matrix[:2],     # row fetch
                     "requested_indices": np.array([2000.0])},
                    {"ref_E_axis": _read_only(small.ref_E_axis)}):     # views
        with pytest.raises(Exception) as info:
            respgrid.respgrid_cy(*small.args(**replace))
        lines.append(driver_entries_ok(info.value))
    assert len(set(lines)) == 3


def test_row_builder_failure_adds_its_entry(small):
    args = small.args(requested_E_axis=np.empty(0))
    with pytest.raises(ValueError) as expected:
        ref.respgrid_cy(*args)
    exc = raises_exact(ValueError, str(expected.value), respgrid.respgrid_cy, *args)
    driver_entries_ok(exc, inner=(IRR,))


RC_COUNT = "respgrid_cy() takes exactly 5 positional arguments (%d given)"


@pytest.mark.parametrize("call, exc_type, message, n_entries", [
    (lambda a: respgrid.respgrid_cy(), TypeError, RC_COUNT % 0, 1),
    (lambda a: respgrid.respgrid_cy(*a[:4]), TypeError, RC_COUNT % 4, 1),
    (lambda a: respgrid.respgrid_cy(*a, a[0]), TypeError, RC_COUNT % 6, 1),
    (lambda a: respgrid.respgrid_cy(*a[:3], requested_E_axis=a[4]), TypeError,
     RC_COUNT % 3, 1),
    (lambda a: respgrid.respgrid_cy(*a, response_matrix=a[0]), TypeError,
     "respgrid_cy() got multiple values for keyword argument 'response_matrix'", 1),
    (lambda a: respgrid.respgrid_cy(*a[:4], axis=a[4]), TypeError,
     "respgrid_cy() got an unexpected keyword argument 'axis'", 1),
    # the binder's type check comes before the driver's refusal of None
    (lambda a: respgrid.respgrid_cy(None, [100.0, 3000.0], *a[2:]), TypeError,
     "Argument 'ref_indices' has incorrect type (expected numpy.ndarray, got list)", 0),
    (lambda a: respgrid.respgrid_cy(a[0][0], *a[1:]), ValueError,
     "Buffer has wrong number of dimensions (expected 2, got 1)", 1),
    (lambda a: respgrid.respgrid_cy(a[0], a[1], a[2].astype(np.float32), *a[3:]),
     ValueError, "Buffer dtype mismatch, expected 'float64_t' but got 'float'", 1),
], ids=["no-arguments", "four", "six", "keyword-gap", "multiple", "unexpected",
        "list-before-none", "dimensions", "element"])
def test_respgrid_cy_binding_errors(small, call, exc_type, message, n_entries):
    exc = raises_exact(exc_type, message, call, small.args())
    first = respgrid.respgrid_cy.__code__.co_firstlineno
    assert entries(exc) == [(RC, SOURCE, first)] * n_entries


def test_respgrid_cy_keywords_in_any_order(detector):
    args = dict(zip(NAMES, detector.args()))
    got = respgrid.respgrid_cy(**dict(reversed(list(args.items()))))
    assert_csr_equal(got, detector.expected)


# ---------------------------------------------------------------- references, buffers


def _case(kind):
    p = detector_problem() if kind == "too-few-rows" else small_problem()
    replace = {
        "ok": {},
        "outside": {"requested_indices": np.array([500.0, 5000.0])},
        "too-few-rows": {"response_matrix": p.response_matrix[:5].copy(),
                         "requested_indices": np.array([150.0, 1500.0])},
        "read-only": {"ref_E_axis": _read_only(p.ref_E_axis)},
        "row-failure": {"requested_E_axis": np.empty(0)},
    }[kind]
    return p.args(**replace)


@pytest.mark.parametrize("kind", ["ok", "outside", "too-few-rows", "read-only",
                                  "row-failure"])
def test_references_and_buffers_released(kind):
    rm, ri, ra, rq, qa = _case(kind)
    before = [sys.getrefcount(rm), sys.getrefcount(ri), sys.getrefcount(ra),
              sys.getrefcount(rq), sys.getrefcount(qa)]
    try:
        respgrid.respgrid_cy(rm, ri, ra, rq, qa)
    except (ValueError, IndexError):
        assert kind != "ok"
    else:
        assert kind == "ok"
    after = [sys.getrefcount(rm), sys.getrefcount(ri), sys.getrefcount(ra),
             sys.getrefcount(rq), sys.getrefcount(qa)]
    assert after == before
    # No buffer is still exported: each array can be resized in place.
    for a in (rm, ri, ra, rq, qa):
        a.flags.writeable = True
    del a
    rm.resize((rm.shape[0] + 1, rm.shape[1]))
    ri.resize(ri.size + 1)
    ra.resize(ra.size + 1)
    rq.resize(rq.size + 1)
    qa.resize(qa.size + 1)


# ---------------------------------------------------------------- interpreter lock


def test_lock_released_during_channel_loop():
    # Many long rows: most of each row's time is the channel loop and the gather, both run
    # without the lock.
    n = 20000
    axis = np.linspace(1.0, 3000.0, n)
    rm = np.vstack([detector_row(1000.0, axis), detector_row(1200.0, axis)])
    args = (rm, np.array([1000.0, 1200.0]), axis.copy(), np.linspace(1001.0, 1199.0, 400),
            axis.copy())

    count = 0
    stop = False
    running = threading.Event()

    def spin():
        nonlocal count
        running.set()
        while not stop:
            count += 1
            time.sleep(0)   # gives the lock back at every step

    worker = threading.Thread(target=spin, daemon=True)
    worker.start()
    try:
        running.wait()
        start = count
        began = time.perf_counter()
        result = respgrid.respgrid_cy(*args)
        elapsed = time.perf_counter() - began
        advanced = count - start
    finally:
        stop = True
        worker.join()
    assert result[0].shape == (401,)
    # While the lock is held the other thread is stalled; it can only step
    # in between (a handful of times) and at each switch interval, so a count
    # far above that means it ran during the call, however short the call.
    assert advanced >= 10 * (elapsed / sys.getswitchinterval() + 10)


def test_calls_in_two_threads_keep_their_own_entries():
    # Each call gathers into blocks it takes from, and gives back to, a pool shared by the process:
    # calls that overlap in time, one keeping more blocks than the pool holds, must each see
    # only their own entries.
    n = 6000
    axis = np.linspace(1.0, 3000.0, n)
    rm = np.vstack([detector_row(1000.0, axis), detector_row(1200.0, axis)])
    big = (rm, np.array([1000.0, 1200.0]), axis.copy(), np.linspace(1001.0, 1199.0, 120), axis.copy())
    small = (rm, np.array([1000.0, 1200.0]), axis.copy(), np.array([1100.0, 1150.0]), axis.copy())
    expected = {id(big): respgrid.respgrid_cy(*big), id(small): respgrid.respgrid_cy(*small)}
    failures = []

    def repeat(args):
        for _ in range(8):
            got = respgrid.respgrid_cy(*args)
            if not all(np.array_equal(g, e) for g, e in zip(got, expected[id(args)])):
                failures.append(args is big)

    workers = [threading.Thread(target=repeat, args=(a,)) for a in (big, small, big)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == []
    assert len(expected[id(big)][2]) > 32 * 4096  # more entries than the pool's blocks hold


# ---------------------------------------------------------------- the global np


def test_calls_go_through_the_global_np(monkeypatch, detector):
    calls = []

    def recorder(name):
        real = getattr(np, name)

        def call(*args, **kwargs):
            calls.append((name, kwargs))
            return real(*args, **kwargs)
        return call

    monkeypatch.setattr(respgrid, "np", numpy_namespace(
        **{name: recorder(name) for name in ("empty", "sum", "nansum", "max", "asarray")}))
    args = detector.args(requested_indices=np.array([1500.0, 150.0]))
    expected = ref.respgrid_cy(*args)
    calls.clear()
    assert_csr_equal(respgrid.respgrid_cy(*args), expected)

    f64 = {"dtype": np.float64}
    # Per reference row used: one sum, and one region array for the flag it is used with; the
    # maximum of the requested axis once per call, on the first row.
    first_row = [("sum", {}), ("sum", {}), ("max", {}), ("asarray", f64), ("asarray", f64),
                 ("nansum", {})]
    other_row = [("sum", {}), ("sum", {}), ("asarray", f64), ("asarray", f64), ("nansum", {})]
    # The CSR arrays are made with np.empty and filled from the gathered rows.
    assert calls == ([("empty", f64)] + first_row + other_row
                     + [("empty", {"dtype": np.int64}), ("empty", {"dtype": np.int32}),
                        ("empty", f64)])


def test_work_row_made_with_m_as_python_int(monkeypatch, small):
    seen = []

    def empty(*args, **kwargs):
        seen.append((args, kwargs))
        return np.empty(*args, **kwargs)

    monkeypatch.setattr(respgrid, "np", numpy_namespace(empty=empty))
    respgrid.respgrid_cy(*small.args(requested_indices=np.empty(0)))
    assert seen == [((4,), {"dtype": np.float64}), ((1,), {"dtype": np.int64}),
                    ((0,), {"dtype": np.int32}), ((0,), {"dtype": np.float64})]
    assert all(type(args[0]) is int for args, _ in seen)


@pytest.mark.parametrize("empty, exc_type, message", [
    (refuse("np.empty"), Reached, "np.empty"),
    (lambda *a, **k: [], TypeError, "Cannot convert list to numpy.ndarray"),
], ids=["raises", "not-an-array"])
def test_rebinding_np_changes_what_is_called(monkeypatch, small, empty, exc_type, message):
    monkeypatch.setattr(respgrid, "np", numpy_namespace(empty=empty))
    exc = raises_exact(exc_type, message, respgrid.respgrid_cy, *small.args())
    driver_entries_ok(exc)


def test_missing_np_and_the_builtins_fallback(monkeypatch, small):
    expected = respgrid.respgrid_cy(*small.args())
    monkeypatch.delattr(respgrid, "np")
    exc = raises_exact(NameError, "name 'np' is not defined",
                       respgrid.respgrid_cy, *small.args())
    driver_entries_ok(exc)

    monkeypatch.setattr(builtins, "np", numpy_namespace(empty=refuse("builtins np")),
                        raising=False)
    raises_exact(Reached, "builtins np", respgrid.respgrid_cy, *small.args())

    monkeypatch.undo()
    assert respgrid.np is np
    assert_csr_equal(respgrid.respgrid_cy(*small.args()), expected)


def test_reference_rows_scaled_once_per_call(monkeypatch, detector):
    # Requests sharing reference rows: each row is fetched, summed and divided once, and its
    # region array made once per escape flag it is used with. 1173.2 keV is the upper energy of
    # (1022, 1173.2] (plain regions: the flag follows the lower energy) and the lower one of
    # (1173.2, 1332.5] (escape regions).
    counts = {}

    def counter(name):
        real = getattr(np, name)

        def call(*args, **kwargs):
            counts[name] = counts.get(name, 0) + 1
            return real(*args, **kwargs)
        return call

    requests = np.array([1100.0, 1250.0, 1150.0, 1300.0, 1173.2])
    args = detector.args(requested_indices=requests)
    expected = ref.respgrid_cy(*args)
    monkeypatch.setattr(respgrid, "np", numpy_namespace(
        **{name: counter(name) for name in ("sum", "max", "asarray", "nansum")}))
    assert_csr_equal(respgrid.respgrid_cy(*args), expected)
    # rows 8, 9 and 10; row 9 with both flags
    assert counts == {"sum": 3, "max": 1, "asarray": 4, "nansum": len(requests)}


def test_masked_axis_gives_the_plain_arrays_result(detector):
    # The maximum of the requested axis is taken over its values: a masked array's own max
    # (which would skip the masked channels) does not move the top region boundary.
    axis = np.linspace(1.0, 1000.0, 10)
    args = detector.args(requested_indices=np.array([1500.0]), requested_E_axis=axis)
    plain = respgrid.respgrid_cy(*args)
    masked = np.ma.masked_array(axis.copy(), mask=axis > 600)
    got = respgrid.respgrid_cy(*detector.args(requested_indices=np.array([1500.0]),
                                              requested_E_axis=masked))
    assert_csr_equal(got, plain)
    assert_csr_equal(plain, ref.respgrid_cy(*args))


# ---------------------------------------------------------------- Python code during the call


class RowHook(np.ndarray):
    """A response matrix whose row indexing runs `hook` (once, on a chosen fetch)."""

    def __getitem__(self, index):
        hook = getattr(self, "hook", None)
        self.fetches = getattr(self, "fetches", 0) + 1
        if hook is not None and self.fetches == self.when:
            hook()
        return np.ndarray.__getitem__(self.view(np.ndarray), index)


def _hooked(matrix, hook, when=1):
    rm = matrix.view(RowHook)
    rm.hook, rm.when = hook, when
    return rm


def _lower_reference_energies(ref_indices, requests):
    ref_indices[:] = np.linspace(10.0, 20.0, ref_indices.size)


def _raise_last_request(ref_indices, requests):
    requests[2] = 1e9


# The first row fetch changes the arrays under the call: either every reference energy drops
# below the later requests, or a later request rises above the range. The next row's energy is
# checked against the range as it is then, and nothing past the end of ref_indices is read.
@pytest.mark.parametrize("change, message", [
    (_lower_reference_energies,
     "requested_indices[1] = 2500.0 lies outside the reference energy range [10.0, 20.0]"),
    (_raise_last_request,
     "requested_indices[2] = 1000000000.0 lies outside the reference energy range "
     "[100.0, 3000.0]"),
], ids=["reference-energies-lowered", "request-raised"])
def test_energies_changed_out_of_range_during_the_call(detector, change, message):
    ri, requests = detector.ref_indices, np.array([150.0, 2500.0, 2600.0])
    rm = _hooked(detector.response_matrix, lambda: change(ri, requests))
    args = detector.args(response_matrix=rm, ref_indices=ri, requested_indices=requests)
    exc = raises_exact(ValueError, message, respgrid.respgrid_cy, *args)
    driver_entries_ok(exc)


def test_energies_changed_within_the_range_use_the_values_as_read(detector):
    # A request moved inside the range before its row is built is served as it then stands.
    requests = np.array([150.0, 2500.0, 2600.0])

    def move():
        requests[2] = 700.0

    rm = _hooked(detector.response_matrix, move)
    got = respgrid.respgrid_cy(*detector.args(response_matrix=rm, requested_indices=requests))
    moved = np.array([150.0, 2500.0, 700.0])
    assert_csr_equal(got, ref.respgrid_cy(*detector.args(requested_indices=moved)))


# An argument replaced in place (ndarray.__setstate__ frees its memory and gives it another length)
# by the matrix's row indexing, on a chosen row fetch: the first fetch comes before the first row's
# views are taken, the fifth before the second row's. Every view taken after it is checked against
# the lengths the call began with; a shorter matrix row is refused where it is fetched. Run in a
# child process, so that a write past the work row fails this test and not the whole run.
_REPLACED = """
import numpy as np
from orvex.utils.numerics.accel import respgrid
ref_indices = np.array([100.0, 662.0, 1173.2, 3000.0])
ref_E = np.linspace(3.0, 3100.0, 200)
matrix = np.vstack([np.exp(-0.5 * ((ref_E - E) / (3 + 0.01 * E)) ** 2) + 0.01 for E in ref_indices])
args = {"response_matrix": matrix, "ref_indices": ref_indices, "ref_E_axis": ref_E,
        "requested_indices": np.array([150.0, 2500.0]),
        "requested_E_axis": np.linspace(0.0, 3000.0, 1000)}
name, length = PARAMS["name"], PARAMS["length"]
old = args[name]
if name == "response_matrix":
    new = old[:, :length].copy()
else:
    new = np.linspace(old[0], old[-1] - 1.0, length)

class Fetches(np.ndarray):
    count = 0
    def __getitem__(self, index):
        Fetches.count += 1
        if Fetches.count == PARAMS["fetch"]:
            target = self if name == "response_matrix" else args[name]
            target.__setstate__((1, new.shape, new.dtype, False, new.tobytes()))
        return np.asarray(self)[index]

plain = dict(args, **{name: new.copy()})
call = dict(args, response_matrix=matrix.view(Fetches))
try:
    got = respgrid.respgrid_cy(**call)
except Exception as exc:
    report(failure(exc))
else:
    expected = respgrid.respgrid_cy(**plain)
    report({"same": all(np.array_equal(g, e) for g, e in zip(got, expected))})
"""


@pytest.mark.parametrize("name, fetch, length, message, inner", [
    # the reproducer: a 64 times longer axis before the first row's channel loop
    ("requested_E_axis", 1, 64000, "requested_E_axis changed length during the call, from 1000 to "
     "64000 values", ()),
    ("requested_E_axis", 1, 10, "requested_E_axis changed length during the call, from 1000 to 10 "
     "values", ()),
    # after the first row: the view of the first row is not trusted for the second
    ("requested_E_axis", 5, 64000, "requested_E_axis changed length during the call, from 1000 to "
     "64000 values", (IRR,)),
    ("ref_E_axis", 1, 4000, "ref_E_axis changed length during the call, from 200 to 4000 values", ()),
    ("ref_indices", 1, 6, "ref_indices changed length during the call, from 4 to 6 values", ()),
    ("ref_indices", 1, 3, "ref_indices changed length during the call, from 4 to 3 values", ()),
    ("requested_indices", 1, 40, "requested_indices changed length during the call, from 2 to 40 "
     "values", ()),
    ("response_matrix", 1, 120, "response_matrix[1] has 120 values, fewer than the 200 entries of "
     "ref_E_axis", ()),
    ("response_matrix", 5, 120, "response_matrix[3] has 120 values, fewer than the 200 entries of "
     "ref_E_axis", ()),
], ids=["axis-longer", "axis-shorter", "axis-longer-second-row", "ref-axis-longer",
        "ref-energies-more", "ref-energies-fewer", "requests-more", "matrix-narrower",
        "matrix-narrower-second-row"])
def test_argument_replaced_with_another_length(run_isolated, name, fetch, length, message, inner):
    result = run_isolated(_REPLACED, name=name, fetch=fetch, length=length)
    assert (result["type"], result["message"]) == ("ValueError", message)
    assert [entry[0] for entry in result["entries"]] == [RC, RC, *inner]


@pytest.mark.parametrize("name", ["requested_E_axis", "ref_E_axis"])
def test_axis_replaced_with_the_same_length_is_read_anew(run_isolated, name):
    # Nothing to refuse: the rows read the new values, as a call given them would.
    length = {"requested_E_axis": 1000, "ref_E_axis": 200}[name]
    assert run_isolated(_REPLACED, name=name, fetch=1, length=length) == {"same": True}


class OwnBuffer(np.ndarray):
    """Exports its own data through a Python-level __buffer__ (CPython 3.12 on), which the
    interpreter hands out through a wrapper object of its own."""

    def __buffer__(self, flags):
        return memoryview(self.view(np.ndarray))


needs_buffer_protocol_in_python = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="classes define __buffer__ from CPython 3.12 on")


@needs_buffer_protocol_in_python
@pytest.mark.parametrize("name", NAMES)
def test_subclass_with_its_own_buffer_gives_the_plain_result(monkeypatch, detector, name):
    args = detector.args()
    expected = respgrid.respgrid_cy(*args)
    maxima = []

    def spy_max(values):
        maxima.append((type(values), np.asarray(values).copy()))
        return np.max(values)

    monkeypatch.setattr(respgrid, "np", numpy_namespace(max=spy_max))
    given = detector.args(**{name: getattr(detector, name).view(OwnBuffer)})
    assert_csr_equal(respgrid.respgrid_cy(*given), expected)
    # the maximum is still NumPy's, over a memory view of the axis's values
    assert [(kind, values.tolist()) for kind, values in maxima] == [
        (memoryview, detector.requested_E_axis.tolist())]


# ---------------------------------------------------------------- NumPy's error settings


def _infinite_boundaries(problem):
    # calculate_regions(-255.5, ...) holds -inf and inf: moving them subtracts inf from inf
    ri = problem.ref_indices
    ri[:2] = -255.5
    return {"ref_indices": ri}


def _subnormal_tail(problem):
    # Sums to exactly 1, so the row's own scaling is exact; the built rows then hold subnormal
    # values whose quotients by the row sums underflow.
    rm = problem.response_matrix
    rm[5] = 0.0
    rm[5, 30:34] = 0.25
    rm[5, 60:200] = 1e-310
    return {"response_matrix": rm}


@pytest.mark.parametrize("change, requests, inner", [
    (_infinite_boundaries, [-255.5], (IRR,)),    # the region move, in the row builder
    (_zero_row, [700.0], ()),                    # the built row sums to zero
    (_subnormal_tail, [300.0, 700.0, 300.0], ()),  # quotients underflow on the second row
], ids=["region-move", "normalisation", "underflowing-quotients"])
def test_numpy_error_settings_still_apply(detector, change, requests, inner):
    # The native arithmetic gives NumPy's bits; where it raises a floating-point flag NumPy
    # does the operation itself, so its error settings act as they always have.
    args = detector.args(requested_indices=np.array(requests), **change(detector))
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError) as expected:
            ref.respgrid_cy(*args)
        exc = raises_exact(FloatingPointError, str(expected.value), respgrid.respgrid_cy, *args)
    driver_entries_ok(exc, inner)
    with np.errstate(all="ignore"):
        assert_csr_equal(respgrid.respgrid_cy(*args), ref.respgrid_cy(*args))


@pytest.mark.parametrize("total", [
    lambda s: np.array(s),          # a 0-d array: NumPy divides
    lambda s: int(round(s)) or 1,   # an int
], ids=["0-d-array", "int"])
def test_odd_sums_divided_by_numpy(monkeypatch, detector, total):
    args = detector.args()
    expected_rows = []

    def nansum(a):
        expected_rows.append(a / total(np.nansum(a)))
        return total(np.nansum(a))

    monkeypatch.setattr(respgrid, "np", numpy_namespace(nansum=nansum))
    row_ptr, cols, vals = respgrid.respgrid_cy(*args)
    for i, row in enumerate(expected_rows):
        keep = np.flatnonzero(row > 1e-12)
        np.testing.assert_array_equal(cols[row_ptr[i]:row_ptr[i + 1]], keep)
        np.testing.assert_array_equal(vals[row_ptr[i]:row_ptr[i + 1]], row[keep])


# ---------------------------------------------------------------- Ctrl-C

_INTERRUPT = """
import sys
import numpy as np
from orvex.utils.numerics.accel import respgrid
{setup}
print("calling", flush=True)
try:
    respgrid.respgrid_cy(*args)
except KeyboardInterrupt as exc:
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    print("interrupted", names.count("{rc}"), flush=True)
else:
    print("finished", flush=True)
"""

_HUGE_REQUESTS = """
huge = np.lib.stride_tricks.as_strided(np.array([500.0]), shape=(2 ** 40,), strides=(0,))
args = (np.ones((2, 4)), np.array([100.0, 1000.0]), np.linspace(1.0, 4.0, 4), huge,
        np.linspace(1.0, 4.0, 4))
"""

_MANY_ROWS = """
axis = np.linspace(1.0, 3000.0, 2000)
args = (np.ones((2, axis.size)), np.array([100.0, 3000.0]), axis,
        np.full(10 ** 7, 1500.0), axis.copy())
"""


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT to a child, which needs POSIX signals")
@pytest.mark.parametrize("setup", [_HUGE_REQUESTS, _MANY_ROWS], ids=["range-check", "rows"])
def test_ctrl_c_stops_a_long_call(setup):
    import signal
    import subprocess
    code = _INTERRUPT.format(setup=setup, rc=RC)
    proc = subprocess.Popen([*interpreter(), "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "calling\n"
        time.sleep(0.3)
        sent = time.perf_counter()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        late = time.perf_counter() - sent
        proc.wait(timeout=60)
    finally:
        proc.kill()
    assert line.split() == ["interrupted", "2"], proc.stderr.read()
    assert late < 0.5


# ---------------------------------------------------------------- searches


@pytest.mark.parametrize("seed", range(4))
def test_searches_give_the_linear_scans_answers(seed):
    # Requested channels out of order, repeated and NaN; a reference axis with steps back,
    # repeats and NaN; energies below 255.5 keV, whose plain region lists are not sorted. The
    # region sweep and the reference-axis search must still find what a scan from 0 finds.
    rng = np.random.default_rng(seed)
    P, M = 60, 150
    ref_E_axis = np.sort(rng.uniform(-5.0, 700.0, P))
    swaps = rng.integers(1, P, 6)
    ref_E_axis[swaps] = ref_E_axis[swaps - 1] + rng.choice([-3.0, 0.0], 6)
    ref_E_axis[rng.integers(3 * P // 4, P, 2)] = np.nan
    requested_E_axis = rng.uniform(-10.0, 720.0, M)
    requested_E_axis[:40].sort()
    requested_E_axis[40:60] = requested_E_axis[20]
    requested_E_axis[rng.integers(0, M, 3)] = np.nan
    ref_indices = np.array([60.0, 120.0, 200.0, 250.0, 400.0, 600.0])
    rm = rng.uniform(0.0, 1.0, (ref_indices.size, P))
    requests = np.concatenate([rng.uniform(60.0, 600.0, 8), [60.0, 250.0, 251.0]])
    args = (rm, ref_indices, ref_E_axis, requests, requested_E_axis)
    assert_csr_equal(respgrid.respgrid_cy(*args), ref.respgrid_cy(*args))


@pytest.mark.parametrize("P", [0, 1, 2])
def test_reference_axis_of_few_channels(P):
    # Fewer than two reference channels leave nothing to interpolate between.
    args = (np.ones((2, 3)), np.array([100.0, 1000.0]), np.linspace(5.0, 50.0, P),
            np.array([500.0, 1000.0]), np.linspace(1.0, 60.0, 7))
    with np.errstate(divide="ignore", invalid="ignore"):
        assert_csr_equal(respgrid.respgrid_cy(*args), ref.respgrid_cy(*args))


def test_another_thread_rewriting_the_reference_energies(detector):
    # While the channel loop runs without the lock, another thread scrambles ref_indices and the
    # requested energies. The call reads each value with the lock held and checks it where it
    # is used: every call ends in a result or the range error, never in a read past an array.
    ri = detector.ref_indices
    requests = np.linspace(150.0, 2900.0, 40)
    args = detector.args(ref_indices=ri, requested_indices=requests)
    stop = threading.Event()
    rng = np.random.default_rng(7)

    def scramble():
        while not stop.is_set():
            ri[:] = rng.uniform(-1e4, 1e4, ri.size)
            requests[rng.integers(0, requests.size)] = rng.uniform(-1e4, 1e4)
            time.sleep(0)

    worker = threading.Thread(target=scramble, daemon=True)
    worker.start()
    outcomes = set()
    try:
        for _ in range(50):
            try:
                row_ptr, _, _ = respgrid.respgrid_cy(*args)
                assert row_ptr.size == requests.size + 1
                outcomes.add("result")
            except ValueError as exc:
                assert "lies outside the reference energy range" in str(exc)
                outcomes.add("range")
    finally:
        stop.set()
        worker.join()
    assert outcomes
