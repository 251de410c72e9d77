"""The kernel path each module reports at import when ORVEX_ACCEL_VERBOSE asks for it: one line on
Python's sys.stderr per module, and the choice it names checked against the CPU's features and the
switch, read here independently of the module (bench/machine.py)."""

import ast
import subprocess
import textwrap

import pytest

from conftest import DISABLE_VARIABLE, interpreter, machine

MODULES = [f"{machine.PACKAGE}.{m}" for m in machine.MODULES]


def import_both(value):
    return machine.import_with_report(machine.child_environment(), interpreter(), value)


@pytest.mark.parametrize("value, reports", [
    (None, False), ("", False), ("0", False), ("1", True), ("yes", True), ("00", True), ("false", True),
])
def test_verbose_variable(value, reports):
    """Set to anything but "" or "0", each module writes one line as it picks its kernels, and
    nothing else; unset, empty or "0", nothing at all."""
    proc = import_both(value)
    lines = proc.stderr.splitlines()
    if not reports:
        assert lines == [] and proc.stdout == "", proc.stderr
        return
    assert len(lines) == len(MODULES), proc.stderr
    for line, module in zip(lines, MODULES):
        name, display = machine.parse_reports(line)[module.rsplit(".", 1)[1]]
        assert line == f"{module}: kernel path {display} ({name})"
        assert display == machine.manifest().display(name)


def test_report_goes_to_sys_stderr():
    """The line goes through Python's sys.stderr (so pytest's capture and a replaced stream see it,
    on every OS), not the C runtime's stream."""
    code = textwrap.dedent(f"""
        import importlib, io, sys
        real, sys.stderr = sys.stderr, io.StringIO()
        importlib.import_module({MODULES[0]!r})
        text, sys.stderr = sys.stderr.getvalue(), real
        print(repr(text))
        """)
    env = dict(machine.child_environment(), **{machine.VERBOSE_VARIABLE: "1"})
    proc = subprocess.run([*interpreter(), "-c", code], env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    text = ast.literal_eval(proc.stdout.splitlines()[-1])
    assert machine.parse_reports(text).keys() == {"gaussian"} and text.count("\n") == 1, text


@pytest.mark.parametrize("switch", [None, "", "avx512f", "AVX512F,FMA", "FMA", "AVX512F AVX2",
                                    "avx2", "AVX512_SKX", "avx512bw", "AVX512CD", "SVE",
                                    "SVE ASIMD"])
def test_reported_path_follows_the_cpu_and_the_switch(switch):
    """What each module reports is the first of its paths whose features the CPU has, less those
    the switch turns off, by the CPU's features as this OS gives them."""
    _, flags = machine.cpu_model_and_flags()
    environ = {} if switch is None else {DISABLE_VARIABLE: switch}
    reported = machine.reported_paths(switch, tuple(interpreter()))
    expected = {m: machine.expected_path(flags, machine.disabled_features(environ, m), m)
                for m in machine.MODULES}
    assert {m: reported[m][0] for m in machine.MODULES} == expected, reported
    lines = machine.kernel_paths(environ, tuple(interpreter()))
    assert [line.rsplit("in use: ", 1)[1] for line in lines] == [
        reported[m][1] for m in machine.MODULES], lines
