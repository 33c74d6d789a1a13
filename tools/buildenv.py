#!/usr/bin/python3
"""Build the portable executable on the oldest Debian release it supports.

A file built on Debian 12 needs Debian 12's C library.  So the interpreter
library, its extension modules and the launcher are built inside a Debian 11
(bullseye) system, made here with debootstrap, and the program is packed
there under that interpreter.  The result needs glibc 2.31, no newer.

Everything slow is made once and cached below $CONFIGSERVER_CACHE (default
/var/cache/configserver), each item under its own lock so that parallel
builds wait for one another instead of making it twice:

    minbase-SUITE            a bare minbase system (no Python), for tests too
    build-SUITE-HASH         the build system: minbase plus compiler and -dev packages
    src-python3.11-VER       Debian's python3.11 source package, unpacked
    python-VER-FLAVOUR-HASH  CPython built and installed there, keyed by its options

An item only gets its final name once it is complete, so a build that was
stopped half way is never used.  Needs root (debootstrap, chroot, mounts).
"""

import argparse
import ast
import contextlib
import fcntl
import functools
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import typing
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CACHE = Path(os.environ.get("CONFIGSERVER_CACHE", "/var/cache/configserver"))
# The bookworm minbase predates the cache directory and keeps its own place.
BOOKWORM_MINBASE = Path(os.environ.get("CONFIGSERVER_MINBASE", "/var/cache/configserver-minbase"))
# None lets debootstrap use its default mirror.
MIRROR = os.environ.get("CONFIGSERVER_MIRROR") or None
JOBS = int(os.environ.get("JOBS") or len(os.sched_getaffinity(0)))

BUILD_SUITE = "bullseye"
# Debian 11's compiler, the libraries the extension modules link against, and
# what builds the launcher (its CMake project also looks for GoogleTest; it
# links libzstd in statically, and the packer compresses through libzstd).
BUILD_PACKAGES = (
    "build-essential", "cmake", "pkg-config", "zlib1g-dev", "libzstd-dev", "libgtest-dev",
    "libssl-dev", "libffi-dev", "libsqlite3-dev", "liblzma-dev", "libbz2-dev",
    "libncursesw5-dev", "libreadline-dev", "libgdbm-dev", "uuid-dev",
)
PYTHON_SOURCE = "python3.11"
# Where the built interpreter lives inside the build system; each cached
# build is mounted there in turn.
PREFIX = "/opt/configserver-python"
# Where the source tree being built is mounted inside the build system.
TREE = "/src"
SOURCE_MOUNT = "/python-src"
OBJ_MOUNT = "/python-obj"

# Expat is built in (a minimal system has no libexpat), as is libmpdec; no pip
# and no test suite in the installation.
BASE_OPTIONS = ("--enable-shared", "--without-system-expat", "--without-system-libmpdec",
                "--without-ensurepip", "--disable-test-modules")
# Code in a shared library pays for every call between its own functions
# unless they may not be interposed; see README for the figures.
NOSI = "-fno-semantic-interposition"
# Link-time optimisation of the library in parallel pieces, as many as make
# has jobs (configure's --with-lto links it in one piece, which took six times
# as long). The build's own helper programs link without it, from the fat
# objects' plain code.
LTO = (f"CFLAGS_NODIST=-flto={{jobs}} -ffat-lto-objects {NOSI}",
       f"LDFLAGS_NODIST=-flto={{jobs}} {NOSI}",
       "LDFLAGS_NOLTO=-fno-lto")
FLAVOURS = {
    "plain": (),
    "nosi": (f"CFLAGS_NODIST={NOSI}", f"LDFLAGS_NODIST={NOSI}"),
    "lto": LTO,
    # Profile-guided as well: built once instrumented, run on profile_tests(),
    # then built again from the profile (see build_phases).
    "pgo": ("--enable-optimizations", *LTO),
}
DEFAULT_FLAVOUR = os.environ.get("CONFIGSERVER_PYTHON_FLAVOUR", "pgo")

DEBOOTSTRAP_TIMEOUT = 1800
CHROOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class BuildError(Exception):
    """A build step failed; the text is the one-line reason."""


# --- progress and commands -------------------------------------------------------

def say(text):
    print(f"buildenv: {text}", flush=True)


