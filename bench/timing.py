"""Timing helpers: medians of interleaved repeats, so that load from other processes on a shared
machine falls on every contender alike instead of on whichever happened to run during it."""
from __future__ import annotations

import statistics
import threading
import time
import tracemalloc

try:
    import resource
except ImportError:  # not on Windows
    resource = None

BATCH_SECONDS = 0.01  # one repeat: calls in a row for about this long, so that the clock's
                      # resolution and the loop's own cost vanish even for a 1 us call
REPEATS = 15


def calls_per_batch(fn, target=BATCH_SECONDS):
    """How many calls in a row take about `target` seconds."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= target / 2 or number >= 1 << 20:
            return max(1, int(number * target / max(elapsed, 1e-9)))
        number *= 4


def median_times(fns, repeats=REPEATS):
    """Median seconds per call of each callable; their repeats alternate."""
    numbers = [calls_per_batch(fn) for fn in fns]
    samples = [[] for _ in fns]
    for _ in range(repeats):
        for fn, number, out in zip(fns, numbers, samples):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            out.append((time.perf_counter() - start) / number)
    return [statistics.median(s) for s in samples]


def minor_faults_per_call(fn, calls=20, warm=3):
    """Minor page faults of the process per call of fn, in steady state (after `warm` calls), as
    getrusage counts them around `calls` calls in a row; None where there is no getrusage."""
    if resource is None:
        return None
    for _ in range(warm):
        fn()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def run_in_threads(jobs, rounds=1):
    """Runs each callable `rounds` times in its own thread, all threads released at once; returns
    the last results and the wall time per round from the release to the last thread's end."""
    results = [None] * len(jobs)
    gate = threading.Barrier(len(jobs) + 1)

    def worker(k):
        gate.wait()
        for _ in range(rounds):
            results[k] = jobs[k]()

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(len(jobs))]
    for t in threads:
        t.start()
    gate.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return results, (time.perf_counter() - start) / rounds


def median_thread_times(layouts, repeats=REPEATS):
    """Median wall time per round of each layout, a list of callables run side by side in threads;
    the layouts' repeats alternate, and every layout runs as many rounds as the first needs to last
    about ten batches."""
    _, once = run_in_threads(layouts[0])
    rounds = max(1, int(10 * BATCH_SECONDS / max(once, 1e-9)))
    samples = [[] for _ in layouts]
    for _ in range(repeats):
        for jobs, out in zip(layouts, samples):
            out.append(run_in_threads(jobs, rounds)[1])
    return [statistics.median(s) for s in samples]


def peak_memory(fn):
    """Peak of Python-tracked memory (NumPy's buffers included) during one call, in bytes."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
