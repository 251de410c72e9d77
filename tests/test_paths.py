"""The kernel paths the gaussian module was built with (its manifest), each forced through
ORVEX_ACCEL_DISABLE_CPU_FEATURES in a fresh interpreter and taken where the module reports it took
it, and Ctrl-C during long calls."""

import json
import math
import os
import pathlib
import signal
import site
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import reference
from conftest import (DISABLE_VARIABLE, GAUSSIAN, GAUSSIAN_PATH, exp_path,
                      interpreter, machine)

HERE = pathlib.Path(__file__).resolve().parent

# The paths the installed gaussian module has (its manifest), each with the switch value that
# leaves it the first choice.
SWITCH = {path: machine.manifest().switch_for(path) for path in machine.manifest().names}


def available_paths():
    """The paths this CPU runs: those the module reports it took with their switch values."""
    return [p for p in SWITCH if exp_path({DISABLE_VARIABLE: SWITCH[p]}) == p]


@pytest.fixture
def child_env(gaussian):
    root = str(pathlib.Path(gaussian.__file__).resolve().parents[4])
    env = dict(os.environ)
    env.pop(DISABLE_VARIABLE, None)
    if root not in site.getsitepackages() + [site.getusersitepackages()]:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return env


def run_script(code, env, **params):
    code = f"PARAMS = json.loads({json.dumps(json.dumps(params))})\n" + textwrap.dedent(code)
    proc = subprocess.run([*interpreter(), "-c", "import json\n" + code], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


@pytest.mark.parametrize("path", available_paths())
def test_gaussian_suite_on_each_path(path, child_env, tmp_path):
    """The values and the hostile cases on each path. AddressSanitizer does not see the AVX-512
    copy's masked loads (its reads of short stretches), so under make check a loop that read an
    array's old memory after a look for pending signals may be reported on the other paths alone."""
    env = dict(child_env, **{DISABLE_VARIABLE: SWITCH[path]})
    proc = subprocess.run([*interpreter(), "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           str(HERE / "test_gaussian.py"), str(HERE / "test_gaussian_hostile.py")],
                          env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-2000:]


def cases():
    rng = np.random.default_rng(7)
    spectrum = np.column_stack([rng.uniform(10, 1e3, 16), rng.uniform(0, 4095, 16),
                                rng.uniform(2, 10, 16) ** 2]).ravel()
    dense = np.column_stack([rng.uniform(-1e3, 1e3, 6), rng.uniform(0, 100, 6),
                             rng.uniform(30, 80, 6) ** 2]).ravel()
    return {
        "spectrum": (np.arange(4096.0), spectrum),
        "dense": (np.sort(rng.uniform(0.0, 100.0, 1001)), dense),
        "wide range": (np.linspace(-60.0, 60.0, 333), np.array([3.0, 1.0, 2.0, -5.0, 7.0, 0.7])),
    }


def test_paths_agree(child_env, tmp_path):
    """Every available path gives the scalar path's results within one ulp per term;
    the scalar path gives the straightforward evaluation's bits, and the vector paths
    (one exponential, the same operations in every lane) give each other's bits."""
    cases_now = cases()
    for name, (x, params) in cases_now.items():
        np.save(tmp_path / f"{name}-x.npy", x)
        np.save(tmp_path / f"{name}-p.npy", params)
    results = {}
    for path in available_paths():
        env = dict(child_env, **{DISABLE_VARIABLE: SWITCH[path]})
        run_script("""
            import importlib, pathlib, numpy as np
            g = importlib.import_module(PARAMS["module"])
            d = pathlib.Path(PARAMS["dir"])
            for name in PARAMS["names"]:
                x, p = np.load(d / f"{name}-x.npy"), np.load(d / f"{name}-p.npy")
                np.save(d / f"{name}-{PARAMS['path']}-y.npy", g.multi_gaussian_cy(x, p))
                np.save(d / f"{name}-{PARAMS['path']}-J.npy", g.multi_gaussian_jacobian_cy(x, p))
            """, env, module=GAUSSIAN, dir=str(tmp_path), names=list(cases_now), path=path)
        results[path] = {name: (np.load(tmp_path / f"{name}-{path}-y.npy"),
                                np.load(tmp_path / f"{name}-{path}-J.npy")) for name in cases_now}
    eps = 2.0 ** -52
    for name, (x, params) in cases_now.items():
        y0, J0 = results["scalar"][name]
        if name == "wide range":
            assert np.array_equal(y0, reference.multi_gaussian(x, params))
            assert np.array_equal(J0, reference.multi_gaussian_jacobian(x, params))
        scale = reference.multi_gaussian_magnitude(x, params) if name == "wide range" else None
        for path, found in results.items():
            y, J = found[name]
            n_gauss = params.size // 3
            bound_y = (2 + n_gauss) * eps * (scale if scale is not None else
                                            np.abs(J0[:, 0::3] * params[0::3]).sum(axis=1))
            assert (np.abs(y - y0) <= np.maximum(bound_y, 1e-323)).all(), (path, name)
            both_zero = (J == 0) & (J0 == 0)
            assert (np.signbit(J[both_zero]) == np.signbit(J0[both_zero])).all()
            assert (np.abs(J - J0) <= np.maximum(4 * eps * np.abs(J0), 1e-323)).all(), (path, name)
            assert (np.abs(J[:, 0::3].view(np.int64) - J0[:, 0::3].view(np.int64)) <= 1).all()
    vector = [path for path in results if path != "scalar"]
    for path in vector[1:]:
        for name in cases_now:
            for got, first in zip(results[path][name], results[vector[0]][name]):
                assert np.array_equal(got.view(np.uint64), first.view(np.uint64)), (path, vector[0], name)


SWITCH_PROBES = {
    GAUSSIAN: ("g.multi_gaussian_cy(np.array([1.0]), np.array([2.0, 0.0, 1.0])).tolist()",
               repr([math.exp(-0.5) * 2.0])),
    "orvex.utils.numerics.accel.respgrid": ("g.calculate_regions(1500.0, 3000.0, False)",
                                            "[0, 218.3138706921105, 1281.6861293078896, 1490.0, 1510.0, 3000.0]"),
}


@pytest.mark.parametrize("module", SWITCH_PROBES, ids=lambda m: m.rsplit(".", 1)[-1])
@pytest.mark.parametrize("value, unknown", [
    ("avx512f, avx2", []),
    ("AVX512F,FMA", []),
    ("avx512_skx AVX512VL,avx512dq AVX512BW asimd,SVE", []),
    (" bogus AVX2,,sse9 ", ["bogus", "sse9"]),
    ("avx512vl AVX512DQ,avx512bw Avx512_Skx", []),
    ("avx512cd,AVX512CD", []),
    ("ASIMD,sve", []),
    ("AES f16c,BMI2 lzcnt", ["AES", "f16c", "BMI2", "lzcnt"]),
    ("AVX512 avx512_skx2 NEON sve2", ["AVX512", "avx512_skx2", "NEON", "sve2"]),
])
def test_switch_tokens(child_env, module, value, unknown):
    """Spaces or commas separate the names, in any case; each name the switch does
    not know is reported once at import by a RuntimeWarning, and ignored."""
    env = dict(child_env, **{DISABLE_VARIABLE: value})
    probe_call, expected = SWITCH_PROBES[module]
    proc = run_script("""
        import importlib, warnings, numpy as np
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            g = importlib.import_module(PARAMS["module"])
        print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
        print(eval(PARAMS["probe"]))
        """, env, module=module, probe=probe_call)
    warned, probe = proc.stdout.splitlines()[-2:]
    assert json.loads(warned) == [
        ["RuntimeWarning", f"{DISABLE_VARIABLE}: unknown CPU feature '{t}' ignored"]
        for t in unknown]
    assert probe == expected


@pytest.mark.parametrize("module", SWITCH_PROBES, ids=lambda m: m.rsplit(".", 1)[-1])
def test_switch_set_through_os_environ_in_the_process(child_env, module):
    """The switch as os.environ sets it in the importing process itself: read from the process
    environment, not through a C runtime's copy (on Windows a module's getenv from another C
    runtime than the interpreter's would miss it)."""
    proc = run_script("""
        import importlib, os, warnings
        os.environ[PARAMS["variable"]] = "set_in_process"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            importlib.import_module(PARAMS["module"])
        print(json.dumps([str(w.message) for w in caught]))
        """, child_env, module=module, variable=DISABLE_VARIABLE)
    assert json.loads(proc.stdout.splitlines()[-1]) == [
        f"{DISABLE_VARIABLE}: unknown CPU feature 'set_in_process' ignored"]


# The child takes SIGINT as Python's KeyboardInterrupt even when it was started with SIGINT ignored
# (a shell's `&`), which it would otherwise inherit.
INTERRUPTED = """
    import importlib, signal, time, types
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    g = importlib.import_module(PARAMS["module"])
    one = lambda values, n: np.lib.stride_tricks.as_strided(np.array(values), shape=(n,), strides=(0,))
    if PARAMS["function"] == "multi_gaussian_cy":
        args = (np.array([0.5]), one([1.0], 2**31))
    else:
        # every row of J is the same three doubles: the call is long and needs no memory
        held = np.zeros(3)
        g.np = types.SimpleNamespace(zeros=lambda shape: np.lib.stride_tricks.as_strided(
            held, shape=shape, strides=(0, 8)))
        args = (one([0.5], 2**31), np.array([1.0, 0.0, 1.0]))
    print("calling", flush=True)
    try:
        getattr(g, PARAMS["function"])(*args)
        print(json.dumps({"finished": True}), flush=True)
    except KeyboardInterrupt as exc:
        at = time.monotonic()
        tb, entries = exc.__traceback__, []
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename.startswith("orvex/"):
                entries.append([code.co_name, code.co_filename])
            tb = tb.tb_next
        print(json.dumps({"at": at, "entries": entries}), flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT to a child, which needs POSIX signals")
@pytest.mark.parametrize("function", ["multi_gaussian_cy", "multi_gaussian_jacobian_cy"])
def test_ctrl_c_stops_a_long_call(child_env, function):
    code = f"PARAMS = json.loads({json.dumps(json.dumps({'module': GAUSSIAN, 'function': function}))})\n"
    proc = subprocess.Popen([*interpreter(), "-c", "import json\n" + code + textwrap.dedent(INTERRUPTED)],
                            env=child_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # a child that never writes is killed, which ends the read below
    watchdog = threading.Timer(120, proc.kill)
    watchdog.start()
    try:
        assert proc.stdout.readline().strip() == "calling"
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        watchdog.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=60)
    result = json.loads(out.strip().splitlines()[-1])
    assert "finished" not in result, "the call ended before the signal"
    assert result["at"] - sent < 0.5
    assert result["entries"] == [[f"{GAUSSIAN}.{function}", GAUSSIAN_PATH]], err


# One long piece of work each, where a look for pending signals once per row, per tile or per peak
# would come too late, with where in the call the signal comes: one row of many channels in random
# order, so that each channel searches the reference axis afresh (halfway, in the channel loop); the
# Jacobian's tiled path over many rows with a few narrow peaks, most tiles written whole
# (halfway); its set-up loops over the peaks with one sample and many peaks (early, in them).
LONG_PIECES = {
    "respgrid-one-row": (1 / 2, """
        from orvex.utils.numerics.accel import respgrid as module
        P = 1_000_000
        call = module.respgrid_cy
        args = (np.ones((2, P)), np.array([100.0, 3000.0]), np.linspace(1.0, 3000.0, P),
                np.array([1500.0]), np.random.default_rng(5).uniform(0.0, 3000.0, 3_000_000))
        """),
    "jacobian-many-rows": (1 / 2, """
        from orvex.utils.numerics.accel import gaussian as module
        call = module.multi_gaussian_jacobian_cy
        args = (np.linspace(0.0, 4000.0, 600_000),
                np.array([1.0, 500.0, 1.0, 2.0, 1500.0, 2.0, 1.0, 2500.0, 1.5, 3.0, 3500.0, 1.0]))
        """),
    "jacobian-many-peaks": (1 / 8, """
        from orvex.utils.numerics.accel import gaussian as module
        call = module.multi_gaussian_jacobian_cy
        args = (np.array([0.5]), np.tile([1.0, 0.5, 1.0], 1_000_000))
        """),
}

INTERRUPTED_INSIDE = """
    import signal, time, numpy as np
    {setup}
    if hasattr(signal, "setitimer"):
        # SIGALRM as Ctrl-C
        signal.signal(signal.SIGALRM, signal.default_int_handler)

        def arm(seconds):
            signal.setitimer(signal.ITIMER_REAL, seconds)

        def disarm():
            signal.setitimer(signal.ITIMER_REAL, 0)
    else:
        # Windows: a timer of the system's thread pool calls PyErr_SetInterrupt, as the console's
        # Ctrl-C handler trips SIGINT, from a thread without the interpreter (it is safe there)
        import ctypes
        from ctypes import wintypes
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.CreateTimerQueueTimer.argtypes = [
            ctypes.POINTER(wintypes.HANDLE), wintypes.HANDLE, ctypes.c_void_p, ctypes.c_void_p,
            wintypes.DWORD, wintypes.DWORD, wintypes.ULONG]
        kernel32.CreateTimerQueueTimer.restype = wintypes.BOOL
        kernel32.DeleteTimerQueueTimer.argtypes = [wintypes.HANDLE, wintypes.HANDLE, wintypes.HANDLE]
        interrupt = ctypes.cast(ctypes.pythonapi.PyErr_SetInterrupt, ctypes.c_void_p)
        timer = wintypes.HANDLE()

        def arm(seconds):
            once = 0x8  # WT_EXECUTEONLYONCE
            if not kernel32.CreateTimerQueueTimer(ctypes.byref(timer), None, interrupt, None,
                                                  max(1, round(seconds * 1000)), 0, once):
                raise ctypes.WinError(ctypes.get_last_error())

        def disarm():
            # INVALID_HANDLE_VALUE: returns once a callback under way has ended
            kernel32.DeleteTimerQueueTimer(None, timer, wintypes.HANDLE(-1))

    def interrupted(at):
        # the quickest of a few calls: the first ones may spend most of their time faulting in pages
        whole = float("inf")
        for _ in range(5):
            started = time.perf_counter()
            call(*args)
            whole = min(whole, time.perf_counter() - started)
        # Ctrl-C part of the way through the same call made again
        due = time.perf_counter() + whole * at
        arm(whole * at)
        try:
            call(*args)
            disarm()
            return {{"finished": True}}
        except KeyboardInterrupt as exc:
            late = time.perf_counter() - due
            disarm()
            tb, entries = exc.__traceback__, []
            while tb is not None:
                if tb.tb_frame.f_code.co_filename.startswith("orvex/"):
                    entries.append(tb.tb_frame.f_code.co_name.rsplit(".", 1)[1])
                tb = tb.tb_next
            return {{"whole": whole, "late": late, "entries": entries}}

    # A busy machine can make the timed call much quicker than the quickest measured one, so that
    # the signal lands in the call's last stretch, after its last look, or after it: then the
    # signal comes earlier, a few times. A call that never looks fails every attempt.
    at = {at}
    for _ in range(3):
        result = interrupted(at)
        if result.get("entries"):
            break
        at /= 2
    print(json.dumps(result))
"""


@pytest.mark.skipif(not hasattr(signal, "setitimer") and sys.platform != "win32",
                    reason="Ctrl-C comes from SIGALRM of an interval timer (on Windows from a "
                           "timer of the system's thread pool), which this platform does not have")
@pytest.mark.parametrize("piece", LONG_PIECES)
def test_ctrl_c_inside_one_long_piece_of_work(child_env, piece):
    # The call is stopped from inside (its own traceback entries; in respgrid_cy from the channel
    # loop) soon after the signal: the work is counted wherever it is done, so no long stretch of
    # it passes without a look. "Soon" allows for a slow build and a busy machine.
    at, setup = LONG_PIECES[piece]
    setup = textwrap.dedent(setup).strip().replace("\n", "\n    ")
    result = json.loads(run_script(INTERRUPTED_INSIDE.format(at=at, setup=setup), child_env)
                        .stdout.strip().splitlines()[-1])
    assert "finished" not in result, "the call ended before the signal was looked at"
    expected = (["respgrid_cy", "respgrid_cy", "interpolate_response_row"] if piece.startswith("respgrid")
                else ["multi_gaussian_jacobian_cy"])
    assert result["entries"] == expected, result
    assert result["late"] < max(result["whole"] / 4, 0.05), result


RESPGRID = "orvex.utils.numerics.accel.respgrid"


def respgrid_cases():
    """Axes long enough for the vector loops, with the stretches they leave to the scalar ones:
    channels outside the reference axis, NaN energies, requested channels out of order and a
    reference axis that steps back."""
    rng = np.random.default_rng(11)
    ref_indices = np.geomspace(60.0, 3000.0, 12)
    P = M = 700
    ref_axis = (np.arange(P) + 0.5) * (3100.0 / P)
    rows = rng.uniform(0.5, 1.0, (ref_indices.size, P))
    requests = np.concatenate([rng.uniform(60.0, 3000.0, 6), [60.0, 1022.0, 1500.0]])
    sorted_axis = (np.arange(M) - 3.7) * (3200.0 / M)
    rough_axis = sorted_axis.copy()
    rough_axis[200:260] = rng.uniform(0.0, 3000.0, 60)
    rough_axis[rng.integers(0, M, 5)] = np.nan
    rough_ref = ref_axis.copy()
    rough_ref[[100, 400]] = rough_ref[[99, 399]] - 2.0
    rough_ref[650] = np.nan
    strided = [np.repeat(a, 2, axis=-1)[..., ::2] for a in (rows, ref_indices, ref_axis, requests, sorted_axis)]
    return {
        "sorted": (rows, ref_indices, ref_axis, requests, sorted_axis),
        "rough": (rows, ref_indices, rough_ref, requests, rough_axis),
        "strided": tuple(strided),
    }


@pytest.fixture(scope="module")
def respgrid_expected():
    import respgrid_reference
    return {name: respgrid_reference.respgrid_cy(*args) for name, args in respgrid_cases().items()}


@pytest.mark.parametrize("path", available_paths())
def test_respgrid_paths_give_the_reference_bits(path, child_env, tmp_path, respgrid_expected):
    env = dict(child_env, **{DISABLE_VARIABLE: SWITCH[path]})
    cases_now = respgrid_cases()
    for name, args in cases_now.items():
        np.savez(tmp_path / f"{name}-in.npz", *args)
    run_script("""
        import importlib, pathlib, numpy as np
        r = importlib.import_module(PARAMS["module"])
        d = pathlib.Path(PARAMS["dir"])
        for name in PARAMS["names"]:
            with np.load(d / f"{name}-in.npz") as f:
                args = [f[f"arr_{i}"] for i in range(5)]
            if name == "strided":
                args = [np.repeat(a, 2, axis=-1)[..., ::2] for a in args]
            np.savez(d / f"{name}-out.npz", *r.respgrid_cy(*args))
        """, env, module=RESPGRID, dir=str(tmp_path), names=list(cases_now))
    for name, expected in respgrid_expected.items():
        with np.load(tmp_path / f"{name}-out.npz") as f:
            got = [f[f"arr_{i}"] for i in range(3)]
        for g, e in zip(got, expected):
            assert g.dtype == e.dtype and np.array_equal(g.view(np.uint8), e.view(np.uint8)), (path, name)
