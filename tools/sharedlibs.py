"""Find the shared libraries that binaries need, as the dynamic loader would.

A packed program runs where its libraries may be missing, so every library
that the interpreter library and the extension modules need goes into the
package with them, except the C library's own pieces, which every Linux
system has and whose copies from another glibc build would not match the
system's loader.  Each library is looked up in the loader's order from the
binary that needs it (its DT_RPATH or DT_RUNPATH, the loader's cache, the
default directories) and must have the binary's class and machine.
"""

import functools
import os
import subprocess

import elf

# The C library's own pieces.
SYSTEM_LIBRARIES = (
    "ld-linux", "ld64.so", "libc.so", "libm.so", "libmvec.so", "libpthread.so", "libdl.so",
    "librt.so", "libutil.so", "libresolv.so", "libanl.so", "libnsl.so", "libBrokenLocale.so",
    "libthread_db.so", "libc_malloc_debug.so", "libmemusage.so", "libpcprofile.so", "libnss_",
    "linux-vdso.so", "linux-gate.so",
)
# Where the dynamic loader looks when nothing else names a directory.
DEFAULT_LIBRARY_DIRS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                        "/usr/lib64", "/lib", "/usr/lib")


class LibraryError(Exception):
    """A binary or a library it needs cannot be read or found; the text is the reason."""


def is_system_library(soname: str) -> bool:
    """Return whether `soname` is part of the C library, which is never packed."""
    return soname.startswith(SYSTEM_LIBRARIES)


def with_libraries(binaries):
    """Return (`binaries` with the shared libraries they need, {library: [needed by]}).

    `binaries` are (entry name, path) pairs; the result holds (entry name,
    path, is a library) triples.  Each library comes before the first binary
    that needs it and after the libraries it needs itself; libraries of the C
    library are left out.  Raises LibraryError for a library that cannot be
    found, or a binary that cannot be read.
    """
    ordered, placed, needed_by = [], set(), {}

    def visit(path, entry):
        needs, identity = _needs(path)
        for soname in needs.needed:
            if is_system_library(soname):
                continue
            needed_by.setdefault(soname, []).append(os.path.basename(path))
            if soname in placed:
                continue
            placed.add(soname)  # before recursing: a cycle must end
            lib = resolve(soname, path, needs.runpath, needs.rpath, identity)
            if lib is None:
                via = "" if os.path.basename(path) == entry else f" for {entry}"
                raise LibraryError(f"shared library {soname}, needed by {path}{via}, not found "
                                   "(install it, or --exclude the module that needs it)")
            visit(lib, entry)
            ordered.append((soname, lib, True))

    for name, path in binaries:
        visit(path, name)
        ordered.append((name, path, False))
    return ordered, needed_by


def resolve(soname, binary, runpath, rpath, identity):
    """Return the real path of library `soname` as the loader finds it for `binary`, or None.

    The loader's order: DT_RPATH (only without DT_RUNPATH), DT_RUNPATH, its
    cache, the default directories; only a file of the binary's `identity`
    counts.  LD_LIBRARY_PATH is left out so that the result does not depend
    on the packer's environment.
    """
    origin = os.path.dirname(os.path.realpath(binary))

    def expand(texts):
        for text in texts:
            for d in text.split(":"):
                if d:
                    yield d.replace("${ORIGIN}", origin).replace("$ORIGIN", origin)

    dirs = [] if runpath else list(expand(rpath))
    candidates = [os.path.join(d, soname) for d in dirs + list(expand(runpath))]
    candidates += _loader_cache().get(soname, [])
    candidates += [os.path.join(d, soname) for d in DEFAULT_LIBRARY_DIRS]
    for candidate in candidates:
        if os.path.isfile(candidate) and elf.identity_of(candidate) == identity:
            return os.path.realpath(candidate)
    return None


def _needs(path):
    # Given a binary, return (its elf.Dynamic, its identity); LibraryError
    # when it cannot be read or is no ELF file.
    try:
        with open(path, "rb") as f:
            binary = elf.ELFFile(f.read(), path)
        return binary.dynamic(), binary.identity
    except OSError as err:
        raise LibraryError(f"cannot read {path}: {err.strerror}") from None
    except elf.ELFError as err:
        raise LibraryError(str(err)) from None


@functools.lru_cache(maxsize=None)
def _loader_cache() -> dict:
    # soname -> paths, as the system's loader cache lists them (all machines).
    try:
        out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True,
                             timeout=30, check=False).stdout
    except (OSError, subprocess.SubprocessError):
        return {}
    cache = {}
    for line in out.splitlines()[1:]:
        name, sep, path = line.strip().partition(" => ")
        if sep:
            cache.setdefault(name.split(" ", 1)[0], []).append(path)
    return cache
