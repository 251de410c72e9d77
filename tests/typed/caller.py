"""A caller written against the type stubs: mypy --strict checks it, and the tests run it.

Each `# type: ignore[...]` marks a call the stubs must refuse; under --strict an ignore that is
no longer needed is itself an error, so stubs that grow too permissive fail the check too.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from orvex.utils.numerics.accel.gaussian import multi_gaussian_cy, multi_gaussian_jacobian_cy
from orvex.utils.numerics.accel.respgrid import calculate_regions, respgrid_cy

if TYPE_CHECKING:
    from typing_extensions import assert_type
else:
    def assert_type(value, _type):
        return value

CSR = tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]


def peak_model(x: NDArray[np.float64], params: NDArray[np.float64]) -> NDArray[np.float64]:
    y = multi_gaussian_cy(x, params=params)
    jac = multi_gaussian_jacobian_cy(x=x, params=params)
    assert_type(jac, NDArray[np.float64])
    return y + jac[:, 0]


def boundaries(energy: float) -> list[float]:
    plain = calculate_regions(energy, 3000.0, None)
    escape = calculate_regions(E_p=np.float64(energy), max_value=3000, has_escape_peaks=True)
    return plain + escape


def resample(matrix: NDArray[np.float64], ref: NDArray[np.float64], axis: NDArray[np.float64],
             requested: NDArray[np.float64]) -> CSR:
    row_ptr, columns, values = respgrid_cy(matrix, ref, axis, requested, axis)
    assert_type(row_ptr, NDArray[np.int64])
    assert_type(columns, NDArray[np.int32])
    assert_type(values, NDArray[np.float64])
    return row_ptr, columns, values


def refused() -> None:
    """Calls the stubs reject; never run."""
    x = np.zeros(3)
    multi_gaussian_cy([1.0], x)  # type: ignore[arg-type]
    multi_gaussian_cy(x, None)  # type: ignore[arg-type]
    multi_gaussian_cy(x, x, x)  # type: ignore[call-arg]
    calculate_regions(1000.0, 3000.0, 1)  # type: ignore[arg-type]
    calculate_regions("1000", 3000.0, False)  # type: ignore[arg-type]
    respgrid_cy(x, x, x, x)  # type: ignore[call-arg]
    respgrid_cy(x, x, x, x, requested_axis=x)  # type: ignore[call-arg]


def main() -> CSR:
    x = np.linspace(0.0, 10.0, 11, dtype=np.float64)
    y = peak_model(x, np.array([2.0, 5.0, 1.5]))
    assert y.shape == (11,)
    assert len(boundaries(1500.0)) == 14
    ref = np.array([100.0, 200.0, 300.0])
    matrix = np.ones((3, 8))
    axis = np.linspace(10.0, 320.0, 8, dtype=np.float64)
    return resample(matrix, ref, axis, np.array([150.0, 250.0]))
