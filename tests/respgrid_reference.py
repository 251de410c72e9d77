"""Plain Python/NumPy evaluation of the three routines of
``orvex.utils.numerics.accel.respgrid``.

This is the reference the native module is checked against, bit for bit.  It
follows the module's operation order literally: scalar steps are done with
Python floats (every operation rounded once, IEEE binary64), and NumPy is used
for the steps whose bits are NumPy's (``max``, ``asarray``, the region move,
the row sums and divisions, ``nansum``, the in-place division and the final
conversions; the module does the region move and the in-place division
natively with the same IEEE operations).  The checks the module makes before building any row
are reproduced with the same messages, so that the reference and the module
agree on every input.

Running this file checks the reference against known values.
"""

import ctypes
import math

import numpy as np
import numpy as _numpy   # for this file's own helpers; `np` is used where the module uses it

__all__ = [
    "calculate_regions",
    "interpolate_response_row",
    "respgrid_cy",
    "normalised_rows",
    "type_name",
]

_ARRAY_NAMES = (
    "response_matrix",
    "ref_indices",
    "ref_E_axis",
    "requested_indices",
    "requested_E_axis",
)

# The interpreter's own float conversion (float objects, __float__, __index__),
# so conversion errors carry the interpreter's messages.
_PyFloat_AsDouble = ctypes.pythonapi.PyFloat_AsDouble
_PyFloat_AsDouble.restype = ctypes.c_double
_PyFloat_AsDouble.argtypes = [ctypes.py_object]

_HEAPTYPE = 1 << 9


def type_name(obj):
    """The name a type records for itself (what native error messages print)."""
    t = type(obj)
    if t.__flags__ & _HEAPTYPE or t.__module__ == "builtins":
        return t.__name__
    return "%s.%s" % (t.__module__, t.__name__)


def _as_double(obj):
    if type(obj) is float:
        return obj
    return _PyFloat_AsDouble(obj)


def _div(a, b):
    """IEEE division of two binary64 values (x/0 gives inf or nan, never raises)."""
    try:
        return a / b
    except ZeroDivisionError:
        with _numpy.errstate(all="ignore"):
            return float(_numpy.float64(a) / _numpy.float64(b))


# ---------------------------------------------------------------- regions


def _regions(E_p, max_value, has_escape_peaks):
    """Body shared by the Python entry and the internal one (plain doubles)."""
    s = E_p + E_p
    q = s / 511.0
    d = q + 1.0
    E_bs = _div(E_p, d)
    E_ce = E_p - E_bs
    if has_escape_peaks:
        regions = [0, E_bs, E_ce, E_p - 10.0, E_p + 10.0,
                   E_p - 511.0, E_p - 1022.0, max_value]
        regions.sort()
        return regions
    return [0, E_bs, E_ce, E_p - 10.0, E_p + 10.0, max_value]


def calculate_regions(E_p, max_value, has_escape_peaks):
    E_p = _as_double(E_p)
    max_value = _as_double(max_value)
    if has_escape_peaks is not None and type(has_escape_peaks) is not bool:
        raise TypeError(
            "Argument 'has_escape_peaks' has incorrect type "
            "(expected bool, got %s)" % type_name(has_escape_peaks))
    return _regions(E_p, max_value, has_escape_peaks)


# ---------------------------------------------------------------- one row


def _sample(x, ref_axis, row):
    m = len(ref_axis)
    k = 0
    while k < m and x > ref_axis[k]:
        k += 1
    if k == 0 or k == m:
        return math.nan
    return _div((row[k] - row[k - 1]) * (x - ref_axis[k - 1]),
                ref_axis[k] - ref_axis[k - 1]) + row[k - 1]


