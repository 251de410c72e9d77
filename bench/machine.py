"""What the numbers were measured on: the CPU, its vector features and the kernel path that each
module takes on it.

The path in use is the one each module reports it chose: a fresh interpreter imports both with
ORVEX_ACCEL_VERBOSE set, and each writes "<module>: kernel path <display name> (<short name>)" to
sys.stderr as it picks its kernels, on every OS and with nothing outside the modules. The manifest
each module carries in its binary (written by CMake from cmake/kernel_paths.cmake) gives what it was
built with: its paths in the order it prefers them, the CPU features each needs (named as
/proc/cpuinfo names them) and the names of ORVEX_ACCEL_DISABLE_CPU_FEATURES with the features each
turns off. From the manifest and the CPU's features read here the tests derive, independently of
the module, the choice it should report (`expected_path`).
"""
from __future__ import annotations

import functools
import importlib.util
import os
import pathlib
import platform
import re
import site
import subprocess
import sys

DISABLE_VARIABLE = "ORVEX_ACCEL_DISABLE_CPU_FEATURES"
VERBOSE_VARIABLE = "ORVEX_ACCEL_VERBOSE"
PACKAGE = "orvex.utils.numerics.accel"
MODULES = ("gaussian", "respgrid")
MANIFEST = b"orvex-kernel-paths 1\n"
# The line a module writes at import when ORVEX_ACCEL_VERBOSE is set.
REPORT = re.compile(r"^" + re.escape(PACKAGE) + r"\.(\w+): kernel path (.+) \((\w+)\)$")
# What NumPy's CPU detection does not name: taken as present where AVX2 is (see cpu_model_and_flags).
NUMPY_UNNAMED = {"bmi1", "bmi2"}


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


def module_root():
    """The folder the installed modules' package tree starts in."""
    return str(pathlib.Path(module_file("gaussian")).resolve().parents[4])


def child_environment(switch=None):
    """This process's environment for a fresh interpreter that imports the same module files as
    this one, with the switch set to `switch` (None: unset)."""
    env = dict(os.environ)
    root = module_root()
    if root not in site.getsitepackages() + [site.getusersitepackages()]:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    env.pop(DISABLE_VARIABLE, None)
    if switch is not None:
        env[DISABLE_VARIABLE] = switch
    return env


def parse_reports(text):
    """{module: (short name, display name)} from the lines the modules wrote, by the modules' short
    names; other lines (a warning of the switch) are passed over."""
    found = {}
    for line in text.splitlines():
        match = REPORT.match(line.strip())
        if match:
            found[match[1]] = (match[3], match[2])
    return found


