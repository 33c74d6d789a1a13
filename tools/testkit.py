"""Shared helpers for the end-to-end test suites.

The suites run real packages: the launcher built by `make launcher`, packages
written with `pkgwriter`, Debian's own interpreter library.  To prove that a
package needs no installed Python they run it in two kinds of isolation, both
built here:

- `hidden_python_command` (the packer's own, for --check): a private mount
  namespace in which the system's standard library and libpython3.11 are
  covered by empty mounts;
- `minimal_debian` + `chroot_command`: a minbase Debian system made by
  debootstrap (no Python, no libexpat), cached between runs on one machine.

Everything here needs root (mount namespaces, chroot), which the tests have.
"""

import ast
import contextlib
import dataclasses
import functools
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

import archivewriter
import buildenv
import pack
import pkgwriter

REPO = Path(__file__).resolve().parent.parent
# $CONFIGSERVER_LAUNCHER points the suites at another build (a sanitizer build, say).
LAUNCHER = Path(os.environ.get("CONFIGSERVER_LAUNCHER", REPO / "build/launcher"))
PYTHON = "/usr/bin/python3"
CI = bool(os.environ.get("CI"))

LIBDIR = Path("/usr/lib/x86_64-linux-gnu")
LIBPYTHON = LIBDIR / "libpython3.11.so.1.0"
LIBEXPAT = LIBDIR / "libexpat.so.1"
STDLIB = Path("/usr/lib/python3.11")
PYTHON_ZIP_NAME = "python311.zip"


# --- running things ----------------------------------------------------------

def run(cmd, timeout=60, **kw) -> subprocess.CompletedProcess:
    """Run `cmd` with no stdin (unless `input` is given), capturing stdout and stderr as bytes.

    Returns the CompletedProcess; raises subprocess.TimeoutExpired (after
    killing the child) when it runs longer than `timeout` seconds.
    """
    if "input" not in kw:
        kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([str(c) if isinstance(c, Path) else c for c in cmd],
                          timeout=timeout, **kw)


def unavailable(reason: str):
    """Skip the calling test with `reason`, or fail it when running under CI."""
    if CI:
        pytest.fail(reason)
    pytest.skip(reason)


def require_launcher() -> Path:
    """Return the built launcher; skip (fail under CI) when it has not been built."""
    if not LAUNCHER.is_file():
        unavailable(f"{LAUNCHER} is missing: run `make launcher` first")
    return LAUNCHER


def text_lines(data: bytes) -> list[str]:
    """Return process output as lines; bytes that are not UTF-8 become surrogate escapes."""
    return data.decode("utf-8", "surrogateescape").splitlines()


def report(result) -> dict:
    """Given a finished run, return the dict that its REPORT line printed."""
    for line in text_lines(result.stdout):
        if line.startswith("REPORT "):
            return ast.literal_eval(line[len("REPORT "):])
    raise AssertionError(f"no REPORT line; status {result.returncode}, stderr {result.stderr!r}")


class PackageBox:
    """A home directory for one package and a private TMPDIR, with an environment for both."""

    def __init__(self, root: Path, launcher: Path = LAUNCHER, name: str = "prog"):
        self.launcher = Path(launcher)
        self.home = Path(root) / "home"
        self.tmp = Path(root) / "tmp"
        self.home.mkdir(parents=True)
        self.home.chmod(0o755)  # a home open to other users is passed over for extraction
        self.tmp.mkdir(parents=True)
        self.program = self.home / name
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("PYTHON") and k != "_ZOKPASS2"}
        self.env["TMPDIR"] = str(self.tmp)

    def write(self, entries, **overrides) -> Path:
        """Write the package into the home directory; return its path."""
        return pkgwriter.write_package(self.launcher, self.program, entries, **overrides)

    def command(self, *args) -> list[str]:
        """Return the command line that runs the package with `args`."""
        return [str(self.program), *args]

    def run(self, *args, timeout=60, env=None, **kw) -> subprocess.CompletedProcess:
        """Run the package with `args` (str or bytes); return the CompletedProcess."""
        return run(self.command(*args), timeout=timeout,
                   env=self.env if env is None else env, **kw)

    def offset(self, entries, index) -> int:
        """Return the absolute file offset of entry `index`'s data once written."""
        return self.launcher.stat().st_size + pkgwriter.data_positions(entries)[index]

    def leftovers(self) -> list[str]:
        """Return what home and TMPDIR hold besides the program itself."""
        found = sorted(p.name for p in self.home.iterdir() if p != self.program)
        return found + sorted("tmp/" + p.name for p in self.tmp.iterdir())


