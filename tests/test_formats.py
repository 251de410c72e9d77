"""What NumPy exports reaches the element-format reader: the exact refusal texts through both
modules, with each module's element label ("double" in gaussian; "float64_t" for respgrid's
array arguments and "double" for its memory views)."""

import numpy as np
import pytest

from orvex.utils.numerics.accel import gaussian, respgrid

# Descriptions the reader prints for NumPy's integer exports, whose letters depend on the platform.
INTEGER_NAMES = {"b": "'signed char'", "B": "'unsigned char'", "h": "'short'",
                 "H": "'unsigned short'", "i": "'int'", "I": "'unsigned int'", "l": "'long'",
                 "L": "'unsigned long'", "q": "'long long'", "Q": "'unsigned long long'"}


def exported(dtype):
    return memoryview(np.zeros(1, dtype=dtype)).format


def mismatch(label, got):
    return f"Buffer dtype mismatch, expected '{label}' but got {got}"


def integer_case(dtype):
    return dtype, lambda label: mismatch(label, INTEGER_NAMES[exported(dtype)])


LONG_DOUBLE_IS_DOUBLE = np.dtype(np.longdouble).itemsize == 8

CASES = [
    (np.float32, lambda label: mismatch(label, "'float'")),
    (np.float16, lambda label: "Does not understand character buffer dtype format string ('e')"),
    (np.complex64, lambda label: mismatch(label, "'complex float'")),
    (np.complex128, lambda label: mismatch(label, "'complex double'")),
    integer_case(np.int8), integer_case(np.uint8), integer_case(np.int16),
    integer_case(np.int32), integer_case(np.int64), integer_case(np.uint64),
    (np.bool_, lambda label: mismatch(label, "'bool'")),
    (object, lambda label: mismatch(label, "Python object")),
    ("S5", lambda label: mismatch(label, "a string")),
    ("U5", lambda label: "Does not understand character buffer dtype format string ('w')"),
    (">f8", lambda label: "Big-endian buffer not supported on little-endian compiler"),
    (np.dtype([("a", "<f8"), ("b", "<f8")]),
     lambda label: "Buffer dtype mismatch, expected end but got 'double'"),
    (np.dtype([("a", "<f8", (2,))]), lambda label: "Expected 0 dimension(s), got 1"),
    (np.dtype({"names": ["a"], "formats": ["<f8"], "offsets": [8], "itemsize": 16}),
     lambda label: "Buffer dtype mismatch; next field is at offset 8 but 0 expected"),
    # NumPy exports the lone field without its padding: only the item size gives it away.
    (np.dtype({"names": ["a"], "formats": ["<f8"], "itemsize": 16}),
     lambda label: f"Item size of buffer (16 bytes) does not match size of '{label}' (8 bytes)"),
]
if not LONG_DOUBLE_IS_DOUBLE:
    CASES.append((np.longdouble, lambda label: mismatch(label, "'long double'")))

ACCEPTED = ["<f8", "=f8", np.dtype([("a", "<f8")])]
# Where NumPy's long double is binary64 (MSVC builds, macOS on arm64) its 'g' is one double too, also
# for a module whose own compiler's long double is wider (mingw's has 16 bytes).
if LONG_DOUBLE_IS_DOUBLE:
    ACCEPTED.append(np.longdouble)


def case_id(value):
    return None if callable(value) else str(np.dtype(value))


def small_response():
    axis = np.linspace(1.0, 400.0, 40)
    response = np.vstack([np.exp(-0.5 * ((axis - E) / 5.0) ** 2) + 0.01 for E in (200.0, 300.0)])
    return [response, np.array([200.0, 300.0]), axis, np.array([250.0]), axis.copy()]


def foreign(dtype, ndim):
    return np.zeros((3,) * ndim, dtype=dtype)


@pytest.mark.parametrize("dtype, message", CASES, ids=case_id)
@pytest.mark.parametrize("position", [0, 1])
def test_gaussian_refusals(dtype, message, position):
    args = [np.array([0.5, 1.0]), np.array([1.0, 0.0, 1.0])]
    args[position] = foreign(dtype, 1)
    for function in (gaussian.multi_gaussian_cy, gaussian.multi_gaussian_jacobian_cy):
        with pytest.raises(ValueError) as info:
            function(*args)
        assert str(info.value) == message("double")


@pytest.mark.parametrize("dtype, message", CASES, ids=case_id)
@pytest.mark.parametrize("position", range(5))
def test_respgrid_argument_refusals(dtype, message, position):
    args = small_response()
    args[position] = foreign(dtype, 2 if position == 0 else 1)
    with pytest.raises(ValueError) as info:
        respgrid.respgrid_cy(*args)
    assert str(info.value) == message("float64_t")


@pytest.mark.parametrize("dtype", ACCEPTED, ids=case_id)
def test_other_spellings_of_one_double_accepted(dtype):
    x, params = np.array([0.5, 1.0]), np.array([1.0, 0.0, 1.0])
    expected = gaussian.multi_gaussian_cy(x, params)
    cast = lambda a: a.astype(dtype) if np.dtype(dtype).names is None else a.astype(
        [("a", "<f8")])
    np.testing.assert_array_equal(gaussian.multi_gaussian_cy(cast(x), cast(params)), expected)
    args = small_response()
    expected_csr = respgrid.respgrid_cy(*args)
    # NumPy cannot sum a structured array, so there the response matrix keeps its plain spelling;
    # the requested axis, whose maximum NumPy takes, is handed to it as plain doubles.
    through_views = range(5) if np.dtype(dtype).names is None else (1, 2, 3, 4)
    got = respgrid.respgrid_cy(*[cast(a) if i in through_views else a for i, a in enumerate(args)])
    for g, e in zip(got, expected_csr):
        np.testing.assert_array_equal(g, e)


class ForeignQuotient:
    """A stand-in row sum: dividing a row by it gives an array of another element type, which
    the memory view of the scaled reference row must refuse."""

    __array_ufunc__ = None  # NumPy defers the division to __rtruediv__

    def __init__(self, dtype):
        self.dtype = dtype

    def __rtruediv__(self, row):
        return np.zeros(row.shape, dtype=self.dtype)


@pytest.mark.parametrize("dtype, message", [
    (np.float32, mismatch("double", "'float'")),
    (np.dtype({"names": ["a"], "formats": ["<f8"], "itemsize": 16}),
     "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
], ids=["float32", "padded"])
def test_respgrid_memory_views_use_the_double_label(monkeypatch, dtype, message):
    class Namespace:
        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def sum(row):
            return ForeignQuotient(dtype)

    monkeypatch.setattr(respgrid, "np", Namespace())
    with pytest.raises(ValueError) as info:
        respgrid.respgrid_cy(*small_response())
    assert str(info.value) == message


@pytest.mark.parametrize("order", [slice(None), slice(None, None, -2)], ids=["contiguous", "strided"])
def test_structured_requested_axis_gives_the_plain_result(order):
    # np.max of the axis is taken over the doubles the element check accepted, at any stride.
    args = small_response()
    plain = args[4][order]
    expected = respgrid.respgrid_cy(*args[:4], plain)
    got = respgrid.respgrid_cy(*args[:4], args[4].astype([("E", "f8")])[order])
    for g, e in zip(got, expected):
        assert g.dtype == e.dtype and g.tobytes() == e.tobytes()
