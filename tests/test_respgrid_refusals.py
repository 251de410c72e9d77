"""What respgrid_cy refuses before or while building its rows, with the exact exception, text
and traceback entries: None arrays, the reference and range checks and their order, too
few matrix rows, read-only arrays it needs writable views of, a work row of the wrong
length, the binder's errors; and that every path, failing or not, gives back the
references and buffers it took.
"""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import respgrid_reference as ref  # noqa: E402
from respgrid_helpers import (IRR, NAMES, RC, REF_ENERGIES, SOURCE, assert_csr_equal,
                              detector_problem, driver_entries_ok, entries, numpy_namespace,
                              raises_exact, Reached, read_only, refuse, small_problem)  # noqa: E402

from orvex.utils.numerics.accel import respgrid  # noqa: E402


@pytest.mark.parametrize("length", [3, 5])
def test_work_row_of_wrong_length_refused(monkeypatch, small, length):
    # The row builder writes every channel of the work row: a row of another length is refused.
    monkeypatch.setattr(respgrid, "np", numpy_namespace(
        empty=lambda n, dtype: np.empty(length, dtype=dtype)))
    exc = raises_exact(ValueError, f"the work row holds {length} values, expected 4",
                       respgrid.respgrid_cy, *small.args())
    driver_entries_ok(exc)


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
    args = small.args(**{name: read_only(getattr(small, name))})
    exc = raises_exact(ValueError, "buffer source array is read-only",
                       respgrid.respgrid_cy, *args)
    driver_entries_ok(exc)


def test_failures_at_different_steps_report_different_lines(small):
    lines = []
    for replace in ({"requested_indices": np.array([50.0])},           # checks
                    {"response_matrix": small.response_matrix[:2],     # row fetch
                     "requested_indices": np.array([2000.0])},
                    {"ref_E_axis": read_only(small.ref_E_axis)}):     # views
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


def _case(kind):
    p = detector_problem() if kind == "too-few-rows" else small_problem()
    replace = {
        "ok": {},
        "outside": {"requested_indices": np.array([500.0, 5000.0])},
        "too-few-rows": {"response_matrix": p.response_matrix[:5].copy(),
                         "requested_indices": np.array([150.0, 1500.0])},
        "read-only": {"ref_E_axis": read_only(p.ref_E_axis)},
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
