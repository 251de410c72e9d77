"""Import of the gaussian module: its namespace, repeated imports, the one-interpreter
rule, the import-time checks of NumPy and the exported symbols.

Checks that depend on process-wide state (the recorded interpreter, the
module's initialisation, NumPy's internals) run in fresh interpreters."""

import builtins
import importlib
import math
import os
import shutil
import subprocess
import sys
import sysconfig

import numpy
import pytest

GAUSSIAN = "orvex.utils.numerics.accel.gaussian"
GAUSSIAN_PATH = "orvex/utils/numerics/accel/gaussian"
INIT_ENTRY = "init " + GAUSSIAN
FUNCTIONS = ("multi_gaussian_cy", "multi_gaussian_jacobian_cy")
SET_BY_EXEC = ("__builtins__", "np") + FUNCTIONS + ("__test__",)
PROBE = [math.exp(-0.5) * 2.0]  # multi_gaussian_cy([1.0], [2.0, 0.0, 1.0]), the platform's exp


def size_text(attr, expected, got):
    return (f"numpy.{attr} size changed, may indicate binary incompatibility. "
            f"Expected {expected} from C header, got {got} from PyObject")


def assert_init_failure(fail, error, message=None, prefix=None):
    """The import failed with `error` and carries one entry for the module's
    initialisation; returns that entry's line."""
    assert fail is not None and fail["type"] == error, fail
    if message is not None:
        assert fail["message"] == message
    if prefix is not None:
        assert fail["message"].startswith(prefix), fail["message"]
    (name, path, line), = fail["entries"]
    assert (name, path) == (INIT_ENTRY, GAUSSIAN_PATH)
    return line


# ------------------------------------------------------------------ namespace

def test_namespace_names_and_order(run_isolated):
    """Exactly these names; the initialisation binds its part in this order.
    (Checked on a fresh import: tests that delete and restore np move it.)"""
    names = run_isolated("""
        module, fail = try_import()
        report(list(vars(module)))
    """)
    assert set(names) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                          "__file__", *SET_BY_EXEC}
    assert [k for k in names if k in SET_BY_EXEC] == list(SET_BY_EXEC)


def test_namespace_values(gaussian):
    ns = vars(gaussian)
    spec = gaussian.__spec__
    assert "__path__" not in ns
    assert ns["__name__"] == spec.name == GAUSSIAN
    assert ns["__doc__"] is None
    assert ns["__loader__"] is spec.loader
    assert ns["__file__"] == spec.origin
    assert ns["__package__"] == spec.parent == "orvex.utils.numerics.accel"
    assert ns["__builtins__"] is builtins
    assert ns["np"] is numpy
    assert type(ns["__test__"]) is dict and ns["__test__"] == {}


def test_parents_are_namespace_packages(gaussian):
    """The distribution adds to a host toolkit's orvex package; it ships no
    __init__ for any of the parents."""
    for parent in ("orvex", "orvex.utils", "orvex.utils.numerics", "orvex.utils.numerics.accel"):
        package = sys.modules[parent]
        assert getattr(package, "__file__", None) is None, parent
        assert package.__spec__.origin is None, parent


@pytest.mark.parametrize("how", ["import after removal from sys.modules", "importlib.reload"])
def test_import_again_hands_back_the_same_module(gaussian, how):
    """Neither way runs the initialisation again: a marker put in place of np
    survives, and the functions and __test__ stay the same objects."""
    ns = vars(gaussian)
    kept = {name: ns[name] for name in FUNCTIONS + ("__test__",)}
    marker = object()
    gaussian.np = marker
    try:
        if how == "importlib.reload":
            again = importlib.reload(gaussian)
        else:
            del sys.modules[GAUSSIAN]
            again = importlib.import_module(GAUSSIAN)
        registered = sys.modules[GAUSSIAN]
        np_after = ns["np"]
    finally:
        sys.modules[GAUSSIAN] = gaussian
        gaussian.np = numpy
    assert again is gaussian and registered is gaussian
    assert np_after is marker
    for name, value in kept.items():
        assert ns[name] is value, name
    assert gaussian.multi_gaussian_cy(numpy.array([1.0]), numpy.array([2.0, 0.0, 1.0])).tolist() == PROBE


# ---------------------------------------------------------- fresh interpreters

