"""Fit the peaks of a synthetic gamma spectrum and resample a detector response.

The two jobs the accelerated numerics exist for, end to end, on data made
here from a fixed seed (nothing is downloaded or read from disk):

1. a 4096-channel HPGe-like spectrum (0.75 keV per channel) with a handful of
   photopeaks on a smooth continuum and Poisson counting noise; every peak
   region is fitted with ``scipy.optimize.least_squares`` using
   ``multi_gaussian_cy`` plus a linear background as the model and
   ``multi_gaussian_jacobian_cy`` (with the background columns appended) as
   the Jacobian;
2. a reference response matrix for a few tens of incident energies, built from
   a simple physical model (photopeak, Compton continuum up to the Compton
   edge, backscatter bump, escape peaks above 1022 keV), resampled by
   ``respgrid_cy`` to hundreds of incident energies on another
   deposited-energy axis.

One PNG figure shows both.  Run ``python examples/demo.py --help`` for the
options; ``make demo`` runs it with the defaults.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from contextlib import contextmanager
from dataclasses import dataclass, replace
from pathlib import Path

import numpy as np
import scipy.sparse
from scipy.optimize import least_squares
from scipy.special import erfc

import matplotlib

if __name__ == "__main__":
    # Run as a script, the demo has each module say which kernel path it chose as it is imported
    # below ("...: kernel path AVX-512 (avx3)" on stderr); ORVEX_ACCEL_VERBOSE=0 silences it.
    os.environ.setdefault("ORVEX_ACCEL_VERBOSE", "1")

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

from orvex.utils.numerics.accel.gaussian import (  # noqa: E402
    multi_gaussian_cy,
    multi_gaussian_jacobian_cy,
)
from orvex.utils.numerics.accel.respgrid import respgrid_cy  # noqa: E402

ELECTRON_MASS_KEV = 511.0
FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))


# --------------------------------------------------------------------------
# configuration


@dataclass(frozen=True)
class Line:
    """A gamma line of the synthetic source: nominal energy and photopeak area."""

    name: str
    energy: float  # keV
    area: float  # expected counts in the photopeak


DEFAULT_LINES = (
    Line("e+e- annih.", 510.999, 9000.0),
    Line("Kr-85", 514.0, 2500.0),  # sits 3 keV above the annihilation line
    Line("Cs-137", 661.657, 40000.0),
    Line("Co-60", 1173.228, 25000.0),
    Line("Co-60", 1332.492, 22000.0),
    Line("Tl-208", 2614.511, 6000.0),
)


@dataclass(frozen=True)
class Config:
    seed: int = 20240611
    n_channels: int = 4096
    kev_per_channel: float = 0.75
    lines: tuple = DEFAULT_LINES
    n_reference: int = 30
    reference_range: tuple = (100.0, 3000.0)  # keV, incident energy
    n_requested: int = 500
    n_requested_channels: int = 3000


# A configuration that runs in a second or two, for tests and quick looks.
SMALL = Config(n_reference=20, n_requested=60, n_requested_channels=800)


def channel_energies(n_channels, kev_per_channel):
    """Energy at the centre of each channel, in keV (the first one above 0)."""
    return (np.arange(n_channels, dtype=np.float64) + 0.5) * kev_per_channel


# --------------------------------------------------------------------------
# detector model (HPGe-like), shared by the spectrum and the response matrix


def fwhm_kev(energy):
    """Energy resolution: FWHM = sqrt(a + b E), about 2 keV at 1332 keV."""
    return np.sqrt(0.8 + 2.4e-3 * np.asarray(energy, dtype=np.float64))


def sigma_kev(energy):
    return fwhm_kev(energy) / FWHM_PER_SIGMA


def backscatter_energy(energy):
    return energy / (1.0 + 2.0 * energy / ELECTRON_MASS_KEV)


def photofraction(energy):
    """Share of the photons that deposit their full energy (the photopeak)."""
    return 1.0 / (1.0 + (energy / 300.0) ** 1.1)


def _gauss_pdf(t, centre, sigma):
    return np.exp(-0.5 * ((t - centre) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))


def _unit_density(values, t):
    """Scale a shape sampled on the uniform axis t to unit integral."""
    step = t[1] - t[0]
    return values / (values.sum() * step)


def response_components(energy, t):
    """Deposited-energy densities (per keV, per incident photon) for one energy.

    Returns a dict of the components, each already weighted by its share of
    the photons; their sum integrates to 1 over a wide enough axis.
    """
    energy = float(energy)
    sig = float(sigma_kev(energy))
    eps = energy / ELECTRON_MASS_KEV
    e_bs = backscatter_energy(energy)
    e_ce = energy - e_bs

    peak = photofraction(energy)
    # pair production rises slowly above its threshold; near threshold the
    # escape peaks are tiny (the Co-60 1173 keV single escape lands 0.6 keV
    # above the Cs-137 line and must stay far below its counting error)
    pair = (1.0 - 1022.0 / energy) ** 3 if energy > 1022.0 else 0.0
    single, double = 0.5 * pair * peak, 0.25 * pair * peak
    back = 0.03 * (1.0 - peak)
    multiple = 0.02 * (1.0 - peak)
    compton = 1.0 - peak - single - double - back - multiple

    parts = {"photopeak": peak * _gauss_pdf(t, energy, sig)}

    # Klein-Nishina distribution of the recoil-electron energy, 0 .. Compton
    # edge, with the edge smeared by the resolution and electron binding.
    s = np.clip(t, 0.0, e_ce) / energy
    kn = 2.0 + s**2 / (eps**2 * (1.0 - s) ** 2) + s / (1.0 - s) * (s - 2.0 / eps)
    sig_edge = math.hypot(float(sigma_kev(e_ce)), 0.004 * energy)
    edge = 0.5 * erfc((t - e_ce) / (math.sqrt(2.0) * sig_edge))
    parts["compton"] = compton * _unit_density(kn * edge, t)

    # multiple scattering fills the gap between the edge and the photopeak,
    # fading out towards the photopeak (no step under the peak, which the
    # linear background of the fit could not follow)
    gap = 0.5 * erfc((e_ce - t) / (math.sqrt(2.0) * sig_edge))
    gap *= np.clip((energy - t) / (energy - e_ce), 0.0, None)
    parts["multiple"] = multiple * _unit_density(gap, t)

    sig_bs = math.hypot(float(sigma_kev(e_bs)), 0.06 * e_bs)
    parts["backscatter"] = back * _gauss_pdf(t, e_bs, sig_bs)
    if pair > 0.0:
        parts["single escape"] = single * _gauss_pdf(t, energy - 511.0, float(sigma_kev(energy - 511.0)))
        parts["double escape"] = double * _gauss_pdf(t, energy - 1022.0, float(sigma_kev(energy - 1022.0)))
    return parts


# --------------------------------------------------------------------------
# 1. the spectrum


@dataclass
class Spectrum:
    energy: np.ndarray  # channel centres, keV
    counts: np.ndarray  # Poisson-sampled counts per channel (float64)
    expected: np.ndarray  # the noise-free expectation
    lines: tuple


def make_spectrum(cfg=Config()):
    """Synthetic spectrum: every line folded through the detector model, on a
    falling room background, with Poisson noise from ``cfg.seed``.

    The photopeaks are the Gaussian density at the channel centre times the
    channel width, which is what the fit model assumes too, so the fitted
    area and width compare directly with the truth.
    """
    t = channel_energies(cfg.n_channels, cfg.kev_per_channel)
    width = cfg.kev_per_channel
    expected = 250.0 * np.exp(-t / 180.0) + 4.0 * np.exp(-t / 1500.0)
    for line in cfg.lines:
        photons = line.area / photofraction(line.energy)
        expected += photons * width * sum(response_components(line.energy, t).values())
    rng = np.random.default_rng(cfg.seed)
    counts = rng.poisson(expected).astype(np.float64)
    return Spectrum(t, counts, expected, tuple(cfg.lines))


# --------------------------------------------------------------------------
# 2. peak fitting


@dataclass
class PeakFit:
    line: Line
    centre: float
    centre_err: float
    fwhm: float
    fwhm_err: float
    area: float
    area_err: float
    true_fwhm: float


@dataclass
class Region:
    lo: int  # first channel of the region
    hi: int  # one past the last channel
    x: np.ndarray
    counts: np.ndarray
    model: np.ndarray
    sigma: np.ndarray  # Poisson standard deviation used as weight
    chi2: float
    dof: int


def _model(x, params, x0):
    n = len(params) - 2
    return multi_gaussian_cy(x, params[:n]) + params[n] + params[n + 1] * (x - x0)


def _jacobian(x, params, x0):
    n = len(params) - 2
    jac = np.empty((x.size, n + 2))
    jac[:, :n] = multi_gaussian_jacobian_cy(x, params[:n])
    jac[:, n] = 1.0
    jac[:, n + 1] = x - x0
    return jac


def peak_regions(lines, kev_per_channel, n_channels):
    """Group the lines into fit regions: each line gets a window of 5 FWHM +
    4 keV either side; lines whose windows overlap are fitted together."""
    windows = []
    for line in sorted(lines, key=lambda ln: ln.energy):
        half = 5.0 * float(fwhm_kev(line.energy)) + 4.0
        lo, hi = line.energy - half, line.energy + half
        if windows and lo <= windows[-1][1]:
            windows[-1][1] = hi
            windows[-1][2].append(line)
        else:
            windows.append([lo, hi, [line]])
    out = []
    for lo, hi, group in windows:
        c_lo = max(int(math.floor(lo / kev_per_channel)), 0)
        c_hi = min(int(math.ceil(hi / kev_per_channel)) + 1, n_channels)
        out.append((c_lo, c_hi, group))
    return out


def _covariance(jac):
    # same pseudo-inverse as scipy's curve_fit: drop singular directions
    _, s, vt = np.linalg.svd(jac, full_matrices=False)
    keep = s > np.finfo(float).eps * max(jac.shape) * s[0]
    vt = vt[keep]
    return (vt.T / s[keep] ** 2) @ vt


def fit_region(x, counts, group, start_fwhm=2.0):
    """Fit one region; returns (params, covariance, model, sigma)."""
    x0 = 0.5 * (x[0] + x[-1])
    edge = max(3, x.size // 10)
    b_lo, b_hi = counts[:edge].mean(), counts[-edge:].mean()
    c1 = (b_hi - b_lo) / (x[-edge // 2] - x[edge // 2])
    p0, lower, upper = [], [], []
    for line in group:
        # start from the local maximum next to the nominal energy
        near = np.abs(x - line.energy) <= 1.0
        k = np.flatnonzero(near)[np.argmax(counts[near])]
        mu0 = x[k]
        bg = b_lo + c1 * (mu0 - x[edge // 2])
        p0 += [max(counts[k] - bg, 1.0), mu0, (start_fwhm / FWHM_PER_SIGMA) ** 2]
        lower += [0.0, mu0 - 2.0, 1e-3]
        upper += [np.inf, mu0 + 2.0, 25.0]
    p0 += [0.5 * (b_lo + b_hi), c1]
    lower += [-np.inf, -np.inf]
    upper += [np.inf, np.inf]
    params = np.array(p0)

    # First pass weighted by the counts, second by the first pass's model:
    # model weights avoid the low bias of data weights in sparse channels.
    sigma = np.sqrt(np.maximum(counts, 1.0))
    for _ in range(2):
        w = 1.0 / sigma
        sol = least_squares(
            lambda p: (_model(x, p, x0) - counts) * w,
            params,
            jac=lambda p: _jacobian(x, p, x0) * w[:, None],
            bounds=(lower, upper),
            x_scale="jac",
            method="trf",
        )
        params = sol.x
        sigma = np.sqrt(np.maximum(_model(x, params, x0), 1.0))
    w = 1.0 / sigma
    cov = _covariance(_jacobian(x, params, x0) * w[:, None])
    return params, cov, _model(x, params, x0), sigma


def fit_peaks(spectrum, cfg=Config()):
    """Fit every peak region of the spectrum; returns (peaks, regions)."""
    peaks, regions = [], []
    width = cfg.kev_per_channel
    for lo, hi, group in peak_regions(spectrum.lines, width, spectrum.energy.size):
        x = np.ascontiguousarray(spectrum.energy[lo:hi])
        y = np.ascontiguousarray(spectrum.counts[lo:hi])
        params, cov, model, sigma = fit_region(x, y, group)
        for i, line in enumerate(group):
            a, mu, var = params[3 * i : 3 * i + 3]
            c = cov[3 * i : 3 * i + 3, 3 * i : 3 * i + 3]
            root = math.sqrt(2.0 * math.pi * var)
            # area in counts: the Gaussian integral over keV, per channel width
            grad_area = np.array([root, 0.0, a * math.pi / root]) / width
            grad_fwhm = FWHM_PER_SIGMA / (2.0 * math.sqrt(var))
            peaks.append(
                PeakFit(
                    line=line,
                    centre=mu,
                    centre_err=math.sqrt(c[1, 1]),
                    fwhm=FWHM_PER_SIGMA * math.sqrt(var),
                    fwhm_err=grad_fwhm * math.sqrt(c[2, 2]),
                    area=a * root / width,
                    area_err=math.sqrt(grad_area @ c @ grad_area),
                    true_fwhm=float(fwhm_kev(line.energy)),
                )
            )
        chi2 = float(np.sum(((y - model) / sigma) ** 2))
        regions.append(Region(lo, hi, x, y, model, sigma, chi2, x.size - params.size))
    return peaks, regions


def format_fit_table(peaks, regions):
    head = (
        f"{'line':<12}{'true keV':>10}{'centre keV':>21}{'pull':>7}"
        f"{'true FWHM':>11}{'FWHM keV':>17}{'true area':>11}{'area counts':>19}"
    )
    rows = [head, "-" * len(head)]
    for p in peaks:
        pull = (p.centre - p.line.energy) / p.centre_err
        rows.append(
            f"{p.line.name:<12}{p.line.energy:>10.3f}"
            f"{p.centre:>12.3f} ± {p.centre_err:<6.3f}{pull:>+7.2f}"
            f"{p.true_fwhm:>11.3f}{p.fwhm:>9.3f} ± {p.fwhm_err:<5.3f}"
            f"{p.line.area:>11.0f}{p.area:>10.0f} ± {p.area_err:<6.0f}"
        )
    fits = ", ".join(
        f"{r.x[0]:.0f}-{r.x[-1]:.0f} keV {r.chi2 / r.dof:.2f}" for r in regions
    )
    rows.append(f"chi2/dof per region: {fits}")
    return "\n".join(rows)


# --------------------------------------------------------------------------
# 3. response matrix


@dataclass
class Reference:
    energies: np.ndarray  # incident energy of each row, ascending, keV
    axis: np.ndarray  # deposited energy of each column, keV
    matrix: np.ndarray  # (len(energies), len(axis)), probability per channel


def make_reference_response(cfg=Config()):
    """Reference response rows, geometrically spaced in incident energy, on
    the spectrum's own channel axis."""
    lo, hi = cfg.reference_range
    energies = np.geomspace(lo, hi, cfg.n_reference)
    energies[0], energies[-1] = lo, hi
    axis = channel_energies(cfg.n_channels, cfg.kev_per_channel)
    matrix = np.empty((energies.size, axis.size))
    for r, e in enumerate(energies):
        matrix[r] = sum(response_components(e, axis).values()) * cfg.kev_per_channel
    return Reference(energies, axis, matrix)


