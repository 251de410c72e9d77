"""Array arguments and the result array: type, dimension and element checks, strided
reads, release of every reference and view, and np looked up at every call."""

import builtins
import gc
import sys
import types

import numpy as np
import pytest

POSITIONS = ("x", "params")


def good_args():
    return np.array([0.5, 1.0, 2.5]), np.array([2.0, 1.0, 1.5, -1.0, 2.0, 0.5])


def call_with(func, position, value):
    """Call func with value in one argument position and a good array in the other."""
    x, params = good_args()
    return func(value, params) if position == "x" else func(x, value)


def ndim_of(func):
    return 1 if func.__name__ == "multi_gaussian_cy" else 2


# ------------------------------------------------------------------ type check

@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("value, type_name", [
    ([1.0, 2.0], "list"),
    ((1.0, 2.0), "tuple"),
    (1.0, "float"),
    (np.float64(1.0), "numpy.float64"),
    (memoryview(np.zeros(3)), "memoryview"),
])
def test_non_array_refused_by_type(func, position, value, type_name):
    with pytest.raises(TypeError) as info:
        call_with(func, position, value)
    assert str(info.value) == (
        f"Argument '{position}' has incorrect type (expected numpy.ndarray, got {type_name})")


def test_all_types_checked_before_any_buffer_is_taken(func):
    """x would fail its dimension check, but the type of params is refused first."""
    with pytest.raises(TypeError, match="^Argument 'params' has incorrect type"):
        func(np.zeros((2, 2)), [1.0, 2.0, 3.0])


def test_ndarray_subclass_accepted(func, assert_same):
    class Tagged(np.ndarray):
        pass

    x, params = good_args()
    assert_same(func(x.view(Tagged), params.view(Tagged)), func(x, params))


@pytest.mark.skipif(sys.version_info < (3, 12), reason="classes define __buffer__ from CPython 3.12 on")
def test_subclass_with_its_own_buffer_accepted(func, assert_same):
    class OwnBuffer(np.ndarray):
        # exported through the interpreter's wrapper object, not the array itself
        def __buffer__(self, flags):
            return memoryview(self.view(np.ndarray))

    x, params = good_args()
    assert_same(func(x.view(OwnBuffer), params.view(OwnBuffer)), func(x, params))


# ------------------------------------------------------- dimensions and elements

@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("value, got", [
    (np.zeros((2, 3)), 2),
    (np.array(1.0), 0),
    (np.zeros((1, 1, 3)), 3),
    (np.zeros((2, 3), dtype=np.float32), 2),  # dimensions before elements
    (np.array(1, dtype=np.int64), 0),
])
def test_wrong_number_of_dimensions(func, position, value, got):
    with pytest.raises(ValueError) as info:
        call_with(func, position, value)
    assert str(info.value) == f"Buffer has wrong number of dimensions (expected 1, got {got})"


MISMATCH = "Buffer dtype mismatch"
PADDED_SINGLE_FIELD = np.dtype({"names": ["a"], "formats": ["<f8"], "itemsize": 16})


@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("dtype, prefixes", [
    (np.float32, (MISMATCH,)),
    (np.float16, ("Does not understand character buffer dtype format string",)),
    (np.complex128, (MISMATCH,)),
    (np.int64, (MISMATCH,)),
    (np.int32, (MISMATCH,)),
    (np.bool_, (MISMATCH,)),
    (object, (MISMATCH,)),
    (">f8", ("Big-endian buffer not supported",)),
    # the full element check lets a lone float64 field through to the item-size test
    (PADDED_SINGLE_FIELD,
     ("Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)", MISMATCH)),
], ids=lambda v: None if isinstance(v, tuple) else np.dtype(v).str)
def test_foreign_elements_refused(func, position, dtype, prefixes):
    with pytest.raises(ValueError) as info:
        call_with(func, position, np.zeros(3, dtype=dtype))
    assert str(info.value).startswith(prefixes), str(info.value)


def test_buffers_taken_in_parameter_order(func):
    """x is acquired first and its refusal stops the call before params is asked."""
    with pytest.raises(ValueError, match=f"^{MISMATCH}"):
        func(np.zeros(3, dtype=np.float32), np.zeros((2, 3)))


