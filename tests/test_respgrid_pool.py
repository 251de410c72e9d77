"""respgrid_cy's kept entries come from blocks a process-wide pool lends to every call and takes
back at its end, keeping as many as the recent calls held at once and freeing the rest: calls in
threads side by side take blocks from it as their rows need them, make their own where it is short,
and free what it no longer keeps while other calls hold its blocks, so a block must never be lent
to two calls at once, nor a call's result hold another call's entries."""

import threading

import numpy as np
import pytest

from orvex.utils.numerics.accel import respgrid

BLOCK_ENTRIES = 4096  # the kept entries of one block


def response(channels, requested):
    """Broad rows, so that nearly every channel of every requested row is kept."""
    axis = np.linspace(1.0, 3000.0, channels)
    energies = np.array([500.0, 1500.0, 2500.0])
    rows = np.vstack([1.0 + np.exp(-0.5 * ((axis - E) / 400.0) ** 2) for E in energies])
    return rows, energies, axis.copy(), np.linspace(510.0, 2490.0, requested), axis.copy()


@pytest.fixture(scope="module")
def calls():
    # a large call's blocks, many times a small one's: after it, a run of small calls makes the
    # pool forget its need and free those blocks, while large calls in other threads hold theirs
    shapes = {"large": (6000, 50), "middling": (4000, 12), "small": (500, 3)}
    made = {name: response(*shape) for name, shape in shapes.items()}
    expected = {name: respgrid.respgrid_cy(*args) for name, args in made.items()}
    assert len(expected["large"][2]) > 60 * BLOCK_ENTRIES > 20 * len(expected["small"][2])
    return made, expected


# the small calls come many times each, enough for the pool to forget the large calls' need
REPEATS = {"large": 6, "middling": 6, "small": 40}


@pytest.mark.parametrize("layout", [
    ("large", "large"),
    ("large", "small", "middling", "small"),
    ("middling", "middling", "middling", "small"),
], ids=["two-large", "mixed", "pool-shared"])
def test_overlapping_calls_keep_only_their_own_entries(calls, layout):
    made, expected = calls
    failures = []
    gate = threading.Barrier(len(layout))

    def repeat(name):
        gate.wait()
        for _ in range(REPEATS[name]):
            got = respgrid.respgrid_cy(*made[name])
            if not all(g.dtype == e.dtype and g.tobytes() == e.tobytes()
                       for g, e in zip(got, expected[name])):
                failures.append(name)

    workers = [threading.Thread(target=repeat, args=(name,)) for name in layout]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == []
    # and the pool is whole again for a call on its own
    for name in set(layout):
        assert all(g.tobytes() == e.tobytes()
                   for g, e in zip(respgrid.respgrid_cy(*made[name]), expected[name]))