@dataclass
class Resampled:
    energies: np.ndarray  # requested incident energies, keV
    axis: np.ndarray  # requested deposited-energy axis, keV
    matrix: scipy.sparse.csr_matrix
    seconds: float


def requested_grid(reference, cfg=Config()):
    """Requested incident energies (strictly above the lowest reference energy,
    up to and including the highest) and a coarser deposited-energy axis that
    starts above 0 keV and ends at the reference axis's top."""
    lo, hi = reference.energies[0], reference.energies[-1]
    energies = np.linspace(lo, hi, cfg.n_requested + 1)[1:]
    top = reference.axis[-1]
    m = cfg.n_requested_channels
    axis = np.linspace(top / m, top, m)
    return energies, axis


def resample_response(reference, energies, axis, batch=100, progress=None):
    """Resample the reference response to the requested incident energies and
    deposited-energy axis; rows are built in batches so that progress can be
    shown, and the batches are joined into one CSR matrix."""
    ref_e = np.array(reference.energies, dtype=np.float64)  # writable copies
    ref_axis = np.array(reference.axis, dtype=np.float64)
    req_axis = np.array(axis, dtype=np.float64)
    energies = np.asarray(energies, dtype=np.float64)
    ptrs, cols, vals = [np.zeros(1, np.int64)], [], []
    start = time.perf_counter()
    for first in range(0, energies.size, batch):
        row_ptr, c, v = respgrid_cy(
            reference.matrix, ref_e, ref_axis, energies[first : first + batch], req_axis
        )
        ptrs.append(row_ptr[1:] + ptrs[-1][-1])
        cols.append(c)
        vals.append(v)
        if progress is not None:
            done = min(first + batch, energies.size)
            progress(done, energies.size, time.perf_counter() - start)
    seconds = time.perf_counter() - start
    matrix = scipy.sparse.csr_matrix(
        (np.concatenate(vals), np.concatenate(cols), np.concatenate(ptrs)),
        shape=(energies.size, req_axis.size),
    )
    # scipy trusts the index arrays; check them once, so a bad column index
    # fails here with a message rather than corrupting memory later on
    matrix.check_format(full_check=True)
    return Resampled(energies, req_axis, matrix, seconds)


