"""Fit many synthetic spectra, and resample a response in chunks, on a Dask cluster.

The demo's jobs (``examples/demo.py``) scaled out over a ``dask.distributed.LocalCluster`` of
worker processes, each with one thread, so that the workers never compete for a core:

1. N spectra, each from its own seed, generated and fitted by the demo's generator and peak
   fit, in batches as Dask tasks and again in a serial loop in this process; prints fits per
   second for both and checks that every fitted value is identical bit for bit;
2. the demo's response resampled by ``respgrid_cy`` over chunks of the requested incident
   energies, one Dask task per chunk, the chunks joined into one ``scipy.sparse.csr_matrix``
   (each chunk's row pointers offset by the values before it), checked equal bit for bit to
   a single call.

The tasks call the accelerated kernels on the workers: the kernel functions pickle by
reference (module and name), so a task that names one, or is one, imports the module there.
Run ``python examples/batch_fit.py --help`` for the options; needs the ``dask`` and ``demo``
extras (``pip install ".[dask,demo]"``).
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from dataclasses import dataclass, replace
from pathlib import Path

if __name__ == "__main__":
    # The serial fits run on one thread, as each worker's do (Dask sets the same variables for
    # the processes it starts); the libraries read them when they load.
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(variable, "1")

import numpy as np  # noqa: E402
import scipy.sparse  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the demo beside this file
import demo  # noqa: E402

from orvex.utils.numerics.accel.respgrid import respgrid_cy  # noqa: E402

# The fitted values kept per peak, in this order.
FIT_FIELDS = ("centre", "centre_err", "fwhm", "fwhm_err", "area", "area_err")


# --------------------------------------------------------------------------
# 1. batch fits


def fit_spectrum(cfg: demo.Config) -> np.ndarray:
    """Generate the spectrum of ``cfg.seed`` and fit it: one row of FIT_FIELDS per peak."""
    peaks, _ = demo.fit_peaks(demo.make_spectrum(cfg), cfg)
    return np.array([[getattr(p, f) for f in FIT_FIELDS] for p in peaks], dtype=np.float64)


def fit_batch(cfgs: list[demo.Config]) -> list[np.ndarray]:
    return [fit_spectrum(cfg) for cfg in cfgs]


def spectrum_configs(n: int, cfg: demo.Config) -> list[demo.Config]:
    return [replace(cfg, seed=cfg.seed + k) for k in range(n)]


def fit_serially(cfgs: list[demo.Config]) -> list[np.ndarray]:
    return fit_batch(cfgs)


def fit_on_cluster(client, cfgs: list[demo.Config], batch: int) -> list[np.ndarray]:
    """One task per batch of spectra: a task of a few fits keeps Dask's per-task cost small
    beside the work."""
    batches = [cfgs[k : k + batch] for k in range(0, len(cfgs), batch)]
    futures = client.map(fit_batch, batches, pure=False)
    return [fit for part in client.gather(futures) for fit in part]


def identical(a: np.ndarray, b: np.ndarray) -> bool:
    """Same dtype, shape and bytes: -0.0 differs from 0.0, a NaN equals the same NaN."""
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# --------------------------------------------------------------------------
# 2. chunked resampling


def join_chunks(parts, n_channels: int) -> scipy.sparse.csr_matrix:
    """One CSR matrix from the (row_ptr, col_indices, values) of consecutive row chunks: each
    chunk's row pointers count from 0, so they move up by the values of the chunks before it."""
    ptrs, cols, vals = [np.zeros(1, np.int64)], [], []
    for row_ptr, c, v in parts:
        ptrs.append(row_ptr[1:] + ptrs[-1][-1])
        cols.append(c)
        vals.append(v)
    row_ptr = np.concatenate(ptrs)
    return scipy.sparse.csr_matrix(
        (np.concatenate(vals), np.concatenate(cols), row_ptr),
        shape=(row_ptr.size - 1, n_channels))


def resample_in_chunks(client, reference: demo.Reference, energies: np.ndarray,
                       axis: np.ndarray, n_chunks: int) -> scipy.sparse.csr_matrix:
    """respgrid_cy itself is the task: the reference goes to every worker once, each task gets
    one chunk of the requested energies. The scattered arrays get keys of their own (not keys
    from their contents): a call right after another with the same reference would otherwise
    scatter under the keys the scheduler is still releasing from the first call, and its tasks
    can lose their inputs ("lost dependencies")."""
    shared = client.scatter([np.ascontiguousarray(reference.matrix),
                             np.array(reference.energies, dtype=np.float64),
                             np.array(reference.axis, dtype=np.float64),
                             np.array(axis, dtype=np.float64)], broadcast=True, hash=False)
    matrix, ref_e, ref_axis, req_axis = shared
    futures = [client.submit(respgrid_cy, matrix, ref_e, ref_axis, chunk, req_axis, pure=False)
               for chunk in np.array_split(np.asarray(energies, dtype=np.float64), n_chunks)]
    return join_chunks(client.gather(futures), axis.size)