def run_logged(argv, log: Path, timeout=None, env=None, what=None, check=True) -> int:
    """Run argv with its output appended to `log`; return its status.

    Raises BuildError, with the log's tail on standard error, when it cannot
    be run, takes longer than `timeout` seconds, or (with `check`) fails.
    """
    log.parent.mkdir(parents=True, exist_ok=True)
    with open(log, "ab") as out:
        out.write(f"\n$ {shlex.join(map(str, argv))}\n".encode())
        out.flush()
        try:
            status = subprocess.run([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=timeout, env=env).returncode
        except subprocess.TimeoutExpired:
            raise BuildError(f"{what or argv[0]} took longer than {timeout} s (log: {log})") from None
        except OSError as err:
            raise BuildError(f"cannot run {argv[0]}: {err.strerror}") from None
    if status != 0 and check:
        tail = log.read_bytes()[-3000:].decode(errors="replace").strip().splitlines()[-15:]
        sys.stderr.write("\n".join(tail) + "\n")
        raise BuildError(f"{what or argv[0]} failed with status {status} (log: {log})")
    return status


# The file systems a Debian system mounts at boot that a chroot lacks, as
# (type, directory, options).  Without a tmpfs on /dev/shm, sem_open fails:
# configure then builds the interpreter without POSIX semaphores (no
# multiprocessing locks, queues or pools), and glibc 2.31 refuses them to a
# program run there.
DEVICE_MOUNTS = (("tmpfs", "/dev/shm", "mode=1777,nosuid,nodev"),)


def chroot_argv(root: Path, argv, binds=(), env=None) -> list:
    """Return a command that runs argv chrooted into root with /proc and DEVICE_MOUNTS mounted.

    `binds` are (host directory, directory inside root) pairs mounted first.
    Everything happens in a private mount namespace, so nothing stays mounted
    when the command ends.
    """
    script = ['set -e', 'root=$1; shift']
    for outer, inner in binds:
        target = shlex.quote(str(root) + inner)
        script.append(f'mkdir -p {target}; mount --bind {shlex.quote(str(outer))} {target}')
    script.append('mount -t proc proc "$root/proc"')
    for kind, inner, options in DEVICE_MOUNTS:
        target = shlex.quote(str(root) + inner)
        script.append(f'mkdir -p {target}; mount -t {kind} -o {options} {kind} {target}')
    script.append('exec chroot "$root" "$@"')
    environment = ["env", "-i", f"PATH={CHROOT_PATH}", "LANG=C.UTF-8", "HOME=/root",
                   *(f"{k}={v}" for k, v in (env or {}).items())]
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", "\n".join(script),
            "chroot-run", str(root), *environment, *map(str, argv)]


# --- cached items ----------------------------------------------------------------

