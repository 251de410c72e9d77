"""Gaussian peak model: the model function of a least-squares peak fit and its Jacobian.

Energies (``x`` and every centre) are in keV, variances in keV squared; amplitudes are in the
unit of the result (counts, usually). Both functions take one-dimensional float64 arrays of any
stride, read them only, and return a new array.
"""

import numpy
from numpy.typing import NDArray

def multi_gaussian_cy(
    x: NDArray[numpy.float64], params: NDArray[numpy.float64]
) -> NDArray[numpy.float64]:
    """The sum of unnormalised Gaussian peaks at every point of ``x``.

    ``params`` is flat: one ``(amplitude, centre, variance)`` triple per peak (the variance,
    not the standard deviation); one or two values left over at the end are ignored. Returns
    ``y`` of the length of ``x`` with ``y[j] = sum(A * exp(-(x[j] - mu)**2 / (2 * variance)))``.

    Refuses with ``TypeError`` an argument that is not a ``numpy.ndarray`` (``None`` included),
    and with ``ValueError`` an array that is not one-dimensional or whose elements are not
    native float64; nothing is converted. A zero, negative or non-finite
    variance raises nothing and gives what IEEE arithmetic gives.
    """

def multi_gaussian_jacobian_cy(
    x: NDArray[numpy.float64], params: NDArray[numpy.float64]
) -> NDArray[numpy.float64]:
    """The Jacobian of :func:`multi_gaussian_cy` with respect to ``params``.

    Returns ``J`` of shape ``(len(x), len(params))``: for each point and peak the derivatives
    by amplitude, centre (per keV) and variance (per keV squared), in the order of ``params``;
    the columns of leftover values stay 0.0.

    Refuses the same arguments as :func:`multi_gaussian_cy`.
    """
