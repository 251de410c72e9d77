"""Checks a wheel repaired by auditwheel (make check-wheel).

    check_wheel.py REPAIRED.whl --tag TAG --python PYTHON --reference REFERENCE_PYTHON
    check_wheel.py REPAIRED.whl --tag TAG --binaries-only
    check_wheel.py --sdist SDIST.tar.gz

Run with an interpreter that has auditwheel (and so pyelftools). It checks that

1. the wheel's interpreter tag is the one its modules are built for (their extension suffix:
   cp314 for .cpython-314-...), and it carries a manylinux tag, the one `auditwheel show` finds
   for it, and that this is TAG (e.g. manylinux_2_17_x86_64): a binary that binds a newer symbol
   fails here;
2. every library an extension module (or a library bundled with it) needs is either one the
   manylinux policy of that tag lets a wheel take from the system, or is resolved from inside
   the wheel: a file of that name in a directory of the module's RPATH or RUNPATH that
   $ORIGIN places inside the wheel; and the modules need nothing bundled at all (the vector
   kernels are compiled in, so the wheel carries no library of its own);
3. a fresh virtual environment made from PYTHON, with only the repaired wheel and the NumPy
   release of REFERENCE_PYTHON installed, imports both modules from that environment, maps
   each bundled library from the environment and no system copy of it, and computes on fixed
   inputs the same bits as REFERENCE_PYTHON's installation of the source build (left out with
   --binaries-only, as for a wheel of another interpreter or architecture).

With --sdist it checks a source distribution instead: the licence in it and in its PKG-INFO, and no
dotfile (the CI scripts' folder among them).

The same file run with --probe OUT (by the interpreters of step 3) computes those results.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path, PurePosixPath

MODULES = ("gaussian", "respgrid")
PACKAGE = "orvex.utils.numerics.accel"


def fail(message: str) -> None:
    sys.exit(f"check-wheel: {message}")


# ------------------------------------------------------------------ the probe

def probe_results() -> dict:
    """The modules' results on fixed inputs, as exact bits (hex of the raw bytes)."""
    import importlib

    import numpy as np

    gaussian = importlib.import_module(f"{PACKAGE}.gaussian")
    respgrid = importlib.import_module(f"{PACKAGE}.respgrid")
    rng = np.random.default_rng(20261218)
    out = {}

    def keep(name, array):
        array = np.asarray(array)
        out[name] = [array.dtype.str, list(array.shape), array.tobytes().hex()]

    # Enough samples and peaks for every vector width and its tail; far tails, centres, edges.
    x = np.concatenate([np.linspace(0.0, 3000.0, 4001), [-1e300, 0.0, -0.0, 1e-310, np.inf]])
    params = np.column_stack([rng.uniform(1.0, 1e4, 7), rng.uniform(0.0, 3000.0, 7),
                              rng.uniform(0.1, 40.0, 7)]).ravel()
    params = np.concatenate([params, [5.0, 100.0, 0.0, 1.0]])  # a zero variance, a leftover
    keep("multi_gaussian_cy", gaussian.multi_gaussian_cy(x, params))
    keep("multi_gaussian_cy strided", gaussian.multi_gaussian_cy(x[::-3], params))
    keep("multi_gaussian_jacobian_cy", gaussian.multi_gaussian_jacobian_cy(x[::7], params))

    for energy in (100.0, 600.0, 1022.0, 1500.0, 2614.511):
        for flag in (False, True):
            regions = respgrid.calculate_regions(energy, 3000.0, flag)
            out[f"calculate_regions {energy} {flag}"] = [
                [type(v).__name__, float(v).hex()] for v in regions]

    ref = np.geomspace(100.0, 3000.0, 12)
    ref_axis = np.linspace(0.75, 3072.0, 900)
    matrix = rng.uniform(0.0, 1.0, (ref.size, ref_axis.size)) ** 8
    requested = np.sort(rng.uniform(ref[0], ref[-1], 90))
    requested_axis = np.linspace(1.0, 3072.0, 700)
    for name, array in zip(("row_ptr", "col_indices", "values"),
                           respgrid.respgrid_cy(matrix, ref, ref_axis, requested, requested_axis)):
        keep(f"respgrid_cy {name}", array)
    return out