@pytest.mark.parametrize("dtype", ["<f8", "=f8", "f8", np.float64, np.double])
def test_native_float64_spellings_accepted(func, dtype, assert_same):
    x, params = good_args()
    assert_same(func(x.astype(dtype), params.astype(dtype)), func(x, params))


# ---------------------------------------------------------------- strided reads

def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "stepped": lambda a: np.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
    "matrix column": lambda a: np.column_stack([a * 7.0, a, a * 3.0])[:, 1],
    "fortran row": lambda a: np.asfortranarray(np.vstack([a, a + 1.0]))[0],
    "read-only": _read_only,
    "zero stride": lambda a: np.broadcast_to(a[:1], a.shape),
}


@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_any_strides_read_in_place(func, position, layout, assert_same):
    """A view gives the numbers of its contiguous copy; the view and the array it
    was made from stay as they were."""
    x, params = good_args()
    source = x if position == "x" else params
    source_before = source.copy()
    view = LAYOUTS[layout](source)
    view_before = view.copy()
    copy = np.ascontiguousarray(view)
    if position == "x":
        result, expected = func(view, params), func(copy, params)
    else:
        result, expected = func(x, view), func(x, copy)
    assert_same(result, expected)
    np.testing.assert_array_equal(view, view_before)
    np.testing.assert_array_equal(source, source_before)


# ------------------------------------------------------------- release of all

class Boom(Exception):
    pass


def _zeros_raising(*args, **kwargs):
    raise Boom("np.zeros failed")


CALLS = {
    "success": lambda f, x, p: f(x, p),
    "keywords": lambda f, x, p: f(params=p, x=x),
    "count": lambda f, x, p: f(x, p, x),
    "unexpected keyword": lambda f, x, p: f(x, p, y=x),
    "type": lambda f, x, p: f(x, [1.0]),
    "dimensions of params": lambda f, x, p: f(x, p.reshape(2, 3)),
    "element of params": lambda f, x, p: f(x, p.view(np.int64)),
    "None": lambda f, x, p: f(x, None),
    "np.zeros raises": lambda f, x, p: f(x, p),
}


@pytest.mark.parametrize("outcome", CALLS)
def test_references_and_views_released(func, gaussian, monkeypatch, outcome):
    """After success and after each kind of failure the arguments have their old
    reference counts (an acquired view would hold one) and can be resized, and a result has
    no reference but the caller's."""
    x = np.array([0.0, 0.2, 0.4, 0.6, 0.8, 1.0])  # both own their data, for resize
    p = np.array([2.0, 0.5, 1.0, 1.0, 0.0, 2.0])
    if outcome == "np.zeros raises":
        monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(
            zeros=_zeros_raising, float64=np.float64))
    before = sys.getrefcount(x), sys.getrefcount(p)
    for _ in range(3):
        try:
            result = CALLS[outcome](func, x, p)
        except Exception:
            assert outcome not in ("success", "keywords")
        else:
            assert outcome in ("success", "keywords")
            # The caller holds the only reference: the count of a new plain object held by one
            # local alone. What getrefcount reports for it differs between interpreters (3.14
            # passes it a borrowed reference, older ones a reference of its own).
            plain = types.SimpleNamespace()
            assert sys.getrefcount(result) == sys.getrefcount(plain)
            del result, plain
    gc.collect()  # cycles through tracebacks are not leaks
    assert (sys.getrefcount(x), sys.getrefcount(p)) == before
    x.resize(8)
    p.resize(9)


# ---------------------------------------------------------- None for an array

@pytest.mark.parametrize("x_is_none, params_is_none", [(True, False), (False, True), (True, True)])
def test_none_refused_before_anything_is_read(func, x_is_none, params_is_none):
    x, params = good_args()
    with pytest.raises(TypeError) as info:
        func(None if x_is_none else x, None if params_is_none else params)
    name = "x" if x_is_none else "params"
    assert str(info.value) == f"{func.__name__}() argument '{name}' must be a numpy.ndarray, not None"


# --------------------------------------------- the result made through np.zeros

