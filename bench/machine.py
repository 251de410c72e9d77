"""What the numbers were measured on: the CPU, its vector features and the kernel path that the
gaussian module takes on it.

The module tells nobody which path it chose, so the choice is derived here the way the module makes
it at import: the CPU's features (AVX-512 F/VL/DQ/BW > AVX2 with FMA and BMI1/2 > scalar on x86-64;
SVE > NEON > scalar on aarch64), less those named in ORVEX_ACCEL_DISABLE_CPU_FEATURES.
"""
from __future__ import annotations

import os
import platform
import re

DISABLE_VARIABLE = "ORVEX_ACCEL_DISABLE_CPU_FEATURES"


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


def disabled_features(environ=os.environ):
    """The tokens of ORVEX_ACCEL_DISABLE_CPU_FEATURES, separated by spaces or commas."""
    off = {t.upper() for t in re.split(r"[ ,\t\n]+", environ.get(DISABLE_VARIABLE, "")) if t}
    if "AVX512_SKX" in off:
        off |= set(AVX512)
    return off


# The AVX-512 copies' features, conflict detection (CD) among them, which Highway's AVX-512 target
# names from 1.2 on; AVX512_SKX turns them all off.
AVX512 = ("AVX512F", "AVX512CD", "AVX512VL", "AVX512DQ", "AVX512BW")


def kernel_path(flags, disabled):
    """The path the gaussian module takes: its preference order, less the disabled features. The
    AVX-512 copy is compiled with the AVX2 copy's flags too, so it needs what that one needs."""
    avx2 = {"avx2", "fma", "bmi1", "bmi2"} <= flags and not {"AVX2", "FMA"} & disabled
    if avx2 and {f.lower() for f in AVX512} <= flags and not set(AVX512) & disabled:
        return "AVX-512 (table-driven vector exp, within 1 ulp of libm)"
    if avx2:
        return "AVX2+FMA (table-driven vector exp, within 1 ulp of libm)"
    if "sve" in flags and "SVE" not in disabled:
        return "SVE (table-driven vector exp, within 1 ulp of libm)"
    if "asimd" in flags and "ASIMD" not in disabled:
        return "NEON (table-driven vector exp, within 1 ulp of libm)"
    return "scalar (libm exp)"


SHORT_NAMES = {"AVX-512": "avx3", "AVX2+FMA": "avx2", "SVE": "sve", "NEON": "neon", "scalar": "scalar"}


def short_path(flags, disabled):
    """kernel_path's name alone: AVX-512, AVX2+FMA, SVE, NEON or scalar."""
    return kernel_path(flags, disabled).split(" (", 1)[0]


def kernel_paths(environ=os.environ):
    """Which kernel paths each module was built with and which one it takes here, as the modules
    choose at import (a build with ORVEX_ACCEL_SIMD=OFF has the scalar path alone, which nothing
    outside the module can tell)."""
    _, flags = cpu_model_and_flags()
    disabled = disabled_features(environ)
    machine = platform.machine().lower()
    if machine in ("x86_64", "amd64"):
        built = ["AVX-512", "AVX2+FMA", "scalar"]
    elif machine in ("aarch64", "arm64"):
        built = ["SVE", "NEON", "scalar"]
    else:
        built = ["scalar"]
    path = short_path(flags, disabled)
    return [f"{name}: built {', '.join(built)}; in use: {path}" for name in ("gaussian", "respgrid")]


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
    names = ("avx512f", "avx512cd", "avx512vl", "avx512dq", "avx512bw", "avx2", "fma", "bmi2", "asimd", "aes",
             "sve")
    features = ", ".join(f"{f} {'yes' if f in flags else 'no'}" for f in names)
    return [
        f"- CPU: {model} ({os.cpu_count()} logical CPUs); {features}",
        f"- {DISABLE_VARIABLE}: {os.environ.get(DISABLE_VARIABLE, '') or '(unset)'}",
        f"- kernel path in use: {kernel_path(flags, disabled)} (a build with ORVEX_ACCEL_SIMD=OFF: scalar)",
        f"- Python {platform.python_version()}, NumPy {numpy.__version__}, numba {numba_version}",
    ]


if __name__ == "__main__":
    switch = os.environ.get(DISABLE_VARIABLE, "") or "unset"
    print(f"kernel paths ({DISABLE_VARIABLE}={switch}):")
    print("\n".join("  " + line for line in kernel_paths()))
