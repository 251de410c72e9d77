"""A NumPy version of respgrid_cy, vectorised over the channels of each requested row, that gives
the module's answers bit for bit, and the response fixture the benchmark resamples.

The module searches its lists front to back ("first position at which not x > R[j]"). A plain-form
region list is not sorted below 1022 keV (the backscatter energy stands ahead of a smaller Compton
edge), so a sorted search of the list itself would find other regions. A sorted search of the list's
prefix maximum, with NaN taken as +inf, finds exactly the linear scan's position: the first entry
that is at least x, or NaN, is the first place where the prefix maximum reaches x.
"""
from __future__ import annotations

import numpy as np

DOUBLE_ESCAPE = 1022.0
KEEP_ABOVE = 1e-12


def regions(E_p, top, escape):
    """The region boundaries of one incident energy, in the module's order of operations."""
    E_bs = E_p / (((E_p + E_p) / 511.0) + 1.0)
    values = [0.0, E_bs, E_p - E_bs, E_p - 10.0, E_p + 10.0]
    if escape:
        values += [E_p - 511.0, E_p - 1022.0, top]
        values.sort()
    else:
        values.append(top)
    return np.asarray(values, dtype=np.float64)


def searchable(values):
    """The prefix maximum of `values`, NaN taken as +inf: sorted, and first reaching x where the
    linear scan stops."""
    return np.maximum.accumulate(np.where(np.isnan(values), np.inf, values))


def first_not_below(prefix_max, x):
    """Per element of x, the first position k with not (x > values[k]); len(values) if none."""
    k = np.searchsorted(prefix_max, x, side="left")
    k[np.isnan(x)] = 0  # NaN > anything is false: the scan stops at once
    return k


def sample(axis, axis_prefix_max, row, x):
    """The row interpolated linearly at x; NaN at or below the first axis value and above the last."""
    k = first_not_below(axis_prefix_max, x)
    inside = (k > 0) & (k < len(axis))
    hi = np.where(inside, k, 1)
    e0, e1 = axis[hi - 1], axis[hi]
    r0, r1 = row[hi - 1], row[hi]
    value = (((r1 - r0) * (x - e0)) / (e1 - e0)) + r0
    return np.where(inside, value, np.nan)


def upper_references(ref_indices, requested_indices):
    """For each requested energy the index j of its interval's upper reference energy (at least 1)."""
    return np.maximum(first_not_below(searchable(ref_indices), requested_indices), 1)


def moved_regions(E, top, E_a, E_b):
    """The region boundaries of both reference energies (A, B), those moved to E (R), and E - E_a,
    E_b - E_a, as the module makes them."""
    escape = bool(E_a > DOUBLE_ESCAPE)
    A, B = regions(E_a, top, escape), regions(E_b, top, escape)
    dE, dR = E - E_a, E_b - E_a
    return A, B, ((dE / dR) * (B - A)) + A, dE, dR


def build_row(E, E_axis, top, ref_axis, ref_prefix_max, E_a, row_a, E_b, row_b):
    """One requested row before its normalisation, channel by channel as the module builds it."""
    A, B, R, dE, dR = moved_regions(E, top, E_a, E_b)
    L = len(R)
    j = first_not_below(searchable(R), E_axis)
    inside = (j > 0) & (j < L)
    hi = np.where(inside, j, 1)
    lo_R = R[hi - 1]
    t = (E_axis - lo_R) / (R[hi] - lo_R)
    xA = ((A[hi] - A[hi - 1]) * t) + A[hi - 1]
    xB = ((B[hi] - B[hi - 1]) * t) + B[hi - 1]
    valB = sample(ref_axis, ref_prefix_max, row_b, xB)
    valA = sample(ref_axis, ref_prefix_max, row_a, xA)
    out = ((dE * (valB - valA)) / dR) + valA
    return np.where(inside, out, np.nan)


def numpy_respgrid(response_matrix, ref_indices, ref_E_axis, requested_indices, requested_E_axis):
    top = np.max(requested_E_axis)
    ref_prefix_max = searchable(ref_E_axis)
    upper = upper_references(ref_indices, requested_indices)
    scaled = {}

    def scaled_row(j):
        if j not in scaled:
            scaled[j] = response_matrix[j] / np.sum(response_matrix[j])
        return scaled[j]

    row_ptr, columns, values = [0], [], []
    for E, j in zip(requested_indices, upper):
        row = build_row(E, requested_E_axis, top, ref_E_axis, ref_prefix_max,
                        ref_indices[j - 1], scaled_row(j - 1), ref_indices[j], scaled_row(j))
        row = row / np.nansum(row)
        keep = np.flatnonzero(row > KEEP_ABOVE)
        columns.append(keep)
        values.append(row[keep])
        row_ptr.append(row_ptr[-1] + len(keep))
    return (np.asarray(row_ptr, dtype=np.int64),
            np.concatenate(columns).astype(np.int32) if columns else np.zeros(0, np.int32),
            np.concatenate(values) if values else np.zeros(0))


def identical(ours, theirs):
    """True when both results hold the same arrays, element type and bits included."""
    return len(ours) == len(theirs) and all(
        a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
        for a, b in zip(ours, theirs))


# --- the fixture ----------------------------------------------------------------------------------

def response_fixture(channels, n_ref=40, n_req=50, top=3100.0, seed=3):
    """A detector response: 40 reference rows from 60 keV to 3 MeV (below 255.5 keV the plain-form
    lists are unsorted, above 1022 keV the escape peaks come in), each a Compton continuum up to its
    edge, a backscatter bump, the photopeak and, above 1022 keV, the escape peaks; `channels` on
    both the reference and the requested axis, the two axes offset by a fraction of a channel."""
    rng = np.random.default_rng(seed)
    ref_indices = np.geomspace(60.0, 3000.0, n_ref)
    width = top / channels
    ref_axis = (np.arange(channels) + 0.5) * width
    rows = []
    for E in ref_indices:
        E_bs = E / (1.0 + 2.0 * E / 511.0)
        edge = E - E_bs
        sigma = 1.0 + 0.002 * E
        row = np.where(ref_axis < edge, 1.0 + 0.3 * ref_axis / edge, 0.0)
        row += 2.0 * np.exp(-0.5 * ((ref_axis - E_bs) / (3 * sigma)) ** 2)
        row += 40.0 * np.exp(-0.5 * ((ref_axis - E) / sigma) ** 2)
        if E > DOUBLE_ESCAPE:
            row += 5.0 * np.exp(-0.5 * ((ref_axis - (E - 511.0)) / sigma) ** 2)
            row += 2.0 * np.exp(-0.5 * ((ref_axis - (E - 1022.0)) / sigma) ** 2)
        rows.append(row * rng.uniform(0.95, 1.05, channels))
    response = np.array(rows)
    # Spread like the reference energies, so that every kind of interval gets its share.
    requested = np.sort(np.exp(rng.uniform(np.log(ref_indices[0]), np.log(ref_indices[-1]), n_req)))
    requested_axis = (np.arange(channels) + 0.3) * width
    return response, ref_indices, ref_axis, requested, requested_axis


def dense_fixture(channels, n_req=50):
    """Three broad reference rows that are above the threshold in every channel, so that every
    entry of every requested row is kept: the most memory a result of this size can take."""
    axis = np.linspace(1.0, 3000.0, channels)
    energies = np.array([500.0, 1500.0, 2500.0])
    response = np.vstack([1.0 + np.exp(-0.5 * ((axis - E) / 400.0) ** 2) for E in energies])
    return response, energies, axis.copy(), np.linspace(510.0, 2490.0, n_req), axis.copy()
