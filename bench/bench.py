"""Benchmarks: the native kernels side by side with what a user would write instead.

Run with `make bench`. Prints markdown tables (ready for the README): median times per call of the
kernels, of a NumPy-vectorised peer and of a numba @njit peer (its rows are skipped when numba is not
installed), each peer's result checked against ours in the same run, then the targets with PASS or
MISS. A target counts only when the results agree, so a fast wrong answer cannot pass.
"""
from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import threading
import time
import types
from dataclasses import dataclass

import numpy as np

import gaussian_peers as gp
import machine
import respgrid_peer as rp
from timing import (median_thread_times, median_times, minor_faults_per_call, peak_memory,
                    run_in_threads)

from orvex.utils.numerics.accel import gaussian as gaussian_module
from orvex.utils.numerics.accel import respgrid as respgrid_module
from orvex.utils.numerics.accel.gaussian import multi_gaussian_cy, multi_gaussian_jacobian_cy
from orvex.utils.numerics.accel.respgrid import calculate_regions, respgrid_cy

# The exponential may come from another library than the peers' and differ in the last bit of a
# term. Each rounding after it can add about one unit in the last place (the Jacobian's variance
# column has four), so agreement means within a few ulp; a missing, misplaced or misordered term is
# off by far more.
ULP_LIMIT = 8
RESPGRID_SIZES = (512, 2048, 4096, 8192)
DENSE_SIZES = (8192, 16384)
GROWTH_SIZES = (2048, 8192)
GROWTH_REPEATS = 31
THREAD_SIZE = 4096
THREAD_ENERGIES = (50, 200)
THREAD_COUNTS = (1, 2, 4)
REGIONS_CALLS = 2000  # calls of calculate_regions one thread makes in a row
SPIN_REPEATS = 7
# The targets and the paths the channel loop is compared on, as data beside this file.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "targets.json"), encoding="utf-8") as f:
    TARGETS = json.load(f)


@dataclass
class Target:
    what: str
    measured: float | None  # None: not measured in this run
    goal: float
    at_least: bool  # True: measured >= goal passes; False: measured <= goal passes
    agrees: bool
    unit: str = "x"

    def verdict(self):
        if self.measured is None:
            return "skipped"
        met = self.measured >= self.goal if self.at_least else self.measured <= self.goal
        if not self.agrees:
            return "MISS (results differ)"
        return "PASS" if met else "MISS"

    def row(self):
        goal = f"{'>=' if self.at_least else '<='} {self.goal:g}{self.unit}"
        if self.measured is None:
            shown = "-"
        elif self.unit == "x":
            # Two decimals near a goal like 1.5x, where one would round across it.
            shown = f"{self.measured:.2f}x" if self.measured < 10 else f"{self.measured:.1f}x"
        else:
            shown = f"{self.measured:.3g}{self.unit}"
        return f"| {self.what} | {goal} | {shown} | {self.verdict()} |"


def us(seconds):
    value = seconds * 1e6
    return f"{value:.3g} us" if value < 100 else f"{value:,.0f} us"


def ratio(slow, fast):
    return slow / fast if fast > 0 else float("inf")


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


# --- Gaussian model -------------------------------------------------------------------------------

GAUSSIAN_CASES = [
    ("model_spectrum", "`multi_gaussian_cy`, m = 4096, 16 Gaussians, spectrum-like", "model", gp.spectrum_like),
    ("model_dense", "`multi_gaussian_cy`, m = 4096, 16 Gaussians, dense", "model", gp.dense),
    ("model_small", "`multi_gaussian_cy`, m = 64, 2 Gaussians", "model", gp.small),
    ("jac_spectrum", "`multi_gaussian_jacobian_cy`, m = 4096, 16 Gaussians, spectrum-like", "jacobian", gp.spectrum_like),
    ("jac_dense", "`multi_gaussian_jacobian_cy`, m = 4096, 16 Gaussians, dense", "jacobian", gp.dense),
]


def check_cell(ulps):
    return f"{ulps} ulp" if ulps <= ULP_LIMIT else f"FAIL ({ulps} ulp)"


