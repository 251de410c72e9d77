"""What the respgrid tests share: the names its traceback entries carry, exact-error and
CSR comparisons, stand-ins for the module global np, and the detector responses and
small problems the calls are made on."""

import types

import numpy as np
import pytest

from orvex.utils.numerics.accel import respgrid

MODULE = "orvex.utils.numerics.accel.respgrid"
SOURCE = "orvex/utils/numerics/accel/respgrid"
CR = MODULE + ".calculate_regions"
RC = MODULE + ".respgrid_cy"
# The flag refusal names the type as its tp_name: numpy.bool in NumPy 2, numpy.bool_ in 1.x.
NUMPY_BOOL = "numpy." + type(np.True_).__name__
IRR = MODULE + ".interpolate_response_row"
NAMES = ("response_matrix", "ref_indices", "ref_E_axis",
         "requested_indices", "requested_E_axis")


# ---------------------------------------------------------------- helpers


def entries(exc):
    """(name, file, line) of the respgrid module's traceback entries, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith(MODULE + "."):
            found.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return found


def raises_exact(exc_type, message, func, *args, **kwargs):
    with pytest.raises(exc_type) as info:
        func(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    return info.value


def same_list(got, expected):
    assert type(got) is list
    assert [(type(v), repr(v)) for v in got] == [(type(v), repr(v)) for v in expected]


def assert_csr_equal(got, expected):
    assert type(got) is tuple and len(got) == 3
    for g, e, dtype in zip(got, expected, (np.int64, np.int32, np.float64)):
        assert type(g) is np.ndarray and g.ndim == 1
        assert g.dtype == dtype and g.shape == e.shape
    assert np.array_equal(got[0], expected[0])
    assert np.array_equal(got[1], expected[1])
    assert np.array_equal(got[2].view(np.int64), expected[2].view(np.int64))


def driver_entries_ok(exc, inner=()):
    """Two driver entries (definition line outermost), then `inner` names."""
    found = entries(exc)
    assert [name for name, _, _ in found] == [RC, RC, *inner]
    assert all(path == SOURCE for _, path, _ in found)
    first = respgrid.respgrid_cy.__code__.co_firstlineno
    assert found[0][2] == first
    assert found[1][2] > first
    return found[1][2]


def numpy_namespace(**overrides):
    """Stand-in for the module global np with the attributes the module uses."""
    names = ("empty", "float64", "sum", "nansum", "max", "asarray", "int64", "int32")
    ns = types.SimpleNamespace(**{name: getattr(np, name) for name in names})
    for name, value in overrides.items():
        setattr(ns, name, value)
    return ns


class Reached(Exception):
    """Raised by stand-ins for NumPy functions the call must not reach."""


def refuse(name):
    def call(*args, **kwargs):
        raise Reached(name)
    return call


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def zero_row(problem):
    rm = problem.response_matrix
    rm[5] = 0.0
    return {"response_matrix": rm}


# ---------------------------------------------------------------- inputs


REF_ENERGIES = (100.0, 200.0, 300.0, 400.0, 511.0, 662.0, 800.0,
                1000.0, 1022.0, 1173.2, 1332.5, 2000.0, 3000.0)
# Unsorted, repeated, equal to reference energies (the first and the last
# included), on both sides of 1022 keV.
REQUESTED = (1000.0, 150.0, 3000.0, 100.0, 1022.0, 1100.0, 1250.0, 662.0,
             2500.0, 150.0, 511.0, 1332.5, 101.5, 2999.0)
AXES = {
    # (offset of the reference axis, requested axis)
    # Reference axis from 3 keV; requested channels at 0 keV (no region) and
    # below the reference axis, the top one inside it.
    "inside": (3.0, np.concatenate([[0.0, 1.0], np.linspace(3.0, 3100.0, 240)])),
    # Reference axis from -6 keV (a calibration offset); requested channels
    # past its end.
    "beyond": (-6.0, np.linspace(0.0, 3300.0, 241)),
}


def _gauss(x, mu, sigma):
    return np.exp(-0.5 * ((x - mu) / sigma) ** 2)


def detector_row(E, x):
    """Noise pedestal, photopeak, Compton continuum up to the edge,
    backscatter, escape peaks."""
    sigma = 3.0 + 0.01 * E
    edge = E - E / (1.0 + 2.0 * E / 511.0)
    row = 0.01 * _gauss(x, 0.0, 8.0)
    row += _gauss(x, E, sigma)
    row += (0.02 * (1.0 + 0.6 * (x / edge) ** 2)
            / (1.0 + np.exp(np.minimum((x - edge) / sigma, 700.0))))
    row += 0.05 * _gauss(x, E - edge, 2.0 * sigma)
    if E > 1022.0:
        row += 0.15 * _gauss(x, E - 511.0, sigma) + 0.08 * _gauss(x, E - 1022.0, sigma)
    row[row < 1e-18] = 0.0
    return row


class Problem:
    def __init__(self, response_matrix, ref_indices, ref_E_axis,
                 requested_indices, requested_E_axis):
        self.arrays = (response_matrix, ref_indices, ref_E_axis,
                       requested_indices, requested_E_axis)

    def args(self, **replace):
        """Fresh copies of the five arrays, some replaced by name."""
        out = dict(zip(NAMES, (a.copy() for a in self.arrays)))
        out.update(replace)
        return tuple(out[name] for name in NAMES)

    def __getattr__(self, name):
        if name in NAMES:
            return self.arrays[NAMES.index(name)].copy()
        raise AttributeError(name)


def detector_problem(axis="inside"):
    offset, requested_E_axis = AXES[axis]
    channel = np.arange(320.0)
    ref_E_axis = offset + 9.7 * channel + 3e-4 * channel ** 2
    rows = [detector_row(E, ref_E_axis) for E in REF_ENERGIES]
    # A row beyond the reference energies: never used, poisons a wrong fetch.
    rows.append(np.full(ref_E_axis.size, np.nan))
    return Problem(np.vstack(rows), np.array(REF_ENERGIES), ref_E_axis,
                   np.array(REQUESTED), requested_E_axis.copy())


def small_problem():
    return Problem(np.arange(1.0, 16.0).reshape(3, 5),
                   np.array([100.0, 1000.0, 3000.0]),
                   np.linspace(10.0, 3000.0, 5),
                   np.array([500.0]),
                   np.linspace(5.0, 2900.0, 4))
