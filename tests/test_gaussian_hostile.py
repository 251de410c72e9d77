"""Python code that gives the arrays of a running Gaussian call new memory.

NumPy frees an array's memory on ndarray.__setstate__ whoever still reads it, so a
call may go on only with views it takes again after any Python code it runs: the
replaced np.zeros it calls, and the signal handlers its looks for pending signals run
inside the loops. Renewed with the same values, the result is the plain call's, bit
for bit; renewed so that the binder's checks fail, the call fails with their error.
make check runs these under AddressSanitizer, which reports any read of the old
memory."""

import signal
import sys
import time
import types

import numpy as np
import pytest

import conftest

FUNCTIONS = ("multi_gaussian_cy", "multi_gaussian_jacobian_cy")


def renew(a, state=None):
    """New memory for `a`, holding the values it holds now (or `state`'s)."""
    a.__setstate__(a.__reduce__()[2] if state is None else state)


def renewed_as(values):
    return lambda a: renew(a, np.ascontiguousarray(values).__reduce__()[2])


def peaks(g, seed=1):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.uniform(-5, 5, g), rng.uniform(0, 200, g),
                            rng.uniform(0.5, 30, g)]).ravel()


# ---- np.zeros, replaced by one that renews an input before it makes the result

RENEWALS = {
    "x, same values": ("x", renew, None),
    "params, same values": ("params", renew, None),
    "x, two dimensions": ("x", lambda a: renew(a, a.reshape(8, -1).__reduce__()[2]),
                          (ValueError, r"^Buffer has wrong number of dimensions \(expected 1, got 2\)$")),
    "x, shorter": ("x", lambda a: renewed_as(a[:32])(a),
                   (ValueError, r"^x changed length during the call, from 200 to 32 values$")),
    "params, float32": ("params", lambda a: renewed_as(a.astype(np.float32))(a),
                        (ValueError, r"^Buffer dtype mismatch, expected 'double' but got 'float'$")),
    "params, longer": ("params", lambda a: renewed_as(np.append(a, 1.0))(a),
                       (ValueError, r"^params changed length during the call, from 144 to 145 values$")),
}


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("case", RENEWALS)
def test_zeros_renewing_an_input(gaussian, monkeypatch, assert_same, entries_of, function, case):
    which, change, error = RENEWALS[case]
    func = getattr(gaussian, function)
    # params over NumPy's cache of small blocks (1 KiB), so that the old memory is freed
    x, params = np.linspace(0.0, 200.0, 200), peaks(48)
    expected = func(x, params)

    def zeros(*args, **kwargs):
        change({"x": x, "params": params}[which])
        return np.zeros(*args, **kwargs)

    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(zeros=zeros, float64=np.float64))
    if error is None:
        assert_same(func(x, params), expected)
        return
    with pytest.raises(error[0], match=error[1]) as info:
        func(x, params)
    # reported from the call's own statement, as any failure after np.zeros
    assert [name.rsplit(".", 1)[1] for name, _, _ in entries_of(info.value)] == [function]


# ---- a signal handler inside the loops

def sweep(call, handler, check, fractions=(0.1, 0.2, 0.3, 0.45, 0.6, 0.75)):
    """call() again and again with SIGALRM due part of the way through, each result (or the
    ValueError it raised) handed to check() with whether the handler ran inside that call. The
    handler returns False where it had nothing to act on yet; one that runs once the call has
    returned (the signal came after its last look) runs within microseconds of its end, one
    inside a look while the rest of the call, a look's worth of work at least, still runs."""
    whole = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        call()
        whole = min(whole, time.perf_counter() - started)
    ran = []

    def on_alarm(signum, frame):
        if handler() is not False:
            ran.append(time.perf_counter())

    previous = signal.signal(signal.SIGALRM, on_alarm)
    inside = 0
    # a busy machine can make the timed calls quicker than the measured one: then the signals come
    # earlier, a few times
    try:
        for scale in (1, 1 / 2, 1 / 4):
            for at in fractions:
                ran.clear()
                signal.setitimer(signal.ITIMER_REAL, whole * at * scale)
                try:
                    result = call()
                except ValueError as exc:
                    result = exc
                ended = time.perf_counter()
                signal.setitimer(signal.ITIMER_REAL, 0)
                landed = bool(ran) and ended - ran[0] > 2e-5
                inside += landed
                check(result, landed)
            if inside:
                break
    finally:
        signal.signal(signal.SIGALRM, previous)
    return inside


