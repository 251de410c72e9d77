"""Random calls of the four functions with arguments of every kind, run as a script by test_fuzz.py.

    python tests/fuzz_calls.py SEED CALLS

Every call must end in a result or in one of the ALLOWED exceptions (MemoryError only where an
argument is huge); it must leave the reference counts of its array arguments and the bytes of every
array it was given as they were; and a result must come only from arguments the functions accept.
Before each call a line naming it goes to stderr unbuffered, so that a crash shows the call that
caused it. The last line of stdout is a JSON summary: calls, outcomes per function, violations.
"""

import json
import math
import os
import random
import sys
from collections import Counter

import numpy as np

# Its folder, which an interpreter in isolated mode (Windows' embeddable one) leaves off sys.path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from call_paths import HUGE_ROWS  # noqa: E402
from orvex.utils.numerics.accel import gaussian, respgrid  # noqa: E402

ALLOWED = (TypeError, ValueError, IndexError, BufferError, MemoryError)

HOSTILE = (0.0, -0.0, 1.0, -1.0, math.nan, -math.nan, math.inf, -math.inf, 5e-324, -5e-324,
           2.2250738585072014e-308, 1e308, -1e308, 1e-12, 511.0, 1022.0, 1022.0000000000002,
           3000.0, -3000.0)

DTYPES = ("<f8", "=f8", ">f8", "<f4", ">f4", "<f2", "g", "<c16", "<c8", "i1", "<i2", "<i4",
          "<i8", ">i8", "u1", "<u8", "?", "O", "<U3", "S4", "V8", "<M8[s]", "<m8[s]",
          [("a", "<f8")], [("a", ">f8")], [("a", "<f8"), ("b", "<f8")], [("a", "<f4"), ("b", "<f4")],
          [("a", "<i8")])

LAYOUTS = ("contiguous", "fortran", "reversed", "stepped", "transposed", "read-only",
           "zero-stride", "unaligned", "subclass", "offset")


class Sub(np.ndarray):
    """A plain ndarray subclass: passes the type check, adds nothing."""


class Arg:
    """An argument and the arrays whose bytes the call must leave alone."""

    def __init__(self, value, owners=(), huge=False):
        self.value, self.owners, self.huge = value, list(owners), huge