def import_with_report(env, command=None, value="1"):
    """The finished process of a fresh interpreter that imports both modules with ORVEX_ACCEL_VERBOSE
    set to `value` (None: unset) in `env`; `command` starts the interpreter (default: this one)."""
    env = dict(env)
    env.pop(VERBOSE_VARIABLE, None)
    if value is not None:
        env[VERBOSE_VARIABLE] = value
    code = "import importlib\n" + "".join(
        f"importlib.import_module({PACKAGE + '.' + m!r})\n" for m in MODULES)
    proc = subprocess.run([*(command or [sys.executable]), "-c", code], env=env,
                          capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        raise RuntimeError(f"importing the modules failed:\n{proc.stdout}{proc.stderr}")
    return proc


@functools.lru_cache(maxsize=None)
def reported_paths(switch=None, command=None):
    """{module: (short name, display name)} of the path each module chose at import, as it reports
    it, with ORVEX_ACCEL_DISABLE_CPU_FEATURES set to `switch` (None: unset) in a fresh interpreter
    (`command`, a tuple: default this one). Asked once for each switch value."""
    proc = import_with_report(child_environment(switch), list(command) if command else None)
    found = parse_reports(proc.stderr)
    missing = [m for m in MODULES if m not in found]
    if missing:
        raise RuntimeError(f"{', '.join(missing)} reported no kernel path with {VERBOSE_VARIABLE}=1:\n"
                           + proc.stderr)
    return found


def switch_of(environ):
    """The switch's value in `environ`, None where it is not set."""
    return environ.get(DISABLE_VARIABLE)


def cpu_model_and_flags(path="/proc/cpuinfo"):
    """(model name, set of feature flags) of the first processor listed: /proc/cpuinfo's "flags" on
    Linux x86-64 (whose kernel leaves out what the OS does not save), NumPy's detection in the same
    lower-case names elsewhere, which also asks the operating system. NumPy names no BMI feature: on
    x86-64 BMI1 and BMI2 are taken as present with AVX2, as every processor with AVX2 has them."""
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
    x86 = platform.machine().lower() in ("x86_64", "amd64")
    if x86 and "flags" in fields:
        return model, set(fields["flags"].split())
    # Elsewhere NumPy's own detection, which on aarch64 reads the auxiliary vector: an emulator
    # shows the host's /proc/cpuinfo, not the emulated CPU's features.
    try:
        from numpy._core._multiarray_umath import __cpu_features__ as numpy_features
    except ImportError:
        from numpy.core._multiarray_umath import __cpu_features__ as numpy_features
    names = {"FMA3": "fma", "BMI": "bmi1"}
    flags = {names.get(name, name.lower()) for name, present in numpy_features.items() if present}
    if x86 and "avx2" in flags:
        flags |= NUMPY_UNNAMED
    return model, flags


def disabled_features(environ=os.environ, module="gaussian"):
    """The features ORVEX_ACCEL_DISABLE_CPU_FEATURES turns off: its names, separated by spaces or
    commas and matched without regard to case (the module warns of a name it does not know)."""
    tokens = manifest(module).tokens
    off = set()
    for t in re.split(r"[ ,\t\n]+", environ.get(DISABLE_VARIABLE, "")):
        off |= tokens.get(t.upper(), set())
    return off


def expected_path(flags, disabled, module="gaussian"):
    """The short name (cmake/kernel_paths.cmake's) of the path the module should take on a CPU with
    `flags`, `disabled` turned off: the independent check of what it reports."""
    return manifest(module).choose(flags, disabled)


def exp_description(path, display):
    """The Gaussian path's exponential, as make demo and the bench report it."""
    if path == "scalar":
        return "scalar (libm exp)"
    return f"{display} (table-driven vector exp, within 1 ulp of libm)"


def kernel_paths(environ=os.environ, command=None):
    """Which kernel paths each module was built with and which one it took in a fresh interpreter
    (`command`, a tuple: default this one) with the switch as `environ` sets it, as the module
    reports (a build with ORVEX_ACCEL_SIMD=OFF has the scalar path alone)."""
    reported = reported_paths(switch_of(environ), command)
    return [f"{module}: built {', '.join(manifest(module).display(p) for p in manifest(module).names)}; "
            f"in use: {reported[module][1]}" for module in MODULES]


def describe():
    """The lines of the machine header, as markdown bullets."""
    import numpy

    model, flags = cpu_model_and_flags()
    try:
        import numba
        numba_version = numba.__version__
    except ImportError:
        numba_version = "not installed"
    names = sorted(set().union(*(needs for _, _, needs in manifest().paths)))
    features = ", ".join(f"{f} {'yes' if f in flags else 'no'}" for f in names)
    path, display = reported_paths(switch_of(os.environ))["gaussian"]
    return [
        f"- CPU: {model} ({os.cpu_count()} logical CPUs); {features}",
        f"- {DISABLE_VARIABLE}: {os.environ.get(DISABLE_VARIABLE, '') or '(unset)'}",
        f"- kernel path in use, as the modules report it: {exp_description(path, display)}",
        f"- Python {platform.python_version()}, NumPy {numpy.__version__}, numba {numba_version}",
    ]


if __name__ == "__main__":
    switch = os.environ.get(DISABLE_VARIABLE, "") or "unset"
    print(f"kernel paths ({DISABLE_VARIABLE}={switch}):")
    print("\n".join("  " + line for line in kernel_paths()))