def test_second_interpreter_refused(run_isolated):
    """No second interpreter gets the module. An isolated one (what 3.12 on make by default)
    refuses it itself, as the module declares no support for several interpreters; one sharing
    the main interpreter's state (the only kind before 3.12) runs the exec step, which refuses
    it; and the first interpreter keeps its module."""
    pytest.importorskip("_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters")
    result = run_isolated("""
        import sys
        if sys.version_info >= (3, 13):
            import _interpreters

            def import_in_new(kind):
                interp = _interpreters.create(_interpreters.new_config(kind))
                try:
                    failure = _interpreters.exec(interp, "import " + NAME)
                    return None if failure is None else failure.formatted
                finally:
                    _interpreters.destroy(interp)
        else:
            import _xxsubinterpreters as interpreters

            def import_in_new(kind):
                isolated = {} if sys.version_info < (3, 12) else {"isolated": kind == "isolated"}
                interp = interpreters.create(**isolated)
                try:
                    interpreters.run_string(interp, "import " + NAME)
                    return None
                except interpreters.RunFailedError as exc:
                    return str(exc)
                finally:
                    interpreters.destroy(interp)

        module, fail = try_import()
        kinds = ["legacy"] if sys.version_info < (3, 12) else ["isolated", "legacy"]
        messages = {kind: [import_in_new(kind) for _ in range(2)] for kind in kinds}
        report({"fail": fail, "messages": messages, "probe": probe(module)})
    """)
    assert result["fail"] is None
    refused_by_interpreter = "does not support loading in subinterpreters"
    expected = {
        "isolated": refused_by_interpreter,
        # A free-threaded interpreter checks the declaration for the sharing kind too.
        "legacy": refused_by_interpreter if sysconfig.get_config_var("Py_GIL_DISABLED") else
                  ("Interpreter change detected - this module can only be loaded into one "
                   "interpreter per process."),
    }
    assert list(result["messages"]) == (["legacy"] if sys.version_info < (3, 12)
                                        else ["isolated", "legacy"])
    for kind, messages in result["messages"].items():
        for message in messages:
            assert message is not None and "ImportError" in message, (kind, message)
            assert expected[kind] in message, (kind, message)
    assert result["probe"] == PROBE  # the first interpreter keeps its module


@pytest.mark.parametrize("fallback", [True, False])
def test_numpy_interface_import(run_isolated, fallback):
    """NumPy's interface comes from numpy._core, or from numpy.core when the first
    is missing; with neither the import fails with the agreed ImportError alone,
    which still tells what the last attempt reported."""
    result = run_isolated("""
        import numpy
        real, restore = take_umath()
        sys.modules["numpy._core._multiarray_umath"] = None
        sys.modules["numpy.core._multiarray_umath"] = real if PARAMS["fallback"] else None
        module, fail = try_import()
        restore()
        report({"fail": fail, "probe": probe(module) if module else None})
    """, fallback=fallback)
    if fallback:
        assert result == {"fail": None, "probe": PROBE}
    else:
        assert_init_failure(result["fail"], "ImportError",
                            prefix="numpy.core.multiarray failed to import")
        assert not result["fail"]["chained"]
        assert result["fail"]["message"].endswith(
            "(ModuleNotFoundError: import of numpy.core._multiarray_umath halted; "
            "None in sys.modules)")


def test_numpy_interface_reason_kept(run_isolated):
    """With numpy itself blocked, the ImportError keeps its fixed opening words
    and adds what NumPy's last attempt reported, as the import system words it."""
    result = run_isolated("""
        import importlib, numpy
        saved = {key: value for key, value in sys.modules.items()
                 if key == "numpy" or key.startswith("numpy.")}
        for key in saved:
            del sys.modules[key]
        sys.modules["numpy"] = None
        module, fail = try_import()
        try:
            importlib.import_module("numpy.core._multiarray_umath")
        except ModuleNotFoundError as exc:
            reason = str(exc)
        sys.modules.update(saved)
        report({"fail": fail, "reason": reason})
    """)
    assert_init_failure(result["fail"], "ImportError",
                        prefix="numpy.core.multiarray failed to import: ")
    assert result["fail"]["message"].endswith(f"(ModuleNotFoundError: {result['reason']})")
    assert not result["fail"]["chained"]


# The headers' sizes the import checks against: each struct is the object header and then fields
# of its own, so the header's size is the interpreter's (larger on a free-threaded build).
OBJECT_HEAD = object.__basicsize__
NDARRAY_SIZE, UFUNC_SIZE, SCALAR_SIZE = OBJECT_HEAD + 72, OBJECT_HEAD + 200, OBJECT_HEAD

