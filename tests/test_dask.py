"""The batch example on a real Dask cluster of two single-threaded worker processes: fits
identical bit for bit to the serial loop, and chunked resampling identical to one call."""

import importlib
import os
import sys
from argparse import Namespace
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("scipy",
                    reason="scipy is not installed (the demo extra: pip install '.[demo]')")
pytest.importorskip("dask.distributed",
                    reason="dask is not installed (the dask extra: pip install '.[dask]')")

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
WORKERS = 2


@pytest.fixture(scope="module")
def batch_fit():
    """The example imported by name, with its folder on sys.path: the workers, which start
    with this process's path, import it (and the demo) by the same names when a task needs it."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        yield importlib.import_module("batch_fit")
    finally:
        sys.path.remove(str(EXAMPLES))
        for name in ("batch_fit", "demo"):
            sys.modules.pop(name, None)
        while str(EXAMPLES) in sys.path:  # the example put its folder there too
            sys.path.remove(str(EXAMPLES))


@pytest.fixture(scope="module")
def client(batch_fit):
    cluster, client = batch_fit.start_cluster(WORKERS)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


def args(**changes):
    base = dict(spectra=8, batch=3, workers=WORKERS, chunks=3, rows=None, small=True)
    return Namespace(**{**base, **changes})


def test_the_cluster_has_one_thread_per_worker_process(client):
    assert sorted(client.nthreads().values()) == [1] * WORKERS
    pids = client.run(os.getpid)
    assert len(set(pids.values())) == WORKERS and os.getpid() not in pids.values()


def test_fits_on_the_cluster_are_the_serial_fits(batch_fit, client, capsys):
    outcome = batch_fit.run(client, args())
    printed = capsys.readouterr().out

    assert outcome.fits_identical and len(outcome.cluster_fits) == 8
    for serial, remote in zip(outcome.serial_fits, outcome.cluster_fits):
        assert serial.shape == (6, len(batch_fit.FIT_FIELDS))
        assert serial.tobytes() == remote.tobytes()
    # different seeds, different spectra: the comparison is not between copies of one fit
    assert len({fit.tobytes() for fit in outcome.serial_fits}) == 8
    # the kernels ran in the workers, which imported them there
    loaded = client.run(lambda: "orvex.utils.numerics.accel.gaussian" in sys.modules)
    assert all(loaded.values())
    assert printed.count("fits/s") == 2 and "identical bit for bit" in printed


@pytest.mark.parametrize("chunks", [1, 4, 61], ids=["one chunk", "four chunks", "empty chunks"])
def test_chunked_resampling_is_the_single_call(batch_fit, client, chunks):
    demo = batch_fit.demo
    reference = demo.make_reference_response(demo.SMALL)
    energies, axis = demo.requested_grid(reference, demo.SMALL)  # 60 rows
    chunked = batch_fit.resample_in_chunks(client, reference, energies, axis, chunks)
    row_ptr, col_indices, values = batch_fit.respgrid_cy(
        reference.matrix, reference.energies.copy(), reference.axis.copy(), energies, axis.copy())

    assert chunked.shape == (energies.size, axis.size)
    assert np.array_equal(chunked.indptr, row_ptr)
    assert np.array_equal(chunked.indices, col_indices)
    assert chunked.data.dtype == np.float64 and chunked.data.tobytes() == values.tobytes()
    assert batch_fit.same_csr(chunked, batch_fit.resample_at_once(reference, energies, axis))