def resample_at_once(reference: demo.Reference, energies: np.ndarray,
                     axis: np.ndarray) -> scipy.sparse.csr_matrix:
    parts = respgrid_cy(reference.matrix, np.array(reference.energies, dtype=np.float64),
                        np.array(reference.axis, dtype=np.float64),
                        np.asarray(energies, dtype=np.float64), np.array(axis, dtype=np.float64))
    return join_chunks([parts], axis.size)


def same_csr(a: scipy.sparse.csr_matrix, b: scipy.sparse.csr_matrix) -> bool:
    return (a.shape == b.shape and np.array_equal(a.indptr, b.indptr)
            and np.array_equal(a.indices, b.indices) and identical(a.data, b.data))


# --------------------------------------------------------------------------
# driver


@dataclass
class Outcome:
    serial_fits: list
    cluster_fits: list
    serial_seconds: float
    cluster_seconds: float
    fits_identical: bool
    chunked: scipy.sparse.csr_matrix
    single: scipy.sparse.csr_matrix
    resampling_identical: bool


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--spectra", type=int, default=400, help="spectra to fit (default 400)")
    parser.add_argument("--batch", type=int, default=10, help="spectra per task (default 10)")
    parser.add_argument("--workers", type=int, default=2,
                        help="worker processes, one thread each (default 2)")
    parser.add_argument("--chunks", type=int, default=8,
                        help="chunks of requested energies (default 8)")
    parser.add_argument("--rows", type=int, default=None,
                        help="requested incident energies to resample (default: the demo's)")
    parser.add_argument("--small", action="store_true",
                        help="the demo's small response configuration")
    return parser.parse_args(argv)


def run(client, args) -> Outcome:
    cfg = demo.SMALL if args.small else demo.Config()
    if args.rows is not None:
        cfg = replace(cfg, n_requested=args.rows)
    cfgs = spectrum_configs(args.spectra, cfg)
    workers = len(client.scheduler_info()["workers"])

    # A first small round loads the modules in every worker; it is not timed.
    fit_on_cluster(client, cfgs[:workers], 1)
    start = time.perf_counter()
    cluster_fits = fit_on_cluster(client, cfgs, args.batch)
    cluster_seconds = time.perf_counter() - start
    start = time.perf_counter()
    serial_fits = fit_serially(cfgs)
    serial_seconds = time.perf_counter() - start
    fits_identical = (len(serial_fits) == len(cluster_fits)
                      and all(map(identical, serial_fits, cluster_fits)))
    n = len(cfgs)
    print(f"fits: {n} spectra of {len(cfg.lines)} lines; serial {n / serial_seconds:.1f} fits/s, "
          f"{workers} workers {n / cluster_seconds:.1f} fits/s "
          f"(speed-up {serial_seconds / cluster_seconds:.2f}x); "
          f"fitted values {'identical' if fits_identical else 'DIFFER'} bit for bit", flush=True)

    reference = demo.make_reference_response(cfg)
    energies, axis = demo.requested_grid(reference, cfg)
    start = time.perf_counter()
    chunked = resample_in_chunks(client, reference, energies, axis, args.chunks)
    chunked_seconds = time.perf_counter() - start
    start = time.perf_counter()
    single = resample_at_once(reference, energies, axis)
    single_seconds = time.perf_counter() - start
    resampling_identical = same_csr(chunked, single)
    print(f"resampling: {energies.size} x {axis.size} in {args.chunks} chunks "
          f"{chunked_seconds:.2f} s, one call {single_seconds:.2f} s; CSR "
          f"{'identical' if resampling_identical else 'DIFFERS'} bit for bit", flush=True)
    return Outcome(serial_fits, cluster_fits, serial_seconds, cluster_seconds, fits_identical,
                   chunked, single, resampling_identical)


def start_cluster(workers: int):
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    return cluster, Client(cluster)


def main(argv=None) -> Outcome:
    args = parse_args(argv)
    cluster, client = start_cluster(args.workers)
    try:
        outcome = run(client, args)
    finally:
        client.close()
        cluster.close()
    if not (outcome.fits_identical and outcome.resampling_identical):
        sys.exit("the cluster's results differ from the serial ones")
    return outcome


if __name__ == "__main__":
    main(sys.argv[1:])