def check_loaded_from(prefix: str) -> None:
    """In the fresh environment: both modules and every bundled library come from `prefix`,
    and no other copy of a bundled library is mapped."""
    import importlib
    from importlib.metadata import files

    for name in MODULES:
        module = importlib.import_module(f"{PACKAGE}.{name}")
        if not os.path.realpath(module.__file__).startswith(os.path.realpath(prefix) + os.sep):
            fail(f"{name} was imported from {module.__file__}, outside {prefix}")
    bundled = {f.name: str(Path(f.locate()).resolve()) for f in files("orvex-accel")
               if f.parent.name.endswith(".libs")}
    mapped = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].startswith("/"):
                mapped.add(os.path.realpath(fields[5].strip()))
    for name, path in bundled.items():
        if path not in mapped:
            fail(f"the bundled {name} is not the one loaded")
        # auditwheel names a copy <stem>-<hash>.so...; the system's copy is <stem>.so...
        stem = re.sub(r"-[0-9a-f]{8}(?=\.so)", "", name).split(".so")[0]
        others = [m for m in mapped if m != path and os.path.basename(m).startswith(stem + ".so")]
        if others:
            fail(f"{name} is bundled, yet {', '.join(others)} is loaded as well")
    print("check-wheel: loaded from the fresh environment: both modules"
          + "".join(f", {name}" for name in sorted(bundled)))


# ---------------------------------------------------------- the dynamic sections

def policy_libraries(tag: str) -> set[str]:
    """The system libraries the manylinux policy of `tag` lets a wheel need."""
    from importlib.resources import files

    policies = json.loads((files("auditwheel.policy") / "manylinux-policy.json").read_text())
    name = re.match(r"manylinux_\d+_\d+", tag)
    for policy in policies:
        if name is not None and policy["name"] == name.group(0):
            return set(policy["lib_whitelist"])
    fail(f"auditwheel has no policy for {tag}")


def is_dynamic_loader(soname: str) -> bool:
    """The ELF dynamic loader, which runs every dynamically linked process and so is on every
    system the wheel can load on; a module needs it for thread-local storage (__tls_get_addr).
    auditwheel leaves it out of every policy check by the same names."""
    return soname.startswith("ld-linux") or soname in ("ld64.so.1", "ld64.so.2")


def dynamic_entries(path: Path) -> tuple[list[str], list[str]]:
    """(DT_NEEDED names, RUNPATH entries, or RPATH entries when there is no RUNPATH)."""
    from elftools.elf.dynamic import DynamicSection
    from elftools.elf.elffile import ELFFile

    needed, runpath, rpath = [], [], []
    with open(path, "rb") as stream:
        for section in ELFFile(stream).iter_sections():
            if not isinstance(section, DynamicSection):
                continue
            for tag in section.iter_tags():
                if tag.entry.d_tag == "DT_NEEDED":
                    needed.append(tag.needed)
                elif tag.entry.d_tag == "DT_RUNPATH":
                    runpath += tag.runpath.split(":")
                elif tag.entry.d_tag == "DT_RPATH":
                    rpath += tag.rpath.split(":")
    return needed, runpath or rpath


def resolve_inside(root: Path, member: Path, soname: str, search: list[str]) -> Path | None:
    """The file the loader would take for `soname` from a search directory inside the wheel."""
    for entry in search:
        if "$ORIGIN" not in entry and "${ORIGIN}" not in entry:
            continue
        folder = entry.replace("${ORIGIN}", "$ORIGIN").replace("$ORIGIN", str(member.parent))
        candidate = Path(os.path.normpath(folder)) / soname
        if candidate.is_file() and root.resolve() in candidate.resolve().parents:
            return candidate
    return None