def bench_gaussian(numba_pair):
    ours = {"model": multi_gaussian_cy, "jacobian": multi_gaussian_jacobian_cy}
    numpy_peer = {"model": gp.numpy_model, "jacobian": gp.numpy_jacobian}
    numba_peer = dict(zip(("model", "jacobian"), numba_pair)) if numba_pair else {}
    rows, results = [], {}
    for key, label, kind, make in GAUSSIAN_CASES:
        x, params = make()
        contenders = [ours[kind], numpy_peer[kind]] + ([numba_peer[kind]] if numba_peer else [])
        reference = ours[kind](x, params)
        ulps = [gp.max_ulp(reference, f(x, params)) for f in contenders[1:]]
        times = median_times([lambda f=f: f(x, params) for f in contenders])
        results[key] = (times, ulps)
        row = [label, us(times[0]), us(times[1]), f"{ratio(times[1], times[0]):.1f}x", check_cell(ulps[0])]
        if numba_peer:
            row += [us(times[2]), f"{ratio(times[2], times[0]):.1f}x", check_cell(ulps[1])]
        else:
            row += ["skipped", "", ""]
        rows.append(row)
    header = ["case", "ours", "NumPy peer", "NumPy / ours", "NumPy agrees",
              "numba peer", "numba / ours", "numba agrees"]
    return table(header, rows), results


def gaussian_measurements(results, have_numba):
    """What the Gaussian rows measured, by the names targets.json gives them: (value, agrees)."""
    measured = {}
    for key, (times, ulps) in results.items():
        measured[f"{key}/numpy"] = (ratio(times[1], times[0]), ulps[0] <= ULP_LIMIT)
        measured[f"{key}/numba"] = ((ratio(times[2], times[0]), ulps[1] <= ULP_LIMIT) if have_numba
                                    else (None, True))
    small_times, small_ulps = results["model_small"]
    measured["model_small/time"] = (small_times[0] * 1e6, small_ulps[0] <= ULP_LIMIT)
    return measured


def targets_of(measured):
    """The targets of targets.json with what this run measured (None: not measured here)."""
    targets = []
    for t in TARGETS["targets"]:
        value, agrees = measured[t["measure"]]
        targets.append(Target(t["what"], value, t["goal"], t["at_least"], agrees, t.get("unit", "x")))
    return targets


# J as a rebound np.zeros may hand it back: C order writes the tiles in place, the others go through
# a native scratch tile copied out entry by entry.
JACOBIAN_LAYOUTS = {
    "C order": lambda shape: np.zeros(shape),
    "Fortran order": lambda shape: np.zeros(shape, order="F"),
    "columns stepped": lambda shape: np.zeros((shape[0], 2 * shape[1]))[:, ::2],
    "unaligned": lambda shape: np.zeros(8 * shape[0] * shape[1] + 1, dtype=np.uint8)[1:].view(np.float64)
    .reshape(shape),
}


def bench_jacobian_layouts():
    rows = []
    real_np = gaussian_module.np
    for name, make in (("spectrum-like", gp.spectrum_like), ("dense", gp.dense)):
        x, params = make()
        expected = multi_gaussian_jacobian_cy(x, params)
        calls, same = [], []
        for layout, zeros in JACOBIAN_LAYOUTS.items():
            rebound = types.SimpleNamespace(zeros=zeros, float64=np.float64)

            def call(rebound=rebound):
                gaussian_module.np = rebound
                try:
                    return multi_gaussian_jacobian_cy(x, params)
                finally:
                    gaussian_module.np = real_np
            calls.append(call)
            same.append(same_bits(np.ascontiguousarray(call()), expected))
        times = median_times(calls)
        for (layout, _), t, agrees in zip(JACOBIAN_LAYOUTS.items(), times, same):
            rows.append([f"{name}, J in {layout}", us(t), f"{ratio(t, times[0]):.2f}x",
                         "identical" if agrees else "FAIL (differs)"])
    header = ["`multi_gaussian_jacobian_cy`, m = 4096, 16 Gaussians", "ours", "/ C order", "bits"]
    return table(header, rows)


# --- Response resampling --------------------------------------------------------------------------

