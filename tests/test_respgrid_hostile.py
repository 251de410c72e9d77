"""respgrid_cy given arguments that change under it: Python code the call runs (a
subclass's row indexing) lowering the reference energies, moving a request, or replacing
an argument with another length; another thread rewriting the energies while the lock is
released; and subclasses exporting their own buffer. Each ends in the plain arrays'
result, the values as read, or the exact refusal, never in a read past an array.
"""

import os
import sys
import threading
import time

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import respgrid_reference as ref  # noqa: E402
from respgrid_helpers import (IRR, NAMES, RC, assert_csr_equal, driver_entries_ok,
                              numpy_namespace, raises_exact)  # noqa: E402

from orvex.utils.numerics.accel import respgrid  # noqa: E402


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