def check_dynamic_sections(root: Path, tag: str) -> list[str]:
    """Follows every module's needed libraries through the unpacked wheel; returns the names of
    the bundled libraries the modules resolve."""
    allowed = policy_libraries(tag)
    modules = sorted(root.glob("orvex/utils/numerics/accel/*.so"))
    if sorted(m.name.split(".")[0] for m in modules) != sorted(MODULES):
        fail(f"expected one shared object per module, found {[m.name for m in modules]}")
    bundled = sorted(p for p in root.glob("*.libs/*") if p.is_file())
    resolved, pending, seen = set(), list(modules), set()
    while pending:
        member = pending.pop()
        if member in seen:
            continue
        seen.add(member)
        needed, search = dynamic_entries(member)
        for soname in needed:
            inside = resolve_inside(root, member, soname, search)
            if inside is not None:
                resolved.add(inside.resolve())
                pending.append(inside)
            elif soname not in allowed and not is_dynamic_loader(soname):
                fail(f"{member.relative_to(root)} needs {soname}, which is neither in the {tag} "
                     f"policy nor found through $ORIGIN inside the wheel (search path {search})")
    stray = [p.name for p in bundled if p.resolve() not in resolved]
    if stray:
        fail(f"bundled but needed by nothing: {stray}")
    return [p.name for p in bundled]


def check_tag(wheel: Path, expected: str) -> str:
    """The wheel's manylinux tag in its PEP 600 form (a compressed set may put the legacy alias,
    such as manylinux2014_x86_64, first), checked with auditwheel and against `expected`."""
    tags = wheel.stem.split("-")[-1].split(".")
    if not any(t.startswith("manylinux_") for t in tags):
        fail(f"{wheel.name} has no manylinux tag")
    show = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)],
                          capture_output=True, text=True, check=True).stdout
    found = re.search(r'following\s+platform\s+tag:\s+"([^"]+)"', show)
    if found is None or found.group(1) not in tags:
        fail(f"{wheel.name} is tagged {'.'.join(tags)}; auditwheel show says:\n{show}")
    if found.group(1) != expected:
        fail(f"{wheel.name}: the binaries allow {found.group(1)}, not {expected}; "
             f"auditwheel show says:\n{show}")
    return found.group(1)


def check_interpreter_tag(wheel: Path, root: Path) -> str:
    """The wheel's interpreter and ABI tag (cp314-cp314) is that of the modules' extension
    suffix (.cpython-314-x86_64-linux-gnu.so), and the wheel has both modules: a build against
    one interpreter's headers packed under another's tag would load nowhere."""
    python, abi = wheel.stem.split("-")[-3:-1]
    for module in MODULES:
        found = sorted(p.name for p in (root / PACKAGE.replace(".", "/")).glob(f"{module}.*"))
        suffixes = {re.match(rf"{module}\.cpython-(\d+t?)-", name) for name in found} - {None}
        if len(suffixes) != 1:
            fail(f"{wheel.name}: expected one {module} module, found {found}")
        version = suffixes.pop().group(1)
        if (python, abi) != (f"cp{version.rstrip('t')}", f"cp{version}"):
            fail(f"{wheel.name} is tagged {python}-{abi}, but its {module} module is built for "
                 f"cpython-{version}")
    return f"{python}-{abi}"


def check_license(root: Path) -> None:
    """The licence travels with the binaries: its text in the metadata folder, and its SPDX
    expression in the metadata."""
    info = [p for p in root.glob("*.dist-info") if p.is_dir()]
    if len(info) != 1:
        fail(f"expected one .dist-info folder, found {[p.name for p in info]}")
    text = info[0] / "licenses" / "LICENSE"
    if not text.is_file() or "BSD 3-Clause" not in text.read_text():
        fail(f"{info[0].name} carries no BSD 3-Clause licenses/LICENSE")
    metadata = (info[0] / "METADATA").read_text()
    if not re.search(r"^License-Expression: BSD-3-Clause$", metadata, re.M):
        fail(f"{info[0].name}/METADATA has no License-Expression: BSD-3-Clause")


