"""What type checkers and typing tools see of the modules: the stubs installed beside them,
their agreement with the functions, mypy --strict over a typed caller, and the functions'
`__annotations__`, which behave as on a Python function without annotations."""

import ast
import importlib
import importlib.util
import inspect
import pathlib
import shutil
import subprocess
import typing

import numpy as np
import pytest

from conftest import interpreter

ACCEL = "orvex.utils.numerics.accel."
MODULES = {"gaussian": ("multi_gaussian_cy", "multi_gaussian_jacobian_cy"),
           "respgrid": ("calculate_regions", "respgrid_cy")}
TARGETS = [(module, name) for module, names in MODULES.items() for name in names]
CALLER = pathlib.Path(__file__).resolve().parent / "typed" / "caller.py"


def function(module, name):
    return getattr(importlib.import_module(ACCEL + module), name)


def unannotated(x, params):
    pass


@pytest.fixture(params=TARGETS, ids=[name for _, name in TARGETS])
def target(request):
    f = function(*request.param)
    yield f
    f.__annotations__ = None  # the next read makes a fresh empty dict again


# ------------------------------------------------------------- __annotations__

def test_no_annotations(target):
    assert typing.get_type_hints(target) == {}
    assert inspect.get_annotations(target) == {}
    assert type(target.__annotations__) is dict and target.__annotations__ == {}
    assert target.__annotations__ is target.__annotations__  # made once, then kept


def test_each_function_has_its_own_dict():
    dicts = [function(*t).__annotations__ for t in TARGETS]
    assert len({id(d) for d in dicts}) == len(dicts)


def set_dict(f):
    f.__annotations__ = {"x": int}


def set_none(f):
    f.__annotations__ = None


def delete(f):
    del f.__annotations__


def set_list(f):
    f.__annotations__ = ["x"]


@pytest.mark.parametrize("change", [set_dict, set_none, delete, set_list])
def test_annotations_change_as_on_a_python_function(target, change):
    """Replaced by a dict, dropped by None or del (the next read makes a fresh empty dict),
    refused as anything else: each the same as on a plain function."""
    outcomes = []
    for f in (unannotated, target):
        before = f.__annotations__
        try:
            change(f)
            raised = None
        except Exception as exc:
            raised = (type(exc), str(exc))
        after = f.__annotations__
        outcomes.append((raised, after, after is before))
        f.__annotations__ = None
    assert outcomes[1] == outcomes[0]


# ------------------------------------------------------------------- the stubs

@pytest.mark.parametrize("module", MODULES)
def test_stubs_and_marker_beside_the_module(module):
    folder = pathlib.Path(importlib.import_module(ACCEL + module).__file__).parent
    assert (folder / f"{module}.pyi").is_file()
    assert (folder / "py.typed").is_file()  # without it mypy skips an installed package


@pytest.mark.parametrize("module", MODULES)
def test_stub_signatures_match_the_functions(module):
    """Every public function in the stub, with the parameter names and kinds of the function
    object's code, no defaults, and a docstring; nothing more."""
    loaded = importlib.import_module(ACCEL + module)
    stub = pathlib.Path(loaded.__file__).with_name(f"{module}.pyi")
    tree = ast.parse(stub.read_text())
    defs = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert sorted(defs) == sorted(MODULES[module])
    for name, node in defs.items():
        code = getattr(loaded, name).__code__
        args = node.args
        assert [a.arg for a in args.args] == list(code.co_varnames[:code.co_argcount]), name
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), name
        assert not args.defaults, name
        assert all(a.annotation is not None for a in args.args) and node.returns is not None
        assert ast.get_docstring(node), name


def test_mypy_strict_accepts_the_typed_caller(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (it comes with the test extra: pip install '.[test]')")
    # Checked from an empty folder, so the modules are found where they are installed.
    shutil.copy(CALLER, tmp_path / "caller.py")
    proc = subprocess.run(
        [*interpreter(), "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), "caller.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("Success:"), proc.stdout


def test_typed_caller_runs():
    """The checked program does at run time what its types say."""
    spec = importlib.util.spec_from_file_location("typed_caller", CALLER)
    caller = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(caller)
    row_ptr, columns, values = caller.main()
    assert (row_ptr.dtype, columns.dtype, values.dtype) == (np.int64, np.int32, np.float64)
    assert row_ptr.tolist() == [0, 7, 14]
