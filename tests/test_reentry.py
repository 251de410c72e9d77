"""A kernel whose NumPy call (a replaced np.sum, np.nansum or np.zeros, bound as the module's np
or as numpy's own attribute) or whose argument's indexing calls the same kernel again, without end:
the interpreter's recursion limit, or the call's own measure of the stack where a thread has less
than that limit's count of levels takes, stops it with RecursionError; the native stack never runs
out, and the module serves the next call as before. Each run is a child process (reentry_calls.py), so
that a stack overflow fails the one test.

Under the sanitizers (make check) each run has eight times the stack: there a level of the chain
takes about five times the native stack it takes in a release build (the modules are built without
optimisation, each frame with AddressSanitizer's red zones: about 6.5 KiB a level of respgrid_cy
against 1.3 KiB, 2.4 KiB of multi_gaussian_cy against 1.0 KiB), and the default limit is to stop
it there by its count, as in a release build."""

import json
import os
import subprocess
import sys

import pytest

from conftest import EMULATED, interpreter

HERE = os.path.dirname(os.path.abspath(__file__))
RESPGRID_WAYS = ["respgrid-sum-module", "respgrid-nansum-module", "respgrid-sum-numpy",
                 "respgrid-nansum-numpy", "respgrid-getitem"]
GAUSSIAN_WAYS = ["gaussian-model-zeros", "gaussian-jacobian-zeros"]

# The default limit; and, where Python frames no longer take native stack (3.12 on), a limit far
# above what the stack holds, so that the interpreter's count of C levels (or, from 3.14, its
# check of the stack itself) is what trips.
LIMITS = [0] + ([100_000] if sys.version_info >= (3, 12) else [])

SANITIZED = os.environ.get("ORVEX_ACCEL_SANITIZERS") == "1"
# The stack a run has, scaled by STACK_SCALE: the given thread's, or the main thread's usual 8 MiB
# (for which a thread of that size is made under the sanitizers).
STACK_SCALE = 8 if SANITIZED else 1
MAIN_STACK_KIB = 8192


def reenter(way, limit=0, stack_kib=None):
    if STACK_SCALE != 1:
        stack_kib = (stack_kib or MAIN_STACK_KIB) * STACK_SCALE
    command = [*interpreter(), os.path.join(HERE, "reentry_calls.py"), way, str(limit)]
    if stack_kib is not None:
        command.append(str(stack_kib))
    proc = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"the child died ({proc.returncode}):\n{proc.stdout}\n{proc.stderr[-3000:]}"
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    assert outcome["error"] == "RecursionError", outcome
    # 3.14 on, which checks the stack itself, says "Stack overflow (used 8152 kB)" where it trips
    assert outcome["message"].startswith(("maximum recursion depth exceeded", "Stack overflow")), outcome
    assert outcome["depth"] > 50, outcome
    assert outcome["afterwards"], outcome
    return outcome


@pytest.mark.parametrize("limit", LIMITS, ids=lambda v: f"limit-{v or 'default'}")
@pytest.mark.parametrize("way", RESPGRID_WAYS)
def test_respgrid_reentered_without_end_raises_recursion_error(way, limit):
    reenter(way, limit)


@pytest.mark.parametrize("limit", LIMITS, ids=lambda v: f"limit-{v or 'default'}")
@pytest.mark.parametrize("way", GAUSSIAN_WAYS)
def test_gaussian_reentered_without_end_raises_recursion_error(way, limit):
    reenter(way, limit)


# Threads with less stack than the count lets through: 4 MiB and 256 KiB at the default limit, and
# 1 MiB at a limit far above it, so that what stops the chain is a measure of the stack (the
# call's own before 3.14, the interpreter's from then on), not a count.
THREAD_CASES = [(0, 4096), (0, 256), (100_000, 1024)]


@pytest.mark.skipif(EMULATED, reason="a thousand nested calls under an emulator take too long")
@pytest.mark.parametrize("limit, stack_kib", THREAD_CASES, ids=lambda v: str(v))
@pytest.mark.parametrize("way", ["respgrid-sum-module", "respgrid-getitem", "gaussian-model-zeros"])
def test_reentered_in_a_thread_with_a_smaller_stack(way, limit, stack_kib):
    reenter(way, limit, stack_kib)