class Fuzzer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.nprng = np.random.default_rng(seed)

    # ------------------------------------------------------------ values

    def floats(self, n, low=-10.0, high=10.0, hostile=0.2):
        values = self.nprng.uniform(low, high, n)
        for i in range(n):
            if self.rng.random() < hostile:
                values[i] = self.rng.choice(HOSTILE)
        return values

    def fill(self, dtype, size):
        dtype = np.dtype(dtype)
        if dtype.fields is not None:
            out = np.zeros(size, dtype)
            for name in dtype.names:
                out[name] = self.fill(dtype.fields[name][0], size)
            return out
        kind = dtype.kind
        if kind in "fc":
            with np.errstate(over="ignore", invalid="ignore"):
                return self.floats(size, -1e3, 1e3).astype(dtype)
        if kind in "iu":
            return self.nprng.integers(0, 100, size).astype(dtype)
        if kind == "b":
            return self.nprng.integers(0, 2, size).astype(dtype)
        if kind == "O":
            return np.array([self.rng.choice([1.0, None, "x", 2]) for _ in range(size)] or [],
                            dtype=object)
        if kind in "US":
            return np.array(["ab"] * size, dtype=dtype)
        if kind in "mM":
            return np.arange(size).astype(dtype)
        return np.zeros(size, dtype)

    # ------------------------------------------------------------ arrays

    def lay_out(self, values, layout, ndim):
        """A view of `values` (one dimension) with the given layout, and its owners."""
        shape = self.shape_for(values.size, ndim)
        base = values.reshape(shape)
        if layout == "fortran" and ndim >= 2:
            return np.asfortranarray(base), []
        if layout == "reversed" and ndim >= 1:
            return base[::-1], [base]
        if layout == "stepped" and ndim >= 1:
            wide = np.repeat(base, 2, axis=0)
            return wide[::2], [wide]
        if layout == "transposed" and ndim >= 2:
            wide = np.ascontiguousarray(base.T)
            return wide.T, [wide]
        if layout == "read-only":
            base.setflags(write=False)
            return base, []
        if layout == "zero-stride" and ndim >= 1 and values.size:
            first = values[:1].copy()
            extents = tuple(max(1, e) for e in shape)
            strided = np.lib.stride_tricks.as_strided(first, shape=extents,
                                                       strides=(0,) * len(extents))
            return strided, [first]
        if layout == "unaligned" and values.dtype.fields is None and values.dtype.kind != "O":
            raw = np.zeros(values.nbytes + 1, np.uint8)
            view = raw[1:].view(values.dtype).reshape(shape)
            view[...] = base
            return view, [raw]
        if layout == "subclass":
            return base.view(Sub), [base]
        if layout == "offset" and ndim >= 1 and values.size:
            wide = np.concatenate([values[:1], values]).reshape(-1)
            return wide[1:].reshape(shape), [wide]
        return base, []

    def shape_for(self, size, ndim):
        if ndim == 0:
            return ()
        if ndim == 1 or size == 0:
            return (size,) + (1,) * (ndim - 1) if size else (0,) * ndim
        extents = [size] + [1] * (ndim - 1)
        for axis in range(1, ndim):
            for factor in (2, 3):
                if extents[0] % factor == 0 and self.rng.random() < 0.5:
                    extents[0] //= factor
                    extents[axis] *= factor
        return tuple(extents)

    def array(self, values=None, dtype=None, ndim=None):
        if ndim is None:
            ndim = self.rng.choice((0, 1, 1, 1, 2, 2, 3))
        if values is None:
            size = 1 if ndim == 0 else self.rng.choice((0, 1, 2, 3, 4, 6, 8, 12))
            values = self.fill(dtype if dtype is not None else self.rng.choice(DTYPES), size)
        elif ndim == 0:
            values = values[:1] if values.size else np.zeros(1, values.dtype)
        layout = self.rng.choice(LAYOUTS)
        view, owners = self.lay_out(np.array(values), layout, ndim)
        return Arg(view, owners + [view])

    def float64_vector(self, values):
        """Mostly what the functions expect; sometimes any array at all."""
        if self.rng.random() < 0.95:
            return self.array(np.asarray(values, dtype=np.float64), ndim=1)
        return self.anything()

    def anything(self):
        pick = self.rng.random()
        if pick < 0.25:
            scalar = self.rng.choice((None, 0, 1, -2, 1.5, math.nan, "s", b"b", True, [1.0, 2.0],
                                      (1.0,), {}, object(), np.float64(2.0), np.int64(3),
                                      complex(1, 2)))
            return Arg(scalar)
        return self.array()

    # ------------------------------------------------------------ calls

    def huge(self):
        x = np.zeros(1)
        return Arg(np.lib.stride_tricks.as_strided(x, shape=(HUGE_ROWS,), strides=(0,)), [x],
                   huge=True)

    def gaussian_call(self):
        function = self.rng.choice((gaussian.multi_gaussian_cy,
                                    gaussian.multi_gaussian_jacobian_cy))
        n = self.rng.choice((0, 1, 2, 3, 3, 5, 6, 9))
        params = self.float64_vector(self.floats(n, -5.0, 5.0))
        if self.rng.random() < 0.03 and n >= 1 and isinstance(params.value, np.ndarray):
            x = self.huge()   # a result no address space holds: MemoryError
        else:
            x = self.float64_vector(self.floats(self.rng.choice((0, 1, 2, 5, 9)), -8.0, 8.0))
        return function, [x, params]

    def regions_call(self):
        def number():
            if self.rng.random() < 0.8:
                return self.rng.choice((self.rng.uniform(-2000.0, 4000.0),
                                        self.rng.choice(HOSTILE), self.rng.randint(-5, 5000),
                                        np.float64(1500.0), np.float32(700.5), True))
            return self.rng.choice(("1", None, [1.0], complex(1, 0), np.zeros(1)))
        flag = self.rng.choice((True, False, None, True, False, True, False, 0, 1, np.True_))
        return respgrid.calculate_regions, [Arg(number()), Arg(number()), Arg(flag)]

    def energies(self, n, low, high):
        values = np.sort(self.nprng.uniform(low, high, n))
        spoil = self.rng.random()
        if n and spoil < 0.1:
            values = values[::-1].copy()                       # descending
        elif n > 1 and spoil < 0.2:
            values[self.rng.randrange(n)] = values[0]          # duplicate
        elif n and spoil < 0.35:
            values[self.rng.randrange(n)] = self.rng.choice(HOSTILE)
        elif n and spoil < 0.4:
            self.nprng.shuffle(values)
        return values

    def respgrid_call(self):
        L = self.rng.choice((0, 1, 2, 3, 4, 6))
        P = self.rng.choice((0, 1, 2, 5, 8))
        N = self.rng.choice((0, 1, 2, 4))
        M = self.rng.choice((0, 1, 3, 10))
        ref_indices = self.energies(L, 50.0, 3000.0)
        finite = ref_indices[np.isfinite(ref_indices)]
        low, high = (finite.min(), finite.max()) if finite.size else (0.0, 1.0)
        requested = self.energies(N, low - 0.1 * abs(low) * (self.rng.random() < 0.1),
                                  high + 0.1 * abs(high) * (self.rng.random() < 0.1))
        rows = L + self.rng.choice((0, 0, 0, -1, 1))
        cols = P + self.rng.choice((0, 0, 0, -1, 2))
        matrix = self.nprng.uniform(0.0, 1.0, (max(rows, 0), max(cols, 0)))
        for _ in range(self.rng.choice((0, 0, 1, 3))):
            if matrix.size:
                matrix.flat[self.rng.randrange(matrix.size)] = self.rng.choice(HOSTILE)
        args = [self.matrix(matrix) if self.rng.random() < 0.95 else self.anything(),
                self.float64_vector(ref_indices),
                self.float64_vector(self.energies(P, -10.0, 3300.0)),
                self.float64_vector(requested),
                self.float64_vector(self.energies(M, -10.0, 3300.0))]
        # Too many channels: refused before anything is made, unless no row is requested (then
        # the work row of 2**31 + 1 values is made first: too slow under the sanitizers).
        if self.rng.random() < 0.02 and getattr(args[3].value, "size", 1) != 0:
            channels = np.zeros(1)
            args[4] = Arg(np.lib.stride_tricks.as_strided(channels, shape=(2 ** 31 + 1,),
                                                          strides=(0,)), [channels], huge=True)
        return respgrid.respgrid_cy, args

    def matrix(self, matrix):
        layout = self.rng.choice(("contiguous", "fortran", "reversed", "stepped", "transposed",
                                  "read-only", "subclass", "big-endian"))
        if layout == "fortran":
            return Arg(np.asfortranarray(matrix), [])
        if layout == "reversed":
            return Arg(matrix[::-1], [matrix])
        if layout == "stepped":
            wide = np.repeat(matrix, 2, axis=1)
            return Arg(wide[:, ::2], [wide])
        if layout == "transposed":
            wide = np.ascontiguousarray(matrix.T)
            return Arg(wide.T, [wide])
        if layout == "read-only":
            matrix.setflags(write=False)
        if layout == "subclass":
            return Arg(matrix.view(Sub), [matrix])
        if layout == "big-endian":
            return Arg(matrix.astype(">f8"), [])
        return Arg(matrix, [matrix])

    def call(self):
        maker = self.rng.choice((self.gaussian_call, self.gaussian_call, self.regions_call,
                                 self.respgrid_call, self.respgrid_call, self.respgrid_call))
        function, args = maker()
        for i in range(len(args)):
            # (not beside a huge argument: its call is made to fail at once)
            if self.rng.random() < 0.02 and not any(a.huge for a in args):
                args[i] = self.anything()
        kwargs = {}
        form = self.rng.random()
        if form < 0.03:
            args = args[:-1]                                  # one too few
        elif form < 0.05:
            args = args + [Arg(None)]                         # one too many
        elif form < 0.15:
            names = function.__code__.co_varnames[:function.__code__.co_argcount]
            split = self.rng.randrange(len(args) + 1)
            kwargs = {name: arg for name, arg in zip(names[split:], args[split:])}
            args = args[:split]
        return function, args, kwargs


