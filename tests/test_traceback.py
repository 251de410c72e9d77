"""Which failures of the gaussian functions add which traceback entries."""

import builtins
import traceback
import types

import numpy as np
import pytest

GAUSSIAN = "orvex.utils.numerics.accel.gaussian"
GAUSSIAN_PATH = "orvex/utils/numerics/accel/gaussian"


class Boom(Exception):
    pass


def _zeros_raising(*args, **kwargs):
    raise Boom("from np.zeros")


X, P = np.array([0.5, 1.5]), np.array([2.0, 1.0, 1.5])

# failure -> (call, where the single entry is: "definition", "kernel" or None for no entry)
FAILURES = {
    "count": (lambda f: f(X, P, X), "definition"),
    "missing parameter": (lambda f: f(params=P), "definition"),
    "unexpected keyword": (lambda f: f(X, P, y=X), "definition"),
    "buffer dimensions": (lambda f: f(np.zeros((2, 2)), P), "definition"),
    "buffer element": (lambda f: f(X, P.astype(np.float32)), "definition"),
    "type check": (lambda f: f([0.5], P), None),
    "None argument": (lambda f: f(X, None), "kernel"),
    "np.zeros raises": (lambda f: f(X, P), "kernel"),
    "np.zeros gives None": (lambda f: f(X, P), "kernel"),
    "np nowhere": (lambda f: f(X, P), "kernel"),
}

FAKE_NP = {
    "np.zeros raises": types.SimpleNamespace(zeros=_zeros_raising, float64=np.float64),
    "np.zeros gives None": types.SimpleNamespace(zeros=lambda *a, **k: None, float64=np.float64),
}


@pytest.fixture
def fail(gaussian, monkeypatch):
    """Run the named failure and return the exception it raised."""
    def run(f, failure):
        if failure in FAKE_NP:
            monkeypatch.setattr(gaussian, "np", FAKE_NP[failure])
        if failure == "np nowhere":
            monkeypatch.delattr(gaussian, "np")
            monkeypatch.delattr(builtins, "np", raising=False)
        call, _ = FAILURES[failure]
        with pytest.raises(Exception) as info:
            call(f)
        monkeypatch.undo()
        return info.value
    return run


@pytest.mark.parametrize("failure", FAILURES)
def test_entries_added(func, fail, entries_of, failure):
    """Binding and buffer failures: one entry at the definition line. Type check:
    none. Kernel failures: one entry at the failing statement, not the definition."""
    exc = fail(func, failure)
    found = entries_of(exc)
    _, where = FAILURES[failure]
    if where is None:
        assert found == []
        return
    (name, path, line), = found
    assert name == f"{GAUSSIAN}.{func.__name__}"
    assert path == GAUSSIAN_PATH
    first = func.__code__.co_firstlineno
    assert line == first if where == "definition" else line != first


def test_entry_frame_belongs_to_the_module(func, fail, gaussian):
    tb = fail(func, "count").__traceback__
    while tb.tb_frame.f_code.co_filename != GAUSSIAN_PATH:
        tb = tb.tb_next
    assert tb.tb_frame.f_globals is vars(gaussian)


def test_kernel_entry_printed_above_the_failing_callee(func, fail):
    """Entries are pushed innermost first: the function's entry comes before the
    frame of the np.zeros that raised."""
    exc = fail(func, "np.zeros raises")
    names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(exc.__traceback__)]
    assert names.index(f"{GAUSSIAN}.{func.__name__}") < names.index("_zeros_raising")


def test_formatted_traceback(func, fail):
    exc = fail(func, "count")
    text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    expected = (f'File "{GAUSSIAN_PATH}", line {func.__code__.co_firstlineno}, '
                f"in {GAUSSIAN}.{func.__name__}")
    assert expected in text