def interpolate_response_row(E, E_axis, ref_axis, E_a, row_a, E_b, row_b, out_row):
    """Write the row for incident energy E into out_row[:len(E_axis)]."""
    has_escape_peaks = E_a > 1022.0
    regions_a = np.asarray(
        _regions(E_a, _as_double(np.max(E_axis)), has_escape_peaks),
        dtype=np.float64)
    regions_b = np.asarray(
        _regions(E_b, _as_double(np.max(E_axis)), has_escape_peaks),
        dtype=np.float64)
    dE = E - E_a
    dR = E_b - E_a
    w = _div(dE, dR)
    regions = (w * (regions_b - regions_a)) + regions_a

    # Per-channel loop: Python floats only.
    R = regions.tolist()
    A = regions_a.tolist()
    B = regions_b.tolist()
    L = len(R)
    ref = ref_axis.tolist()
    ra = row_a.tolist()
    rb = row_b.tolist()
    for i, x in enumerate(E_axis.tolist()):
        j = 0
        while j < L and x > R[j]:
            j += 1
        if j == L or j == 0:
            out_row[i] = math.nan
            continue
        t = _div(x - R[j - 1], R[j] - R[j - 1])
        xA = ((A[j] - A[j - 1]) * t) + A[j - 1]
        xB = ((B[j] - B[j - 1]) * t) + B[j - 1]
        valB = _sample(xB, ref, rb)
        valA = _sample(xA, ref, ra)
        out_row[i] = _div(dE * (valB - valA), dR) + valA


# ---------------------------------------------------------------- driver


def _check_writable(arr):
    # The module takes writable views of these arrays; NumPy refuses them for
    # read-only arrays with this message.
    if not arr.flags.writeable:
        raise ValueError("buffer source array is read-only")


def _check_arguments(args):
    for name, arr, ndim in zip(_ARRAY_NAMES, args, (2, 1, 1, 1, 1)):
        if arr is None:
            continue
        if not isinstance(arr, _numpy.ndarray):
            raise TypeError(
                "Argument '%s' has incorrect type (expected numpy.ndarray, got %s)"
                % (name, type_name(arr)))
        if arr.ndim != ndim:
            raise ValueError(
                "Buffer has wrong number of dimensions (expected %d, got %d)"
                % (ndim, arr.ndim))
        if arr.dtype != _numpy.float64:
            # Element-format refusal; its exact wording is not modelled here.
            raise ValueError("Buffer dtype mismatch for argument '%s'" % name)
    for name, arr in zip(_ARRAY_NAMES, args):
        if arr is None:
            raise TypeError(
                "respgrid_cy() argument '%s' must be a numpy.ndarray, not None" % name)


def _check_requests(response_matrix, ref_indices, ref_E_axis,
                    requested_indices, requested_E_axis):
    L = ref_indices.shape[0]
    P = ref_E_axis.shape[0]
    M = requested_E_axis.shape[0]
    N = requested_indices.shape[0]
    if N < 1:
        return
    if L < 2:
        raise ValueError(
            "ref_indices needs at least 2 reference energies to interpolate "
            "a requested row, got %d" % L)
    if response_matrix.shape[1] < P:
        raise ValueError(
            "response_matrix has %d columns, fewer than the %d entries of ref_E_axis"
            % (response_matrix.shape[1], P))
    if M > 2**31:
        raise ValueError(
            "requested_E_axis has %d channels, more than the %d that int32 "
            "column positions can address" % (M, 2**31))
    lo = float(ref_indices[0])
    hi = float(ref_indices[L - 1])
    for i in range(N):
        E = float(requested_indices[i])
        if E != E or E < lo or E > hi:
            raise ValueError(
                "requested_indices[%d] = %r lies outside the reference energy "
                "range [%r, %r]" % (i, E, lo, hi))


def _iter_rows(response_matrix, ref_indices, ref_E_axis,
               requested_indices, requested_E_axis):
    """Yield work_row after the normalisation of each requested row."""
    args = (response_matrix, ref_indices, ref_E_axis,
            requested_indices, requested_E_axis)
    _check_arguments(args)
    _check_requests(*args)
    L = ref_indices.shape[0]
    M = requested_E_axis.shape[0]
    N = requested_indices.shape[0]
    work_row = np.empty(M, dtype=np.float64)
    for i in range(N):
        x = float(requested_indices[i])
        _check_writable(ref_indices)
        j = 0
        while j < L and x > float(ref_indices[j]):
            j += 1
        if j == L:
            j = -1
        if j == 0:
            # An energy equal to ref_indices[0] takes the first interval.
            j = 1
        E_b = float(ref_indices[j])
        E_a = float(ref_indices[j - 1])
        row_b = response_matrix[j] / np.sum(response_matrix[j])
        row_a = response_matrix[j - 1] / np.sum(response_matrix[j - 1])
        _check_writable(requested_E_axis)
        _check_writable(ref_E_axis)
        interpolate_response_row(x, requested_E_axis, ref_E_axis,
                                 E_a, row_a, E_b, row_b, work_row)
        s = np.nansum(work_row)
        work_row /= s
        yield work_row


