"""Detector-response resampling: region boundaries of a response row and the CSR resampler.

All energies, incident and deposited, are in keV.
"""

from typing import SupportsFloat, SupportsIndex

import numpy
from numpy.typing import NDArray

def calculate_regions(
    E_p: SupportsFloat | SupportsIndex,
    max_value: SupportsFloat | SupportsIndex,
    has_escape_peaks: bool | None,
) -> list[float]:
    """Deposited-energy boundaries of a response row at the incident energy ``E_p``.

    Plain form (``has_escape_peaks`` False or None), in this order and not sorted:
    ``[0, backscatter, Compton edge, E_p - 10, E_p + 10, max_value]``, with the backscatter
    energy ``E_p / (1 + 2 * E_p / 511)`` and the Compton edge ``E_p - backscatter``. Escape form
    (True): the same plus the single and double escape energies ``E_p - 511`` and
    ``E_p - 1022``, eight values sorted ascending. The first 0 is an ``int``.

    ``E_p`` and ``max_value`` go through ``float()``, whose errors pass on. Refuses with
    ``TypeError`` a flag that is not exactly True, False or None (``1`` and ``numpy.True_``
    included).
    """

def respgrid_cy(
    response_matrix: NDArray[numpy.float64],
    ref_indices: NDArray[numpy.float64],
    ref_E_axis: NDArray[numpy.float64],
    requested_indices: NDArray[numpy.float64],
    requested_E_axis: NDArray[numpy.float64],
) -> tuple[NDArray[numpy.int64], NDArray[numpy.int32], NDArray[numpy.float64]]:
    """Resample a response matrix to requested incident energies and deposited-energy axis.

    Row ``r`` of ``response_matrix`` is the response at incident energy ``ref_indices[r]``
    (ascending) over the deposited energies ``ref_E_axis``. Each row of the result belongs to
    one entry of ``requested_indices`` (in that order) and is interpolated between the two
    enclosing reference rows region by region (see :func:`calculate_regions`), on
    ``requested_E_axis``, scaled to unit sum ignoring NaN, with every value not above 1e-12
    dropped. Returns ``(row_ptr, col_indices, values)`` in CSR form, ready for
    ``scipy.sparse.csr_matrix((values, col_indices, row_ptr))``.

    Refuses with ``TypeError`` an argument that is not a ``numpy.ndarray`` (``None`` included),
    and with ``ValueError`` the wrong number of dimensions or elements other than native
    float64. When rows are requested, refuses with ``ValueError``: fewer than two
    reference energies, a requested energy outside ``[ref_indices[0], ref_indices[-1]]`` (NaN
    included), fewer matrix columns than ``ref_E_axis`` has entries, more than 2**31 requested
    channels, and read-only ``ref_indices``, ``ref_E_axis`` or ``requested_E_axis``. A matrix
    with fewer rows than the reference energies need raises NumPy's ``IndexError``.
    """