def format_resampling_summary(res):
    n, m = res.matrix.shape
    sums = np.asarray(res.matrix.sum(axis=1)).ravel()
    return (
        f"resampled response: {n} x {m}, {res.matrix.nnz} stored values "
        f"(density {res.matrix.nnz / (n * m):.1%}), {res.seconds:.2f} s; "
        f"every row sums to 1 within {np.max(np.abs(sums - 1.0)):.1e}"
    )


# --------------------------------------------------------------------------
# 4. figure

FIGURE_DPI = 110


def _display_rows(reference, res, targets=(340.0, 1250.0, 2560.0)):
    """Requested rows near the target energies that fall strictly between two
    reference energies, with the indices of those neighbours."""
    rows = []
    for target in targets:
        i = int(np.argmin(np.abs(res.energies - target)))
        b = int(np.searchsorted(reference.energies, res.energies[i], side="left"))
        b = max(b, 1)
        rows.append((i, b - 1, b))
    return rows


def _escape_labels(spectrum, kev_per_channel, min_significance=6.0):
    """(energy, counts, text) of each escape peak that stands out of the
    noise: its expected height in the channel at its top is at least
    min_significance times the counting error of the expectation there."""
    e = spectrum.energy
    out = []
    for line in spectrum.lines:
        parts = response_components(line.energy, e)
        photons = line.area / photofraction(line.energy)
        for kind, offset in (("single escape", 511.0), ("double escape", 1022.0)):
            if kind not in parts:
                continue
            height = photons * kev_per_channel * parts[kind]
            k = int(np.argmax(height))
            if height[k] >= min_significance * math.sqrt(spectrum.expected[k]):
                near = np.abs(e - e[k]) <= 2.0
                top = int(np.flatnonzero(near)[np.argmax(spectrum.counts[near])])
                out.append((e[top], spectrum.counts[top], f"{line.name} {kind} {line.energy - offset:.0f}"))
    return out


