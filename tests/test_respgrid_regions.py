"""calculate_regions: the boundary lists for known energies and the reference evaluation's
over special values, the escape-peak flag taken only as a bool (or None), the float
conversion of its numbers and its errors in parameter order, and the binder's refusals.
"""

import fractions
import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import respgrid_reference as ref  # noqa: E402
from respgrid_helpers import CR, NUMPY_BOOL, SOURCE, entries, raises_exact, same_list  # noqa: E402

from orvex.utils.numerics.accel import respgrid  # noqa: E402


inf, nan = math.inf, math.nan


@pytest.mark.parametrize("args, expected", [
    ((1000.0, 3000.0, False),
     [0, 203.50457984866588, 796.4954201513341, 990.0, 1010.0, 3000.0]),
    ((100.0, 3000.0, False),
     [0, 71.87060478199719, 28.129395218002813, 90.0, 110.0, 3000.0]),
    ((1500.0, 3000.0, True),
     [0, 218.3138706921105, 478.0, 989.0, 1281.6861293078896, 1490.0, 1510.0, 3000.0]),
    ((1022.0, 3000.0, True),
     [0, 0.0, 204.4, 511.0, 817.6, 1012.0, 1032.0, 3000.0]),
    ((600.0, 3000.0, True),
     [-422.0, 0, 89.0, 179.19345412039743, 420.8065458796026, 590.0, 610.0, 3000.0]),
    ((-255.5, 7.0, False), [0, -inf, inf, -265.5, -245.5, 7.0]),
    ((1000.0, 5.0, False),
     [0, 203.50457984866588, 796.4954201513341, 990.0, 1010.0, 5.0]),
])
def test_calculate_regions_known_values(args, expected):
    got = respgrid.calculate_regions(*args)
    same_list(got, expected)
    zero = [v for v in got if type(v) is int]
    again = [v for v in respgrid.calculate_regions(*args) if type(v) is int]
    assert len(zero) == 1 and zero[0] is again[0]


@pytest.mark.parametrize("E_p", [100.0, 255.5, 511.0, 661.657, 1022.0,
                                 1022.0000000000002, 2614.5, -255.5, 0.0, -0.0,
                                 5e-324, 1e308, nan, inf, -inf])
def test_calculate_regions_matches_reference(E_p):
    # includes a max_value below the other boundaries and NaN in the sort
    for max_value in (3000.0, 5.0, nan):
        for flag in (False, True, None):
            same_list(respgrid.calculate_regions(E_p, max_value, flag),
                      ref.calculate_regions(E_p, max_value, flag))


@pytest.mark.parametrize("E_p", [100.0, 1500.0])
def test_flag_none_means_plain_form(E_p):
    same_list(respgrid.calculate_regions(E_p, 3000.0, None),
              respgrid.calculate_regions(E_p, 3000.0, False))


@pytest.mark.parametrize("flag, got", [
    (1, "int"), (0, "int"), (np.True_, NUMPY_BOOL), (np.False_, NUMPY_BOOL),
    (1.0, "float"), ("yes", "str"), ([], "list"),
], ids=repr)
def test_flag_must_be_exactly_bool(flag, got):
    exc = raises_exact(
        TypeError,
        "Argument 'has_escape_peaks' has incorrect type (expected bool, got %s)" % got,
        respgrid.calculate_regions, 1000.0, 3000.0, flag)
    assert entries(exc) == []


class IndexOnly:
    def __index__(self):
        return 1500


class FloatOverride(float):
    def __float__(self):
        return 0.0


@pytest.mark.parametrize("value", [
    1500, np.float64(1500.0), np.float32(1500.0), np.int64(1500), np.int16(1500),
    IndexOnly(), FloatOverride(1500.0), fractions.Fraction(3001, 2), True,
], ids=lambda v: type(v).__name__)
def test_number_conversion_accepts_float_like(value):
    for args in ((value, 3000.0, True), (1000.0, value, False)):
        same_list(respgrid.calculate_regions(*args), ref.calculate_regions(*args))


class Boom:
    error = ArithmeticError("conversion failed")

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("args", [
    ("a", "b", 1),            # E_p reported first
    ("a", None, 1),
    (1000.0, None, 1),        # max_value before the flag
    (10 ** 400, "b", True),
    (1000.0, 10 ** 400, True),
    (b"1", 3000.0, True),
], ids=repr)
def test_conversion_errors_in_parameter_order(args):
    with pytest.raises(Exception) as expected:
        ref.calculate_regions(*args)
    with pytest.raises(Exception) as got:
        respgrid.calculate_regions(*args)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)
    found = entries(got.value)
    assert [(n, p) for n, p, _ in found] == [(CR, SOURCE)]
    assert found[0][2] >= respgrid.calculate_regions.__code__.co_firstlineno


def test_conversion_error_propagates_unchanged():
    with pytest.raises(ArithmeticError) as got:
        respgrid.calculate_regions(1000.0, Boom(), True)
    assert got.value is Boom.error
    assert [n for n, _, _ in entries(got.value)] == [CR]


CR_COUNT = "calculate_regions() takes exactly 3 positional arguments (%d given)"


@pytest.mark.parametrize("args, kwargs, message", [
    ((1.0,), {"max_value": 2.0}, CR_COUNT % 2),
    ((), {}, CR_COUNT % 0),
    ((1.0, 2.0), {}, CR_COUNT % 2),
    ((1.0, 2.0, True, 4.0), {}, CR_COUNT % 4),
    ((1.0, 2.0, True, 4.0), {"E_p": 1.0}, CR_COUNT % 4),
    ((1.0,), {"has_escape_peaks": True}, CR_COUNT % 1),
    ((), {"max_value": 2.0, "has_escape_peaks": True}, CR_COUNT % 0),
    ((1.0, 2.0, True), {"E_p": 1.0},
     "calculate_regions() got multiple values for keyword argument 'E_p'"),
    ((1.0, 2.0), {"flag": True},
     "calculate_regions() got an unexpected keyword argument 'flag'"),
])
def test_calculate_regions_binding_errors(args, kwargs, message):
    exc = raises_exact(TypeError, message, respgrid.calculate_regions, *args, **kwargs)
    assert entries(exc) == [
        (CR, SOURCE, respgrid.calculate_regions.__code__.co_firstlineno)]


class Key(str):
    pass


@pytest.mark.parametrize("args, kwargs", [
    ((), {"has_escape_peaks": True, "E_p": 1500.0, "max_value": 3000.0}),
    ((1500.0,), {"has_escape_peaks": True, "max_value": 3000.0}),
    ((), {Key("E_p"): 1500.0, Key("max_value"): 3000.0, "has_escape_peaks": True}),
])
def test_calculate_regions_keywords(args, kwargs):
    same_list(respgrid.calculate_regions(*args, **kwargs),
              ref.calculate_regions(1500.0, 3000.0, True))