def bench_respgrid():
    rows, per_row, agree = [], {}, {}
    for channels in RESPGRID_SIZES:
        args = rp.response_fixture(channels)
        n_req = len(args[3])
        same = rp.identical(respgrid_cy(*args), rp.numpy_respgrid(*args))
        t_ours, t_peer = median_times([lambda: respgrid_cy(*args), lambda: rp.numpy_respgrid(*args)])
        per_row[channels] = (t_ours / n_req, t_peer / n_req)
        agree[channels] = same
        rows.append([channels, us(t_ours), us(t_ours / n_req), faults(lambda: respgrid_cy(*args)),
                     us(t_peer), us(t_peer / n_req), f"{ratio(t_peer, t_ours):.1f}x",
                     "identical" if same else "FAIL (differs)"])
    header = ["M = P channels", "ours", "ours per row", "ours: minor faults per call", "NumPy peer",
              "peer per row", "peer / ours", "bits"]
    lines = [table(header, rows), ""]
    growth = ratio(per_row[8192][0], per_row[2048][0])
    growth_peer = ratio(per_row[8192][1], per_row[2048][1])
    lines.append(f"Time per requested row, 2048 -> 8192 channels: ours {growth:.2f}x, "
                 f"NumPy peer {growth_peer:.2f}x (40 reference rows, 50 requested energies).")
    args = rp.response_fixture(FLOOR_SIZE)
    # Timed in turn with the call itself, so that both meet the same caches.
    t_call, t_floor = median_times([lambda: respgrid_cy(*args), row_floor_of(args)])
    n_req = len(args[3])
    lines.append(f"Floor per row, M = P = {FLOOR_SIZE}: {us(t_floor / n_req)} for the row's NumPy "
                 f"work alone (its share of the call's NumPy calls: `np.nansum` of the row, the "
                 f"reference rows' `np.sum` and division and `np.asarray` of their region lists, "
                 f"`np.max`, `np.empty`) and its {ROW_DIVISIONS} divisions a channel as NumPy divides; ours, timed in "
                 f"turn with it, {us(t_call / n_req)}: {ratio(t_call, t_floor):.2f}x the floor.")
    extra = {"floor": (ratio(t_call, t_floor), rp.identical(respgrid_cy(*args), rp.numpy_respgrid(*args)))}
    line, extra["loop"] = channel_loop_line(args)
    lines.append(line)
    return "\n".join(lines), per_row, agree, growth, extra


FLOOR_SIZE = 4096


def write_loop_rows(args, path):
    """The rows of a respgrid_cy call on `args` as its channel loop sees them, for the loop's own
    benchmark (bench/respgrid_loop.cpp): the axes, then per requested row its moved boundaries, both
    reference energies' boundaries, both scaled reference rows and dE, dR."""
    response, ref_indices, ref_axis, requested, axis = args
    top = np.max(axis)
    parts = [np.array([len(requested), axis.size, ref_axis.size], dtype=np.float64), axis, ref_axis]
    for E, j in zip(requested, rp.upper_references(ref_indices, requested)):
        A, B, moved, dE, dR = rp.moved_regions(E, top, ref_indices[j - 1], ref_indices[j])
        row_a = response[j - 1] / np.sum(response[j - 1])
        row_b = response[j] / np.sum(response[j])
        parts += [np.array([len(moved), dE, dR]), moved, A, B, row_a, row_b]
    np.concatenate(parts).astype(np.float64).tofile(path)


def channel_loop_line(args):
    """The channel loop alone, each kernel copy the CPU runs, from the binary the Makefile builds
    (ORVEX_LOOP_BENCH); a note where there is none."""
    binary = os.environ.get("ORVEX_LOOP_BENCH")
    if not binary or not os.path.exists(binary):
        return "Channel loop alone: not measured (`make bench` builds respgrid_loop_bench).", None
    path = os.path.join(os.path.dirname(os.path.abspath(binary)), "respgrid_loop_rows.bin")
    write_loop_rows(args, path)
    out = subprocess.run([binary, path], capture_output=True, text=True, check=True).stdout.split("\n")
    medians = {f[0]: float(f[2]) for f in (line.split() for line in out) if len(f) == 3}
    shown = ", ".join(f"{name} {us(t * 1e-6)}" for name, t in medians.items())
    ratio_line, wide = "", None
    paths = TARGETS["loop_paths"]
    if paths["wide"] in medians and paths["narrow"] in medians:
        wide = ratio(medians[paths["narrow"]], medians[paths["wide"]])
        display = machine.manifest("respgrid").display
        ratio_line = f"; {display(paths['wide'])} / {display(paths['narrow'])} {wide:.2f}x"
    return (f"Channel loop alone, M = P = {FLOOR_SIZE}, {len(args[3])} rows (each copy's blocks, "
            f"medians of repeats taken in turns): {shown}{ratio_line}."), wide


