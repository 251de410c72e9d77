"""Every function of both modules on its success path and its main failure paths.

Shared by the resident-memory test (test_leaks.py) and the LeakSanitizer run of `make check`:

    python tests/call_paths.py calls N    every path N times; exit status 1 on a wrong outcome
    python tests/call_paths.py rss N      per path (or control): resident bytes and live blocks
                                          gained over N calls after a warm-up, as one JSON object
                                          on the last line of stdout
"""

import gc
import json
import os
import sys

import numpy as np

from orvex.utils.numerics.accel import gaussian, respgrid

# Long enough for the interpreter's own start-up growth: on CPython 3.13 making code objects for
# traceback entries grows the process by about 1.8 MB over the first 150,000 or so, then no more.
WARM_UP = 200_000


def _read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


# Rows whose result (8 bytes a row, 128 PiB, more with columns) no 64-bit address space holds (47
# bits of user space on most, 56 with five-level paging), so that asking for it fails at once with
# MemoryError on every OS, however it commits memory: a request of a few TiB, which Linux refuses
# by its overcommit heuristic, can be granted where pages are committed as they are touched (under
# vm.overcommit_memory=1, or wine), and the call then runs the machine out of memory.
HUGE_ROWS = 2 ** 54


def _huge(n):
    """n samples in eight bytes: results of that length cannot be allocated."""
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=(n,), strides=(0,))


def _respgrid_args(**replace):
    ref_E_axis = np.linspace(3.0, 3100.0, 16)
    ref_indices = np.array([100.0, 662.0, 1173.2, 3000.0])
    rows = [np.exp(-0.5 * ((ref_E_axis - E) / (3.0 + 0.01 * E)) ** 2) + 0.01
            for E in ref_indices]
    args = {"response_matrix": np.vstack(rows), "ref_indices": ref_indices,
            "ref_E_axis": ref_E_axis, "requested_indices": np.array([150.0, 2500.0]),
            "requested_E_axis": np.linspace(0.0, 3000.0, 12)}
    args.update(replace)
    return tuple(args.values())


X = np.linspace(-5.0, 5.0, 64)
PARAMS = np.array([1.0, -1.0, 0.5, 2.0, 1.5, 2.0])
RG = _respgrid_args()

# name: (function, positional arguments, keyword arguments, exception expected or None)
PATHS = {
    "gaussian-ok": (gaussian.multi_gaussian_cy, (X, PARAMS), {}, None),
    "gaussian-keywords": (gaussian.multi_gaussian_cy, (), {"params": PARAMS, "x": X}, None),
    "gaussian-count": (gaussian.multi_gaussian_cy, (X,), {}, TypeError),
    "gaussian-keyword": (gaussian.multi_gaussian_cy, (X,), {"y": PARAMS}, TypeError),
    "gaussian-type": (gaussian.multi_gaussian_cy, ([1.0], PARAMS), {}, TypeError),
    "gaussian-none": (gaussian.multi_gaussian_cy, (X, None), {}, TypeError),
    "gaussian-dtype": (gaussian.multi_gaussian_cy, (X, PARAMS.astype(np.float32)), {}, ValueError),
    "gaussian-dims": (gaussian.multi_gaussian_cy, (X.reshape(8, 8), PARAMS), {}, ValueError),
    "gaussian-huge": (gaussian.multi_gaussian_cy, (_huge(HUGE_ROWS), PARAMS), {}, MemoryError),
    "jacobian-ok": (gaussian.multi_gaussian_jacobian_cy, (X, PARAMS), {}, None),
    "jacobian-count": (gaussian.multi_gaussian_jacobian_cy, (X, PARAMS, X), {}, TypeError),
    "jacobian-none": (gaussian.multi_gaussian_jacobian_cy, (None, PARAMS), {}, TypeError),
    "jacobian-byte-order": (gaussian.multi_gaussian_jacobian_cy, (X.astype(">f8"), PARAMS), {},
                            ValueError),
    "jacobian-huge": (gaussian.multi_gaussian_jacobian_cy, (_huge(HUGE_ROWS), PARAMS), {},
                      MemoryError),
    "regions-plain": (respgrid.calculate_regions, (1000.0, 3000.0, False), {}, None),
    "regions-escape": (respgrid.calculate_regions, (1500, np.float64(3000.0), True), {}, None),
    "regions-keywords": (respgrid.calculate_regions, (1500.0,),
                         {"has_escape_peaks": None, "max_value": 3000.0}, None),
    "regions-count": (respgrid.calculate_regions, (1.0,), {"max_value": 2.0}, TypeError),
    "regions-conversion": (respgrid.calculate_regions, ("a", 3000.0, False), {}, TypeError),
    "regions-flag": (respgrid.calculate_regions, (1000.0, 3000.0, 1), {}, TypeError),
    "respgrid-ok": (respgrid.respgrid_cy, RG, {}, None),
    "respgrid-count": (respgrid.respgrid_cy, RG[:4], {}, TypeError),
    "respgrid-none": (respgrid.respgrid_cy, RG[:4] + (None,), {}, TypeError),
    "respgrid-dtype": (respgrid.respgrid_cy,
                       _respgrid_args(ref_E_axis=RG[2].astype(np.int64)), {}, ValueError),
    "respgrid-range": (respgrid.respgrid_cy,
                       _respgrid_args(requested_indices=np.array([150.0, 5000.0])), {},
                       ValueError),
    "respgrid-rows": (respgrid.respgrid_cy, _respgrid_args(response_matrix=RG[0][:2]), {},
                      IndexError),
    "respgrid-read-only": (respgrid.respgrid_cy, _respgrid_args(ref_E_axis=_read_only(RG[2])),
                           {}, ValueError),
    "respgrid-empty-axis": (respgrid.respgrid_cy,
                            _respgrid_args(requested_E_axis=np.empty(0)), {}, ValueError),
}