class FakeNumpy:
    """Stands in for the module global np: records the calls of zeros and hands
    back what `make` turns NumPy's own result into."""

    def __init__(self, make=lambda a: a, float64=np.float64):
        self.calls = []
        self.made = []
        self.float64 = float64
        self._make = make

    def zeros(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        made = self._make(np.zeros(*args, **kwargs))
        self.made.append(made)
        return made


def _read_only_array(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("make, error, message", [
    (lambda a: None, TypeError, "^Cannot convert NoneType to numpy.ndarray$"),
    (lambda a: a.tolist(), TypeError, "^Cannot convert list to numpy.ndarray$"),
    (_read_only_array, ValueError, "read-only"),
    (lambda a: a.astype(np.float32), ValueError, f"^{MISMATCH}"),
])
def test_unusable_result_from_np_zeros_refused(func, gaussian, monkeypatch, make, error, message):
    monkeypatch.setattr(gaussian, "np", FakeNumpy(make))
    with pytest.raises(error, match=message):
        func(*good_args())


def test_result_of_wrong_dimension_refused(func, gaussian, monkeypatch):
    monkeypatch.setattr(gaussian, "np", FakeNumpy(lambda a: a.reshape(a.shape + (1,))))
    d = ndim_of(func)
    with pytest.raises(ValueError) as info:
        func(*good_args())
    assert str(info.value) == f"Buffer has wrong number of dimensions (expected {d}, got {d + 1})"


def test_result_of_wrong_extent_refused_before_any_write(func, gaussian, monkeypatch):
    # A short result would have the kernel write past its end.
    fake = FakeNumpy(lambda a: np.zeros(a.shape[:-1] + (max(a.shape[-1] - 1, 0),)))
    monkeypatch.setattr(gaussian, "np", fake)
    with pytest.raises(ValueError, match="^np.zeros returned an array of extent"):
        func(*good_args())
    assert not fake.made[0].any()


def test_exception_from_np_zeros_passes_unchanged(func, gaussian, monkeypatch):
    raised = Boom("no memory today")

    def zeros(*args, **kwargs):
        raise raised

    monkeypatch.setattr(gaussian, "np", types.SimpleNamespace(zeros=zeros, float64=np.float64))
    with pytest.raises(Boom) as info:
        func(*good_args())
    assert info.value is raised


def test_np_zeros_called_as_agreed_and_its_array_returned(func, gaussian, monkeypatch, assert_same):
    """multi_gaussian_cy: zeros(m, dtype=np.float64) with float64 taken from np at
    the call; the Jacobian: zeros((m, n)). The very object returned is the result."""
    class Tagged(np.ndarray):
        pass

    dtype = np.dtype("float64")  # not the np.float64 type: shows where it came from
    fake = FakeNumpy(lambda a: a.view(Tagged), float64=dtype)
    monkeypatch.setattr(gaussian, "np", fake)
    x, params = np.array([0.5, 1.0, 2.5]), np.array([2.0, 1.0, 1.5, 9.0])
    result = func(x, params)
    monkeypatch.undo()
    (args, kwargs), = fake.calls
    if func.__name__ == "multi_gaussian_cy":
        assert args == (3,) and type(args[0]) is int
        assert kwargs.keys() == {"dtype"} and kwargs["dtype"] is dtype
    else:
        assert args == ((3, 4),) and type(args[0]) is tuple
        assert all(type(v) is int for v in args[0]) and kwargs == {}
    assert result is fake.made[0]
    assert_same(result, func(x, params))


def test_np_looked_up_at_every_call(func, gaussian, monkeypatch, assert_same):
    """The module namespace first, then builtins; no stale value survives a change
    of either, and without np anywhere the call fails with NameError."""
    args = good_args()
    expected = func(*args)

    def used(fake):
        assert_same(func(*args), expected)
        return len(fake.calls) == 1

    in_module, in_builtins, replaced = FakeNumpy(), FakeNumpy(), FakeNumpy()
    monkeypatch.setattr(gaussian, "np", in_module)
    assert used(in_module)
    monkeypatch.delattr(gaussian, "np")
    monkeypatch.setattr(builtins, "np", in_builtins, raising=False)
    assert used(in_builtins)
    monkeypatch.setattr(builtins, "np", replaced)
    assert used(replaced)
    monkeypatch.delattr(builtins, "np")
    with pytest.raises(NameError) as info:
        func(*args)
    assert str(info.value) == "name 'np' is not defined"
    monkeypatch.undo()
    assert gaussian.np is np
    assert_same(func(*args), expected)
    assert [len(f.calls) for f in (in_module, in_builtins, replaced)] == [1, 1, 1]