def _place_labels(fig, ax, labels, curve, pad_px=3.0):
    """Annotate (x, y, text) points of ax.  Each label sits just above its
    point, to its right or else to its left, where it touches no label placed
    before it, the legend, nor the curve (x, y) drawn under it; where neither
    side is free it goes to the right, lifted clear above whatever it touched.
    The figure is drawn once first, so that the positions are the laid-out
    ones; the labels take no part in the layout."""
    anns = []
    for x, y, text in sorted(labels):
        a = ax.annotate(text, (x, y), xytext=(4, 2), textcoords="offset points",
                        fontsize=7, ha="left", va="bottom")
        a.set_in_layout(False)
        anns.append(a)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    legend = ax.get_legend()
    placed = [legend.get_window_extent(renderer)] if legend is not None else []
    to_data = ax.transData.inverted()
    cx, cy = curve
    points_per_px = 72.0 / fig.dpi

    def blocking_top(box):
        """The highest display y of what box touches, or None."""
        tops = [b.y1 for b in placed if box.padded(pad_px).overlaps(b)]
        (x0, _), (x1, _) = to_data.transform([(box.x0 - pad_px, 0.0), (box.x1 + pad_px, 0.0)])
        under = (cx >= x0) & (cx <= x1)
        if under.any():
            top = ax.transData.transform((x0, cy[under].max()))[1]
            if top >= box.y0 - pad_px:
                tops.append(top)
        return max(tops) if tops else None

    for a in anns:
        for offset, ha in (((4, 2), "left"), ((-4, 2), "right")):
            a.xyann = offset
            a.set_ha(ha)
            box = a.get_window_extent(renderer)
            if blocking_top(box) is None and ax.bbox.contains(box.x0, box.y1) \
                    and ax.bbox.contains(box.x1, box.y1):
                break
        else:
            a.xyann = (4, 2)
            a.set_ha("left")
            box = a.get_window_extent(renderer)
            for _ in range(len(placed) + 2):
                top = blocking_top(box)
                if top is None:
                    break
                dx, dy = a.xyann
                a.xyann = (dx, dy + (top + pad_px - box.y0) * points_per_px)
                box = a.get_window_extent(renderer)
        placed.append(box)
    return anns