# --- self-contained packages -------------------------------------------------

def python_zip() -> bytes:
    """Return python311.zip exactly as the packer makes it: `encodings` compiled.

    The interpreter imports `encodings` while it starts, before any package
    content is installed, so a package that must run without Python carries it.
    """
    return archivewriter.python_zip((STDLIB / "encodings").glob("*.py"))


@functools.lru_cache(maxsize=None)
def _compressed_runtime():
    # Compressing libpython takes over a second; a test session does it once.
    entries = [
        pkgwriter.binary_entry("libexpat.so.1", LIBEXPAT.read_bytes()),
        pkgwriter.binary_entry("libpython3.11.so.1.0", LIBPYTHON.read_bytes()),
        pkgwriter.binary_entry(PYTHON_ZIP_NAME, python_zip()),
    ]
    for entry in entries:
        entry.stored_data = entry.stored()
    return tuple(entries)


def runtime_binaries() -> list:
    """Return the 'b' entries a package needs to run on a machine without Python.

    libexpat comes before the interpreter library, which needs it.  Each call
    returns new Entry objects, free to be changed by the caller.
    """
    return [dataclasses.replace(entry) for entry in _compressed_runtime()]


# --- hiding the system's Python ----------------------------------------------

# The packer's own --check runs this way too.
hidden_python_command = pack.hidden_python_command


# --- a minimal Debian system -------------------------------------------------

def _check_minbase(root: Path):
    # The point of the chroot is a machine without Python; make sure it is one.
    if list(root.glob("usr/bin/python*")):
        pytest.fail(f"{root} holds a Python interpreter; remove it and run again")
    expat = list(root.glob("usr/lib/*/libexpat.so*")) + list(root.glob("lib/*/libexpat.so*"))
    if expat:
        pytest.fail(f"{root} holds {expat[0]}; remove the cache and run again")


def minimal_debian(suite: str = "bookworm") -> Path:
    """Return the root of a minbase Debian `suite` system without Python.

    Made once with debootstrap (about 30 s) and cached: bookworm at
    $CONFIGSERVER_MINBASE (default /var/cache/configserver-minbase), other
    releases below $CONFIGSERVER_CACHE (see buildenv).  Skips the test when it
    cannot be made, or fails it when $CI is set.  Safe to call from parallel
    suites.
    """
    root = buildenv.minbase_path(suite)
    if not root.is_dir():
        if os.geteuid() != 0:
            unavailable("a minimal Debian needs root (debootstrap, chroot)")
        if shutil.which("debootstrap") is None:
            unavailable("debootstrap is not installed (scripts/install-deps)")
        try:
            buildenv.minbase(suite)
        except buildenv.BuildError as err:
            unavailable(str(err))
    _check_minbase(root)
    return root


def chroot_command(root: Path, argv: list[str]) -> list[str]:
    """Return a command that runs argv chrooted into root, with /proc mounted.

    The mount happens in a private mount namespace, so it vanishes with the
    command and nothing leaks onto the host.  Standard streams and environment
    are inherited; argv[0] is looked up inside the chroot.
    """
    script = 'root=$1; shift; mount -t proc proc "$root/proc" && exec chroot "$root" "$@"'
    return ["unshare", "--mount", "--propagation", "private",
            "sh", "-c", script, "chroot-run", str(root), *map(str, argv)]


def copy_into(root: Path, src: Path) -> str:
    """Copy src (file or directory) to a fresh directory under root/tmp.

    Returns the copy's path as seen inside the chroot.  The caller removes it
    again, e.g. with `remove_from(root, path)`.
    """
    src = Path(src)
    target_dir = Path(tempfile.mkdtemp(prefix="e2e.", dir=Path(root) / "tmp"))
    target_dir.chmod(0o755)
    target = target_dir / src.name
    if src.is_dir():
        shutil.copytree(src, target, symlinks=True)
    else:
        shutil.copy2(src, target)
    return "/" + str(target.relative_to(root))


def remove_from(root: Path, inner: str):
    """Remove the directory that copy_into made for the chroot path `inner`."""
    parts = Path(inner).parts
    if len(parts) >= 3 and parts[1] == "tmp":
        shutil.rmtree(Path(root) / "tmp" / parts[2], ignore_errors=True)


@contextlib.contextmanager
def copied_into(root: Path, src: Path):
    """Context manager around copy_into: yields the chroot path, removes it afterwards."""
    inner = copy_into(root, src)
    try:
        yield inner
    finally:
        remove_from(root, inner)
