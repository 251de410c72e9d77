"""What the numbers were measured on: the CPU, its vector features and the kernel path that each
module takes on it.

The modules tell nobody which path they chose, so the choice is derived here the way a module
makes it at import, from the manifest each module carries in its binary (written by CMake from
cmake/kernel_paths.cmake): the paths the build has in the order the module prefers them, the CPU
features each needs (named as /proc/cpuinfo names them), and the names of
ORVEX_ACCEL_DISABLE_CPU_FEATURES with the features each turns off. The first path whose features
the CPU has, less those the switch names, is the one in use.
"""
from __future__ import annotations

import functools
import importlib.util
import os
import platform
import re

DISABLE_VARIABLE = "ORVEX_ACCEL_DISABLE_CPU_FEATURES"
PACKAGE = "orvex.utils.numerics.accel"
MODULES = ("gaussian", "respgrid")
MANIFEST = b"orvex-kernel-paths 1\n"


class Manifest:
    """A module's kernel paths: `paths`, [(name, display name, (needed features))] in preference
    order, the scalar path last; `tokens`, {switch name: the features it turns off}."""

    def __init__(self, text):
        self.paths, self.tokens = [], {}
        for line in text.splitlines()[1:]:
            kind, *fields = line.split("\t")
            if kind == "path":
                name, display, needs = fields
                self.paths.append((name, display, tuple(filter(None, needs.split(",")))))
            elif kind == "token":
                self.tokens[fields[0]] = frozenset(fields[1].split(","))

    @property
    def names(self):
        return [name for name, _, _ in self.paths]

    def display(self, path):
        return next(display for name, display, _ in self.paths if name == path)

    def choose(self, flags, off):
        """The path the module takes on a CPU with `flags`, `off` turned off by the switch."""
        usable = set(flags) - set(off)
        return next(name for name, _, needs in self.paths if usable.issuperset(needs))

    def switch_for(self, path):
        """A switch value that leaves `path` the module's choice on a CPU that has every feature:
        for each path it prefers, a name that turns off one of that path's features which `path`
        does not need."""
        needs = {name: need for name, _, need in self.paths}
        chosen, off = [], set()
        for name in self.names:
            if name == path:
                break
            if off.intersection(needs[name]):
                continue  # already turned off
            token = next(t for feature in needs[name] if feature not in needs[path]
                         for t, clears in self.tokens.items() if clears == {feature})
            chosen.append(token)
            off |= self.tokens[token]
        return " ".join(chosen)


def module_file(module):
    spec = importlib.util.find_spec(f"{PACKAGE}.{module}")
    if spec is None or not spec.origin:
        raise RuntimeError(f"{PACKAGE}.{module} is not installed: its kernel paths cannot be read")
    return spec.origin


@functools.lru_cache(maxsize=None)
def manifest(module="gaussian"):
    """The manifest of the installed module (a binary for any platform: it is read, not run)."""
    path = module_file(module)
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(MANIFEST)
    if at < 0:
        raise RuntimeError(f"{path} carries no kernel-path manifest")
    return Manifest(data[at:data.index(b"\0", at)].decode("ascii"))


def cpu_model_and_flags(path="/proc/cpuinfo"):
    """(model name, set of feature flags) of the first processor listed: /proc/cpuinfo's
    "flags" on Linux x86-64 (whose kernel leaves out what the OS does not save), NumPy's detection
    in the same lower-case names elsewhere, which also asks the operating system."""
    fields = {}
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            for line in f:
                if not line.strip():
                    if fields:  # the first processor's block has ended
                        break
                    continue
                key, _, value = line.partition(":")
                fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    model = fields.get("model name") or platform.processor() or platform.machine()
    if platform.machine().lower() in ("x86_64", "amd64") and "flags" in fields:
        return model, set(fields["flags"].split())
    # Elsewhere NumPy's own detection, which on aarch64 reads the auxiliary vector: an emulator
    # shows the host's /proc/cpuinfo, not the emulated CPU's features.
    try:
        from numpy._core._multiarray_umath import __cpu_features__ as numpy_features
    except ImportError:
        from numpy.core._multiarray_umath import __cpu_features__ as numpy_features
    names = {"FMA3": "fma", "BMI": "bmi1"}
    return model, {names.get(name, name.lower()) for name, present in numpy_features.items() if present}


def disabled_features(environ=os.environ, module="gaussian"):
    """The features ORVEX_ACCEL_DISABLE_CPU_FEATURES turns off: its names, separated by spaces or
    commas and matched without regard to case (the module warns of a name it does not know)."""
    tokens = manifest(module).tokens
    off = set()
    for t in re.split(r"[ ,\t\n]+", environ.get(DISABLE_VARIABLE, "")):
        off |= tokens.get(t.upper(), set())
    return off


def path_in_use(flags, disabled, module="gaussian"):
    """The short name (cmake/kernel_paths.cmake's) of the path the module takes."""
    return manifest(module).choose(flags, disabled)


def kernel_path(flags, disabled):
    """The Gaussian path in use as make demo reports it: its display name and its exponential."""
    m = manifest("gaussian")
    path = m.choose(flags, disabled)
    if path == "scalar":
        return "scalar (libm exp)"
    return f"{m.display(path)} (table-driven vector exp, within 1 ulp of libm)"


def kernel_paths(environ=os.environ):
    """Which kernel paths each module was built with and which one it takes here, as the modules
    choose at import (a build with ORVEX_ACCEL_SIMD=OFF has the scalar path alone)."""
    _, flags = cpu_model_and_flags()
    lines = []
    for module in MODULES:
        m = manifest(module)
        path = m.choose(flags, disabled_features(environ, module))
        lines.append(f"{module}: built {', '.join(m.display(p) for p in m.names)}; in use: {m.display(path)}")
    return lines


def describe():
    """The lines of the machine header, as markdown bullets."""
    import numpy

    model, flags = cpu_model_and_flags()
    disabled = disabled_features()
    try:
        import numba
        numba_version = numba.__version__
    except ImportError:
        numba_version = "not installed"
    names = sorted(set().union(*(needs for _, _, needs in manifest().paths)))
    features = ", ".join(f"{f} {'yes' if f in flags else 'no'}" for f in names)
    return [
        f"- CPU: {model} ({os.cpu_count()} logical CPUs); {features}",
        f"- {DISABLE_VARIABLE}: {os.environ.get(DISABLE_VARIABLE, '') or '(unset)'}",
        f"- kernel path in use: {kernel_path(flags, disabled)}",
        f"- Python {platform.python_version()}, NumPy {numpy.__version__}, numba {numba_version}",
    ]


if __name__ == "__main__":
    switch = os.environ.get(DISABLE_VARIABLE, "") or "unset"
    print(f"kernel paths ({DISABLE_VARIABLE}={switch}):")
    print("\n".join("  " + line for line in kernel_paths()))