def draw_figure(spectrum, peaks, regions, reference, res):
    """Spectrum with fit and residuals on the left, resampled response rows
    beside their two reference neighbours on the right; returns the figure."""
    fig = plt.figure(figsize=(16, 10.5), dpi=FIGURE_DPI, layout="constrained")
    outer = fig.add_gridspec(1, 2, width_ratios=[1.55, 1.0])
    left = outer[0].subgridspec(3, 1, height_ratios=[3.0, 1.0, 2.4])
    ax_s = fig.add_subplot(left[0])
    ax_r = fig.add_subplot(left[1], sharex=ax_s)
    zoom = left[2].subgridspec(2, len(regions), height_ratios=[3, 1])

    e = spectrum.energy
    kev_per_channel = e[1] - e[0]
    ax_s.step(e, np.maximum(spectrum.counts, 0.5), where="mid", lw=0.5, color="0.35", label="synthetic spectrum")
    for k, r in enumerate(regions):
        ax_s.plot(r.x, r.model, color="C3", lw=1.2, label="fit: Gaussians + linear background" if k == 0 else None)
        ax_r.plot(r.x, (r.counts - r.model) / r.sigma, ".", ms=2.5, color="C3")
    ax_s.set_yscale("log")
    ax_s.set_ylim(0.5, spectrum.counts.max() * 10.0)
    ax_s.set_ylabel("counts per channel")
    ax_s.set_title(f"Synthetic HPGe spectrum, {e.size} channels × {kev_per_channel:g} keV, Poisson noise")
    ax_s.legend(loc="upper right", fontsize=8)
    ax_r.axhline(0.0, color="0.5", lw=0.6)
    for lim in (-3, 3):
        ax_r.axhline(lim, color="0.7", lw=0.5, ls="--")
    ax_r.set_ylim(-5, 5)
    ax_r.set_ylabel("residual / σ")
    ax_r.set_xlabel("energy (keV)")
    ax_r.set_xlim(0.0, e[-1])
    # the spectrum shares its energy axis with the residuals right under it
    plt.setp(ax_s.get_xticklabels(), visible=False)

    for k, r in enumerate(regions):
        az = fig.add_subplot(zoom[0, k])
        azr = fig.add_subplot(zoom[1, k], sharex=az)
        az.errorbar(r.x, r.counts, yerr=r.sigma, fmt=".", ms=2.5, lw=0.5, color="0.3")
        fine = np.linspace(r.x[0], r.x[-1], 400)
        in_region = [p for p in peaks if r.x[0] <= p.line.energy <= r.x[-1]]
        az.plot(fine, np.interp(fine, r.x, r.model), color="C3", lw=0.8)
        az.set_title(" + ".join(f"{p.line.energy:.0f}" for p in in_region)
                     + f" keV, χ²/dof {r.chi2 / r.dof:.2f}", fontsize=8)
        az.set_ylabel("counts per channel", fontsize=7)
        az.tick_params(labelsize=6)
        plt.setp(az.get_xticklabels(), visible=False)
        azr.plot(r.x, (r.counts - r.model) / r.sigma, ".", ms=2.5, color="C3")
        azr.axhline(0.0, color="0.5", lw=0.5)
        azr.set_ylim(-4, 4)
        azr.set_ylabel("resid. / σ", fontsize=7)
        azr.set_xlabel("energy (keV)", fontsize=7)
        azr.tick_params(labelsize=6)

    # Response rows as probability per keV (unit-sum rows divided by their
    # channel width), so rows on axes of different binning compare directly.
    right = outer[1].subgridspec(3, 1)
    ref_width = reference.axis[1] - reference.axis[0]
    req_width = res.axis[1] - res.axis[0]
    dense = res.matrix
    for k, (i, a, b) in enumerate(_display_rows(reference, res)):
        ax = fig.add_subplot(right[k])
        for j, color in ((a, "C0"), (b, "C2")):
            row = reference.matrix[j] / reference.matrix[j].sum()
            ax.plot(reference.axis, row / ref_width, color=color, lw=0.7,
                    label=f"reference {reference.energies[j]:.0f} keV")
        row = dense.getrow(i).toarray().ravel()
        ax.plot(res.axis, np.where(row > 0, row, np.nan) / req_width, color="C3", lw=0.9,
                label=f"resampled {res.energies[i]:.1f} keV")
        ax.set_yscale("log")
        ax.set_ylim(1e-7, 2.0)
        ax.set_xlim(0.0, min(reference.energies[b] * 1.08 + 40.0, reference.axis[-1]))
        ax.set_ylabel("probability per keV")
        ax.set_xlabel("deposited energy (keV)")
        ax.legend(fontsize=7, loc="upper left")
        if k == 0:
            ax.set_title(f"Response rows: {res.matrix.shape[0]} resampled from {reference.energies.size} references")

    # Peak labels last, once every panel is in place: one per fit region
    # (the 511/514 doublet shares one), then the escape peaks.
    labels = []
    for r in regions:
        names = "\n".join(f"{p.line.name} {p.line.energy:.0f}" for p in peaks
                          if r.x[0] <= p.line.energy <= r.x[-1])
        k = int(np.argmax(r.counts))
        labels.append((r.x[k], r.counts[k], names))
    labels += _escape_labels(spectrum, kev_per_channel)
    _place_labels(fig, ax_s, labels, (e, np.maximum(spectrum.counts, 0.5)))
    return fig


