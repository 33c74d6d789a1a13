"""Rebuild a Debian package's extension modules for the portable interpreter.

An extension module built here needs this machine's glibc.  The same
module built in the Debian 11 build system, against the headers of the
interpreter built there (tools/buildenv.py), needs only glibc 2.31.  So the
module's Debian source package, of the version installed here, is fetched
and built there with the interpreter's own `setup.py build`, linking
against Debian 11's libraries.  Three items, cached like the interpreter
below $CONFIGSERVER_CACHE, each made once under its lock:

    src-NAME-VERSION          the source package, unpacked (a private apt
                              state on this machine, as for python3.11)
    deps-bullseye-HASH        the libraries and tools its Build-Depends name,
                              installed from Debian 11: an overlay layer over
                              the build system, so the build system stays as
                              it is
    ext-NAME-VERSION-HASH     site-packages/: what the build made (the
                              package's modules with its extension modules),
                              keyed by the interpreter and the layer; named
                              so that the packer takes it for a library,
                              not for the program's own code

The packer then finds the rebuilt package before this machine's copy, and
the extension modules' libraries in the layer.
"""

import contextlib
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import buildenv

# Build-Depends that a rebuild for another interpreter has no use for: Debian's
# packaging helpers, its Python (the portable interpreter builds) and tests.
_UNUSED = re.compile(r"^(debhelper|dh-|dpkg-dev|pybuild-|python3|python-|cython|"
                     r"sphinx|quilt|help2man|texinfo|graphviz|doxygen)")
# What Debian 11 calls a tool that a newer release names otherwise: its
# cargo and rustc are too old for current crates; these are the newer ones.
_RENAMED = {"cargo": "cargo-web", "rustc": "rustc-web"}
# Rust crates come from this machine: Debian 11 has too few, and too old.
_CRATES = re.compile(r"^librust-.*-dev$")
CRATES = Path("/usr/share/cargo/registry")
# Setuptools for the build, from Debian's python3-setuptools-whl (pure Python).
SETUPTOOLS_WHEELS = Path("/usr/share/python-wheels")
# The build's other Python tools are this machine's own pure-Python
# packages; those with compiled parts are rebuilt first, from the source of
# the package that holds those parts.
HOST_PYTHON = Path("/usr/lib/python3/dist-packages")
COMPILED_TOOLS = {"python3-cffi": "python3-cffi-backend"}
TOOLS_MOUNT = "/build-tools"
SOURCE_MOUNT = "/build-src"
OUT_MOUNT = "/build-out"
HOST_PYTHON_MOUNT = "/build-python"
CRATES_MOUNT = "/build-crates"
# Cargo reads the crates from that directory only, as Debian's own builds do.
_CARGO_CONFIG = (f'[source.crates-io]\\nreplace-with = "debian"\\n[source.debian]\\n'
                 f'directory = "{CRATES_MOUNT}"\\n[net]\\noffline = true\\n')


class RebuildError(Exception):
    """A package cannot be rebuilt; the text is the one-line reason."""


@dataclass(frozen=True)
class Source:
    """A Debian source package, at the version installed here."""

    name: str
    version: str


@dataclass(frozen=True)
class Rebuilt:
    """A rebuilt package: its modules (a search path entry) and the layer with its libraries."""

    site: Path
    layer: Path


# --- which source package ---------------------------------------------------------

def sources_of(paths) -> dict:
    """Return {path: Source or None}: the source package each installed file comes from.

    None for a file no Debian package installed.  Raises RebuildError when
    dpkg cannot be asked.
    """
    paths = list(paths)
    try:
        out = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True,
                             timeout=60).stdout
    except (OSError, subprocess.SubprocessError) as err:
        raise RebuildError(f"cannot ask dpkg which package installed {paths[0]}: {err}") from None
    owner = {}
    for line in out.splitlines():
        packages, sep, path = line.partition(": ")
        if sep and path in paths and not line.startswith("diversion "):
            owner[path] = packages.split(",")[0].strip()
    sources = {}
    if owner:
        fields = subprocess.run(
            ["dpkg-query", "-W", "-f", "${binary:Package}\t${source:Package}\t${source:Version}\n",
             *sorted(set(owner.values()))], capture_output=True, text=True, timeout=60).stdout
        for line in fields.splitlines():
            package, name, version = (line.split("\t") + ["", ""])[:3]
            if name and version:
                sources[package] = sources[package.split(":")[0]] = Source(name, version)
    return {path: sources.get(owner.get(path, "")) for path in paths}


# --- the three cached items -----------------------------------------------------------

def _safe(text: str) -> str:
    # Versions hold ':' (an epoch), which overlay options and paths take badly.
    return text.replace(":", "%3a")


