"""respgrid_cy against Python code that gives memory the call reads a new home while the call
runs (ndarray.__setstate__ with the same values), or that keeps and writes what it is handed:
signal handlers landing inside the loops, a response matrix whose quotients are renewed, work
rows that share memory or whose division gives new arrays, an np.nansum that writes into rows it
was handed before, and result dtypes of another kind. Each gives the one-row-at-a-time result or
a clear refusal; under the sanitizers (make check) a read of freed memory fails the run.
"""

import os
import signal
import sys
import time
import weakref

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import respgrid_reference as ref  # noqa: E402
from respgrid_helpers import (NAMES, assert_csr_equal, detector_row, numpy_namespace,
                              raises_exact)  # noqa: E402

from orvex.utils.numerics.accel import respgrid  # noqa: E402

REF_ENERGIES = np.array([100.0, 300.0, 511.0, 662.0, 1000.0, 1173.2, 1332.5, 2000.0, 3000.0])


LITTER = []


def renew(array):
    """Give `array` new memory holding the same values, as unpickling into it does, and fill
    memory of the same size with NaN, so that a reader of the old memory likely finds NaN."""
    array.__setstate__((1, array.shape, array.dtype, False, array.tobytes()))
    LITTER.extend(np.full(array.shape, np.nan) for _ in range(3))


def problem(channels, rows, ref_channels=1500, seed=3):
    ref_E = np.linspace(1.0, 3100.0, ref_channels)
    matrix = np.vstack([detector_row(E, ref_E) for E in REF_ENERGIES])
    # channels in random order: each searches the reference axis afresh, a long channel loop
    axis = np.random.default_rng(seed).uniform(0.0, 3000.0, channels)
    requests = np.linspace(150.0, 2900.0, rows)
    return dict(zip(NAMES, (matrix, REF_ENERGIES.copy(), ref_E, requests, axis)))


def call(arrays):
    return respgrid.respgrid_cy(*(arrays[name] for name in NAMES))


@pytest.fixture(scope="module")
def long_call():
    arrays = problem(channels=60_000, rows=24)
    return arrays, call(arrays)


@pytest.fixture
def alarm():
    """A SIGALRM handler for the test, put back afterwards."""
    if not hasattr(signal, "SIGALRM"):
        pytest.skip("SIGALRM needs POSIX signals")
    saved = signal.getsignal(signal.SIGALRM)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, saved)


def swept(run, renewals, times=10):
    """`run` made `times` times with a SIGALRM due at points spread across it, each handler
    renewing the arrays `renewals()` names; the results."""
    def handler(signum, frame):
        for array in renewals():
            renew(array)

    signal.signal(signal.SIGALRM, handler)
    started = time.perf_counter()
    run()
    whole = time.perf_counter() - started
    results = []
    for at in np.linspace(0.03, 0.97, times):
        signal.setitimer(signal.ITIMER_REAL, whole * at)
        results.append(run())
        signal.setitimer(signal.ITIMER_REAL, 0)
        LITTER.clear()
    return results


# A signal handler renewing an argument while the call looks for pending signals inside its
# loops (the channel loop, the gathers, the interval walk): every view taken before the look is
# taken again after it, and what the loops read is the call's own copy.
@pytest.mark.parametrize("name", NAMES)
def test_signal_handler_renewing_an_argument(alarm, long_call, name):
    arrays, expected = long_call
    given = {key: value.copy() for key, value in arrays.items()}
    for got in swept(lambda: call(given), lambda: [given[name]]):
        assert_csr_equal(got, expected)


