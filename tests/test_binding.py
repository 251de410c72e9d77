"""Binding of calls to parameters and the function objects themselves.

One table row per Python-visible function of the accel modules; rows whose
module or function is not built yet are skipped."""

import ctypes
import functools
import importlib
import importlib.util
import itertools
import pickle
import re
import sys
import types
from typing import Callable, NamedTuple, Tuple

import numpy as np
import pytest


class Row(NamedTuple):
    module: str
    name: str
    params: Tuple[str, ...]
    varnames: Tuple[str, ...]
    sample: Callable[[], tuple]  # valid positional arguments


def _gaussian_sample():
    return np.array([0.5, 1.0, 2.5]), np.array([2.0, 1.0, 1.5, -1.0, 2.0, 0.5])


def _respgrid_sample():
    # no requested energies: the result is the empty sparse response
    return (np.zeros((2, 3)), np.array([100.0, 200.0]), np.array([1.0, 2.0, 3.0]),
            np.zeros(0), np.array([1.0, 2.0]))


GAUSSIAN = "orvex.utils.numerics.accel.gaussian"
RESPGRID = "orvex.utils.numerics.accel.respgrid"
RESPGRID_PARAMS = ("response_matrix", "ref_indices", "ref_E_axis",
                   "requested_indices", "requested_E_axis")

ROWS = [
    Row(GAUSSIAN, "multi_gaussian_cy", ("x", "params"),
        ("x", "params", "m", "n_gauss", "y", "i", "j", "A", "mu", "variance", "dx",
         "exponent"),
        _gaussian_sample),
    Row(GAUSSIAN, "multi_gaussian_jacobian_cy", ("x", "params"),
        ("x", "params", "m", "n", "n_gauss", "J", "i", "j", "A", "mu", "variance", "dx",
         "e"),
        _gaussian_sample),
    Row(RESPGRID, "calculate_regions", ("E_p", "max_value", "has_escape_peaks"),
        ("E_p", "max_value", "has_escape_peaks"),
        lambda: (1000.0, 3000.0, False)),
    Row(RESPGRID, "respgrid_cy", RESPGRID_PARAMS, RESPGRID_PARAMS, _respgrid_sample),
]


class Target(NamedTuple):
    row: Row
    module: types.ModuleType
    f: object


@pytest.fixture(params=ROWS, ids=lambda row: row.name)
def target(request):
    row = request.param
    if importlib.util.find_spec(row.module) is None:
        pytest.skip(f"{row.module} is not built")
    module = importlib.import_module(row.module)
    if not hasattr(module, row.name):
        pytest.skip(f"{row.module} has no {row.name} yet")
    return Target(row, module, getattr(module, row.name))


def same_result(a, b):
    """Results are arrays, lists of numbers or tuples of arrays."""
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same_result, a, b))
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype
                and np.array_equal(a, b, equal_nan=a.dtype.kind == "f"))
    return type(a) is type(b) and a == b


def count_message(name, n, given):
    return f"{name}() takes exactly {n} positional arguments ({given} given)"


def raises_exactly(error, message, call):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
    return info.value


# --------------------------------------------------------------- count rule

def count_cases(params):
    """(positional count, keyword names) of calls that leave the binding
    incomplete or overfull, with the count the message must report."""
    n = len(params)
    for p in range(n + 3):
        if p != n:
            yield p, (), p
    yield n + 1, (params[0],), n + 1  # too many positionals: keywords never looked at
    for p in range(n):
        rest = params[p:]
        for r in range(1, len(rest)):
            for keywords in itertools.combinations(rest, r):
                given = next(i for i in range(p, n) if params[i] not in keywords)
                yield p, keywords[::-1], given


def test_count_rule(target):
    """Without keywords the count is the number of positionals; with keywords it
    is the position of the first parameter left unbound."""
    row, f = target.row, target.f
    for p, keywords, given in count_cases(row.params):
        kwargs = {k: object() for k in keywords}
        with pytest.raises(TypeError) as info:
            f(*[object()] * p, **kwargs)
        assert str(info.value) == count_message(row.name, len(row.params), given), (p, keywords)


# ------------------------------------------------------------ keyword names

class SubStr(str):
    pass