@contextlib.contextmanager
def _locked(path: Path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path.parent / (path.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def cached(path: Path, make, what: str) -> Path:
    """Return path, first calling make(partial directory) under its lock when it does not exist.

    The partial directory is renamed to `path` only when `make` returns.
    """
    if path.is_dir():
        return path
    with _locked(path):
        if path.is_dir():
            return path
        started = time.monotonic()
        say(f"making {what} in {path} (once; cached afterwards)")

        def fill(partial):
            make(partial)
            return path

        _staged(path.parent, path.name, fill)
        say(f"made {what} in {time.monotonic() - started:.0f} s")
    return path


def _staged(parent: Path, name: str, make) -> Path:
    """Call make(partial directory), which returns the directory's final path, and rename it there.

    The caller holds the item's lock, so the partial directories of stopped
    runs (NAME.partial*) are nobody's and go first.
    """
    for stale in parent.glob(name + ".partial*"):
        shutil.rmtree(stale, ignore_errors=True)
    partial = Path(tempfile.mkdtemp(prefix=name + ".partial.", dir=parent))
    try:
        final = make(partial)
        partial.chmod(0o755)
        partial.rename(final)
    finally:
        if partial.exists():
            shutil.rmtree(partial, ignore_errors=True)
    return final


def _log(name: str) -> Path:
    return CACHE / "logs" / f"{name}.log"


def minbase_path(suite: str) -> Path:
    """Return where the minbase system of `suite` is cached."""
    return BOOKWORM_MINBASE if suite == "bookworm" else CACHE / f"minbase-{suite}"


def minbase(suite: str) -> Path:
    """Return the root of a cached minbase Debian `suite` system, made by debootstrap if needed.

    Raises BuildError when debootstrap fails.
    """
    def make(partial):
        argv = ["debootstrap", "--variant=minbase", suite, partial]
        if MIRROR:
            argv.append(MIRROR)
        run_logged(argv, _log(f"minbase-{suite}"), DEBOOTSTRAP_TIMEOUT, what="debootstrap")
    return cached(minbase_path(suite), make, f"a minimal Debian {suite}")


def _packages_tag(packages) -> str:
    return hashlib.sha256(" ".join(sorted(packages)).encode()).hexdigest()[:10]


def build_root() -> Path:
    """Return the root of the cached build system (minbase bullseye plus BUILD_PACKAGES)."""
    base = minbase(BUILD_SUITE)

    def make(partial):
        log = _log(f"build-{BUILD_SUITE}")
        run_logged(["cp", "-a", f"{base}/.", partial], log, what="copying the minbase system")
        install = ("apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "
                   "--no-install-recommends " + " ".join(BUILD_PACKAGES) + " && apt-get clean")
        run_logged(chroot_argv(partial, ["sh", "-c", install]), log, DEBOOTSTRAP_TIMEOUT,
                   what="installing the build packages")
    return cached(CACHE / f"build-{BUILD_SUITE}-{_packages_tag(BUILD_PACKAGES)}", make,
                  f"the Debian {BUILD_SUITE} build system")


# --- Debian's python3.11 source package --------------------------------------------

def _cached_sources() -> list:
    return sorted(p for p in CACHE.glob(f"src-{PYTHON_SOURCE}-*")
                  if p.is_dir() and ".partial." not in p.name)


def source_version() -> str:
    """Return the version of Debian's python3.11 source that gets built, fetching it if needed.

    The mirror keeps only the newest version of a release, so the first
    build takes that one; later builds reuse the cached one.
    """
    return python_source().parent.name[len(f"src-{PYTHON_SOURCE}-"):]


def _apt_source_entries(etc: Path) -> list:
    """Return (uris, suites, components, signed_by) of the `deb` entries configured below etc.

    Read from the one-line and the deb822 source files, so the source package
    comes from wherever the host's binary packages come from.
    """
    entries = []
    files = [etc / "sources.list", *sorted((etc / "sources.list.d").glob("*.list"))]
    for path in files:
        if not path.is_file():
            continue
        for line in path.read_text().splitlines():
            line = line.split("#", 1)[0].strip()
            m = re.match(r"deb\s+(\[(?P<opts>[^\]]*)\]\s+)?(?P<uri>\S+)\s+(?P<suite>\S+)\s+(?P<comps>.+)$",
                         line)
            if m:
                opts = dict(o.split("=", 1) for o in (m["opts"] or "").split() if "=" in o)
                entries.append(([m["uri"]], [m["suite"]], m["comps"].split(), opts.get("signed-by")))
    for path in sorted((etc / "sources.list.d").glob("*.sources")):
        for stanza in re.split(r"\n\s*\n", path.read_text()):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[0].isspace():
                    continue
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.strip()
            if "deb" in fields.get("types", "").split() and fields.get("enabled", "yes") != "no":
                entries.append((fields.get("uris", "").split(), fields.get("suites", "").split(),
                                fields.get("components", "").split(), fields.get("signed-by")))
    return entries


def deb_src_list(codename: str, etc: Path = Path("/etc/apt")) -> str:
    """Return a deb822 sources text with a deb-src entry per host entry for `codename`.

    Raises BuildError when the host has no such entry.
    """
    stanzas = []
    for uris, suites, components, signed_by in _apt_source_entries(etc):
        suites = [s for s in suites if s == codename or s.startswith(codename + "-")]
        if not suites or "main" not in components or not uris:
            continue
        text = (f"Types: deb-src\nURIs: {' '.join(uris)}\nSuites: {' '.join(suites)}\n"
                f"Components: main\n")
        if signed_by:
            text += f"Signed-By: {signed_by}\n"
        stanzas.append(text)
    if not stanzas:
        raise BuildError(f"no apt source for Debian {codename} 'main' on this machine")
    return "\n".join(stanzas)


def _host_codename() -> str:
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("VERSION_CODENAME="):
            return line.partition("=")[2].strip('"')
    raise BuildError("cannot tell this machine's Debian release from /etc/os-release")


def python_source() -> Path:
    """Return the unpacked tree of Debian's python3.11 source package for the host's release."""
    found = _cached_sources()
    if found:
        return found[-1] / "tree"
    with _locked(CACHE / f"src-{PYTHON_SOURCE}"):
        found = _cached_sources()
        if found:
            return found[-1] / "tree"
        say(f"fetching Debian's {PYTHON_SOURCE} source package (once; cached afterwards)")
        prefix = f"src-{PYTHON_SOURCE}"
        final = _staged(CACHE, prefix,
                        lambda partial: CACHE / f"{prefix}-{_fetch_source(partial)}")
        say(f"unpacked {PYTHON_SOURCE} {final.name[len(prefix) + 1:]} in {final}")
        return final / "tree"


def _fetch_source(partial: Path) -> str:
    # Given an empty directory, fetch and unpack the source in partial/tree; return its version.
    log = _log(f"src-{PYTHON_SOURCE}")
    apt = partial / "apt"
    (apt / "lists/partial").mkdir(parents=True)
    (apt / "archives/partial").mkdir(parents=True)
    (apt / "parts").mkdir()
    (apt / "parts/source.sources").write_text(deb_src_list(_host_codename()))
    (apt / "sources.list").write_text("")
    # A private apt state: the host's own configuration and lists stay as they are.
    options = ["-o", f"Dir::Etc::SourceList={apt}/sources.list",
               "-o", f"Dir::Etc::SourceParts={apt}/parts",
               "-o", f"Dir::State::Lists={apt}/lists", "-o", f"Dir::Cache={apt}",
               "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=",
               "-o", "APT::Sandbox::User=root"]
    run_logged(["apt-get", "-q", *options, "update"], log, 600, what="apt-get update")
    listing = subprocess.run(["apt-cache", *options, "showsrc", PYTHON_SOURCE],
                             capture_output=True, text=True).stdout
    versions = sorted(set(re.findall(r"^Version:\s*(\S+)", listing, re.M)),
                      key=functools.cmp_to_key(_compare_versions), reverse=True)
    if not versions:
        raise BuildError(f"the host's apt sources offer no {PYTHON_SOURCE} source package")
    download = partial / "download"
    # Newest first; a mirror may list a version whose files it no longer has.
    for version in versions:
        shutil.rmtree(download, ignore_errors=True)
        download.mkdir()
        try:
            run_logged(["sh", "-c", 'cd "$1" && shift && exec "$@"', "in", download, "apt-get",
                        "-q", *options, "source", "--download-only",
                        f"{PYTHON_SOURCE}={version}"],
                       log, 900, what=f"apt-get source {PYTHON_SOURCE}={version}")
            break
        except BuildError as err:
            say(f"{err}; trying an older version")
    else:
        raise BuildError(f"no version of {PYTHON_SOURCE} could be fetched ({', '.join(versions)})")
    dsc = next(download.glob("*.dsc"), None)
    if dsc is None:
        raise BuildError(f"apt-get source gave no .dsc for {PYTHON_SOURCE}")
    run_logged(["dpkg-source", "--no-check", "-x", dsc, partial / "tree"], log, 600,
               what="dpkg-source")
    shutil.rmtree(download)
    shutil.rmtree(apt)
    return version


def _compare_versions(a, b) -> int:
    if a == b:
        return 0
    lower = subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0
    return -1 if lower else 1


# --- the interpreter -------------------------------------------------------------------

def python_options(flavour: str = DEFAULT_FLAVOUR, jobs=None) -> tuple:
    """Return the configure arguments of `flavour` for a build of `jobs` jobs (default JOBS).

    Raises BuildError for an unknown flavour.
    """
    if flavour not in FLAVOURS:
        raise BuildError(f"unknown interpreter flavour {flavour!r} ({', '.join(FLAVOURS)})")
    jobs = JOBS if jobs is None else jobs
    return (f"--prefix={PREFIX}", *BASE_OPTIONS,
            *(option.replace("{jobs}", str(jobs)) for option in FLAVOURS[flavour]))


# Built into the interpreter library with expat's own sources instead of
# Debian's libexpat, which a minimal system lacks.
EXPAT_MODULES = {
    "pyexpat": "pyexpat pyexpat.c expat/xmlparse.c expat/xmlrole.c expat/xmltok.c -lm "
               "-DHAVE_EXPAT_CONFIG_H -DXML_POOR_ENTROPY -DUSE_PYEXPAT_CAPI "
               "-I$(srcdir)/Modules/expat",
    "_elementtree": "_elementtree _elementtree.c -DHAVE_EXPAT_CONFIG_H -DUSE_PYEXPAT_CAPI "
                    "-I$(srcdir)/Modules/expat",
}


def setup_local(source: Path) -> str:
    """Return the Modules/Setup.local that builds Debian's set of built-in modules.

    Debian builds the modules its python3.11-minimal documents as extensions
    into the interpreter itself, taking their lines from Modules/Setup; so do
    we, so that the modules are where Debian's own interpreter has them.
    Expat-based modules use the bundled expat.
    """
    readme = (source / "debian/PVER-minimal.README.Debian.in").read_text()
    names = {f.split()[0] for f in readme.splitlines()
             if len(f.split()) >= 2 and f.split()[1] == "extension"}
    lines = ["*static*"]
    for line in (source / "Modules/Setup").read_text().splitlines():
        if not line.startswith("#") or not line[1:].split():
            continue
        # A prefix match, as Debian's own rule has it (_stat takes _statistics in).
        if line[1:].startswith(tuple(names)):
            name = line[1:].split()[0]
            text = line[1:].replace("-Wl,-Bdynamic", "").replace("-Wl,-Bstatic", "")
            lines.append(EXPAT_MODULES.get(name, text))
    return "\n".join(lines) + "\n"


# The profile run: CPython's own training set (Lib/test/libregrtest/pgo.py:
# tests of the common types, C modules and typical Python code), less the
# tests that fail in the build system, as Debian's build passes over its own.
# These two need the C test helpers (_testcapi, _testinternalcapi), which the
# build leaves out.
PROFILE_EXCLUDES = ("test_embed", "test_sqlite3")
# How long one test of the profile run may take (regrtest's own default).
PROFILE_TIMEOUT = 1200


def profile_tests(source: Path) -> list:
    """Return the tests whose run makes the profile of a profile-guided build of `source`."""
    tree = ast.parse((source / "Lib/test/libregrtest/pgo.py").read_text())
    listed = next(ast.literal_eval(node.value) for node in tree.body
                  if isinstance(node, ast.Assign) and node.targets[0].id == "PGO_TESTS")
    return [test for test in listed if test not in PROFILE_EXCLUDES]


class Phase(typing.NamedTuple):
    """One step of a build: what it does (for progress lines), its shell command, and
    whether its failure stops the build."""
    what: str
    command: str
    must_pass: bool = True


def build_phases(flavour: str, source: Path, jobs) -> list:
    """Return the build of `flavour` from `source` with `jobs` jobs as a list of Phase.

    Each runs in the build system in the object directory, one after the
    other.  A profile-guided build first builds the interpreter instrumented
    (without link-time optimisation, which its profile does not need), runs
    the profile tests on it and then builds it again from the profile; its
    profile run's failures only cost the profile what the failing tests
    would have added, so they do not stop the build.
    """
    configure = f"{SOURCE_MOUNT}/configure {shlex.join(python_options(flavour, jobs))}"
    # Debug information and the static symbol table would double what the package carries.
    install = ("make install && strip --strip-unneeded"
               f" {PREFIX}/lib/libpython3.11.so.1.0 {PREFIX}/lib/python3.11/lib-dynload/*.so")
    if "--enable-optimizations" not in FLAVOURS[flavour]:
        return [Phase("configuring and building", f"{configure} && make -j{jobs}"),
                Phase("installing", install)]
    tests = profile_tests(source)
    # The tests write where the shared build system cannot be disturbed.
    environment = (f"LD_LIBRARY_PATH={OBJ_MOUNT} TMPDIR={OBJ_MOUNT}/profile-tmp"
                   f" HOME={OBJ_MOUNT}/profile-tmp")
    run = (f"mkdir -p {OBJ_MOUNT}/profile-tmp && {environment} ./python -m test --pgo"
           f" -j{jobs} --timeout={PROFILE_TIMEOUT} {' '.join(tests)}")
    return [
        # Flags given to make come after configure's, so -fno-lto wins.
        Phase("configuring and building it instrumented",
              f"{configure} && make -j{jobs} profile-gen-stamp"
              " CFLAGS_NODIST=-fno-lto LDFLAGS_NODIST=-fno-lto"),
        Phase(f"running {len(tests)} tests for its profile", run, must_pass=False),
        # make's own profile-opt rule, once it sees the profile run done.
        Phase("building it from the profile",
              f"make clean-retain-profile && touch profile-run-stamp && make -j{jobs}"),
        Phase("installing", install),
    ]


def python_path(flavour: str = DEFAULT_FLAVOUR) -> Path:
    """Return where the interpreter of `flavour` is cached (made or not)."""
    source = python_source()
    # The number of jobs is left out: it changes the build's speed, not its result.
    steps = "\n".join(phase.command for phase in build_phases(flavour, source, "{jobs}"))
    devices = repr(DEVICE_MOUNTS)
    options = (BUILD_SUITE, _packages_tag(BUILD_PACKAGES), devices, steps, setup_local(source))
    tag = hashlib.sha256("\0".join(options).encode()).hexdigest()[:10]
    return CACHE / f"python-{source_version()}-{flavour}-{tag}"


# What the build must have: the extension modules that link against Debian
# 11's libraries, and multiprocessing's semaphores.
BUILD_CHECK = ("import ssl, sqlite3, ctypes, lzma, bz2, pyexpat, zlib, decimal, _uuid; "
               "from _multiprocessing import SemLock; "
               "print(ssl.OPENSSL_VERSION)")


def python_install(flavour: str = DEFAULT_FLAVOUR) -> Path:
    """Return the installation directory of CPython built in the build system, made if needed."""
    root = build_root()
    source = python_source()

    def make(partial):
        log = _log(partial.name.split(".partial.")[0])
        log.unlink(missing_ok=True)
        # Beside the partial installation, so a stopped build's objects go with it.
        obj = Path(str(partial).replace(".partial.", ".partial-obj."))
        (obj / "Modules").mkdir(parents=True)
        (obj / "Modules/Setup.local").write_text(setup_local(source))
        binds = [(source, SOURCE_MOUNT), (obj, OBJ_MOUNT), (partial, PREFIX)]
        phases = build_phases(flavour, source, JOBS)
        say(f"building CPython {source_version()} ({flavour}) with {JOBS} jobs; log: {log}")
        started = time.monotonic()
        try:
            for number, phase in enumerate(phases, 1):
                say(f"  {number}/{len(phases)} {phase.what} "
                    f"({time.monotonic() - started:.0f} s so far)")
                command = ["sh", "-c", f"cd {OBJ_MOUNT} && {phase.command}"]
                status = run_logged(chroot_argv(root, command, binds), log,
                                    what=f"building the interpreter ({phase.what})",
                                    check=phase.must_pass)
                if status != 0:
                    say(f"  {phase.what}: status {status} (log: {log}); the build goes on")
        finally:
            shutil.rmtree(obj, ignore_errors=True)
        run_logged(chroot_argv(root, [f"{PREFIX}/bin/python3.11", "-c", BUILD_CHECK],
                               [(partial, PREFIX)], {"LD_LIBRARY_PATH": f"{PREFIX}/lib"}),
                   log, what="importing the built extension modules")
    return cached(python_path(flavour), make, f"CPython built on Debian {BUILD_SUITE} ({flavour})")


def python_command(install: Path, argv, tree: Path = REPO, env=None, binds=()) -> list:
    """Return a command that runs the built interpreter on argv in the build system.

    The source tree is mounted at /src and is the working directory, so paths
    relative to the tree work unchanged; `binds` are more (host directory,
    directory inside) mounts.
    """
    environment = {"LD_LIBRARY_PATH": f"{PREFIX}/lib", "PYTHONDONTWRITEBYTECODE": "1",
                   **(env or {})}
    inner = ["sh", "-c", f'cd {TREE} && exec "$@"', "in", f"{PREFIX}/bin/python3.11", *argv]
    return chroot_argv(build_root(), inner, [(install, PREFIX), (tree, TREE), *binds],
                       environment)


# --- the launcher ------------------------------------------------------------------------

def build_launcher(out_dir: str, tree: Path = REPO) -> Path:
    """Build the launcher in the build system into tree/out_dir; return its host path.

    out_dir is relative to the tree; the build is incremental.
    """
    out = Path(out_dir)
    if out.is_absolute():
        raise BuildError(f"the launcher's build directory must be inside the tree: {out}")
    root = build_root()
    # Linked without symbols: debug information is nine tenths of the file,
    # and every copy of the program carries it (build/launcher keeps it).
    steps = (f"cmake -S {TREE} -B {TREE}/{out} -DCMAKE_BUILD_TYPE=RelWithDebInfo"
             f" -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null"
             f" && cmake --build {TREE}/{out} -j {JOBS} --target launcher")
    result = subprocess.run(chroot_argv(root, ["sh", "-c", steps], [(tree, TREE)]),
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise BuildError(f"building the launcher on Debian {BUILD_SUITE} failed")
    return tree / out / "launcher"


# --- command line ----------------------------------------------------------------------

def _parser():
    parser = argparse.ArgumentParser(
        prog="buildenv.py",
        description="Build the launcher and the interpreter on Debian 11 and pack with them, "
                    "so that the executable runs with glibc 2.31 or newer.  Needs root.",
        epilog=f"Cached below $CONFIGSERVER_CACHE (now {CACHE}); $CONFIGSERVER_MIRROR "
               "overrides debootstrap's default mirror.")
    sub = parser.add_subparsers(dest="command", required=True)
    flavour = {"default": DEFAULT_FLAVOUR, "choices": sorted(FLAVOURS),
               "help": f"the interpreter's build options (default {DEFAULT_FLAVOUR}; "
                       "$CONFIGSERVER_PYTHON_FLAVOUR sets another)"}
    sub.add_parser("root", help="make the build system; print its root")
    sub.add_parser("minbase", help="make a minimal system; print its root").add_argument(
        "suite", help="Debian release code name, e.g. bullseye")
    py = sub.add_parser("python", help="build the interpreter; print its installation")
    py.add_argument("--flavour", **flavour)
    la = sub.add_parser("launcher", help="build the launcher")
    la.add_argument("out_dir", help="build directory, relative to the tree")
    pk = sub.add_parser("pack", help="build what is missing, then run tools/pack.py under "
                                     "the built interpreter; arguments after -- go to the packer")
    pk.add_argument("--launcher-dir", required=True, help="launcher build directory in the tree")
    pk.add_argument("--flavour", **flavour)
    pk.add_argument("pack_args", nargs=argparse.REMAINDER)
    run = sub.add_parser("run", help="run the built interpreter in the build system")
    run.add_argument("--flavour", **flavour)
    run.add_argument("args", nargs=argparse.REMAINDER)
    return parser


def _strip_dashes(args):
    return args[1:] if args[:1] == ["--"] else args


def main(argv=None) -> int:
    """Run the command line; return the process status."""
    args = _parser().parse_args(argv)
    if os.geteuid() != 0:
        print("buildenv: needs root (debootstrap, chroot, mounts)", file=sys.stderr)
        return 1
    try:
        if args.command == "root":
            print(build_root())
        elif args.command == "minbase":
            print(minbase(args.suite))
        elif args.command == "python":
            print(python_install(args.flavour))
        elif args.command == "launcher":
            build_launcher(args.out_dir)
        elif args.command == "pack":
            install = python_install(args.flavour)
            build_launcher(args.launcher_dir)
            pack_args = _strip_dashes(args.pack_args)
            return subprocess.run(python_command(install, ["tools/pack.py", *pack_args]),
                                  stdin=subprocess.DEVNULL).returncode
        elif args.command == "run":
            install = python_install(args.flavour)
            return subprocess.run(python_command(install, _strip_dashes(args.args))).returncode
    except BuildError as err:
        print(f"buildenv: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
