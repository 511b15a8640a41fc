#!/usr/bin/env python3
"""Compiles, syntax only, with clang 19 over the system's libstdc++, every
source file of src/ (all of which `make fuzz` compiles with clang).

clang refuses some code GCC takes (GCC-only builtins, const objects without an
initialiser, members of recursive value types that clang instantiates and GCC
does not), so a GCC build can pass while the clang fuzz build fails.

A file that passed is not checked again while its text, the text of every
project header it may include (all `#include` lines followed, conditions
ignored), the compiler and the flags stay the same: its key is kept in a
cache shared by every checkout on the machine (KELVORA_CLANG_SYNTAX_CACHE, or
~/.cache/kelvora-clang-syntax). Files still to check use, per library, a
precompiled header of what the library precompiles in its CMakeLists.txt. From
nothing about 10 CPU minutes; after a change, the files it touches.

Skipped, with a note, when clang++-19 is not installed
(scripts/install-fuzz-deps.sh installs it); check-incomplete-types.py covers
the usual mistake without clang.

Environment: JOBS (parallel compiles, default 2), CLANG_CXX (default clang++-19).
"""

import concurrent.futures
import glob
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)
# Below this many files to check, a library's files skip its precompiled header.
PCH_MIN_FILES = 4


def cmake_names(path, call, pattern):
    """The names matching `pattern` in the first CMake call that starts a line
    of `path` with `call` (a regular expression, up to its open parenthesis)."""
    if not path.is_file():
        return []
    m = re.search(r"^[ \t]*" + call + r"([^)]*)\)", path.read_text(encoding="utf-8"), re.M)
    return re.findall(pattern, m.group(1)) if m else []


class Headers:
    """Project headers a file may include, followed through every include."""

    def __init__(self, dirs):
        self.dirs = dirs
        self.direct = {}
        self.digests = {}

    def digest(self, path):
        if path not in self.digests:
            self.digests[path] = hashlib.sha256(path.read_bytes()).hexdigest()
        return self.digests[path]

    def includes(self, path):
        if path not in self.direct:
            found = []
            for kind, name in INCLUDE.findall(path.read_bytes()):
                name = name.decode("utf-8", "replace")
                here = [path.parent] if kind == b'"' else []
                for d in here + self.dirs:
                    candidate = d / name
                    if candidate.is_file():
                        found.append(candidate.resolve())
                        break
            self.direct[path] = found
        return self.direct[path]

    def closure(self, starts):
        seen = set()
        stack = list(starts)
        while stack:
            path = stack.pop()
            if path in seen:
                continue
            seen.add(path)
            stack.extend(self.includes(path))
        return seen


def compiler_identity(cxx, flags):
    """The compiler's version and header search list, with the flags."""
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True, check=True).stdout
    search = subprocess.run([cxx, *flags, "-x", "c++", "-E", "-v", "/dev/null"], capture_output=True, text=True)
    return version + search.stderr[search.stderr.find("#include <...>") :] + " ".join(flags)


