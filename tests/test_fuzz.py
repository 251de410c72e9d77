"""Random arguments of every kind for all four functions, a few thousand calls per seed.

The calls run in a fresh interpreter (fuzz_calls.py), so that a crash fails one seed with the call
that caused it instead of ending the suite. Every call ends in a result or an allowed exception,
leaves the reference counts of its array arguments and the bytes of the caller's arrays unchanged,
and a result only ever comes from arguments the functions accept."""

import json
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import call_paths  # noqa: E402
import fuzz_calls  # noqa: E402
from conftest import interpreter  # noqa: E402

CALLS = 4000
FUNCTIONS = ("multi_gaussian_cy", "multi_gaussian_jacobian_cy", "calculate_regions",
             "respgrid_cy")


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_calls(seed):
    proc = subprocess.run([*interpreter(), "-X", "faulthandler", fuzz_calls.__file__,
                           str(seed), str(CALLS)],
                          env=call_paths.subprocess_env(), capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, (
        f"seed {seed} ended with status {proc.returncode}; the last calls and the trace:\n"
        + "\n".join(proc.stderr.splitlines()[-40:]))
    summary = json.loads(proc.stdout.splitlines()[-1])
    violations = summary["violations"]
    assert not violations, f"{len(violations)} faulty calls, the first:\n" + "\n".join(
        json.dumps(v, indent=1) for v in violations[:3])
    # The arguments reach every function's result as well as its refusals.
    for name in FUNCTIONS:
        assert summary["outcomes"].get(f"{name} result", 0) > 0, summary["outcomes"]
