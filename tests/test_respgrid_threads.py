"""respgrid_cy and threads: the interpreter lock released during the channel loop, calls in
several threads sharing the kept-entry pool each seeing only their own entries, and
Ctrl-C stopping a long call within half a second.
"""

import os
import sys
import threading
import time

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conftest import interpreter  # noqa: E402
from respgrid_helpers import RC, detector_row  # noqa: E402

from orvex.utils.numerics.accel import respgrid  # noqa: E402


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
    # well above that means it ran during the call, however short the call.
    # Three times, not more: where a step is slow (a yield through wine's
    # server on two cores) the spinner makes a few dozen steps in such a call.
    assert advanced >= 3 * (elapsed / sys.getswitchinterval() + 10)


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
    assert len(expected[id(big)][2]) > 64 * 4096  # more entries than the pool's blocks hold


# The child takes SIGINT as Python's KeyboardInterrupt even when it was started with SIGINT ignored
# (a shell's `&`), which it would otherwise inherit.
_INTERRUPT = """
import signal
import sys
signal.signal(signal.SIGINT, signal.default_int_handler)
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
    # a child that never writes is killed, which ends the reads below
    watchdog = threading.Timer(120, proc.kill)
    watchdog.start()
    try:
        assert proc.stdout.readline() == "calling\n"
        time.sleep(0.3)
        sent = time.perf_counter()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        late = time.perf_counter() - sent
        _, err = proc.communicate(timeout=60)
    finally:
        watchdog.cancel()
        proc.kill()
        proc.wait(timeout=60)
    assert line.split() == ["interrupted", "2"], err
    assert late < 0.5
