"""What the numbers were measured on: the CPU, its vector features and the exponential path that the
gaussian module takes on it.

The module tells nobody which path it chose, so the choice is derived here the way the module makes
it at import: the CPU's features (avx512f > avx2 + fma > scalar), less those named in
ORVEX_ACCEL_DISABLE_CPU_FEATURES, and only when the built extension carries SLEEF at all.
"""
from __future__ import annotations

import importlib.util
import os
import platform
import re
import struct

DISABLE_VARIABLE = "ORVEX_ACCEL_DISABLE_CPU_FEATURES"
GAUSSIAN_MODULE = "orvex.utils.numerics.accel.gaussian"


def cpu_model_and_flags(path="/proc/cpuinfo"):
    """(model name, set of feature flags) of the first processor listed; flags empty off Linux."""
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
    return model, set(fields.get("flags", "").split())


def disabled_features(environ=os.environ):
    """The tokens of ORVEX_ACCEL_DISABLE_CPU_FEATURES, separated by spaces or commas."""
    return {t.upper() for t in re.split(r"[ ,\t\n]+", environ.get(DISABLE_VARIABLE, "")) if t}


# --- the dynamic section of an ELF shared object --------------------------------------------------

_SHT_SYMTAB, _SHT_DYNAMIC, _SHT_DYNSYM = 2, 6, 11
_DT_NULL, _DT_NEEDED = 0, 1


def _sections(data):
    """(type, link, offset, size, entsize) of every section of a 64- or 32-bit ELF image."""
    if data[:4] != b"\x7fELF":
        raise ValueError("not an ELF file")
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        layout = order + "IIQQQQIIQQ"
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        layout = order + "IIIIIIIIII"
    out = []
    for i in range(shnum):
        f = struct.unpack_from(layout, data, shoff + i * shentsize)
        out.append((f[1], f[6], f[4], f[5], f[9]))  # type, link, offset, size, entsize
    return out, wide, order


def _string(data, table_offset, index):
    end = data.index(b"\0", table_offset + index)
    return data[table_offset + index:end].decode("ascii", "replace")


def elf_needed_and_symbols(path):
    """(DT_NEEDED library names, names in the symbol tables) of an ELF shared object."""
    with open(path, "rb") as f:
        data = f.read()
    sections, wide, order = _sections(data)
    needed, symbols = [], set()
    for kind, link, offset, size, entsize in sections:
        strtab = sections[link][2] if link < len(sections) else 0
        if kind == _SHT_DYNAMIC:
            fmt = order + ("qQ" if wide else "iI")
            step = struct.calcsize(fmt)
            for at in range(offset, offset + size, step):
                tag, value = struct.unpack_from(fmt, data, at)
                if tag == _DT_NULL:
                    break
                if tag == _DT_NEEDED:
                    needed.append(_string(data, strtab, value))
        elif kind in (_SHT_SYMTAB, _SHT_DYNSYM) and entsize:
            for at in range(offset, offset + size, entsize):
                name, = struct.unpack_from(order + "I", data, at)
                if name:
                    symbols.add(_string(data, strtab, name))
    return needed, symbols


def sleef_linkage(path):
    """How the extension at `path` carries SLEEF: the shared library it needs, 'static' when its
    symbol table holds SLEEF's functions, or None."""
    try:
        needed, symbols = elf_needed_and_symbols(path)
    except (OSError, ValueError, struct.error, IndexError):
        return None
    for name in needed:
        if "sleef" in name.lower():
            return name
    if any(s.startswith("Sleef_") for s in symbols):
        return "static"
    return None


def exponential_path(flags, disabled, sleef):
    """The path the gaussian module takes: its preference order, less the disabled features."""
    if sleef is None:
        return "scalar (libm exp; the module carries no SLEEF)"
    if "avx512f" in flags and "AVX512F" not in disabled:
        return "AVX-512F (table-driven vector exp, within 1 ulp of libm)"
    if {"avx2", "fma"} <= flags and not {"AVX2", "FMA"} & disabled:
        return "AVX2+FMA (SLEEF exp)"
    return "scalar (libm exp)"


def kernel_paths(environ=os.environ):
    """Which kernel paths each module was built with and which one it takes here, as the modules
    choose at import: the respgrid channel loops are built per instruction set on every x86-64
    build; the Gaussian kernels' vector copies only where the module carries SLEEF."""
    _, flags = cpu_model_and_flags()
    disabled = disabled_features(environ)
    x86 = platform.machine().lower() in ("x86_64", "amd64")
    spec = importlib.util.find_spec(GAUSSIAN_MODULE)
    sleef = sleef_linkage(spec.origin) if spec is not None and spec.origin else None

    def in_use(built, avx2_needs):
        if "AVX-512F" in built and "avx512f" in flags and "AVX512F" not in disabled:
            return "AVX-512F"
        needs_off = {f.upper() for f in avx2_needs} & disabled
        if "AVX2" in built and avx2_needs <= flags and not needs_off:
            return "AVX2"
        return "scalar"

    vector = ["AVX-512F", "AVX2"] if x86 else []
    lines = []
    # the Gaussian AVX2 copy needs FMA beside AVX2; the respgrid one does not
    for name, built, avx2_needs in (("gaussian", vector if sleef else [], {"avx2", "fma"}),
                                    ("respgrid", vector, {"avx2"})):
        built = built + ["scalar"]
        lines.append(f"{name}: built {', '.join(built)}; in use: {in_use(built, avx2_needs)}")
    return lines


def describe():
    """The lines of the machine header, as markdown bullets."""
    import numpy

    model, flags = cpu_model_and_flags()
    disabled = disabled_features()
    spec = importlib.util.find_spec(GAUSSIAN_MODULE)
    origin = spec.origin if spec is not None else None
    sleef = sleef_linkage(origin) if origin else None
    try:
        import numba
        numba_version = numba.__version__
    except ImportError:
        numba_version = "not installed"
    features = ", ".join(f"{f} {'yes' if f in flags else 'no'}" for f in ("avx512f", "avx2", "fma"))
    return [
        f"- CPU: {model} ({os.cpu_count()} logical CPUs); {features}",
        f"- {DISABLE_VARIABLE}: {os.environ.get(DISABLE_VARIABLE, '') or '(unset)'}",
        f"- gaussian module links SLEEF: {sleef or 'no'}",
        f"- exponential path in use: {exponential_path(flags, disabled, sleef)}",
        f"- Python {platform.python_version()}, NumPy {numpy.__version__}, numba {numba_version}",
    ]


if __name__ == "__main__":
    switch = os.environ.get(DISABLE_VARIABLE, "") or "unset"
    print(f"kernel paths ({DISABLE_VARIABLE}={switch}):")
    print("\n".join("  " + line for line in kernel_paths()))
