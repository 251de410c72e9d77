"""The demo's two jobs on a small configuration: peak fit and response resampling."""

import importlib.util
import math
import sys
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

# The demo needs the demo extra; with the test extra alone its tests are skipped, not errors.
pytest.importorskip("scipy", reason="scipy is not installed (the demo extra: pip install '.[demo]')")
pytest.importorskip("matplotlib",
                    reason="matplotlib is not installed (the demo extra: pip install '.[demo]')")

DEMO_PATH = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("orvex_demo", DEMO_PATH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up here
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        sys.modules.pop(spec.name, None)


@pytest.fixture(scope="module")
def cfg(demo):
    return demo.SMALL


@pytest.fixture(scope="module")
def resampled(demo, cfg):
    reference = demo.make_reference_response(cfg)
    energies, axis = demo.requested_grid(reference, cfg)
    # batches smaller than the row count exercise the joining of batches
    return reference, demo.resample_response(reference, energies, axis, batch=25)


def test_fit_recovers_every_line_within_three_sigma(demo, cfg):
    peaks, regions = demo.fit_peaks(demo.make_spectrum(cfg), cfg)

    assert sorted(p.line.energy for p in peaks) == sorted(ln.energy for ln in cfg.lines)
    # the 511/514 doublet is one region fitted with two Gaussians
    assert len(regions) == len(cfg.lines) - 1
    for p in peaks:
        # an uncertainty off by a large factor either way would make the
        # three-sigma checks meaningless: compare with the counting limit
        # sigma / sqrt(N) of a peak centre
        limit = p.true_fwhm / demo.FWHM_PER_SIGMA / math.sqrt(p.line.area)
        assert 0.5 * limit < p.centre_err < 3.0 * limit, p
        assert abs(p.centre - p.line.energy) < 3.0 * p.centre_err, p
        assert abs(p.fwhm - p.true_fwhm) < 3.0 * p.fwhm_err, p
        assert abs(p.area - p.line.area) < 3.0 * p.area_err, p


def test_fit_is_unbiased_and_its_uncertainties_are_honest(demo, cfg):
    # pulls (fit - truth) / uncertainty over several noise realisations: per
    # line their mean must be near 0 (a neighbouring line or a background
    # shape the fit cannot follow shows up here), and pooled their spread
    # near 1 (uncertainties scaled wrongly)
    seeds = range(1, 9)
    pulls = {"centre": [], "fwhm": [], "area": []}
    for seed in seeds:
        run = replace(cfg, seed=seed)
        peaks, _ = demo.fit_peaks(demo.make_spectrum(run), run)
        pulls["centre"].append([(p.centre - p.line.energy) / p.centre_err for p in peaks])
        pulls["fwhm"].append([(p.fwhm - p.true_fwhm) / p.fwhm_err for p in peaks])
        pulls["area"].append([(p.area - p.line.area) / p.area_err for p in peaks])
    for name, values in pulls.items():
        values = np.array(values)  # (seed, line)
        means = values.mean(axis=0)
        assert np.all(np.abs(means) < 4.0 / math.sqrt(len(seeds))), (name, means)
        rms = math.sqrt(np.mean(values**2))
        assert 0.6 < rms < 1.5, (name, rms)


def test_spectrum_is_reproducible_and_seeded(demo, cfg):
    first, again = demo.make_spectrum(cfg), demo.make_spectrum(cfg)
    other = demo.make_spectrum(replace(cfg, seed=cfg.seed + 1))
    np.testing.assert_array_equal(first.counts, again.counts)
    assert not np.array_equal(first.counts, other.counts)
    np.testing.assert_array_equal(first.expected, other.expected)


def test_every_resampled_row_sums_to_one(resampled):
    _, res = resampled
    n, m = res.matrix.shape
    assert (n, m) == (res.energies.size, res.axis.size)
    sums = np.asarray(res.matrix.sum(axis=1)).ravel()
    # the module drops values not above 1e-12 after scaling each row to unit
    # sum, so a row can fall short of 1 by at most m * 1e-12
    np.testing.assert_allclose(sums, 1.0, rtol=0.0, atol=m * 1e-12 + 1e-13)
    assert np.all(res.matrix.data > 1e-12)


def test_resampled_photopeak_sits_at_the_requested_energy(resampled):
    reference, res = resampled
    assert res.energies[0] > reference.energies[0]
    assert res.energies[-1] <= reference.energies[-1]
    dense = res.matrix.toarray()
    peak_at = res.axis[np.argmax(dense, axis=1)]
    width = res.axis[1] - res.axis[0]
    np.testing.assert_array_less(np.abs(peak_at - res.energies), width)


def test_main_writes_the_figure(demo, tmp_path, capsys):
    out = tmp_path / "figures"
    path = demo.main(["--small", "--out", str(out)])
    printed = capsys.readouterr().out

    assert path.parent == out
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert path.stat().st_size > 10_000
    assert str(path) in printed.splitlines()[-1]
    assert "resampled response: 60 x 800" in printed


def test_figure_labels_every_axis_and_no_peak_label_touches_another(demo, cfg, resampled):
    import matplotlib.pyplot as plt

    spectrum = demo.make_spectrum(cfg)
    peaks, regions = demo.fit_peaks(spectrum, cfg)
    reference, res = resampled
    fig = demo.draw_figure(spectrum, peaks, regions, reference, res)
    try:
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        for ax in fig.axes:
            assert ax.get_ylabel(), ax
            # the spectrum shares its energy axis with the residuals below it
            if any(t.get_visible() for t in ax.get_xticklabels()):
                assert ax.get_xlabel(), ax
        spectrum_ax = fig.axes[0]
        labels = [t for t in spectrum_ax.texts if t.get_text()]
        texts = [t.get_text() for t in labels]
        # Tl-208's escape peaks stand out of the noise and are named
        assert "Tl-208 single escape 2104" in texts and "Tl-208 double escape 1593" in texts
        boxes = [t.get_window_extent(renderer) for t in labels]
        boxes.append(spectrum_ax.get_legend().get_window_extent(renderer))
        for i, box in enumerate(boxes):
            assert spectrum_ax.bbox.contains(box.x0, box.y0) and spectrum_ax.bbox.contains(box.x1, box.y1)
            for other in boxes[i + 1:]:
                assert not box.padded(1.0).overlaps(other), (texts, i)
    finally:
        plt.close(fig)