def check_sdist(sdist: Path) -> None:
    """The source distribution: the licence at its top and in PKG-INFO, no dotfile or dot-folder
    (the repository's CI scripts among them), and what the build needs."""
    import tarfile

    with tarfile.open(sdist) as archive:
        names = [PurePosixPath(n) for n in archive.getnames()]
        top = names[0].parts[0]
        info = archive.extractfile(f"{top}/PKG-INFO").read().decode()
    hidden = [str(n) for n in names if any(part.startswith(".") for part in n.parts)]
    if hidden:
        fail(f"{sdist.name} carries dotfiles: {hidden}")
    members = {str(n.relative_to(top)) for n in names if len(n.parts) > 1}
    missing = {"LICENSE", "pyproject.toml", "CMakeLists.txt", "cmake/kernel_paths.cmake",
               "src/frame/glibc_exp.hpp"} - members
    if missing:
        fail(f"{sdist.name} lacks {sorted(missing)}")
    if not re.search(r"^License-Expression: BSD-3-Clause$", info, re.M):
        fail(f"{sdist.name}: PKG-INFO has no License-Expression: BSD-3-Clause")
    print(f"check-wheel: {sdist.name}: {len(members)} files, LICENSE included, no dotfiles")


# ------------------------------------------------------------- fresh environment

def run_probe(python: str, out: Path, *extra: str) -> dict:
    python = os.path.abspath(python)  # not resolved: a venv's interpreter is a link into its base
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    # From an empty folder, so that nothing but the environment provides the modules.
    subprocess.run([python, os.path.abspath(__file__), "--probe", str(out), *extra],
                   cwd=out.parent, env=env, check=True)
    return json.loads(out.read_text())


def numpy_version(python: str) -> str:
    return subprocess.run([python, "-c", "import numpy; print(numpy.__version__)"],
                          capture_output=True, text=True, check=True).stdout.strip()


def check_fresh_environment(wheel: Path, python: str, reference: str, work: Path) -> None:
    venv = work / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True)
    vpy = str(venv / "bin" / "python")
    subprocess.run([vpy, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    str(wheel), f"numpy=={numpy_version(reference)}"], check=True)
    (work / "fresh").mkdir()
    (work / "source").mkdir()
    got = run_probe(vpy, work / "fresh" / "results.json", "--loaded-from", str(venv))
    expected = run_probe(reference, work / "source" / "results.json")
    if got.keys() != expected.keys():
        fail(f"different results: {sorted(got.keys() ^ expected.keys())}")
    differ = [name for name in expected if got[name] != expected[name]]
    if differ:
        fail(f"the repaired wheel's results differ from the source build's in: {differ}")
    print(f"check-wheel: {len(expected)} results identical bit for bit to the source build")


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wheel", nargs="?", type=Path)
    parser.add_argument("--tag", help="the manylinux tag the wheel must have")
    parser.add_argument("--binaries-only", action="store_true",
                        help="check the tag and the libraries only, not a fresh environment")
    parser.add_argument("--python", help="interpreter to make the fresh environment from")
    parser.add_argument("--reference", help="interpreter with the source build installed")
    parser.add_argument("--sdist", type=Path, help="check this source distribution instead")
    parser.add_argument("--probe", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--loaded-from", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.probe is not None:
        if args.loaded_from:
            check_loaded_from(args.loaded_from)
        args.probe.write_text(json.dumps(probe_results()))
        return
    if args.sdist is not None:
        check_sdist(args.sdist)
        return
    fresh = args.python and args.reference
    if args.wheel is None or not args.tag or not (args.binaries_only or fresh):
        parser.error("a wheel and --tag are needed, and --python and --reference unless "
                     "--binaries-only")

    tag = check_tag(args.wheel, args.tag)
    with tempfile.TemporaryDirectory(prefix="check-wheel-") as tmp:
        work = Path(tmp)
        with zipfile.ZipFile(args.wheel) as archive:
            if any(PurePosixPath(n).name == "__init__.py" for n in archive.namelist()):
                fail("the wheel installs an __init__.py")
            archive.extractall(work / "unpacked")
        interpreter = check_interpreter_tag(args.wheel, work / "unpacked")
        check_license(work / "unpacked")
        bundled = check_dynamic_sections(work / "unpacked", tag)
        if bundled:
            fail(f"the wheel bundles {', '.join(bundled)}: the modules should need no library "
                 "outside the manylinux policy")
        print(f"check-wheel: {args.wheel.name}: tags {interpreter} {tag}; bundled: nothing (no library outside the policy)")
        if args.binaries_only:
            return
        check_fresh_environment(args.wheel.resolve(), args.python, args.reference, work)
    print("check-wheel: passed")


if __name__ == "__main__":
    main(sys.argv[1:])
