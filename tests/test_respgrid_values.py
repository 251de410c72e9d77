"""respgrid_cy's results against the reference evaluation in respgrid_reference.py, bit for
bit: detector responses on two axes, every memory layout of every argument, the 1e-12
threshold at each place of a row, rows that turn NaN or empty, no requested rows, and the
region and reference-axis searches on unsorted, repeated and NaN axes.
"""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import respgrid_reference as ref  # noqa: E402
from respgrid_helpers import (AXES, NAMES, REQUESTED, assert_csr_equal, read_only,
                              zero_row)  # noqa: E402

from orvex.utils.numerics.accel import respgrid  # noqa: E402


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


LAYOUTS = [
    ("response_matrix", _fortran), ("response_matrix", _strided),
    ("response_matrix", _reversed), ("response_matrix", read_only),
    ("ref_indices", _strided), ("ref_indices", _reversed),
    ("ref_E_axis", _strided), ("ref_E_axis", _reversed),
    ("requested_indices", _strided), ("requested_indices", _reversed),
    ("requested_indices", read_only),
    ("requested_E_axis", _strided), ("requested_E_axis", _reversed),
]


@pytest.mark.parametrize("requests, channels", [
    (REQUESTED * 3, None),   # 42 rows of 242 channels: batches of 16, 16 and 10 rows
    (REQUESTED[:5], 44_000),  # the batches' bytes bound them to 2 rows: 2, 2 and 1
], ids=["many-rows", "long-rows"])
def test_rows_in_several_batches_match_reference(detector, requests, channels):
    # Rows are built a batch at a time; every row of every batch, the last one partial, must be
    # the one a row-by-row build gives.
    replace = {"requested_indices": np.array(requests)}
    if channels is not None:
        replace["requested_E_axis"] = np.linspace(0.0, 3200.0, channels)
    args = detector.args(**replace)
    assert_csr_equal(respgrid.respgrid_cy(*args), ref.respgrid_cy(*args))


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


class _OddQuotients(np.ndarray):
    """A response matrix whose rows, divided by their sums, come back in another layout."""

    layout = staticmethod(_strided)

    def __truediv__(self, total):
        return self.layout(np.asarray(self) / total)


@pytest.mark.parametrize("layout", [_strided, _reversed], ids=["strided", "reversed"])
def test_reference_rows_of_any_layout_give_the_contiguous_result(detector, layout):
    # The scaled reference rows are whatever the division gives: one of another layout is read
    # as its values, so the result is the one contiguous rows give.
    odd = type("Odd", (_OddQuotients,), {"layout": staticmethod(layout)})
    args = detector.args(response_matrix=detector.response_matrix.view(odd))
    assert_csr_equal(respgrid.respgrid_cy(*args), detector.expected)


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


def _nan_in_row(problem):
    rm = problem.response_matrix
    rm[5, 40] = np.nan
    return {"response_matrix": rm}


def _equal_first_energies(problem):
    ri = problem.ref_indices
    ri[1] = ri[0]
    return {"ref_indices": ri}


@pytest.mark.parametrize("change, requests, empty", [
    (zero_row, [600.0, 662.0, 700.0, 1000.0, 150.0], [0, 1, 2]),
    (_nan_in_row, [600.0, 662.0, 700.0, 1000.0, 150.0], [0, 1, 2]),
    (zero_row, [700.0, 662.0, 700.0], [0, 1, 2]),      # nothing kept at all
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
    lambda p: p.args(requested_indices=np.empty(0), ref_indices=read_only(p.ref_indices),
                     ref_E_axis=read_only(p.ref_E_axis),
                     requested_E_axis=read_only(p.requested_E_axis)),
    lambda p: _empty_args(),
    lambda p: tuple(read_only(a) for a in _empty_args()),
    # the checks of requested rows do not apply without requests
    lambda p: (np.ones((1, 2)), np.array([5.0]), np.ones(7), np.empty(0), np.ones(3)),
], ids=["plain", "read-only", "all-empty", "all-empty-read-only", "unchecked"])
def test_no_requested_rows(small, make):
    expected = (np.array([0], dtype=np.int64), np.empty(0, dtype=np.int32),
                np.empty(0, dtype=np.float64))
    assert_csr_equal(respgrid.respgrid_cy(*make(small)), expected)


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