SMALL = "type('Small', (), {})"
BIG = "type('Big', (), {'__slots__': tuple('s%d' % i for i in range(30))})"


@pytest.mark.parametrize("attr, replacement, mode, error, expected_size", [
    ("ndarray", SMALL, "always", "ValueError", NDARRAY_SIZE),
    ("ufunc", SMALL, "always", "ValueError", UFUNC_SIZE),
    ("dtype", "1", "always", "TypeError", None),
    ("ndarray", BIG, "error", None, None),           # larger: accepted silently
    ("generic", BIG, "always", None, SCALAR_SIZE),            # larger: one warning
    ("generic", BIG, "error", "RuntimeWarning", SCALAR_SIZE),  # ... which may be an error
])
def test_imported_type_checks(run_isolated, attr, replacement, mode, error, expected_size):
    """NumPy's attributes are checked for being types of at least the expected
    size; a failed import leaves the process able to import a working module."""
    result = run_isolated("""
        import numpy, warnings
        attr = PARAMS["attr"]
        real = getattr(numpy, attr)
        fake = eval(PARAMS["replacement"])
        setattr(numpy, attr, fake)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(PARAMS["mode"])
            module, fail = try_import()
        setattr(numpy, attr, real)
        retry = None
        if fail is not None:
            module, retry_fail = try_import()
            retry = {"fail": retry_fail, "probe": probe(module) if module else None}
        report({"fail": fail, "retry": retry, "size": getattr(fake, "__basicsize__", None),
                "warnings": [[w.category.__name__, str(w.message)] for w in caught]})
    """, attr=attr, replacement=replacement, mode=mode)
    text = None
    if expected_size is not None:
        assert result["size"] != expected_size
        text = size_text(attr, expected_size, result["size"])
    if error == "TypeError":
        text = f"numpy.{attr} is not a type object"
    if error is None:
        assert result["fail"] is None and result["retry"] is None
        assert result["warnings"] == ([["RuntimeWarning", text]] if text else [])
    else:
        assert_init_failure(result["fail"], error, message=text)
        assert result["retry"] == {"fail": None, "probe": PROBE}
        assert result["warnings"] == []


def test_initialisation_lifecycle(run_isolated):
    """Create and exec steps driven by hand: a failed exec leaves no current
    module (the next create makes a new one, whose exec registers it in
    sys.modules); once a module is current, exec of another module object is
    refused and a create step hands the current module back."""
    result = run_isolated("""
        import importlib.util, numpy
        spec = importlib.util.find_spec(NAME)
        dtype = numpy.dtype

        def attempt(module):
            try:
                spec.loader.exec_module(module)
            except Exception as exc:
                return failure(exc)

        first = importlib.util.module_from_spec(spec)
        _, restore = take_umath()
        sys.modules["numpy._core._multiarray_umath"] = None
        sys.modules["numpy.core._multiarray_umath"] = None
        numpy_failure = attempt(first)
        restore()

        second = importlib.util.module_from_spec(spec)
        numpy.dtype = 1
        type_failure = attempt(second)
        numpy.dtype = dtype
        sys.modules.pop(NAME, None)  # nobody discards what the failed exec registered

        third = importlib.util.module_from_spec(spec)
        fourth = importlib.util.module_from_spec(spec)  # no module is current yet
        third_failure = attempt(third)
        report({
            "numpy_failure": numpy_failure, "type_failure": type_failure,
            "third_failure": third_failure,
            "distinct": len({id(first), id(second), id(third), id(fourth)}) == 4,
            "registered": sys.modules.get(NAME) is third,
            "np": third.np is numpy, "probe": probe(third),
            "exec_other": attempt(fourth),
            "create_again": importlib.util.module_from_spec(spec) is third,
        })
    """)
    numpy_line = assert_init_failure(result["numpy_failure"], "ImportError",
                                     prefix="numpy.core.multiarray failed to import")
    type_line = assert_init_failure(result["type_failure"], "TypeError",
                                    message="numpy.dtype is not a type object")
    assert numpy_line == type_line  # both reported at the module's first line
    assert result["third_failure"] is None
    assert result["distinct"] and result["registered"] and result["np"]
    assert result["probe"] == PROBE
    assert result["exec_other"] == {
        "type": "RuntimeError", "entries": [], "chained": False,
        "message": ("Module 'gaussian' has already been imported. "
                    "Re-initialisation is not supported.")}
    assert result["create_again"]