def row_floor_of(args):
    """A callable doing what no respgrid_cy call can do without, on arrays of the same sizes: the
    NumPy calls of numpy_calls_of and every division each requested row makes, five a channel
    (where the channel lies in its region, the two samples, the blend, the division by the row's
    sum), in one NumPy division a row over arrays that stay in the cache. NumPy's division may use
    narrower vectors than the widest kernel path: the divisions at the divider's own rate take less."""
    numpy_calls = numpy_calls_of(args)
    rng = np.random.default_rng(6)
    shape = (ROW_DIVISIONS, args[4].size)
    dividends, divisors, quotients = rng.random(shape) + 0.5, rng.random(shape) + 0.5, np.empty(shape)
    n_rows = len(args[3])

    def floor():
        numpy_calls()
        for _ in range(n_rows):
            np.divide(dividends, divisors, out=quotients)
    return floor


ROW_DIVISIONS = 5


def faults(fn):
    count = minor_faults_per_call(fn)
    return "n/a" if count is None else f"{count:.1f}"


DENSE_FAULTS = """
import sys
sys.path.insert(0, {here!r})
import respgrid_peer as rp
from timing import minor_faults_per_call
from orvex.utils.numerics.accel.respgrid import respgrid_cy
args = rp.dense_fixture({channels})
print(minor_faults_per_call(lambda: respgrid_cy(*args)))
"""


def dense_faults_in_child(channels):
    """Minor faults per call of the dense case in a process that makes only those calls: in this
    one, the peers' large temporaries have raised the allocator's thresholds, so that memory the
    module gives back is not returned to the system, and the faults a program that calls only
    respgrid_cy would see do not show."""
    code = DENSE_FAULTS.format(here=os.path.dirname(os.path.abspath(__file__)), channels=channels)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    value = proc.stdout.strip()
    return "n/a" if value == "None" else f"{float(value):.1f}"


def bench_respgrid_dense():
    """Results in which every entry is kept, beside the fixture above (about a fifth of the
    entries kept): the kept entries' blocks, which the module keeps for the next call, are most
    of the memory a call touches. Minor page faults per call in steady state, from getrusage, in
    this process and in one that makes only these calls."""
    rows = []
    for channels in DENSE_SIZES:
        args = rp.dense_fixture(channels)
        n_req = len(args[3])
        result = respgrid_cy(*args)
        same = rp.identical(result, rp.numpy_respgrid(*args))
        (t_ours,) = median_times([lambda: respgrid_cy(*args)])
        rows.append([f"{channels} x {n_req}", f"{len(result[2]):,}", us(t_ours), us(t_ours / n_req),
                     faults(lambda: respgrid_cy(*args)), dense_faults_in_child(channels),
                     "identical" if same else "FAIL (differs)"])
    header = ["dense: M = P channels x requested rows", "kept entries", "ours", "ours per row",
              "minor faults per call", "minor faults per call, calls alone", "bits"]
    return table(header, rows)


def concatenated(first, second):
    """The CSR result of two calls over consecutive halves of the requested energies, joined."""
    return (np.concatenate([first[0], second[0][1:] + first[0][-1]]),
            np.concatenate([first[1], second[1]]), np.concatenate([first[2], second[2]]))


def bench_growth_afresh():
    """Per-row growth from 2048 to 8192 channels when no call follows one of its own size: the
    sizes alternate call by call, each on inputs copied afresh, so that neither the inputs nor
    the memory an earlier call of the same size touched are warm, as in a program that resamples
    one response at a time."""
    fixtures = {m: rp.response_fixture(m) for m in GROWTH_SIZES}
    same = all(rp.identical(respgrid_cy(*args), rp.numpy_respgrid(*args)) for args in fixtures.values())
    samples = {m: [] for m in GROWTH_SIZES}
    for _ in range(GROWTH_REPEATS):
        for m in GROWTH_SIZES:
            args = [np.array(a, copy=True) for a in fixtures[m]]
            start = time.perf_counter()
            respgrid_cy(*args)
            samples[m].append(time.perf_counter() - start)
    n_req = len(fixtures[GROWTH_SIZES[0]][3])
    per_row = {m: statistics.median(samples[m]) / n_req for m in GROWTH_SIZES}
    growth = ratio(per_row[8192], per_row[2048])
    text = (f"Time per requested row, each size called afresh (sizes alternating, inputs copied "
            f"before each call; 40 reference rows, 50 requested energies): 2048 channels "
            f"{us(per_row[2048])}, 8192 channels {us(per_row[8192])}, growth {growth:.2f}x.")
    return text, growth, same


