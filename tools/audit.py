"""Which files a run of a packed program read from the machine it ran on.

A packed program must carry what it reads: a file it finds on the build
machine only (a Debian-patched library's data in /usr/share, a Tcl library)
is missing where it runs.  `pack.py --check` runs the result under strace,
which records every file any of its processes opens, C code's opens too, and
this module sorts what was read into what any machine has and what the
package should have carried.

Any machine has: the package and the files its runs make (the binary cache,
private directories), /etc, /proc, /dev, /sys and /run, the user's own files
(home, current and temporary directories), the files the program was given
as arguments, and the C library's own files (its libraries, locales,
gconv modules, the time zone database), with the libraries the launcher
itself needs.
"""

import os
import re
import shutil
from pathlib import Path

import elf
import sharedlibs

# Directories every Linux machine has, as the system's own.
SYSTEM_DIRS = ("/etc", "/proc", "/dev", "/sys", "/run")
# The C library's files besides its libraries, read on its own behalf.
C_LIBRARY_DIRS = ("/usr/lib/locale", "/usr/lib/x86_64-linux-gnu/gconv", "/usr/share/zoneinfo",
                  "/usr/share/i18n")
C_LIBRARY_FILES = ("/usr/share/locale/locale.alias",)
# Libraries the C library loads by itself: libgcc_s unwinds a thread that exits.
C_LIBRARY_LOADS = ("libgcc_s.so.1",)

# One successful open as `strace -y` writes it: the flags, then the file opened.
_OPEN = re.compile(r'^\d+\s+(?:open|openat|openat2|creat)\(.*?, (O_[A-Z_|]+|\{[^}]*\})'
                   r'.*\) = \d+<(.*)>$')


def strace():
    """Return the path of strace, or None when it is not installed."""
    return shutil.which("strace")


def traced(argv, log) -> list:
    """Return a command that runs argv with every successful open of every process logged."""
    return [strace(), "-f", "-qq", "--seccomp-bpf", "-y", "-e", "status=successful",
            "-e", "trace=open,openat,openat2,creat", "-o", str(log), "--", *map(str, argv)]


def files_read(log_text) -> list:
    """Return the real paths of the files a strace log shows read, the first read first."""
    seen = {}
    for line in log_text.splitlines():
        match = _OPEN.match(line)
        # Files: a directory listed (where a library looks for plugins) holds nothing read.
        if match and "O_WRONLY" not in match.group(1) and "O_DIRECTORY" not in match.group(1):
            seen.setdefault(match.group(2), None)
    return list(seen)


class Allowed:
    """The places a run may read from, given the package, its arguments and its user."""

    def __init__(self, package, args=(), env=None, cwd=None):
        env = os.environ if env is None else env
        package = Path(package).resolve()
        places = list(SYSTEM_DIRS) + list(C_LIBRARY_DIRS)
        places += [str(package), str(package.parent), os.path.realpath(cwd or os.getcwd())]
        home = env.get("HOME") or os.path.expanduser("~")
        places += [home, env.get("XDG_CACHE_HOME", ""), env.get("TMPDIR", ""), "/tmp"]
        places += [os.path.realpath(a) for a in args if os.path.exists(a)]
        self.places = sorted({os.path.realpath(p) for p in places if p and p.startswith("/")})
        self.files = set(C_LIBRARY_FILES)
        self.libraries = set(_needed(package)) | set(C_LIBRARY_LOADS)

    def __contains__(self, path) -> bool:
        if path in self.files or any(path == p or path.startswith(p.rstrip("/") + "/")
                                     for p in self.places):
            return True
        # The C library's own libraries and the launcher's, where the loader keeps them.
        directory, name = os.path.split(path)
        return directory in [os.path.realpath(d) for d in sharedlibs.DEFAULT_LIBRARY_DIRS] and (
            sharedlibs.is_system_library(name) or any(
                name == lib or name.startswith(lib + ".") for lib in self.libraries))


def outside(paths, allowed) -> list:
    """Return the paths that are none of the allowed places, sorted."""
    return sorted(p for p in paths if p not in allowed)


def named_by(paths, files) -> dict:
    """Return {path: the packed file that names it, or a directory above it} for `paths`.

    `files` are (what, file) pairs: a module's name and its source, a binary's
    entry name and its file.  A library that reads from a place of this machine
    names that place in its code (docutils '/usr/share/docutils/', libtcl
    '/usr/share/tcltk/tcl8.6'); the longest place named wins.  Paths that no
    file names are left out.
    """
    places = {}
    for path in paths:
        parts = path.split("/")
        # Places of three parts or more: "/usr/share" names nothing in particular.
        places[path] = ["/".join(parts[:i]).encode() for i in range(len(parts), 3, -1)]
    wanted = sorted({p for ps in places.values() for p in ps}, key=len, reverse=True)
    if not wanted:
        return {}
    pattern = re.compile(b"|".join(re.escape(p) for p in wanted))
    named = {}            # place -> what names it first
    for what, file in files:
        try:
            data = Path(file).read_bytes()
        except OSError:
            continue
        for match in pattern.finditer(data):
            named.setdefault(match.group(), what)
    found = {}
    for path, candidates in places.items():
        who = next((named[c] for c in candidates if c in named), None)
        if who:
            found[path] = who
    return found


def _needed(binary):
    # The sonames an ELF file needs (the launcher, whose package follows it).
    try:
        return elf.ELFFile(Path(binary).read_bytes(), str(binary)).dynamic().needed
    except (OSError, elf.ELFError):
        return []