CREATE_CASES = {
    "every attribute": (
        dict(loader="LOADER", parent="elsewhere", submodule_search_locations="LOCATIONS"),
        {"__loader__": "<loader>", "__package__": "'elsewhere'", "__path__": "<locations>"}),
    "bare module spec": (
        {}, {"__loader__": "None", "__package__": "None"}),
    "locations None": (
        dict(loader="LOADER", parent="elsewhere", submodule_search_locations=None),
        {"__loader__": "<loader>", "__package__": "'elsewhere'"}),
}


@pytest.mark.parametrize("case", CREATE_CASES)
def test_create_step_copies_the_module_spec(run_isolated, case):
    """The new module takes its name and attributes from whatever module spec it is
    given; missing attributes are skipped, __path__ only when not None."""
    attributes, expected = CREATE_CASES[case]
    result = run_isolated("""
        import _imp, importlib.util, types
        origin = importlib.util.find_spec(NAME).origin
        loader, locations = object(), ["not-a-directory"]
        stand_ins = {"LOADER": loader, "LOCATIONS": locations}
        attributes = {k: stand_ins.get(v, v) for k, v in PARAMS["attributes"].items()}
        spec = types.SimpleNamespace(name="elsewhere.gaussian", origin=origin, **attributes)
        module = _imp.create_dynamic(spec)
        shown = {id(loader): "<loader>", id(locations): "<locations>"}
        report({k: "<origin>" if isinstance(v, str) and v == origin else shown.get(id(v), repr(v))
                for k, v in vars(module).items()})
    """, attributes=attributes)
    assert result == {"__name__": "'elsewhere.gaussian'", "__doc__": "None",
                      "__spec__": "None", "__file__": "<origin>", **expected}


def test_create_step_passes_module_spec_errors_on(run_isolated):
    result = run_isolated("""
        import _imp, importlib.util

        class Spec:
            name = NAME
            origin = importlib.util.find_spec(NAME).origin
            loader = None

            @property
            def parent(self):
                raise LookupError("no parent today")

        try:
            _imp.create_dynamic(Spec())
            report(None)
        except Exception as exc:
            report(failure(exc))
    """)
    assert result is not None
    assert (result["type"], result["message"]) == ("LookupError", "no parent today")


# ----------------------------------------------------------- exported symbols

@pytest.mark.parametrize("name", ["gaussian", "respgrid"])
def test_only_the_init_function_is_exported(name):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    module = importlib.import_module("orvex.utils.numerics.accel." + name)
    listing = subprocess.run([nm, "-D", "--defined-only", module.__file__],
                             capture_output=True, text=True, check=True, timeout=60).stdout
    defined = {fields[2] for fields in map(str.split, listing.splitlines()) if len(fields) == 3}
    assert defined - {"_init", "_fini"} == {"PyInit_" + name}  # C runtime's aside


@pytest.mark.parametrize("name", ["gaussian", "respgrid"])
def test_module_file_is_tagged_for_this_interpreter(name):
    """A build that did not learn its interpreter's extension suffix (a cross build cannot ask
    a foreign interpreter) writes a plain `.so`, which imports as well but which every interpreter
    of any version or platform would then try to load."""
    module = importlib.import_module("orvex.utils.numerics.accel." + name)
    assert os.path.basename(module.__file__) == name + sysconfig.get_config_var("EXT_SUFFIX")


def test_respgrid_namespace():
    """respgrid runs the same initialisation with its own functions and no extra public names."""
    respgrid = importlib.import_module("orvex.utils.numerics.accel.respgrid")
    ns = vars(respgrid)
    # (Order is checked for np-independent names only: other tests delete and restore np.)
    assert set(ns) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                       "__file__", "__builtins__", "np", "calculate_regions", "respgrid_cy",
                       "__test__"}
    assert [k for k in ns if k in ("calculate_regions", "respgrid_cy", "__test__")] == [
        "calculate_regions", "respgrid_cy", "__test__"]
    assert ns["np"] is numpy and ns["__test__"] == {}
    for name, params in (("calculate_regions", ("E_p", "max_value", "has_escape_peaks")),
                         ("respgrid_cy", ("response_matrix", "ref_indices", "ref_E_axis",
                                          "requested_indices", "requested_E_axis"))):
        code = ns[name].__code__
        assert code.co_varnames == params and code.co_argcount == len(params)
        assert code.co_filename == "orvex/utils/numerics/accel/respgrid"
        assert ns[name].__module__ == "orvex.utils.numerics.accel.respgrid"