def bench_threads(n_req):
    response, ref_indices, ref_axis, requested, requested_axis = rp.response_fixture(THREAD_SIZE, n_req=n_req)
    half = len(requested) // 2

    def call(energies):
        return lambda: respgrid_cy(response, ref_indices, ref_axis, energies, requested_axis)

    whole, low, high = call(requested), call(requested[:half]), call(requested[half:])
    same = rp.identical(whole(), concatenated(low(), high()))
    one, two = median_thread_times([[whole], [low, high]])
    speedup = ratio(one, two)
    rows = [[f"1 thread, all {len(requested)} requested energies", us(one), "1.0x", ""],
            [f"2 threads, {half} + {len(requested) - half} requested energies", us(two),
             f"{speedup:.2f}x", "identical" if same else "FAIL (differs)"]]
    header = [f"`respgrid_cy`, M = P = {THREAD_SIZE}", "wall time", "speed-up", "bits"]
    return table(header, rows), speedup, same


def same_bits(a, b):
    """Two results (arrays, or tuples of arrays) alike in dtype, shape and every byte."""
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_bits(x, y) for x, y in zip(a, b))
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def in_a_row(fn, k):
    """k calls one after another, each result dropped before the next call (as each thread does)."""
    for _ in range(k):
        fn()


def bench_thread_counts():
    """k calls made by k threads at once against the same k calls made by one thread, for k = 1, 2,
    4: with the interpreter lock the Gaussian functions keep it for the whole call (about 1.0x); on
    a free-threaded interpreter every call runs at once. The k threads' results are checked against
    the one thread's, bit for bit."""
    x, params = gp.dense()
    args = rp.response_fixture(THREAD_SIZE)
    cases = [("`multi_gaussian_cy` dense", lambda: multi_gaussian_cy(x, params)),
             ("`multi_gaussian_jacobian_cy` dense", lambda: multi_gaussian_jacobian_cy(x, params)),
             (f"`respgrid_cy`, M = P = {THREAD_SIZE}, 50 requested energies", lambda: respgrid_cy(*args))]
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    rows = []
    for name, fn in cases:
        expected = fn()
        for k in THREAD_COUNTS:
            results, _ = run_in_threads([fn] * k)
            same = all(same_bits(r, expected) for r in results)
            one, many = median_thread_times([[lambda k=k: in_a_row(fn, k)], [fn] * k])
            rows.append([name, str(k), us(one), us(many), f"{ratio(one, many):.2f}x",
                         "identical" if same else "FAIL (differs)"])
    header = [f"k calls (interpreter lock {'on' if gil else 'off'})", "k", "1 thread, k calls in a row",
              "k threads, 1 call each", "speed-up", "bits"]
    return table(header, rows)


def regions_calls(n, E=1500.0, top=3000.0):
    """n calls of `respgrid.calculate_regions`, the function looked up on the module at each call
    as user code calls it; the last result. The module is a local here and the arguments are this
    thread's own floats (the call holds a reference to each argument, and a float shared by the
    threads would be contended as well), so the one object all the threads share is the function,
    which each lookup takes a reference to."""
    module = respgrid_module
    E, top = E + 0.0, top + 0.0
    result = None
    for _ in range(n):
        result = module.calculate_regions(E, top, True)
    return result