def normalised_rows(response_matrix, ref_indices, ref_E_axis,
                    requested_indices, requested_E_axis):
    """The dense rows the driver scans, one copy per requested energy."""
    return [row.copy() for row in _iter_rows(
        response_matrix, ref_indices, ref_E_axis,
        requested_indices, requested_E_axis)]


def respgrid_cy(response_matrix, ref_indices, ref_E_axis,
                requested_indices, requested_E_axis):
    row_ptr = [0]
    col_indices = []
    kept_values = []
    for work_row in _iter_rows(response_matrix, ref_indices, ref_E_axis,
                               requested_indices, requested_E_axis):
        for k in range(work_row.shape[0]):
            v = float(work_row[k])
            if v > 1e-12:
                col_indices.append(k)
                kept_values.append(v)
        row_ptr.append(len(kept_values))
    return (np.asarray(row_ptr, dtype=np.int64),
            np.asarray(col_indices, dtype=np.int32),
            np.asarray(kept_values, dtype=np.float64))


# ---------------------------------------------------------------- self-check


def _self_check():
    def same(a, b):
        return [(type(v), repr(v)) for v in a] == [(type(v), repr(v)) for v in b]

    inf = math.inf
    known = [
        ((1000.0, 3000.0, False),
         [0, 203.50457984866588, 796.4954201513341, 990.0, 1010.0, 3000.0]),
        ((100.0, 3000.0, False),
         [0, 71.87060478199719, 28.129395218002813, 90.0, 110.0, 3000.0]),
        ((1500.0, 3000.0, True),
         [0, 218.3138706921105, 478.0, 989.0, 1281.6861293078896,
          1490.0, 1510.0, 3000.0]),
        ((1022.0, 3000.0, True),
         [0, 0.0, 204.4, 511.0, 817.6, 1012.0, 1032.0, 3000.0]),
        ((600.0, 3000.0, True),
         [-422.0, 0, 89.0, 179.19345412039743, 420.8065458796026,
          590.0, 610.0, 3000.0]),
        ((-255.5, 7.0, False), [0, -inf, inf, -265.5, -245.5, 7.0]),
    ]
    for args, expected in known:
        got = calculate_regions(*args)
        assert same(got, expected), (args, got)
    assert same(calculate_regions(1000.0, 3000.0, None),
                calculate_regions(1000.0, 3000.0, False))
    for bad in (1, np.True_):
        try:
            calculate_regions(1000.0, 3000.0, bad)
        except TypeError as exc:
            assert str(exc) == ("Argument 'has_escape_peaks' has incorrect type "
                                "(expected bool, got %s)" % type_name(bad)), exc
        else:
            raise AssertionError("flag %r accepted" % (bad,))

    # Driver post-processing: two rows that the row builder leaves as
    # (1, 0, 3) and (nan, 2, 0).
    global interpolate_response_row
    built = iter([(1.0, 0.0, 3.0), (math.nan, 2.0, 0.0)])

    def fake_row(E, E_axis, ref_axis, E_a, row_a, E_b, row_b, out_row):
        out_row[:] = next(built)

    real_row = interpolate_response_row
    interpolate_response_row = fake_row
    try:
        ones = np.ones((3, 3))
        row_ptr, cols, vals = respgrid_cy(
            ones, np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 3.0]),
            np.array([1.5, 2.5]), np.array([1.0, 2.0, 3.0]))
    finally:
        interpolate_response_row = real_row
    assert row_ptr.dtype == np.int64 and row_ptr.tolist() == [0, 2, 3]
    assert cols.dtype == np.int32 and cols.tolist() == [0, 2, 1]
    assert vals.dtype == np.float64 and vals.tolist() == [0.25, 0.75, 1.0]
    print("respgrid reference: known values reproduced")


if __name__ == "__main__":
    _self_check()