# The pure-Python control: a function that keeps one new float per call, the smallest thing a
# path could keep by mistake. Measured the same way as the paths, it gives the growth that a leak
# of one object per call shows on the interpreter at hand.
_KEPT = []


def _keep_one():
    _KEPT.append(len(_KEPT) + 0.5)


CONTROLS = {"control-kept": (_keep_one, (), {}, None)}


def call(name):
    """One call of the path; False when its outcome is not the expected one."""
    function, args, kwargs, expected = PATHS[name] if name in PATHS else CONTROLS[name]
    try:
        function(*args, **kwargs)
    except Exception as exc:
        return expected is not None and isinstance(exc, expected)
    return expected is None


def run_calls(n):
    wrong = [name for name in PATHS for _ in range(n) if not call(name)]
    for name in sorted(set(wrong)):
        print(f"{name}: {wrong.count(name)} of {n} calls did not end as expected", file=sys.stderr)
    return not wrong


def _statm_resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _windows_resident():
    """The working set, Windows' resident memory, from the process's own counters (kernel32's
    K32GetProcessMemoryInfo, which psapi's GetProcessMemoryInfo forwards to)."""
    import ctypes
    from ctypes import wintypes

    class Counters(ctypes.Structure):  # PROCESS_MEMORY_COUNTERS
        _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
            (name, ctypes.c_size_t) for name in (
                "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage",
                "QuotaPagedPoolUsage", "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage",
                "PagefileUsage", "PeakPagefileUsage")]

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    current = kernel32.GetCurrentProcess
    current.argtypes, current.restype = [], wintypes.HANDLE
    info = kernel32.K32GetProcessMemoryInfo
    info.argtypes = [wintypes.HANDLE, ctypes.POINTER(Counters), wintypes.DWORD]
    info.restype = wintypes.BOOL
    counters = Counters()  # one, made here, so that a reading allocates nothing that stays

    def resident():
        counters.cb = ctypes.sizeof(counters)
        if not info(current(), ctypes.byref(counters), counters.cb):
            raise ctypes.WinError(ctypes.get_last_error())
        return counters.WorkingSetSize

    return resident


# The process's resident bytes by the platform's own counters, or None where none is read here.
if sys.platform == "win32":
    resident_bytes = _windows_resident()
elif os.path.exists("/proc/self/statm"):
    resident_bytes = _statm_resident
else:
    resident_bytes = None


def growth(name, n):
    """Resident bytes and live memory blocks (the interpreter's count of its allocator's blocks:
    every object holds one) gained over n calls after the warm-up. Resident memory also sees
    what the C allocator holds, the blocks only what the interpreter's own allocator does, free
    of the page-level and arena-level steps of its caches."""
    for _ in range(WARM_UP):
        call(name)
    gc.collect()
    rss, blocks = resident_bytes(), sys.getallocatedblocks()
    for _ in range(n):
        call(name)
    gc.collect()
    return {"rss": resident_bytes() - rss, "blocks": sys.getallocatedblocks() - blocks}


def subprocess_env():
    """The environment for a fresh interpreter that imports these same module files."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(gaussian.__file__))))))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    # One BLAS thread: NumPy's start-up otherwise spins a pool per process on shared cores.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    return env


def main(argv):
    mode, n = argv[1], int(argv[2])
    if mode == "calls":
        return 0 if run_calls(n) else 1
    if mode == "rss":
        names = argv[3:] or list(PATHS)
        print(json.dumps({name: growth(name, n) for name in names}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