def bench_regions_threads():
    """k threads each making REGIONS_CALLS calls of `respgrid.calculate_regions` at once against one
    thread making all k * REGIONS_CALLS, for k = 1, 2, 4: the calls are short, so what limits them
    in threads is what they share. Free-threaded interpreters only (elsewhere the calls take turns
    under the interpreter lock, and the case is skipped with a line); each thread's last result is
    checked against one thread's, bit for bit. Returns the text and, by k, (speed-up, agrees)."""
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        return ("`calculate_regions` as `respgrid.calculate_regions` in threads: skipped, the "
                "interpreter lock is on."), {k: (None, True) for k in THREAD_COUNTS}
    expected = np.asarray(regions_calls(1), dtype=np.float64)
    rows, measured = [], {}
    for k in THREAD_COUNTS:
        results, _ = run_in_threads([lambda: regions_calls(REGIONS_CALLS)] * k)
        same = all(np.asarray(r, dtype=np.float64).tobytes() == expected.tobytes() for r in results)
        one, many = median_thread_times([[lambda k=k: regions_calls(k * REGIONS_CALLS)],
                                         [lambda: regions_calls(REGIONS_CALLS)] * k])
        measured[k] = (ratio(one, many), same)
        rows.append([str(k), us(one / (k * REGIONS_CALLS)), us(many / (k * REGIONS_CALLS)),
                     f"{ratio(one, many):.2f}x", "identical" if same else "FAIL (differs)"])
    header = ["`respgrid.calculate_regions(1500.0, 3000.0, True)`, k threads (lock off)",
              "1 thread, time per call", "k threads, wall time per call", "speed-up", "bits"]
    return table(header, rows), measured


def bench_beside_spinner():
    """One call alone, and the same call while another thread runs pure Python: each time the call
    asks for the interpreter lock back it may wait up to the switch interval."""
    args = rp.response_fixture(THREAD_SIZE)
    alone, beside = spin_beside(lambda: respgrid_cy(*args), SPIN_REPEATS)
    return (f"`respgrid_cy`, M = P = {THREAD_SIZE}, 50 requested energies: {us(alone)} alone, "
            f"{us(beside)} beside a thread spinning in pure Python (switch interval "
            f"{sys.getswitchinterval() * 1e3:g} ms).")


def numpy_calls_of(args):
    """A callable making the NumPy calls a respgrid_cy call on `args` makes with the interpreter
    lock held, on arrays of the same sizes: np.max of the requested axis, np.asarray of the region
    list of each reference row it uses (for the escape-peak flag it is used with), np.sum and the
    division of each such row, np.nansum of each requested row and the np.empty of the work rows
    and of the result. NumPy gives the lock up and takes it back inside the larger of them, so their
    time in two threads, or beside a thread that runs pure Python, bounds what the call itself can
    reach there."""
    response, ref_indices, _, requested, axis = args
    upper = np.maximum(np.searchsorted(ref_indices, requested, side="left"), 1)
    used = sorted(set(upper.tolist()) | set((upper - 1).tolist()))
    top = float(np.max(axis))
    flagged = {(int(j) + step, bool(ref_indices[j - 1] > rp.DOUBLE_ESCAPE)) for j in upper for step in (-1, 0)}
    region_lists = [rp.regions(float(ref_indices[j]), top, escape).tolist() for j, escape in sorted(flagged)]
    work_rows = np.random.default_rng(5).random((len(requested), axis.size))
    n_work = min(len(requested), 16)
    entries = int(respgrid_cy(*args)[0][-1]) if len(requested) else 0

    def calls():
        np.empty((n_work, axis.size), dtype=np.float64)
        np.max(axis)
        for values in region_lists:
            np.asarray(values, dtype=np.float64)
        for row in work_rows:
            np.nansum(row)
        for j in used:
            response[j] / np.sum(response[j])
        np.empty(len(requested) + 1, dtype=np.int64)
        np.empty(entries, dtype=np.int32)
        np.empty(entries, dtype=np.float64)
    return calls


def spin_beside(fn, repeats):
    """Median seconds of fn() alone and beside a thread spinning in pure Python."""
    def timed():
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start

    alone = statistics.median(timed() for _ in range(repeats))
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        beside = statistics.median(timed() for _ in range(repeats))
    finally:
        stop.set()
        spinner.join()
    return alone, beside


def bench_numpy_calls():
    args = rp.response_fixture(THREAD_SIZE)
    half = len(args[3]) // 2
    low = numpy_calls_of(args[:3] + (args[3][:half], args[4]))
    high = numpy_calls_of(args[:3] + (args[3][half:], args[4]))
    one, two = median_thread_times([[numpy_calls_of(args)], [low, high]])
    alone, beside = spin_beside(numpy_calls_of(args), SPIN_REPEATS)
    return (f"The NumPy calls alone of the 50-energy call above (`np.nansum` of each row, `np.sum` "
            f"and the division of each reference row used): {us(one)} in one thread, "
            f"{ratio(one, two):.2f}x that split over two threads as above; {us(alone)} alone and "
            f"{us(beside)} beside the spinning thread.")