# Long enough for many looks (one about every million terms), the peaks narrow enough that
# tiles are searched and written in part, wide enough that most tiles are reached; params over
# NumPy's cache of small blocks (1 KiB), so that its old memory is freed.
M, G = 100_000, 48
X_LAYOUTS = {"contiguous": lambda x: x, "strided": lambda x: np.repeat(x, 2)[::2]}


@pytest.mark.skipif(sys.platform == "win32", reason="SIGALRM needs POSIX signals")
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("which", ["x", "params", "result"])
@pytest.mark.parametrize("layout", X_LAYOUTS)
def test_signal_handler_renewing_an_array_inside_the_loops(gaussian, monkeypatch, assert_same, function,
                                                          which, layout):
    """The handler gives x, params or the result new memory holding the same values, at some
    point of the loops; the call goes on in the new memory and gives the plain call's bits. A
    strided x is gathered tile by tile; a strided result is written through a buffer, whose
    pending values the call writes out before the look (the handler copies what it holds)."""
    func = getattr(gaussian, function)
    m = M if function == "multi_gaussian_cy" else M // 4
    x = X_LAYOUTS[layout](np.linspace(0.0, 200.0, m))
    params = peaks(G)
    expected = func(x, params)
    results = []

    def zeros(shape, **kwargs):
        # the result strided too where x is, so that its tiles go through a buffer
        if layout == "strided" and function == "multi_gaussian_cy":
            results.append(np.zeros(2 * shape, **kwargs)[::2])
        else:
            results.append(np.zeros(shape, **kwargs))
        return results[-1]

    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(zeros=zeros, float64=np.float64))
    def handler():
        if which == "result" and not results:
            return False  # np.zeros has not run yet
        renew({"x": x, "params": params}[which] if which != "result" else results[-1])

    inside = sweep(lambda: results.clear() or func(x, params), handler, lambda result, _: assert_same(result, expected))
    assert inside > 0, "no handler ran inside a call"


@pytest.mark.skipif(sys.platform == "win32", reason="SIGALRM needs POSIX signals")
def test_signal_handler_giving_j_another_layout(gaussian, monkeypatch, assert_same):
    """A J written in place renewed in Fortran order: the call starts over with the plain loop,
    which writes every entry of the Gaussians' columns again, the platform's exp in each (the
    scalar path's bits; a vector path's exponential may differ in the last bit)."""
    x, params = np.linspace(0.0, 200.0, M // 4), peaks(G)
    expected = gaussian.multi_gaussian_jacobian_cy(x, params)
    results = []

    def zeros(shape):
        results.append(np.zeros(shape))
        return results[-1]

    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(zeros=zeros))
    def handler():
        if not results:
            return False
        renew(results[-1], np.asfortranarray(results[-1]).__reduce__()[2])

    def check(J, landed):
        assert J.flags.f_contiguous == landed
        if conftest.exp_path() == "scalar":
            assert_same(J, expected)
        else:
            np.testing.assert_allclose(J, expected, rtol=1e-15, atol=1e-300)

    assert sweep(lambda: results.clear() or gaussian.multi_gaussian_jacobian_cy(x, params), handler, check) > 0


@pytest.mark.skipif(sys.platform == "win32", reason="SIGALRM needs POSIX signals")
@pytest.mark.parametrize("function", FUNCTIONS)
def test_signal_handler_shortening_x_inside_the_loops(gaussian, function, assert_same):
    """Renewed with half its samples, x fails the comparison with the call's length."""
    func = getattr(gaussian, function)
    m = M if function == "multi_gaussian_cy" else M // 4
    x, params = np.linspace(0.0, 200.0, m), peaks(G)
    expected = func(x, params)
    message = f"x changed length during the call, from {m} to {m // 2} values"

    failed = []

    def check(result, _):
        # x gets its samples back, also where the handler ran once the call had returned
        if isinstance(result, ValueError):
            assert str(result) == message
            failed.append(result)
        else:
            assert_same(result, expected)
        renew(x, np.linspace(0.0, 200.0, m).__reduce__()[2])

    sweep(lambda: func(x, params), lambda: renew(x, x[: m // 2].copy().__reduce__()[2]), check)
    assert failed, "no handler ran inside a call"
