"""A call that re-enters itself without end, for test_reentry.py: run as
`python reentry_calls.py WAY [LIMIT] [STACK_KIB]`, it makes one call of the module function that WAY
names, whose NumPy call (or indexing) calls the same function again, one Python frame a level,
until something stops it; then it prints the exception's type and the depth reached as one line
of JSON and exits 0. LIMIT sets sys.setrecursionlimit first; STACK_KIB runs the call in a thread
with that much stack (threading.stack_size)."""

import json
import sys
import threading

import numpy as np

from orvex.utils.numerics.accel import gaussian, respgrid


def response():
    axis = np.linspace(1.0, 3000.0, 64)
    energies = np.array([500.0, 1500.0, 2500.0])
    rows = np.vstack([1.0 + np.exp(-0.5 * ((axis - E) / 400.0) ** 2) for E in energies])
    return [rows, energies, axis.copy(), np.array([1000.0, 2000.0]), axis.copy()]


depth = 0  # the levels entered; each replacement below is the one Python frame of its level


def respgrid_through(name, patch):
    """respgrid_cy re-entered from inside its np.<name>, the replacement bound by `patch`."""
    args = response()
    real = getattr(np, name)

    def replaced(*a, **k):
        global depth
        depth += 1
        respgrid.respgrid_cy(*args)
        return real(*a, **k)

    patch(name, replaced)
    return lambda: respgrid.respgrid_cy(*args)


def module_np(name, replaced):
    respgrid.np = type("ReplacedNumpy", (), {
        "__getattr__": staticmethod(lambda attr: getattr(np, attr)),
        name: staticmethod(replaced)})()


def numpy_attribute(name, replaced):
    setattr(np, name, replaced)


class Reentering(np.ndarray):
    """A response matrix whose row indexing calls respgrid_cy on itself again."""

    def __getitem__(self, index):
        global depth
        depth += 1
        respgrid.respgrid_cy(self, *self.rest)
        return np.ndarray.__getitem__(self, index)


def through_getitem():
    args = response()
    matrix = args[0].view(Reentering)
    matrix.rest = args[1:]
    return lambda: respgrid.respgrid_cy(matrix, *matrix.rest)


def gaussian_through(function):
    x, params = np.linspace(0.0, 10.0, 32), np.array([1.0, 5.0, 2.0])
    real = np.zeros

    def zeros(*a, **k):
        global depth
        depth += 1
        function(x, params)
        return real(*a, **k)

    gaussian.np = type("ReplacedNumpy", (), {
        "__getattr__": staticmethod(lambda attr: getattr(np, attr)), "zeros": staticmethod(zeros)})()
    return lambda: function(x, params)


WAYS = {
    "respgrid-sum-module": lambda: respgrid_through("sum", module_np),
    "respgrid-nansum-module": lambda: respgrid_through("nansum", module_np),
    "respgrid-sum-numpy": lambda: respgrid_through("sum", numpy_attribute),
    "respgrid-nansum-numpy": lambda: respgrid_through("nansum", numpy_attribute),
    "respgrid-getitem": through_getitem,
    "gaussian-model-zeros": lambda: gaussian_through(gaussian.multi_gaussian_cy),
    "gaussian-jacobian-zeros": lambda: gaussian_through(gaussian.multi_gaussian_jacobian_cy),
}


def plain_calls():
    x, params = np.linspace(0.0, 10.0, 32), np.array([1.0, 5.0, 2.0])
    return [lambda: respgrid.respgrid_cy(*response()), lambda: gaussian.multi_gaussian_cy(x, params),
            lambda: gaussian.multi_gaussian_jacobian_cy(x, params)]


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b))
    return a.dtype == b.dtype and a.tobytes() == b.tobytes()


def run(way, outcome):
    expected = [call() for call in plain_calls()]
    real = {name: getattr(np, name) for name in ("sum", "nansum")}
    call = WAYS[way]()
    try:
        call()
        outcome["error"] = None
    except BaseException as exc:  # noqa: BLE001 - whatever stopped it is the answer
        outcome["error"] = type(exc).__name__
        outcome["message"] = str(exc)[:200]
    outcome["depth"] = depth
    for name, function in real.items():
        setattr(np, name, function)
    respgrid.np = gaussian.np = np
    outcome["afterwards"] = all(same(call(), e) for call, e in zip(plain_calls(), expected))


def main():
    way = sys.argv[1]
    if len(sys.argv) > 2 and int(sys.argv[2]) > 0:
        sys.setrecursionlimit(int(sys.argv[2]))
    outcome = {}
    if len(sys.argv) > 3:
        threading.stack_size(int(sys.argv[3]) * 1024)
        worker = threading.Thread(target=run, args=(way, outcome))
        worker.start()
        worker.join()
    else:
        run(way, outcome)
    print(json.dumps(outcome), flush=True)


if __name__ == "__main__":
    main()