def source_tree(source: Source) -> Path:
    """Return the unpacked tree of `source`, fetched and unpacked once."""
    item = buildenv.CACHE / f"src-{source.name}-{_safe(source.version)}"
    buildenv.cached(item, lambda partial: _fetch(source, partial),
                    f"Debian's {source.name} {source.version} source package")
    return item / "tree"


def _fetch(source: Source, partial: Path):
    log = buildenv.CACHE / "logs" / f"src-{source.name}.log"
    apt = partial / "apt"
    for sub in ("lists/partial", "archives/partial", "parts"):
        (apt / sub).mkdir(parents=True)
    (apt / "parts/source.sources").write_text(buildenv.deb_src_list(buildenv._host_codename()))
    (apt / "sources.list").write_text("")
    options = ["-o", f"Dir::Etc::SourceList={apt}/sources.list",
               "-o", f"Dir::Etc::SourceParts={apt}/parts",
               "-o", f"Dir::State::Lists={apt}/lists", "-o", f"Dir::Cache={apt}",
               "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=",
               "-o", "APT::Sandbox::User=root"]
    buildenv.run_logged(["apt-get", "-q", *options, "update"], log, 600, what="apt-get update")
    download = partial / "download"
    download.mkdir()
    result = subprocess.run(["apt-get", "-q", *options, "source", "--download-only",
                             f"{source.name}={source.version}"], cwd=download,
                            capture_output=True, text=True, timeout=900,
                            stdin=subprocess.DEVNULL)
    with open(log, "a") as out:
        out.write(result.stdout + result.stderr)
    if result.returncode != 0:
        errors = [line[3:].strip() for line in result.stderr.splitlines()
                  if line.startswith("E: ") and "Failed to fetch some" not in line]
        reason = errors[0] if errors else "apt-get source failed"
        raise RebuildError(f"its source cannot be fetched ({reason}; log: {log})")
    dsc = next(download.glob("*.dsc"), None)
    if dsc is None:
        raise RebuildError(f"apt-get source gave no .dsc for {source.name}")
    buildenv.run_logged(["dpkg-source", "--no-check", "-x", dsc, partial / "tree"], log, 600,
                        what="dpkg-source")
    shutil.rmtree(download)
    shutil.rmtree(apt)


def _relations(control: str):
    # Given a debian/control, yield each Build-Depends relation that a build
    # for amd64 without tests and documents has, as its list of names.
    source = control.split("\n\n", 1)[0]
    text = ""
    for match in re.finditer(r"^(Build-Depends(?:-Arch)?):(.*(?:\n[ \t].*)*)", source, re.M):
        text += "," + match.group(2)
    for relation in text.split(","):
        choices = []
        for choice in relation.split("|"):
            if re.search(r"<[^>]*!?no(check|doc)[^>]*>", choice):
                choices = []
                break
            arch = re.search(r"\[([^\]]*)\]", choice)
            if arch and not _for_amd64(arch.group(1).split()):
                continue
            name = re.sub(r"\(.*?\)|\[.*?\]|<.*?>", "", choice).strip().split(":")[0]
            if name:
                choices.append(name)
        if choices:
            yield choices


def build_depends(control: str) -> list:
    """Return the relations of a debian/control's Build-Depends that Debian 11 installs.

    Versions are dropped (Debian 11 has older ones), and so are packaging
    helpers, Debian's Python packages, Rust crates and what only tests or
    documents need.  An alternative keeps its choices ("a | b").
    """
    wanted = set()
    for choices in _relations(control):
        kept = [_RENAMED.get(n, n) for n in choices
                if not _UNUSED.match(n) and not _CRATES.match(n)]
        if kept:
            wanted.add(" | ".join(kept))
    return sorted(wanted)


def build_tools(control: str) -> tuple:
    """Return (Python packages, Rust crate packages) that a debian/control's build runs with.

    Both come from this machine: the build's Python tools are its pure-Python
    packages, the crates its /usr/share/cargo/registry.
    """
    python, crates = set(), set()
    for choices in _relations(control):
        python.update(n for n in choices if n.startswith("python3-"))
        crates.update(n for n in choices if _CRATES.match(n))
    return sorted(python), sorted(crates)


def _for_amd64(archs) -> bool:
    if all(a.startswith("!") for a in archs):
        return "!amd64" not in archs and "!any-amd64" not in archs
    return any(a in ("amd64", "any-amd64", "linux-any", "any") for a in archs)