def make_figure(spectrum, peaks, regions, reference, res, path):
    """Draw the figure (draw_figure) and write it to path as a PNG."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fig = draw_figure(spectrum, peaks, regions, reference, res)
    fig.savefig(path, dpi=FIGURE_DPI)
    plt.close(fig)
    return path


# --------------------------------------------------------------------------
# driver


@contextmanager
def step(label):
    print(f"{label} ...", end="", flush=True)
    start = time.perf_counter()
    yield
    print(f" {time.perf_counter() - start:.2f} s", flush=True)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="build", help="folder for the figure (default: build/)")
    parser.add_argument("--seed", type=int, default=Config.seed, help="seed of the counting noise")
    parser.add_argument("--small", action="store_true",
                        help="a small response configuration that runs in a second or two")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    cfg = replace(SMALL if args.small else Config(), seed=args.seed)
    total = time.perf_counter()

    with step(f"[1/5] synthetic spectrum ({cfg.n_channels} channels, seed {cfg.seed})"):
        spectrum = make_spectrum(cfg)
    with step(f"[2/5] fitting {len(cfg.lines)} peaks"):
        peaks, regions = fit_peaks(spectrum, cfg)
    print(format_fit_table(peaks, regions))
    with step(f"[3/5] reference response ({cfg.n_reference} incident energies)"):
        reference = make_reference_response(cfg)
    energies, axis = requested_grid(reference, cfg)
    print(f"[4/5] resampling to {energies.size} incident energies on {axis.size} channels")

    def progress(done, total_rows, seconds):
        print(f"      {done:>5}/{total_rows} rows  {seconds:6.2f} s", flush=True)

    res = resample_response(reference, energies, axis, progress=progress)
    print(format_resampling_summary(res))
    with step("[5/5] figure"):
        path = make_figure(spectrum, peaks, regions, reference, res, Path(args.out) / "demo.png")
    print(f"done in {time.perf_counter() - total:.1f} s; figure: {path}")
    return path


if __name__ == "__main__":
    main(sys.argv[1:])