KEY_SPELLINGS = {
    "literal": lambda k: k,
    "built at run time": lambda k: "".join(list(k)),  # equal, mostly not identical
    "str subclass": SubStr,
}


@pytest.fixture(params=KEY_SPELLINGS)
def spell(request):
    return KEY_SPELLINGS[request.param]


def test_keywords_bind_in_any_order(target, spell):
    row, f = target.row, target.f
    args = row.sample()
    expected = f(*args)
    for p in range(len(row.params)):
        named = list(zip(row.params[p:], args[p:]))
        for order in (named, named[::-1]):
            kwargs = {spell(k): v for k, v in order}
            assert same_result(f(*args[:p], **kwargs), expected), (p, order)


def test_keyword_errors(target, spell):
    """Keywords are examined in call order and the first bad one is reported; a
    keyword error comes before the count of unbound parameters."""
    row, f = target.row, target.f
    name, first = row.name, row.params[0]
    v = object()
    multiple = f"{name}() got multiple values for keyword argument '{first}'"

    def unexpected(k):
        return f"{name}() got an unexpected keyword argument '{k}'"

    cases = [
        (1, [first], multiple),
        (len(row.params), ["bogus"], unexpected("bogus")),
        (0, ["bogus"], unexpected("bogus")),
        (1, ["bogus", first], unexpected("bogus")),
        (1, [first, "bogus"], multiple),
        (0, [first.upper()], unexpected(first.upper())),
        (0, [first + "\u00e9\u4e2d"], unexpected(first + "\u00e9\u4e2d")),
    ]
    for p, keys, message in cases:
        kwargs = {spell(k): v for k in keys}
        raises_exactly(TypeError, message, lambda: f(*[v] * p, **kwargs))


class Boom(Exception):
    pass


class RaisingKey(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom(f"compared with {other!r}")


def test_str_subclass_keyword_comparison_error_propagates(target):
    row, f = target.row, target.f
    args = row.sample()
    with pytest.raises(Boom):
        f(*args[:-1], **{RaisingKey(row.params[-1]): args[-1]})


@pytest.mark.parametrize("style", [
    "**kwargs",
    "**kwargs reversed",
    "partial positional",
    "partial keyword",
])
def test_call_styles(target, style):
    row, f = target.row, target.f
    args = row.sample()
    named = dict(zip(row.params, args))
    calls = {
        "**kwargs": lambda: f(**named),
        "**kwargs reversed": lambda: f(**dict(reversed(list(named.items())))),
        "partial positional": lambda: functools.partial(f, args[0])(*args[1:]),
        "partial keyword": lambda: functools.partial(f, **{row.params[-1]: args[-1]})(*args[:-1]),
    }
    assert same_result(calls[style](), f(*args))


# ------------------------------------------------- calls from native callers

_VECTORCALL = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object,
                                ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                                ctypes.c_void_p)
_HAVE_VECTORCALL = 1 << 11
# PyTypeObject's fields after its variable-size object header (whose size is the interpreter's
# own: larger on a free-threaded build): ob_size, tp_name, then tp_basicsize, tp_itemsize,
# tp_dealloc, and tp_vectorcall_offset (CPython 3.8+).
_WORD = ctypes.sizeof(ctypes.c_ssize_t)
_TP_BASICSIZE = object.__basicsize__ + 2 * _WORD
_TP_VECTORCALL_OFFSET = _TP_BASICSIZE + 3 * _WORD


def vectorcall(f, positional, kwnames=None, kwvalues=()):
    """Call f through its vectorcall entry, as a native caller may, with any
    objects as keyword names."""
    tp = type(f)
    assert tp.__flags__ & _HAVE_VECTORCALL, "the function type has no vectorcall"
    assert ctypes.c_ssize_t.from_address(id(tp) + _TP_BASICSIZE).value == tp.__basicsize__
    offset = ctypes.c_ssize_t.from_address(id(tp) + _TP_VECTORCALL_OFFSET).value
    entry = ctypes.c_void_p.from_address(id(f) + offset).value
    assert offset > 0 and entry
    values = list(positional) + list(kwvalues)
    array = (ctypes.py_object * max(1, len(values)))(*values)
    # kwnames stays referenced by this frame; None is passed as NULL
    return _VECTORCALL(entry)(f, array, len(positional),
                              None if kwnames is None else id(kwnames))


