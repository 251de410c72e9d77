"""The wheel configuration a hosted CI builds from: cibuildwheel's own reading of pyproject.toml
selects CPython 3.10 to 3.13 on each platform and architecture the project ships, and nothing else
(no PyPy, no musllinux, no 32-bit or free-threaded builds)."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("cibuildwheel", reason="cibuildwheel is not installed (in the test extra)")

PROJECT = pathlib.Path(__file__).resolve().parents[1]
PYTHONS = ("cp310", "cp311", "cp312", "cp313")


@pytest.mark.parametrize("platform, archs", [
    ("linux", ("manylinux_x86_64", "manylinux_aarch64")),
    ("windows", ("win_amd64",)),
    ("macos", ("macosx_x86_64", "macosx_arm64")),
])
def test_cibuildwheel_builds_every_supported_interpreter(platform, archs):
    # Variables of the caller's CI would override the file.
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    listed = subprocess.run(
        [sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", platform,
         str(PROJECT)], env=env, cwd=PROJECT, capture_output=True, text=True, check=True)
    identifiers = listed.stdout.split()
    assert sorted(identifiers) == sorted(f"{p}-{a}" for p in PYTHONS for a in archs), listed.stderr