def deps_layer(relations) -> Path:
    """Return the overlay layer with `relations` installed from Debian 11 over the build system."""
    root = buildenv.build_root()
    tag = hashlib.sha256("\0".join([root.name, *relations]).encode()).hexdigest()[:10]
    item = buildenv.CACHE / f"deps-{buildenv.BUILD_SUITE}-{tag}"

    def make(partial):
        log = buildenv.CACHE / "logs" / f"{item.name}.log"
        (partial / "relations").write_text("\n".join(relations) + "\n")
        if not relations:
            (partial / "upper").mkdir()
            return
        install = ("apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q "
                   "--no-install-recommends " + shlex.join([", ".join(relations)])
                   + " && apt-get clean")
        with scratch("deps") as tmp:
            command = overlay_command(tmp, [root], partial / "upper", [],
                                      ["sh", "-c", install])
            try:
                buildenv.run_logged(command, log, buildenv.DEBOOTSTRAP_TIMEOUT,
                                    what=f"installing {', '.join(relations)} from Debian "
                                         f"{buildenv.BUILD_SUITE}")
            except buildenv.BuildError:
                missing = sorted(set(re.findall(r"Depends: (\S+) but it is not installable",
                                                log.read_text(errors="replace"))))
                if not missing:
                    raise
                raise RebuildError(f"Debian {buildenv.BUILD_SUITE} has no {', '.join(missing)}, "
                                   f"which its build needs (log: {log})") from None
    buildenv.cached(item, make, f"the build packages {', '.join(relations) or '(none)'}")
    return item / "upper"


def _setuptools_wheel() -> Path:
    wheels = sorted(SETUPTOOLS_WHEELS.glob("setuptools-*.whl"))
    if not wheels:
        raise RebuildError("setuptools is not installed for builds (python3-setuptools-whl; "
                           "scripts/install-deps)")
    return wheels[-1]


def _installed(packages) -> dict:
    # {package: version} of those of `packages` installed on this machine.
    if not packages:
        return {}
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Version}\t${db:Status-Abbrev}\n",
                          *packages], capture_output=True, text=True, timeout=60).stdout
    return {name: version for name, version, status in
            (line.split("\t") for line in out.splitlines() if line.count("\t") == 2)
            if status.startswith("ii")}


def _installed_crates() -> set:
    # The crate packages installed here, with what they provide
    # (librust-pyo3-dev provides librust-pyo3-0.17-dev).
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${db:Status-Abbrev}\t${Provides}\n",
                          "librust-*"], capture_output=True, text=True, timeout=60).stdout
    names = set()
    for line in out.splitlines():
        package, status, provides = (line.split("\t") + ["", ""])[:3]
        if status.startswith("ii"):
            names.add(package)
            names.update(re.sub(r"\(.*?\)", "", p).strip() for p in provides.split(","))
    return names


def _build_steps(wheel_name, tool_sites=(), host_python=False, rust=False) -> str:
    # setup.py's own build, under the portable interpreter; the result
    # without debug information, as the interpreter's own modules are.
    path = [*tool_sites, f"{TOOLS_MOUNT}/{wheel_name}"] + ([HOST_PYTHON_MOUNT] if host_python else [])
    cargo = (f" && mkdir -p /build/.cargo && printf '{_CARGO_CONFIG}' > /build/.cargo/config.toml"
             " && find . -name Cargo.lock -delete && export CARGO_HOME=/build/.cargo") if rust else ""
    return (f"cp -a {SOURCE_MOUNT}/. /build && cd /build{cargo}"
            f" && PYTHONPATH={':'.join(path)} {buildenv.PREFIX}/bin/python3.11 setup.py"
            f" build -j{buildenv.JOBS}"
            f" && mkdir -p {OUT_MOUNT}/site-packages"
            f" && cp -a build/lib*/. {OUT_MOUNT}/site-packages"
            f" && find {OUT_MOUNT}/site-packages -name '*.so' -exec strip --strip-unneeded {{}} +")