_PyObject_Call = ctypes.pythonapi.PyObject_Call
_PyObject_Call.restype = ctypes.py_object
_PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def test_vectorcall_helper_on_a_python_function():
    def g(a, b):
        return a, b

    assert vectorcall(g, [1], ("b",), [2]) == (1, 2)
    with pytest.raises(TypeError, match=r"g\(\) keywords must be strings$"):
        vectorcall(g, [1], (5,), [2])


def test_native_calls(target):
    row, f = target.row, target.f
    name, n = row.name, len(row.params)
    args = row.sample()
    expected = f(*args)
    assert same_result(vectorcall(f, args), expected)
    assert same_result(vectorcall(f, args, ()), expected)  # empty keyword names
    assert same_result(vectorcall(f, args[:1], row.params[1:], args[1:]), expected)
    assert same_result(_PyObject_Call(f, tuple(args), {}), expected)
    raises_exactly(TypeError, count_message(name, n, 1), lambda: vectorcall(f, args[:1], ()))
    raises_exactly(TypeError, f"{name}() keywords must be strings",
                   lambda: vectorcall(f, args[:-1], (7,), args[-1:]))
    raises_exactly(TypeError, count_message(name, n, n + 1),
                   lambda: vectorcall(f, list(args) + [None], (7,), [None]))
    with pytest.raises(TypeError) as info:
        _PyObject_Call(f, tuple(args[:-1]), {7: args[-1]})
    # the interpreter's own conversion of the dictionary may refuse the key first
    assert re.fullmatch(rf"({re.escape(name)}\(\) )?keywords must be strings", str(info.value))


# ----------------------------------------------------------- function object

def test_function_attributes(target):
    row, module, f = target
    assert type(f) not in (types.FunctionType, types.BuiltinFunctionType)
    assert f.__name__ == f.__qualname__ == row.name
    assert f.__module__ == row.module
    assert f.__doc__ is None
    assert f.__defaults__ is None and f.__kwdefaults__ is None and f.__closure__ is None
    assert f.__globals__ is vars(module)
    assert type(f.__dict__) is dict
    f.note = "set by a test"
    try:
        assert f.__dict__["note"] == "set by a test"
    finally:
        del f.note
    assert "note" not in f.__dict__


def test_code_object(target):
    row, f = target.row, target.f
    code = f.__code__
    assert code.co_name == row.name
    assert code.co_filename == row.module.replace(".", "/")
    assert code.co_varnames == row.varnames
    assert code.co_nlocals == len(row.varnames)
    assert code.co_argcount == len(row.params)
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_flags == 3
    assert code.co_firstlineno >= 1
    assert code.co_consts == () and code.co_names == ()
    if sys.version_info < (3, 11):
        assert code.co_code == b""
    # From 3.11 on the interpreter's own empty code object carries its validated minimal
    # instruction stream, which is safer to keep than no instructions at all.


def test_binds_as_a_method(target):
    """Stored on a class, the function binds like a Python function: through an
    instance the instance becomes the first argument."""
    row, f = target.row, target.f
    args = row.sample()
    carrier = type("Carrier", (type(args[0]),), {"method": f})
    instance = args[0].view(carrier) if isinstance(args[0], np.ndarray) else carrier(args[0])
    bound = instance.method
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is instance and bound.__func__ is f
    assert carrier.method is f
    assert same_result(bound(*args[1:]), f(*args))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickled_by_reference(target, protocol):
    f = target.f
    assert pickle.loads(pickle.dumps(f, protocol)) is f


def pointer_text(address):
    """An address as the interpreter's own %p writes it on this platform (its reprs of objects use
    it): 0x7f3a5c2b1e80 on Linux, 0x00000000261A8430 on Windows."""
    from_format = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_char_p, ctypes.c_void_p)(
        ("PyUnicode_FromFormat", ctypes.pythonapi))
    return from_format(b"%p", address)


def test_repr_names_qualified_name_and_address(target):
    f = target.f
    text = repr(f)
    assert f.__qualname__ in text and pointer_text(id(f)) in text, text
    probe = object()
    assert repr(probe) == f"<object object at {pointer_text(id(probe))}>"  # the helper itself
