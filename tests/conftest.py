"""Shared fixtures: the gaussian module, float comparison, traceback entries,
fresh interpreters for the import-time behaviour, and the respgrid tests' problems."""

import importlib
import inspect
import json
import os
import pathlib
import shlex
import site
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import reference

# The kernel paths the modules report at import, their manifests and the CPU's features (bench/).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import machine  # noqa: E402

GAUSSIAN = "orvex.utils.numerics.accel.gaussian"
GAUSSIAN_PATH = "orvex/utils/numerics/accel/gaussian"
GAUSSIAN_FUNCTIONS = ("multi_gaussian_cy", "multi_gaussian_jacobian_cy")


def orvex_entries(exc):
    """(name, file, line) of every traceback entry the accel modules added, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename.startswith("orvex/utils/numerics/accel/"):
            found.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return found


@pytest.fixture(scope="session")
def gaussian():
    return importlib.import_module(GAUSSIAN)


@pytest.fixture(params=GAUSSIAN_FUNCTIONS)
def func(request, gaussian):
    """Each Python-visible function of the gaussian module in turn."""
    return getattr(gaussian, request.param)


@pytest.fixture(scope="session")
def entries_of():
    return orvex_entries


def _same_floats(actual, expected):
    """Equal shapes, float64, NaN where expected has NaN, identical bits elsewhere
    (so -0.0 and +0.0 differ). NaN payloads and signs are not compared: IEEE
    leaves them open."""
    actual = np.asarray(actual)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.dtype == np.float64, actual.dtype
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    nan_a, nan_e = np.isnan(actual), np.isnan(expected)
    assert np.array_equal(nan_a, nan_e), (
        f"NaN at {np.argwhere(nan_a != nan_e).tolist()}: got {actual[nan_a != nan_e]}, "
        f"expected {expected[nan_a != nan_e]}")
    bits_a = np.where(nan_a, 0, actual).view(np.uint64)
    bits_e = np.where(nan_e, 0, expected).view(np.uint64)
    differ = bits_a != bits_e
    if differ.any():
        finite = differ & np.isfinite(actual) & np.isfinite(expected)
        ulps = np.abs(bits_a[finite].astype(np.int64) - bits_e[finite].astype(np.int64))
        pytest.fail(
            f"{int(differ.sum())} of {differ.size} values differ; largest finite "
            f"difference {int(ulps.max()) if ulps.size else 0} ulp; first at "
            f"{np.argwhere(differ)[0].tolist()}: got {actual[differ][0]!r}, "
            f"expected {expected[differ][0]!r}")


@pytest.fixture(scope="session")
def assert_same():
    return _same_floats


# ---------------------------------------------------------------- fresh interpreters

TEST_PYTHON_VARIABLE = "ORVEX_ACCEL_TEST_PYTHON"


def interpreter():
    """The command that starts a fresh interpreter like this one, for every subprocess the tests
    start: ORVEX_ACCEL_TEST_PYTHON where set (a command line, e.g. a launcher that runs a foreign
    build's interpreter under an emulator, which the kernel cannot start itself), else
    sys.executable."""
    command = os.environ.get(TEST_PYTHON_VARIABLE)
    return shlex.split(command) if command else [sys.executable]


# Set by the runner of a suite under an emulator, where a few tests that need many calls' worth of
# real time are skipped.
EMULATED = os.environ.get("ORVEX_ACCEL_EMULATED") == "1"


# ---------------------------------------------------------------- exponential paths

DISABLE_VARIABLE = machine.DISABLE_VARIABLE


def exp_path(environ=os.environ):
    """The kernel path the gaussian module takes with the switch as `environ` sets it, by its short
    name in cmake/kernel_paths.cmake: what the module itself reports at import (ORVEX_ACCEL_VERBOSE)
    in a fresh interpreter, asked once for each switch value."""
    return machine.reported_paths(machine.switch_of(environ), tuple(interpreter()))["gaussian"][0]


EPS = 2.0 ** -52


def _agrees(func, result, x, params):
    """The result against the straightforward evaluation: bit for bit on the scalar
    path; on a vector path within one ulp of every term (the vector exponential may
    differ from the platform's in the last bit), with NaN, infinities and zeros
    (signed) exactly where the straightforward evaluation has them."""
    model = func.__name__ == "multi_gaussian_cy"
    oracle = (reference.multi_gaussian if model else reference.multi_gaussian_jacobian)(x, params)
    if exp_path() == "scalar":
        _same_floats(result, oracle)
        return
    result = np.asarray(result)
    assert result.dtype == np.float64 and result.shape == oracle.shape
    # a subnormal term may round to +0.0 on one path and to the smallest subnormal
    # on another; where both give a zero, its sign must match
    exact = ~np.isfinite(oracle) | ((oracle == 0.0) & (result == 0.0))
    _same_floats(np.where(exact, result, 0.0), np.where(exact, oracle, 0.0))
    # one ulp of a subnormal e is 5e-324, whatever e's size: scaled by what multiplies e
    tiny = 2 * 5e-324
    p = np.asarray(params, dtype=np.float64)[:3 * (len(params) // 3)].reshape(-1, 3)
    with np.errstate(all="ignore"):
        if model:
            bound = ((2 + len(p)) * EPS * reference.multi_gaussian_magnitude(x, params)
                     + tiny * np.nansum(np.where(np.isfinite(p[:, 0]), np.abs(p[:, 0]), 0)))
        else:
            bound = 4 * EPS * np.abs(oracle)
            dx = np.asarray(x, dtype=np.float64)[:, None] - p[:, 1]
            A, v = p[:, 0], p[:, 2]
            bound[:, 1:3 * len(p):3] += tiny * np.abs(A * dx / v)
            bound[:, 2:3 * len(p):3] += tiny * np.abs(A * dx * dx / ((v + v) * v))
    bound = np.where(np.isnan(bound), np.inf, np.maximum(bound, tiny))
    with np.errstate(invalid="ignore", over="ignore"):
        excess = np.where(exact, 0.0, np.abs(result - oracle) - bound)
    assert not (excess > 0).any(), (
        f"{int((excess > 0).sum())} values beyond one ulp per term; first at "
        f"{np.argwhere(excess > 0)[0].tolist()}")


@pytest.fixture(scope="session")
def assert_agrees():
    return _agrees


# ---------------------------------------------------------------- subprocesses

_MARK = "@@result@@"

_PRELUDE = (
    "import importlib, json, sys\n"
    f"NAME = {GAUSSIAN!r}\n"
    + textwrap.dedent(inspect.getsource(orvex_entries))
    + textwrap.dedent(f"""
    def failure(exc):
        return {{"type": type(exc).__name__, "message": str(exc),
                 "entries": [list(e) for e in orvex_entries(exc)],
                 "chained": exc.__context__ is not None or exc.__cause__ is not None}}

    def try_import():
        try:
            return importlib.import_module(NAME), None
        except Exception as exc:
            return None, failure(exc)

    def probe(module):
        import numpy
        return module.multi_gaussian_cy(numpy.array([1.0]), numpy.array([2.0, 0.0, 1.0])).tolist()

    def take_umath():
        # NumPy's native core (numpy._core in 2.x, numpy.core in 1.x) and a function that
        # puts both sys.modules entries back as they were.
        keys = ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath")
        saved = {{key: sys.modules.get(key) for key in keys}}

        def restore():
            for key, value in saved.items():
                if value is None:
                    sys.modules.pop(key, None)
                else:
                    sys.modules[key] = value
        return saved[keys[0]] or saved[keys[1]], restore

    def report(value):
        print({_MARK!r} + json.dumps(value), flush=True)
    """))


@pytest.fixture
def run_isolated(gaussian, tmp_path):
    """Run a script in a fresh interpreter that imports the same gaussian module file.

    The script sees PARAMS (the keyword arguments, through JSON) and the helpers
    of the prelude (try_import, failure, probe, report); the value it reports
    comes back."""
    root = str(pathlib.Path(gaussian.__file__).resolve().parents[4])
    env = dict(os.environ)
    if root not in site.getsitepackages() + [site.getusersitepackages()]:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))

    def run(body, **params):
        code = (_PRELUDE + f"PARAMS = json.loads({json.dumps(params)!r})\n"
                + textwrap.dedent(body))
        proc = subprocess.run([*interpreter(), "-X", "faulthandler", "-c", code],
                              cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=300)
        assert proc.returncode == 0, f"script failed:\n{proc.stdout}\n{proc.stderr}"
        results = [line[len(_MARK):] for line in proc.stdout.splitlines()
                   if line.startswith(_MARK)]
        assert len(results) == 1, proc.stdout + proc.stderr
        return json.loads(results[0])

    return run


# ---- the respgrid tests' problems (respgrid_helpers.py): a detector response on each of two
# axes with its expected result, computed once per test module, and a small problem.


@pytest.fixture(scope="module")
def problems():
    import respgrid_helpers
    import respgrid_reference as ref
    out = {}
    for axis in respgrid_helpers.AXES:
        out[axis] = respgrid_helpers.detector_problem(axis)
        out[axis].expected = ref.respgrid_cy(*out[axis].args())
    return out


@pytest.fixture
def detector(problems):
    return problems["inside"]


@pytest.fixture
def small():
    import respgrid_helpers
    return respgrid_helpers.small_problem()