def compile_one(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def cache_dir():
    cache = os.environ.get("KELVORA_CLANG_SYNTAX_CACHE")
    if cache:
        return pathlib.Path(cache)
    return pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") / "kelvora-clang-syntax"


def compile_flags(gen):
    """The flags of every compile; `gen` holds the configure-time headers."""
    # The configure-time header of src/dataset, with the revision of no checkout.
    (gen / "dataset").mkdir(parents=True)
    template = (SRC / "dataset" / "build_revision.h.in").read_text(encoding="utf-8")
    (gen / "dataset" / "build_revision.h").write_text(
        template.replace("@KELVORA_SOURCE_REVISION@", "0" * 40), encoding="utf-8"
    )
    flags = ["-std=gnu++23", "-Wall", "-Wextra", "-Werror", "-Wno-deprecated-declarations",
             "-DPy_LIMITED_API=0x030B0000", f"-I{SRC}", f"-I{gen}"]
    blake3 = sorted(glob.glob("/usr/share/cargo/registry/blake3-*/c"))
    if blake3:
        flags += ["-isystem", blake3[0]]
    python_include = subprocess.run(
        ["/usr/bin/python3", "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
        capture_output=True, text=True,
    ).stdout.strip()
    if python_include:
        flags += ["-isystem", python_include]
    return flags


def file_keys(files, identity, std_headers, gen):
    """Per file: its library, its key and the headers its library precompiles."""
    headers = Headers([SRC, gen])
    precompiled = {}
    out = []
    for path in files:
        lib = path.relative_to(SRC).parts[0]
        if lib not in precompiled:
            precompiled[lib] = cmake_names(SRC / lib / "CMakeLists.txt", r"kelvora_precompile\(", r'"([^"]+)"')
        pch = precompiled[lib]
        starts = [path] + [h for h in (SRC / name for name in pch) if h.is_file()]
        digest = hashlib.sha256(identity.encode())
        digest.update(" ".join(std_headers + pch).encode())
        for dep in sorted(headers.closure(starts)):
            rel = dep.relative_to(ROOT) if dep.is_relative_to(ROOT) else pathlib.Path("<gen>") / dep.relative_to(gen)
            digest.update(f"{rel}\0{headers.digest(dep)}\0".encode())
        out.append((path, lib, digest.hexdigest(), pch))
    return out


def check(cxx, flags, jobs, pending, std_headers, tmp, ok_dir):
    """Compiles the files of `pending` (library -> [(file, key, precompiled
    headers)]); marks each that passes in `ok_dir`. Returns the failures."""
    pool = concurrent.futures.ThreadPoolExecutor(jobs)
    # Precompiled headers first, for the libraries with enough files left.
    pch_jobs = {}
    for lib, items in pending.items():
        pch = items[0][2]
        if not pch or len(items) < PCH_MIN_FILES:
            continue
        header = tmp / f"{lib}.h"
        header.write_text("".join(f"#include {h}\n" for h in std_headers)
                          + "".join(f'#include "{h}"\n' for h in pch), encoding="utf-8")
        cmd = [cxx, *flags, "-fpch-instantiate-templates", "-x", "c++-header", str(header), "-o", f"{header}.pch"]
        pch_jobs[lib] = pool.submit(compile_one, cmd)
    failures = []
    checks = []
    for lib, items in sorted(pending.items(), key=lambda item: item[0] in pch_jobs):
        extra = []
        if lib in pch_jobs:
            rc, out = pch_jobs[lib].result()
            if rc != 0:
                failures.append((f"precompiled header of src/{lib}", out))
                continue
            extra = ["-include-pch", f"{tmp / lib}.h.pch"]
        for path, key, _ in items:
            checks.append((path, key, pool.submit(compile_one, [cxx, *flags, *extra, "-fsyntax-only", str(path)])))
    for path, key, future in checks:
        rc, out = future.result()
        if rc != 0:
            failures.append((str(path.relative_to(ROOT)), out))
            continue
        stamp = ok_dir / key[:2] / key
        stamp.parent.mkdir(exist_ok=True)
        part = stamp.with_name(f"{key}.{os.getpid()}")
        part.write_text(f"{path.relative_to(ROOT)}\n", encoding="utf-8")
        os.replace(part, stamp)
    pool.shutdown()
    return failures


def main():
    cxx = os.environ.get("CLANG_CXX", "clang++-19")
    jobs = max(1, int(os.environ.get("JOBS", "2")))
    if shutil.which(cxx) is None:
        print(f"check-clang-syntax: {cxx} not installed, skipped")
        return 0
    ok_dir = cache_dir() / "ok"
    ok_dir.mkdir(parents=True, exist_ok=True)
    files = sorted(SRC.rglob("*.cpp"))
    std_headers = cmake_names(ROOT / "CMakeLists.txt", r"set\(KELVORA_STD_PCH\b", r"<[^>]+>")

    with tempfile.TemporaryDirectory(prefix="clang-syntax-") as tmp_name:
        tmp = pathlib.Path(tmp_name)
        gen = tmp / "gen"
        flags = compile_flags(gen)
        identity = compiler_identity(cxx, flags).replace(str(ROOT), "<root>").replace(str(tmp), "<tmp>")
        pending = {}
        for path, lib, key, pch in file_keys(files, identity, std_headers, gen):
            if not (ok_dir / key[:2] / key).exists():
                pending.setdefault(lib, []).append((path, key, pch))
        todo = sum(len(items) for items in pending.values())
        failures = check(cxx, flags, jobs, pending, std_headers, tmp, ok_dir) if todo else []

    for name, out in failures:
        print(f"check-clang-syntax: {name}:\n{out}", file=sys.stderr)
    if failures:
        print(f"check-clang-syntax: {len(failures)} of {todo} refused by {cxx} (the clang fuzz build would fail)",
              file=sys.stderr)
        return 1
    print(f"check-clang-syntax: every src file compiles under {cxx} ({todo} checked, "
          f"{len(files) - todo} unchanged since they passed)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