# --- calculate_regions and peak memory ------------------------------------------------------------

def bench_extras():
    E, top = 1500.0, 3000.0
    ours = np.asarray(calculate_regions(E, top, True), dtype=np.float64)
    same = ours.tobytes() == rp.regions(E, top, True).tobytes()
    t_ours, t_peer = median_times([lambda: calculate_regions(E, top, True),
                                   lambda: rp.regions(E, top, True)])
    rows = [["`calculate_regions(1500.0, 3000.0, True)`", us(t_ours), us(t_peer),
             f"{ratio(t_peer, t_ours):.1f}x", "identical" if same else "FAIL (differs)"]]
    timing = table(["case", "ours", "Python peer", "peer / ours", "bits"], rows)

    x, params = gp.dense()
    args = rp.response_fixture(4096)
    cases = [("`multi_gaussian_cy` dense", lambda: multi_gaussian_cy(x, params),
              lambda: gp.numpy_model(x, params)),
             ("`multi_gaussian_jacobian_cy` dense", lambda: multi_gaussian_jacobian_cy(x, params),
              lambda: gp.numpy_jacobian(x, params)),
             ("`respgrid_cy`, M = P = 4096", lambda: respgrid_cy(*args),
              lambda: rp.numpy_respgrid(*args))]
    rows = [[name, f"{peak_memory(a) / 1e6:.2f} MB", f"{peak_memory(b) / 1e6:.2f} MB"]
            for name, a, b in cases]
    memory = table(["peak traced memory of one call", "ours", "NumPy peer"], rows)
    note = ("`respgrid_cy` gathers its kept entries into 48 KiB blocks that it keeps between calls, "
            "as many as the recent calls held at once, up to 64 MiB: blocks an earlier call made "
            "are not counted above.")
    return timing + "\n\n" + memory + "\n\n" + note


def main():
    numba_pair = gp.numba_peers()
    print("## Benchmarks (`make bench`)\n")
    print("\n".join(machine.describe()))
    print("- times: medians of interleaved repeats; ratios are peer time / our time")
    if numba_pair is None:
        print("- numba is not installed: its rows are skipped (`pip install '.[bench]'` adds it)")
    else:
        x, params = gp.small()
        for f in numba_pair:  # compile before timing
            f(x, params)
    print()
    sys.stdout.flush()

    text, gauss = bench_gaussian(numba_pair)
    print(text, end="\n\n", flush=True)
    print(bench_jacobian_layouts(), end="\n\n", flush=True)
    text, per_row, agree, growth, extra = bench_respgrid()
    print(text, end="\n\n", flush=True)
    print(bench_respgrid_dense(), end="\n\n", flush=True)
    text, afresh_growth, afresh_agrees = bench_growth_afresh()
    print(text, end="\n\n", flush=True)
    speedups = {}
    for n_req in THREAD_ENERGIES:
        text, speedup, threads_agree = bench_threads(n_req)
        speedups[n_req] = (speedup, threads_agree)
        print(text, end="\n\n", flush=True)
    print(bench_thread_counts(), end="\n\n", flush=True)
    text, regions_threads = bench_regions_threads()
    print(text, end="\n\n", flush=True)
    print(bench_beside_spinner(), end="\n\n", flush=True)
    print(bench_numpy_calls(), end="\n\n", flush=True)
    print(bench_extras(), end="\n\n", flush=True)

    measured = gaussian_measurements(gauss, numba_pair is not None)
    measured.update({
        "respgrid_4096/numpy": (ratio(per_row[4096][1], per_row[4096][0]), agree[4096]),
        "respgrid_4096/row_time": (per_row[4096][0] * 1e6, agree[4096]),
        "respgrid_4096/floor": extra["floor"],
        "loop/wide_vs_narrow": (extra["loop"], True),
        "growth": (growth, agree[2048] and agree[8192]),
        "growth_afresh": (afresh_growth, afresh_agrees),
    })
    measured.update({f"threads_{n_req}": result for n_req, result in speedups.items()})
    measured.update({f"regions_threads_{k}": result for k, result in regions_threads.items()})
    targets = targets_of(measured)
    print("| target | goal | measured | |\n|---|---|---|---|")
    print("\n".join(t.row() for t in targets))


if __name__ == "__main__":
    main()
