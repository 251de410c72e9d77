"""The kernel paths make demo reports (bench/machine.py): a line for each module, each naming the
path the tests expect (exp_path) for the CPU's features and the switch."""

import pytest

from conftest import DISABLE_VARIABLE, exp_path, machine


def in_use(lines):
    """{module: path} from the report's lines, by the paths' short names."""
    short = {module: {machine.manifest(module).display(p): p for p in machine.manifest(module).names}
             for module in machine.MODULES}
    return {module: short[module][line.rsplit("in use: ", 1)[1]]
            for module, line in (line.split(":", 1) for line in lines)}


@pytest.mark.parametrize("switch", ["", "avx512f", "AVX512F,FMA", "FMA", "AVX512F AVX2", "avx2",
                                    "AVX512_SKX", "avx512bw", "AVX512CD", "SVE", "SVE ASIMD"])
def test_report_follows_the_cpu_and_the_switch(switch):
    environ = {DISABLE_VARIABLE: switch}
    report = machine.kernel_paths(environ)
    assert in_use(report) == {"gaussian": exp_path(environ), "respgrid": exp_path(environ)}, report