def native_float64(a, ndim):
    dtype = a.dtype
    if dtype.fields is not None:
        if len(dtype.names) != 1:
            return False
        dtype = dtype.fields[dtype.names[0]][0]
    return a.ndim == ndim and dtype.kind == "f" and dtype.itemsize == 8 and dtype.isnative


def acceptable(function, args, kwargs):
    """Whether a result may come from these arguments at all."""
    names = function.__code__.co_varnames[:function.__code__.co_argcount]
    if len(args) + len(kwargs) != len(names):
        return False
    bound = dict(zip(names, args), **kwargs)
    if function is respgrid.calculate_regions:
        return type(bound["has_escape_peaks"].value) in (bool, type(None))
    dims = {"response_matrix": 2}
    return all(isinstance(bound[n].value, np.ndarray)
               and native_float64(bound[n].value, dims.get(n, 1)) for n in names)


def result_ok(function, result):
    if function is respgrid.calculate_regions:
        return type(result) is list and len(result) in (6, 8)
    if function is respgrid.respgrid_cy:
        return (type(result) is tuple and len(result) == 3
                and [r.dtype for r in result] == [np.int64, np.int32, np.float64])
    return type(result) is np.ndarray and result.dtype == np.float64


def run(seed, calls):
    fuzzer = Fuzzer(seed)
    outcomes = Counter()
    violations = []
    for i in range(calls):
        function, args, kwargs = fuzzer.call()
        every = list(args) + list(kwargs.values())
        arrays = [a.value for a in every if isinstance(a.value, np.ndarray)]
        owners = {id(o): o for a in every for o in a.owners}
        before = {key: o.tobytes() for key, o in owners.items()}
        counts = [sys.getrefcount(a) for a in arrays]
        huge = any(a.huge for a in every)
        sys.stderr.write(f"call {i}: {function.__name__}\n")
        problem = None
        try:
            result = function(*(a.value for a in args), **{k: a.value for k, a in kwargs.items()})
        except ALLOWED as exc:
            if isinstance(exc, MemoryError) and not huge:
                problem = f"MemoryError without a huge argument: {exc}"
            outcomes[f"{function.__name__} {type(exc).__name__}"] += 1
        except BaseException as exc:  # noqa: B902 - anything else is the finding
            problem = f"{type(exc).__name__}: {exc}"
            outcomes[f"{function.__name__} {type(exc).__name__}"] += 1
        else:
            if not acceptable(function, args, kwargs):
                problem = "a result from arguments that must be refused"
            elif not result_ok(function, result):
                problem = f"a result of the wrong kind: {type(result).__name__}"
            outcomes[f"{function.__name__} result"] += 1
            del result
        if [sys.getrefcount(a) for a in arrays] != counts:
            problem = "reference counts of the array arguments changed"
        if any(o.tobytes() != before[key] for key, o in owners.items()):
            problem = "the call wrote into an argument's array"
        if problem:
            violations.append({"call": i, "function": function.__name__, "problem": problem,
                               "args": [describe(a.value) for a in args],
                               "kwargs": {k: describe(a.value) for k, a in kwargs.items()}})
    return {"calls": calls, "outcomes": dict(outcomes), "violations": violations}


def describe(value):
    if isinstance(value, np.ndarray):
        return (f"{type(value).__name__}(shape={value.shape}, dtype={value.dtype}, "
                f"strides={value.strides}, writeable={value.flags.writeable}, "
                f"aligned={value.flags.aligned}, values={np.array2string(value, threshold=12)})")
    return repr(value)


if __name__ == "__main__":
    print(json.dumps(run(int(sys.argv[1]), int(sys.argv[2]))))
