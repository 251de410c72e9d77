"""respgrid_cy's calls through the module global np: which NumPy functions it calls, how
often and with what, that rebinding or deleting np changes what is called, and that
NumPy's error settings and odd row sums act as they would on NumPy's own arithmetic.
"""

import builtins
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import respgrid_reference as ref  # noqa: E402
from respgrid_helpers import (IRR, assert_csr_equal, driver_entries_ok, numpy_namespace,
                              raises_exact, Reached, refuse, zero_row)  # noqa: E402

from orvex.utils.numerics.accel import respgrid  # noqa: E402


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
    # maximum of the requested axis once per call, on the first row. This np.empty and np.nansum
    # are not NumPy's own, so Python code may see the work rows: each row is set up, built, summed
    # and kept before the next one's calls (with NumPy's own, the rows of a batch are set up first).
    first_row = [("sum", {}), ("sum", {}), ("max", {}), ("asarray", f64), ("asarray", f64)]
    other_row = [("sum", {}), ("sum", {}), ("asarray", f64), ("asarray", f64)]
    # The work rows are made with one np.empty, and the CSR arrays with np.empty too, filled from
    # the gathered rows.
    assert calls == ([("empty", f64)] + first_row + [("nansum", {})] + other_row + [("nansum", {})]
                     + [("empty", {"dtype": np.int64}), ("empty", {"dtype": np.int32}),
                        ("empty", f64)])


# Work rows of another layout than plain rows, from an odd np.empty: rows a column apart, every
# other value, reversed. Five batches, so that both halves of the work rows are used again.
@pytest.mark.parametrize("layout", [
    lambda shape: np.asfortranarray(np.empty(shape)),
    lambda shape: np.empty((shape[0], 2 * shape[1]))[:, ::2],
    lambda shape: np.empty(shape)[:, ::-1],
], ids=["fortran", "every-other", "reversed"])
def test_work_rows_of_other_layouts(monkeypatch, detector, layout):
    def empty(shape, dtype):
        return layout(shape) if isinstance(shape, tuple) else np.empty(shape, dtype=dtype)

    args = detector.args(requested_indices=np.linspace(detector.ref_indices[0],
                                                       detector.ref_indices[-2], 37))
    expected = ref.respgrid_cy(*args)
    monkeypatch.setattr(respgrid, "np", numpy_namespace(empty=empty))
    assert_csr_equal(respgrid.respgrid_cy(*args), expected)


def test_work_row_that_is_the_requested_axis(monkeypatch, detector):
    # An np.empty that hands out requested_E_axis itself as the one row's work row: the channel
    # loop reads each channel's energy before it writes the channel, so the row is the one a work
    # row of its own gives.
    axis = detector.requested_E_axis.copy()
    args = detector.args(requested_indices=np.array([1500.0]), requested_E_axis=axis)
    expected = respgrid.respgrid_cy(*detector.args(requested_indices=np.array([1500.0]),
                                                   requested_E_axis=axis.copy()))

    def empty(shape, dtype):
        return axis if shape == axis.size else np.empty(shape, dtype=dtype)

    monkeypatch.setattr(respgrid, "np", numpy_namespace(empty=empty))
    assert_csr_equal(respgrid.respgrid_cy(*args), expected)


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
    (zero_row, [700.0], ()),                    # the built row sums to zero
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


@pytest.mark.parametrize("changed", [2, 18], ids=["first-batch", "last-batch"])
def test_row_written_by_nansum_is_divided_by_numpy(monkeypatch, detector, changed):
    # A nansum that writes tiny values into the row it sums: the division found clean beforehand
    # underflows, so NumPy divides that row, the rows after it in its batch are gathered after it
    # and the channel loops those rows' work rows were to take next run once they are free.
    requests = np.linspace(150.0, 2900.0, 20)
    expected_rows = []

    def nansum(a):
        if len(expected_rows) + 1 == changed:
            a[::3] = 1e-310
        total = np.nansum(a)
        with np.errstate(all="ignore"):
            expected_rows.append(a / total)
        return total

    monkeypatch.setattr(respgrid, "np", numpy_namespace(nansum=nansum))
    with np.errstate(all="ignore"):
        row_ptr, cols, vals = respgrid.respgrid_cy(*detector.args(requested_indices=requests))
    assert len(expected_rows) == requests.size and row_ptr.size == requests.size + 1
    for i, row in enumerate(expected_rows):
        keep = np.flatnonzero(row > 1e-12)
        np.testing.assert_array_equal(cols[row_ptr[i]:row_ptr[i + 1]], keep)
        np.testing.assert_array_equal(vals[row_ptr[i]:row_ptr[i + 1]], row[keep])
    monkeypatch.undo()
    plain = respgrid.respgrid_cy(*detector.args(requested_indices=requests))
    untouched = [i for i in range(requests.size) if i != changed - 1]
    for i in untouched:
        np.testing.assert_array_equal(vals[row_ptr[i]:row_ptr[i + 1]],
                                      plain[2][plain[0][i]:plain[0][i + 1]])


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


class NoneQuotient:
    """A row sum that divides a row into None (NumPy defers the division to __rtruediv__)."""

    __array_ufunc__ = None

    def __rtruediv__(self, row):
        return None


# What an odd np gives where the call needs arrays, each refused for what it is where it is found:
# an empty array for a region list (no region for any channel, once taken for a failed allocation),
# and None for a scaled reference row (once reported as a row of 0 values).
@pytest.mark.parametrize("override, exc_type, message, inner", [
    ({"asarray": lambda values, dtype=None: np.empty(0, dtype=dtype)}, ValueError,
     "np.asarray gave no values for the 6 region boundaries of reference energy 100.0", (IRR,)),
    ({"sum": lambda row: NoneQuotient()}, TypeError,
     "response_matrix[1] / np.sum(response_matrix[1]) gave None, not a row of values", ()),
], ids=["empty-region-array", "none-quotient"])
def test_odd_numpy_results_are_refused_for_what_they_are(monkeypatch, small, override, exc_type,
                                                          message, inner):
    monkeypatch.setattr(respgrid, "np", numpy_namespace(**override))
    exc = raises_exact(exc_type, message, respgrid.respgrid_cy, *small.args())
    driver_entries_ok(exc, inner)
