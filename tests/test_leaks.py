"""Resident memory stays flat over 100,000 calls of every path of every function.

A reference or buffer kept by mistake on any path grows the process by its size at every call,
megabytes over these counts; the allowance covers the allocator's page-level noise. Each function's
path runs in a fresh interpreter of its own, several side by side."""

import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import call_paths  # noqa: E402
from conftest import EMULATED, interpreter  # noqa: E402

CALLS = 100_000
ALLOWANCE = 64 * 1024

pytestmark = [
    pytest.mark.skipif(
        os.environ.get("ORVEX_ACCEL_SANITIZERS") == "1",
        reason="AddressSanitizer keeps freed memory in quarantine, so resident memory is not flat; "
               "make check looks for leaks with LeakSanitizer instead"),
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"),
                       reason="resident memory is read from Linux's /proc/self/statm"),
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
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        return dict(zip(paths, pool.map(_growth_of, paths)))


@pytest.mark.parametrize("path", list(call_paths.PATHS))
def test_resident_memory_flat(growth, path):
    assert growth[path] <= ALLOWANCE, f"{path}: {growth[path]} bytes more after {CALLS} calls"