def rebuilt(source: Source, interpreter: Path, say=print) -> Rebuilt:
    """Return `source` rebuilt for the interpreter installed at `interpreter`, made once.

    Raises RebuildError with the reason when it cannot be fetched or built.
    """
    try:
        tree = source_tree(source)
        control = (tree / "debian/control").read_text()
        relations = build_depends(control)
        python, crates = build_tools(control)
        if crates:
            missing = sorted(set(crates) - _installed_crates())
            if missing:
                raise RebuildError(f"its build needs the Rust crates of {', '.join(missing)}, "
                                   "not installed here (scripts/install-deps)")
            relations = sorted(set(relations) | {"cargo-web", "rustc-web"})
        layer = deps_layer(relations)
        if not (tree / "setup.py").is_file():
            raise RebuildError("it has no setup.py, the one build this packer knows")
        wheel = _setuptools_wheel()
        tools = _installed(python)
        tool_layers, binds, sites = [], [], []
        for name in sorted(set(tools) & set(COMPILED_TOOLS)):
            compiled = sources_of_package(COMPILED_TOOLS[name])
            if compiled is None:
                continue
            tool = rebuilt(compiled, interpreter, say)
            inner = f"{TOOLS_MOUNT}-{len(sites)}"
            binds.append((tool.site, inner))
            sites.append(inner)
            tool_layers.append(tool.layer)
        steps = _build_steps(wheel.name, sites, bool(tools), bool(crates))
        key = [interpreter.name, layer.parent.name, wheel.name,
               steps.replace(f"-j{buildenv.JOBS}", "")]
        key += [f"{n}={v}" for n, v in sorted(tools.items())] + [str(t) for t in binds]
        if crates:
            key.append(" ".join(sorted(os.listdir(CRATES))))
        tag = hashlib.sha256("\0".join(key).encode()).hexdigest()[:10]
        item = buildenv.CACHE / f"ext-{source.name}-{_safe(source.version)}-{tag}"
        binds += [(interpreter, buildenv.PREFIX), (tree, SOURCE_MOUNT), (wheel.parent, TOOLS_MOUNT)]
        if tools:
            binds.append((HOST_PYTHON, HOST_PYTHON_MOUNT))
        if crates:
            binds.append((CRATES, CRATES_MOUNT))
        lowers = [layer] + [t for t in tool_layers if t != layer] + [buildenv.build_root()]

        def make(partial):
            log = buildenv.CACHE / "logs" / f"{item.name}.log"
            say(f"rebuilding {source.name} {source.version} on Debian {buildenv.BUILD_SUITE} "
                f"(once; log: {log})")
            with scratch("ext") as tmp:
                command = overlay_command(tmp, lowers, None, binds, ["sh", "-c", steps],
                                          writable=[(partial, OUT_MOUNT)],
                                          env={"LD_LIBRARY_PATH": f"{buildenv.PREFIX}/lib"})
                try:
                    buildenv.run_logged(command, log, what=f"building {source.name}")
                except buildenv.BuildError as err:
                    absent = sorted(set(python) - set(tools))
                    raise RebuildError(f"{err}" + (f"; its build may need {', '.join(absent)}, "
                                                   "not installed here" if absent else "")
                                       ) from None
        buildenv.cached(item, make, f"{source.name} {source.version} for the portable "
                                    "interpreter")
        return Rebuilt(item / "site-packages", layer)
    except buildenv.BuildError as err:
        raise RebuildError(str(err)) from None


def sources_of_package(package: str):
    """Return the Source of installed binary `package`, or None when it is not installed."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${source:Package}\t${source:Version}",
                          package], capture_output=True, text=True, timeout=60).stdout
    name, _, version = out.partition("\t")
    return Source(name, version) if name and version else None


# --- running in an overlay of the build system ---------------------------------------------

@contextlib.contextmanager
def scratch(what):
    """Yield a new scratch directory for overlay layers; removed afterwards.

    It lies in the cache, where overlays' upper layers work, and never inside
    a directory that a view shows.
    """
    parent = buildenv.CACHE / "scratch"
    parent.mkdir(parents=True, exist_ok=True)
    path = Path(tempfile.mkdtemp(prefix=f"{what}.", dir=parent))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def overlay_command(tmp: Path, lowers, upper, binds, argv, writable=(), env=None,
                    setup=None) -> list:
    """Return a command that runs argv chrooted into an overlay of `lowers` (topmost first).

    Writes land in `upper` (kept) or, when it is None, in `tmp` (thrown
    away).  `binds` are (host directory, directory inside) mounted read-only,
    `writable` the same mounted as they are; `setup(root)` may return more
    shell lines, run once the view is mounted at `root`.  Everything is
    mounted in a private mount namespace and goes with the command.
    """
    q = shlex.quote
    root = tmp / "root"
    upper = Path(upper) if upper is not None else tmp / "upper"
    work = tmp / "work"
    for d in (root, upper, work):
        d.mkdir(parents=True, exist_ok=True)
    layers = ":".join(str(p) for p in lowers)
    script = ["set -e", f"mount -t overlay overlay -o "
                        f"{q(f'lowerdir={layers},upperdir={upper},workdir={work}')} {q(str(root))}"]
    binds = list(binds)
    for outer, inner in binds + list(writable):
        target = q(f"{root}{inner}")
        script.append(f"mkdir -p {target}; mount --bind {q(str(outer))} {target}")
        if (outer, inner) in binds:
            script.append(f"mount -o remount,bind,ro {target}")
    script += setup(str(root)) if setup else []
    script.append('exec "$@"')
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", "\n".join(script),
            "overlay-run", *buildenv.chroot_argv(root, argv, (), env)]
