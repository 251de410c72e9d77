"""Both modules on an interpreter running without its lock (a free-threaded build): importing
them keeps the lock off, and 16 threads calling all four functions at once, on inputs big enough
to overlap, get bit for bit what one thread gets. Elsewhere the interpreter lock serialises the
calls, and the run is skipped.
"""

import os
import sys
import threading

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from respgrid_helpers import detector_row  # noqa: E402

from orvex.utils.numerics.accel import gaussian, respgrid  # noqa: E402

GIL_ENABLED = getattr(sys, "_is_gil_enabled", lambda: True)()
pytestmark = pytest.mark.skipif(
    GIL_ENABLED, reason="the interpreter lock is enabled: calls from threads do not run at once")

THREADS = 16
ROUNDS = 6


def _calls():
    """(name, call) pairs over all four functions; each call makes its result afresh."""
    rng = np.random.default_rng(7)
    x = np.linspace(0.0, 3000.0, 40001)
    peaks = np.column_stack([rng.uniform(1.0, 100.0, 24), rng.uniform(50.0, 2950.0, 24),
                             rng.uniform(1.0, 40.0, 24)]).ravel()
    axis = np.linspace(1.0, 3000.0, 6000)
    rm = np.vstack([detector_row(e, axis) for e in (600.0, 1000.0, 1400.0, 1800.0)])
    refs = np.array([600.0, 1000.0, 1400.0, 1800.0])
    # enough kept entries per call to take more blocks than the process-wide pool holds
    requested = np.linspace(601.0, 1799.0, 150)
    return [
        ("multi_gaussian_cy", lambda: gaussian.multi_gaussian_cy(x, peaks)),
        ("multi_gaussian_jacobian_cy", lambda: gaussian.multi_gaussian_jacobian_cy(x[::8], peaks)),
        ("calculate_regions", lambda: [respgrid.calculate_regions(e, 3000.0, flag)
                                       for e in (100.0, 661.7, 1332.5, 2614.5) for flag in (True, False)]),
        ("respgrid_cy", lambda: respgrid.respgrid_cy(rm, refs, axis.copy(), requested, axis.copy())),
    ]


def _bits(result):
    """The result as comparable bytes: arrays by dtype, shape and raw bytes, lists by their floats'
    bytes (and types)."""
    if isinstance(result, np.ndarray):
        return (str(result.dtype), result.shape, result.tobytes())
    if isinstance(result, (tuple, list)):
        return tuple(_bits(r) for r in result)
    return (type(result).__name__, np.float64(result).tobytes())


def test_import_keeps_the_lock_off():
    assert not sys._is_gil_enabled()


def test_sixteen_threads_match_one_thread_bit_for_bit():
    calls = _calls()
    expected = {name: _bits(call()) for name, call in calls}
    assert len(expected["respgrid_cy"][2][2]) // 8 > 64 * 4096  # more entries than the pool holds
    start = threading.Barrier(THREADS)
    mismatches, errors = [], []

    def work(t):
        start.wait()
        for round_ in range(ROUNDS):
            # each thread walks the four functions from its own starting point, so all four run at once
            for k in range(len(calls)):
                name, call = calls[(t + k + round_) % len(calls)]
                try:
                    if _bits(call()) != expected[name]:
                        mismatches.append((t, round_, name))
                except Exception as exc:  # pragma: no cover - reported below
                    errors.append((t, name, repr(exc)))

    workers = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    assert mismatches == []
    assert not sys._is_gil_enabled()  # nothing on the way turned the lock back on