@pytest.mark.parametrize("rows", [1, 24])
def test_signal_handler_renewing_the_work_rows(alarm, monkeypatch, rows):
    # An np.empty that keeps what it makes lets the handler renew the work row (np.empty(M) for a
    # call of one row) and the result's arrays too: each row is then built into the call's own
    # memory and copied into its work row with the lock held, and the result arrays are filled
    # without a look for signals. (The array that several work rows are cut from is left alone:
    # renewing the base of live views leaves them pointing at freed memory, for NumPy as for any
    # reader.)
    arrays = problem(channels=60_000 * 24 // rows, rows=rows)
    expected = call(arrays)
    made = []

    def keeping_empty(shape, dtype):
        made.append(np.empty(shape, dtype=dtype))
        return made[-1]

    monkeypatch.setattr(respgrid, "np", numpy_namespace(empty=keeping_empty))
    renewable = lambda: [a for a in made if a.ndim == 1] + [arrays["requested_E_axis"]]
    for got in swept(lambda: call(arrays), renewable):
        assert_csr_equal(got, expected)


class Quotients(np.ndarray):
    """A response matrix whose rows divide into arrays it keeps (strongly, or through weak
    references), and whose every later row fetch gives those kept quotients new memory."""

    def __getitem__(self, index):
        for kept in Quotients.made:
            quotient = kept() if isinstance(kept, weakref.ref) else kept
            if quotient is not None:
                renew(quotient)
        return np.asarray(self)[index].view(KeptRow)


class KeptRow(np.ndarray):
    def __truediv__(self, other):
        quotient = np.asarray(self) / other
        Quotients.made.append(Quotients.keep(quotient))
        return quotient


@pytest.mark.parametrize("keep", [lambda q: q, weakref.ref], ids=["held", "weakly-held"])
def test_reference_quotients_renewed_by_later_row_fetches(keep):
    arrays = problem(channels=3000, rows=40, ref_channels=300)
    expected = call(arrays)
    Quotients.made, Quotients.keep = [], keep
    got = call(dict(arrays, response_matrix=arrays["response_matrix"].view(Quotients)))
    assert Quotients.made
    assert_csr_equal(got, expected)


class NewQuotient(np.ndarray):
    """A work row whose in-place division gives a new array, kept for renewing."""
    made = []

    def __itruediv__(self, other):
        quotient = np.asarray(self) / other
        NewQuotient.made.append(quotient)
        return quotient


class RenewingFetches(np.ndarray):
    """A response matrix whose row fetches renew every quotient NewQuotient made."""

    def __getitem__(self, index):
        for quotient in NewQuotient.made:
            renew(quotient)
        return np.asarray(self)[index]


def test_work_row_quotients_renewed_before_their_gather(monkeypatch):
    arrays = problem(channels=3000, rows=40, ref_channels=300)
    expected = call(arrays)
    NewQuotient.made = []
    monkeypatch.setattr(respgrid, "np", numpy_namespace(
        empty=lambda shape, dtype: (np.empty(shape, dtype=dtype).view(NewQuotient)
                                    if isinstance(shape, tuple) else np.empty(shape, dtype=dtype))))
    got = call(dict(arrays, response_matrix=arrays["response_matrix"].view(RenewingFetches)))
    assert NewQuotient.made
    assert_csr_equal(got, expected)


# Work rows that share memory, from an odd np.empty: all rows one (stride 0), or each row
# starting halfway along the one before. One row at a time they give the plain result.
@pytest.mark.parametrize("shared", [
    lambda R, M: as_strided(np.empty(M), (R, M), (0, 8)),
    lambda R, M: as_strided(np.empty((R + 1) * M // 2 + M), (R, M), (8 * (M // 2), 8)),
], ids=["stride-0", "halfway"])
def test_work_rows_sharing_memory(monkeypatch, shared):
    arrays = problem(channels=2000, rows=37, ref_channels=300)
    expected = ref.respgrid_cy(*(arrays[name] for name in NAMES))

    def empty(shape, dtype):
        return shared(*shape) if isinstance(shape, tuple) else np.empty(shape, dtype=dtype)

    monkeypatch.setattr(respgrid, "np", numpy_namespace(empty=empty))
    assert_csr_equal(call(arrays), expected)


def _writes_back(reach):
    """An np.nansum that first overwrites every other work row it can reach (`reach` of the
    rows it was handed), then sums the row it is given."""
    handed = []

    def nansum(row):
        for other in reach(handed, row):
            if not np.shares_memory(other, row):
                other[...] = 7.0
        handed.append(row)
        return np.nansum(row)
    return nansum


def _rows_handed(handed, row):
    return handed


def _rows_of_the_base(handed, row):
    # the other rows of the array the work rows were cut from, built or not yet
    return list(row.base) if row.base is not None and row.base.ndim == 2 else []


@pytest.mark.parametrize("reach", [_rows_handed, _rows_of_the_base], ids=["handed", "base"])
@pytest.mark.parametrize("when", ["from-the-start", "rebound-during-the-call"])
def test_nansum_writing_into_other_rows(monkeypatch, reach, when):
    # A row's kept entries are those it held right after its division: rows gathered after later
    # rows' Python code would otherwise keep what this np.nansum wrote.
    arrays = problem(channels=2000, rows=37, ref_channels=300)
    expected = call(arrays)
    hostile = numpy_namespace(nansum=_writes_back(reach))
    if when == "from-the-start":
        monkeypatch.setattr(respgrid, "np", hostile)
        got = call(arrays)
    else:
        # the matrix's sixth row fetch rebinds np, in the middle of a batch of rows
        class Rebinding(np.ndarray):
            fetches = 0

            def __getitem__(self, index):
                Rebinding.fetches += 1
                if Rebinding.fetches == 6:
                    monkeypatch.setattr(respgrid, "np", hostile)
                return np.asarray(self)[index]

        got = call(dict(arrays, response_matrix=arrays["response_matrix"].view(Rebinding)))
    assert_csr_equal(got, expected)


# The result's arrays are checked by kind as well as by size: an np.int64 or np.int32 that is not
# a signed integer type of that size is refused, rather than integer bit patterns coming back as
# floats.
# The format character is the platform's own (an unsigned 64-bit integer is 'L' where C's long has
# 64 bits, 'Q' on Windows), as the buffer the module reads reports it.
@pytest.mark.parametrize("name, stand_in, count", [
    ("int64", np.float64, 3),
    ("int64", np.uint64, 3),
    ("int32", np.float32, None),
    ("int32", np.uint32, None),
], ids=["int64-as-float64", "int64-as-uint64", "int32-as-float32", "int32-as-uint32"])
def test_result_dtypes_of_another_kind(monkeypatch, small, name, stand_in, count):
    args = small.args(requested_indices=np.array([500.0, 900.0]))
    row_ptr, columns, _ = respgrid.respgrid_cy(*args)
    monkeypatch.setattr(respgrid, "np", numpy_namespace(**{name: stand_in}))
    count = columns.size if count is None else count
    format_char = memoryview(np.empty(1, dtype=stand_in)).format
    message = (f"np.empty({count}, dtype=np.{name}) did not give signed integers "
               f"(buffer format '{format_char}')")
    raises_exact(TypeError, message, respgrid.respgrid_cy, *args)
