"""The kernel paths make demo reports (bench/machine.py): the same choice the path tests derive
from the CPU's features and the switch, for both modules; the respgrid loops need no FMA."""

import pathlib
import sys

import pytest

from conftest import DISABLE_VARIABLE, cpu_flags, exp_path

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
import machine  # noqa: E402

NAMES = {"AVX-512F": "avx512f", "AVX2": "avx2", "scalar": "scalar"}


def in_use(lines):
    """{module: path} from the report's lines."""
    return {line.split(":")[0]: NAMES[line.rsplit("in use: ", 1)[1]] for line in lines}


@pytest.mark.parametrize("switch", ["", "avx512f", "AVX512F,FMA", "FMA", "AVX512F AVX2", "avx2"])
def test_report_follows_the_cpu_and_the_switch(switch, gaussian):
    environ = {DISABLE_VARIABLE: switch}
    report = machine.kernel_paths(environ)
    found = in_use(report)
    vector = machine.sleef_linkage(gaussian.__file__) is not None
    assert found["gaussian"] == (exp_path(environ) if vector else "scalar"), report
    if "avx2" in cpu_flags() and "fma" not in cpu_flags():
        pytest.skip("AVX2 without FMA: the respgrid choice differs from the Gaussian one's rule")
    without_fma = " ".join(t for t in switch.replace(",", " ").split() if t.upper() != "FMA")
    assert found["respgrid"] == exp_path({DISABLE_VARIABLE: without_fma}), report
