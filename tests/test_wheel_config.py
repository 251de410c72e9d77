"""The wheel configuration a hosted CI builds from: cibuildwheel's own reading of pyproject.toml
selects CPython 3.10 to 3.15 on each platform and architecture the project ships, and nothing else
(no PyPy, no musllinux, no 32-bit or free-threaded builds). An older cibuildwheel knows fewer
releases (the ones that know CPython 3.14 run on 3.11 and later, so an environment of CPython 3.10
has one that stops at 3.13): it is checked on the releases it knows."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("cibuildwheel", reason="cibuildwheel is not installed (in the test extra)")

PROJECT = pathlib.Path(__file__).resolve().parents[1]
PYTHONS = ("cp310", "cp311", "cp312", "cp313", "cp314", "cp315")
# Variables of the caller's CI would override the file.
ENV = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}


def identifiers(platform, **selection):
    listed = subprocess.run(
        [sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", platform,
         str(PROJECT)], env={**ENV, **selection}, cwd=PROJECT, capture_output=True, text=True,
        check=True, timeout=300)
    return listed.stdout.split()


@pytest.fixture(scope="module")
def known():
    """The CPython releases this cibuildwheel builds for, whatever the file selects."""
    return {i.split("-")[0] for i in identifiers("linux", CIBW_BUILD="cp3*", CIBW_SKIP="",
                                                  CIBW_ARCHS="x86_64")}


@pytest.mark.parametrize("platform, archs", [
    ("linux", ("manylinux_x86_64", "manylinux_aarch64")),
    ("windows", ("win_amd64",)),
    ("macos", ("macosx_x86_64", "macosx_arm64")),
])
def test_cibuildwheel_builds_every_supported_interpreter(known, platform, archs):
    pythons = [p for p in PYTHONS if p in known]
    assert pythons[:4] == list(PYTHONS[:4]), known  # every cibuildwheel here knows 3.10 to 3.13
    assert sorted(identifiers(platform)) == sorted(f"{p}-{a}" for p in pythons for a in archs)
