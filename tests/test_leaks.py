"""Memory stays flat over 100,000 calls of every path of every function.

A reference or buffer kept by mistake on any path grows the process at every call. Each path is
judged against a pure-Python control measured the same way, a function that keeps one new float
per call (the smallest leak there is): a path must gain far fewer live blocks of the interpreter's
allocator than the control (an object kept per call is a block per call), and less than half the
control's resident memory (which also sees what the C allocator holds). The interpreter's own
caches grow resident memory in steps that differ between versions (on 3.14 about 1 MB, once, after
some 100,000 failing calls past the warm-up) but keep no blocks and stay well below the control.
Each function's path runs in a fresh interpreter of its own, several side by side."""

import concurrent.futures
import json
import os
import subprocess
import sys
import sysconfig

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import call_paths  # noqa: E402
from conftest import EMULATED, interpreter  # noqa: E402

CALLS = 100_000
CONTROL = "control-kept"

pytestmark = [
    pytest.mark.skipif(
        os.environ.get("ORVEX_ACCEL_SANITIZERS") == "1",
        reason="AddressSanitizer keeps freed memory in quarantine, so resident memory is not flat; "
               "make check looks for leaks with LeakSanitizer instead"),
    pytest.mark.skipif(call_paths.resident_bytes is None,
                       reason="resident memory is read from /proc/self/statm (Linux) or the "
                              "process's memory counters (Windows), which this platform lacks"),
    pytest.mark.skipif(
        EMULATED, reason="100,000 calls take up to 2.5 minutes a path under an emulator, twelve "
                         "times the native time; the native suites measure resident memory"),
]


def _growth_of(path):
    proc = subprocess.run([*interpreter(), call_paths.__file__, "rss", str(CALLS), path],
                          env=call_paths.subprocess_env(), capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, f"{path} failed:\n{proc.stdout}\n{proc.stderr}"
    return json.loads(proc.stdout.splitlines()[-1])[path]


@pytest.fixture(scope="module")
def growth():
    # respgrid_cy's paths take the longest: they start first
    paths = sorted(call_paths.PATHS, key=lambda name: not name.startswith("respgrid"))
    paths.append(CONTROL)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        return dict(zip(paths, pool.map(_growth_of, paths)))


# A free-threaded interpreter frees memory that other threads may still read only after they have
# all moved on (and its allocator counts live blocks per thread heap, a few short), so its resident
# memory moves by megabytes either way between runs: there only the live blocks are judged, and
# leaks in native memory are left to make check's LeakSanitizer run.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def test_control_leak_is_seen(growth):
    """The measurement sees the control's leak: a block per call, and in resident memory at
    least 16 bytes per call (a float takes 24)."""
    kept = growth[CONTROL]
    assert kept["blocks"] >= CALLS * 99 // 100, kept
    assert FREE_THREADED or kept["rss"] >= 16 * CALLS, kept


@pytest.mark.parametrize("path", list(call_paths.PATHS))
def test_memory_flat(growth, path):
    kept, gained = growth[CONTROL], growth[path]
    assert gained["blocks"] < kept["blocks"] // 8, (
        f"{path}: {gained['blocks']} live blocks more after {CALLS} calls "
        f"(the control that keeps a float per call: {kept['blocks']})")
    assert FREE_THREADED or gained["rss"] < kept["rss"] // 2, (
        f"{path}: {gained['rss']} resident bytes more after {CALLS} calls "
        f"(the control that keeps a float per call: {kept['rss']})")
