#!/usr/bin/python3
"""Pack any program so that it runs with glibc 2.31: `pack.py --portable`.

A file built on this machine needs this machine's C library or a newer one.
So the portable route packs with the interpreter and the launcher that
tools/buildenv.py builds in its Debian 11 system (making them first if they
are not cached), and runs the packer there, under that interpreter:

1. The program is collected here first, as `pack.py` would collect it, to
   learn where it imports from and which third-party extension modules it
   needs (`plan`).
2. Each such extension module is checked (`vet_extensions`): one that needs
   nothing newer than glibc 2.31, nor its libraries, is packed as it is,
   with its libraries from this machine; one that needs more is rebuilt for
   the build system's interpreter from its Debian source package
   (tools/rebuild.py); one that can be neither stops the pack with the
   reason.
3. The build system sees the program's directory and every directory it
   imports from, read-only and under their own paths, so that the program
   is found as it is here; the packer runs there on the same search path,
   with the build system's standard library in place of this machine's and
   the rebuilt modules before the directories they replace (`_mount_lines`).
   Only the output's directory takes writes, into an overlay that is copied
   back once the packer succeeded; the build system's cached files are the
   lower layer of an overlay too, and stay as they are.

Needs root, as buildenv does.  When run as a script, this module is the
packer's entry point inside the build system.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import buildenv  # noqa: E402  (found beside this file)
import rebuild  # noqa: E402

TOOLS = Path(__file__).resolve().parent
REPO = TOOLS.parent

# The floor of the build system: Debian 11.
FLOOR = "2.31"
FLOOR_SYSTEMS = "Debian 11, Ubuntu 20.04, RHEL 9 and newer"
# Where `make` builds the launcher on Debian 11, relative to the tree.
LAUNCHER_DIR = "build/portable"
# Inside the build system: where writes go that are no output, and the
# marker in a transferred search path where the standard library stands.
INNER_TMP = "/run/portable-tmp"
STDLIB_MARK = "{stdlib}"
# Directories the build system needs for itself; none of them, nor a parent
# of one, can show a directory of this machine in its place.
SYSTEM_DIRS = ("/bin", "/sbin", "/lib", "/lib64", "/usr/bin", "/usr/sbin",
               "/usr/lib/x86_64-linux-gnu", "/usr/libexec", "/etc", "/dev", "/proc", "/sys",
               "/run", "/opt/configserver-python", "/src")
LIBRARY_DIR = "/usr/lib/x86_64-linux-gnu"


class PortableError(Exception):
    """The portable pack cannot be done; the text is the one-line reason."""


def floor_note(version) -> str:
    """Return what the summary adds for a result of glibc floor `version` (a tuple), or ""."""
    if version is None or version <= _version(FLOOR):
        return ""
    return f"--portable lowers that to glibc {FLOOR} ({FLOOR_SYSTEMS})"


def _version(text) -> tuple:
    return tuple(int(p) for p in text.split("."))


# --- what the program needs, seen from here --------------------------------------

@dataclass
class Plan:
    """What the build system must see and be told for one program."""

    search: list                 # the program's search path here, stdlib as STDLIB_MARK
    visible: list                # host paths shown read-only (directories or files)
    extensions: list = field(default_factory=list)   # (name, path, why) of third-party ones


def _host_stdlib() -> set:
    # This interpreter's own directories: the build system has its own.
    paths = sysconfig.get_paths()
    stdlib = {paths["stdlib"], paths["platstdlib"], os.path.join(paths["stdlib"], "lib-dynload"),
              os.path.join(sys.base_prefix, "lib",
                           f"python{sys.version_info.major}{sys.version_info.minor}.zip")}
    return {os.path.realpath(p) for p in stdlib}


def _inside(path, directory) -> bool:
    return path == directory or path.startswith(directory.rstrip("/") + "/")


def plan(pack, program, args) -> Plan:
    """Collect `program` here as pack.py would; return what the build system must see.

    `pack` is the packer module, `args` its parsed command line.  Raises
    pack.PackError as the packer would for a program it cannot collect.
    """
    contents = pack.find_contents(program, args.add, args.exclude, args.add_package,
                                  args.add_data, args.rules)
    own = program.path.parent if program.path is not None else Path.cwd()
    search = pack._search_path(own if program.path is not None or program.module else None)
    stdlib = _host_stdlib()
    transferred, dirs = [], []
    for entry in search:
        entry = os.path.abspath(entry)
        if os.path.realpath(entry) in stdlib:
            if STDLIB_MARK not in transferred:
                transferred.append(STDLIB_MARK)
        elif entry not in transferred:
            transferred.append(entry)
            dirs.append(entry)
    # A console script's own directory is no part of its search path.
    used = {str(own)} if program.path is not None or program.module else set()
    paths = [p for _, p, *_ in contents.modules] + [p for _, p, _ in contents.extensions]
    paths += [p for _, p, _ in contents.data if isinstance(p, str)]
    for path in paths:
        path = os.path.abspath(path)
        if any(_inside(os.path.realpath(path), s) for s in stdlib):
            continue
        found = [d for d in dirs if _inside(path, d)]
        used.add(max(found, key=len) if found else os.path.dirname(path))
        # A file reached through a link (babel's locale data, which Debian
        # keeps in /usr/share) needs the place the link leads to shown too.
        real = os.path.realpath(path)
        if not any(_inside(real, d) for d in used | set(dirs)):
            used.add(os.path.dirname(real))
    if program.path is not None:
        used.add(str(program.path.parent))
    used.update(os.path.abspath(r) for r in args.rules)
    for text in args.add_data:
        used.add(os.path.abspath(text.rpartition(":")[0]))
    extensions = [(n, p, w) for n, p, w in contents.extensions
                  if not any(_inside(os.path.realpath(p), s) for s in stdlib)]
    # A directory the program takes nothing from stays off its path there: the
    # build system may hold a directory of that name with modules of its own.
    transferred = [e for e in transferred if e == STDLIB_MARK or e in used]
    return Plan(transferred, sorted(used), extensions)


# --- third-party extension modules -------------------------------------------------

@dataclass
class Vetted:
    """How the extension modules of a plan reach the build system."""

    libraries: list = field(default_factory=list)    # (soname, host path) packed as they are
    rebuilt: dict = field(default_factory=dict)      # host directory -> [rebuilt site dirs]
    layers: list = field(default_factory=list)       # the rebuilt modules' libraries, as layers
    notes: list = field(default_factory=list)        # one line each, for the user


def vet_extensions(extensions, search, interpreter, say=print) -> Vetted:
    """Decide how each third-party extension module is packed; return the Vetted result.

    `extensions` are (name, path, why); `search` the transferred search path;
    `interpreter` the build system's installation.  Raises PortableError
    naming the module, its floor and why it can be neither packed as it is
    nor rebuilt.
    """
    import glibcfloor
    import sharedlibs
    limit = _version(FLOOR)
    vetted = Vetted()
    to_rebuild = {}
    for name, path, _ in extensions:
        try:
            ordered, _ = sharedlibs.with_libraries([(os.path.basename(path), path)])
        except sharedlibs.LibraryError as err:
            raise PortableError(str(err)) from None
        floor = glibcfloor.floor_of([(n, Path(p).read_bytes()) for n, p, _ in ordered])
        libraries = [(n, p) for n, p, is_lib in ordered if is_lib]
        if not floor.unreadable and (floor.version is None or floor.version <= limit):
            vetted.libraries += [lib for lib in libraries if lib not in vetted.libraries]
            continue
        if floor.unreadable:
            need = f"needs an unknown glibc ({', '.join(floor.unreadable)} is a damaged ELF file)"
        else:
            need = f"needs glibc {glibcfloor.format_version(floor.version)} " \
                   f"({', '.join(floor.which)})"
        to_rebuild.setdefault(path, (name, need))
    if not to_rebuild:
        return vetted
    try:
        sources = rebuild.sources_of(list(to_rebuild))
    except rebuild.RebuildError as err:
        raise PortableError(str(err)) from None
    for path, (name, need) in sorted(to_rebuild.items()):
        if sources.get(path) is None:
            raise PortableError(
                f"extension module {name} {need}, above glibc {FLOOR}, and cannot be rebuilt: "
                f"{path} comes from no Debian package (build it on a system with glibc "
                f"{FLOOR} or older, or leave it out with --exclude {name})")
    done = {}
    for path, (name, need) in sorted(to_rebuild.items()):
        source = sources[path]
        if source not in done:
            try:
                done[source] = rebuild.rebuilt(source, interpreter, say)
            except rebuild.RebuildError as err:
                raise PortableError(
                    f"extension module {name} {need}, above glibc {FLOOR}, and cannot be "
                    f"rebuilt from Debian's {source.name} {source.version}: {err}; leave it out "
                    f"with --exclude {name} if the program does without it") from None
            vetted.notes.append(f"rebuilt {source.name} {source.version} for glibc {FLOOR} "
                                f"(cached in {done[source].site.parent})")
        host_dir = max((d for d in search if d != STDLIB_MARK and _inside(path, d)),
                       key=len, default=None)
        if host_dir is None:
            raise PortableError(f"extension module {name}: {path} lies on no search path entry")
        site = str(done[source].site)
        if str(done[source].layer) not in map(str, vetted.layers):
            vetted.layers.append(done[source].layer)
        if site not in vetted.rebuilt.setdefault(host_dir, []):
            vetted.rebuilt[host_dir].append(site)
    return vetted


# --- the build system's view of this machine -------------------------------------------

def _check_visible(path, why="move the program or the libraries it imports elsewhere"):
    # A directory shown in place of one the build system needs, or inside the
    # interpreter's or the tree's mount, would break the build system or be hidden.
    for system in SYSTEM_DIRS:
        if _inside(system, path) or system in ("/opt/configserver-python", "/src") \
                and _inside(path, system):
            raise PortableError(f"--portable cannot show {path} to the build system: it "
                                f"needs that directory for itself ({why})")


def _mount_lines(root, visible, outputs, libraries) -> list:
    # Shell lines that show this machine's paths below `root`, the build
    # system's view: read-only, at their own paths; the output directories
    # as overlays that take writes; the libraries of extension modules packed
    # as they are, in the library directory, over an older copy of the same
    # name (a library serves what was built against an older one of its name).
    q = shlex.quote
    lines = []
    for path in sorted(visible, key=lambda p: (p.count("/"), p)):
        target = q(root + path)
        if os.path.isdir(path):
            lines.append(f"mkdir -p {target}")
        else:
            lines.append(f"mkdir -p {q(root + os.path.dirname(path))}; touch {target}")
        lines.append(f"mount --bind {q(path)} {target}; mount -o remount,bind,ro {target}")
    for directory, upper, work in outputs:
        lines.append(f"mkdir -p {q(root + directory)}; mount -t overlay overlay -o "
                     f"{q(f'lowerdir={directory},upperdir={upper},workdir={work}')} "
                     f"{q(root + directory)}")
    for soname, path in libraries:
        lines.append(f"cp -L {q(path)} {q(root + LIBRARY_DIR + '/' + soname)}")
    lines.append(f"mkdir -p {q(root + INNER_TMP)}")
    return lines


# --- the command ------------------------------------------------------------------------

def _program(pack, args):
    if args.script is not None:
        return pack._script_program(args.script)
    if args.module is not None:
        return pack._module_program(args.module)
    return pack._console_script_program(args.console_script)


def _inner_argv(argv) -> list:
    # The packer's own arguments without --portable (nor an abbreviation of it).
    return [a for a in argv if not (a.startswith("--p") and "--portable".startswith(a))]


def main(pack, args, argv) -> int:
    """Run `pack.py --portable` for the parsed `args` of command line `argv`; return the status."""
    if os.geteuid() != 0:
        print("pack: --portable needs root: it packs in a Debian 11 system (chroot, mounts)",
              file=sys.stderr)
        return 1
    if args.launcher != str(pack.DEFAULT_LAUNCHER):
        print(f"pack: --portable packs with the launcher built on Debian 11 "
              f"({LAUNCHER_DIR}/launcher); leave out --launcher", file=sys.stderr)
        return 1
    try:
        found = plan(pack, _program(pack, args), args)
    except pack.PackError as err:
        print(f"pack: {err}", file=sys.stderr)
        return 1
    try:
        for path in found.visible:
            _check_visible(path)
        for path in filter(None, (args.output, args.report)):
            _check_visible(os.path.dirname(os.path.abspath(path)), "write the result elsewhere")
        interpreter = buildenv.python_install()
        _build_launcher()
        vetted = vet_extensions(found.extensions, found.search, interpreter,
                                say=lambda text: print(f"pack: {text}", flush=True))
    except (PortableError, buildenv.BuildError) as err:
        print(f"pack: {err}", file=sys.stderr)
        return 1
    if not args.quiet:
        for note in vetted.notes:
            print(f"pack: {note}")
    return _pack_inside(args, argv, found, vetted, interpreter)


def _build_launcher():
    # As `make` builds it, with the build's chatter in a log: the packer's
    # summary is what the user reads.
    log = buildenv.CACHE / "logs" / "portable-launcher.log"
    log.parent.mkdir(parents=True, exist_ok=True)
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        # Packs side by side build it one after the other.
        with buildenv._locked(REPO / LAUNCHER_DIR), open(log, "w") as out:
            os.dup2(out.fileno(), 1)
            try:
                buildenv.build_launcher(LAUNCHER_DIR, REPO)
            finally:
                os.dup2(saved, 1)
    except buildenv.BuildError as err:
        raise buildenv.BuildError(f"{err} (log: {log})") from None
    finally:
        os.close(saved)


def _search_inside(found, vetted) -> list:
    search = []
    for entry in found.search:
        search += vetted.rebuilt.get(entry, [])
        search.append(entry)
    return search


def _pack_inside(args, argv, found, vetted, interpreter) -> int:
    inner_args = _inner_argv(argv)
    inner_args += ["--launcher", f"{buildenv.TREE}/{LAUNCHER_DIR}/launcher"]
    if not args.glibc_floor:
        inner_args += ["--glibc-floor", FLOOR]
    written = [Path(args.output).absolute()]
    if args.report:
        written.append(Path(args.report).absolute())
    cwd = os.getcwd()
    with rebuild.scratch("portable") as tmp:
        scratch = Path(tmp)
        outputs = {}
        for path in written:
            if path.parent.is_dir() and str(path.parent) not in outputs:
                n = len(outputs)
                upper, work = scratch / f"out{n}", scratch / f"out{n}-work"
                upper.mkdir()
                work.mkdir()
                outputs[str(path.parent)] = (str(path.parent), str(upper), str(work))
        lowers = vetted.layers + [buildenv.build_root()]
        visible = found.visible + sorted({s for sites in vetted.rebuilt.values() for s in sites})
        environment = {"LD_LIBRARY_PATH": f"{buildenv.PREFIX}/lib",
                       "PYTHONDONTWRITEBYTECODE": "1", "TMPDIR": INNER_TMP}
        request = json.dumps({"search": _search_inside(found, vetted), "argv": inner_args})
        inner = ["sh", "-c", 'mkdir -p "$1" && cd "$1" && shift && exec "$@"', "in", cwd,
                 f"{buildenv.PREFIX}/bin/python3.11", f"{buildenv.TREE}/tools/portable.py",
                 request]
        binds = [(interpreter, buildenv.PREFIX), (REPO, buildenv.TREE)]
        command = rebuild.overlay_command(
            scratch, lowers, None, binds, inner, env=environment,
            setup=lambda root: _mount_lines(root, visible, list(outputs.values()),
                                            vetted.libraries))
        status = subprocess.run(command, stdin=subprocess.DEVNULL).returncode
        if status != 0:
            return status
        for path in written:
            made = outputs.get(str(path.parent))
            if made is None or not (Path(made[1]) / path.name).is_file():
                continue
            _copy_back(Path(made[1]) / path.name, path)
    return 0


def _copy_back(source: Path, target: Path):
    # A new file renamed over the old one, as the packer writes it: the old
    # one may be running.
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=target.name + ".", suffix=".part")
    os.close(fd)
    try:
        shutil.copy2(source, tmp)
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise


# --- inside the build system ------------------------------------------------------------

def _inside_main(request) -> int:
    # Run the packer on the search path the program has on the other machine,
    # with this interpreter's standard library where that one's stood.
    stdlib = [p for p in sys.path[1:] if p and Path(p).resolve() != TOOLS]
    search = []
    for entry in request["search"]:
        search += stdlib if entry == STDLIB_MARK else [entry]
    sys.path[:] = [str(TOOLS)] + search
    import pack
    return pack.main(request["argv"])


if __name__ == "__main__":
    sys.exit(_inside_main(json.loads(sys.argv[1])))
