#!/usr/bin/python3
"""Turn a Python program into one self-contained executable.

The executable is a copy of the launcher (stripped of its debug information)
with a package appended to it.  The package carries, in this order:

    z  out1.pyz          every pure-Python module the program needs, with
                         its source, the data files and distribution metadata
                         of the packages it packs ("/pkg/file"), and the
                         names known here but left out ("?leftout"); members
                         stored unless --level asks for compression, the
                         whole archive compressed as the binaries are
    m  iu, archive       the import runtime, run as modules before any script
    m  _pymain           runs the program, or python3's command line through
                         the interpreter entry, as python3 would
    s  _mountzlib        installs the import manager over the archive
    s  useUnicode        the first import through it
    s  _environment      only when the rules ask for variables: sets them,
                         unless the user has
    s  <program>         the program itself (a script, or a small one that runs
                         a module or a console-script entry point)
    b  ...               the interpreter library, python311.zip
                         (`encodings`), the extension modules the program
                         needs, the files the rules name, and the shared
                         libraries those need, each after the ones it needs
    o  ...               runtime options given with --option

The binaries and the archive are compressed with zstd (--compress): the first
start unpacks them into the user's cache, and later starts load them from
there as they are, the archive read in place, so only the file is smaller.

Packing collects, then writes.  Collecting (`find_contents`) decides what
goes in and why: tools/collect.py reads the program's imports, helped by the
rules in tools/hooks/rules.toml, and tools/sharedlibs.py finds the shared
libraries the binaries need.  Writing turns that collection into the
archive (tools/archivewriter.py) and the package's entries
(`package_entries`); `pack` appends them to the launcher (tools/pkgwriter.py)
and reports the oldest glibc the result runs on (tools/glibcfloor.py).
`check` runs the result and, with tools/audit.py, names the files of this
machine it read that the package does not carry.

The packer must run under the interpreter it packs: the archive holds code
compiled by it, tied to its magic number, and the library packed is its
own.  `--portable` therefore hands the whole pack to tools/portable.py,
which runs this packer under the interpreter built on Debian 11.  The same input gives the same bytes, wherever the checkout lies and
whoever packs it, whenever.
"""

import argparse
import concurrent.futures
import importlib.metadata
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

TOOLS = Path(__file__).resolve().parent
REPO = TOOLS.parent
RUNTIME = REPO / "runtime"
DEFAULT_LAUNCHER = REPO / "build" / "launcher"

if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))
import archivewriter  # noqa: E402  (found beside this file)
import audit  # noqa: E402
import collect  # noqa: E402
import glibcfloor  # noqa: E402
import pkgformat  # noqa: E402
import pkgwriter  # noqa: E402
import portable  # noqa: E402
import sharedlibs  # noqa: E402
import zstdcodec  # noqa: E402
from archivewriter import archive  # noqa: E402  (the archive reader of the runtime)

PY_VERSION = pkgformat.python_version()
PYTHON_ZIP = f"python{sys.version_info.major}{sys.version_info.minor}.zip"
# What a start in UTF-8 imports of `encodings`, in a zip of its own before the
# whole one: the interpreter reads a zip's whole directory before its first
# member, and python311.zip's lists every codec.  ASCII and Latin-1 too: they
# are what zipimport decodes member names with, and a start that reads the
# whole zip as well (warning options, -X dev, which looks every codec up)
# needs them before it can.
PYTHON_UTF8_ZIP = f"python{sys.version_info.major}{sys.version_info.minor}-utf8.zip"
UTF8_START_MODULES = ("__init__", "aliases", "utf_8", "ascii", "latin_1")
ARCHIVE_NAME = "out1.pyz"
# The file tree's directory beside the binaries: no module name, so that no
# import of the work directory can take it for a package.
TREE_NAME = "package-files"
EXTENSION_SUFFIXES = collect.EXTENSION_SUFFIXES
OPTION_LETTERS = "Wsuv"
ENVIRONMENT_SCRIPT = "_environment"
# How the binaries and the archive are stored: the flag, and the levels allowed.
COMPRESSIONS = {
    "zstd": (pkgwriter.FLAG_ZSTD, range(1, zstdcodec.MAX_LEVEL + 1)),
    "zlib": (pkgwriter.FLAG_ZLIB, range(1, 10)),
    "none": (pkgwriter.FLAG_STORED, range(0, 1)),
}


class PackError(Exception):
    """The program cannot be packed; the text is the one-line reason."""


@dataclass
class Program:
    """What runs: a script, a module (-m) or a console-script entry point."""

    name: str                 # the script entry's name
    source: bytes             # the script entry's source
    path: Path | None = None  # the script file, for a script
    module: str | None = None  # the module that -m or the entry point names
    as_main: bool = False     # the module runs as __main__ (-m), not imported


@dataclass
class Listed:
    """One line of the packing list: what went in, how big, and why."""

    kind: str       # module, data, extension, library, runtime, script, option, left-out
    name: str
    size: int       # bytes as stored in the package (archive members: compressed)
    why: str


@dataclass
class Summary:
    """What went into a package: entry names by kind, the sizes, and the packing list."""

    output: Path
    modules: int = 0
    data_files: int = 0      # data files and metadata in the archive
    tree_files: int = 0      # files of the file tree
    tree_size: int = 0       # its bytes, as the first start writes them out
    tree_stored: int = 0     # as stored in the package
    archive_size: int = 0
    extensions: list = field(default_factory=list)
    libraries: list = field(default_factory=list)
    distributions: list = field(default_factory=list)
    binaries_size: int = 0   # as stored in the package
    archive_stored: int = 0   # the archive as stored in the package
    unpacked_size: int = 0    # binaries and archive as the first start writes them out
    compression: str = ""
    size: int = 0
    files: list = field(default_factory=list)       # (module or entry name, the file packed)
    not_found: list = field(default_factory=list)   # collect.Missing: warnings, and allowed
    optional: list = field(default_factory=list)    # (package, where, how): left out
    lookups: list = field(default_factory=list)     # (where, what): imports that may fail
    listing: list = field(default_factory=list)
    glibc: str = ""          # "needs glibc >= x.y (...)"
    floor: tuple | None = None   # that x.y


class Progress:
    """One live status line on a terminal's standard error; silent elsewhere."""

    def __init__(self, enabled=True):
        self.enabled = enabled and sys.stderr.isatty()
        self.width = 0

    def __call__(self, text):
        if self.enabled:
            line = f"pack: {text}"[:shutil.get_terminal_size().columns - 1]
            sys.stderr.write("\r" + line.ljust(self.width))
            sys.stderr.flush()
            self.width = len(line)

    def done(self):
        if self.enabled and self.width:
            sys.stderr.write("\r" + " " * self.width + "\r")
            sys.stderr.flush()
            self.width = 0


# --- the program and its search path ---------------------------------------------

def _search_path(first) -> list:
    # As the program would see it when run: its own directory first, then this
    # interpreter's path without the packer's and the runtime's directories.
    own = {TOOLS, RUNTIME}
    rest = [p for p in sys.path if p and Path(p).resolve() not in own]
    return ([str(first)] if first else []) + [p for p in rest if p != str(first)]


def _script_program(script) -> Program:
    script = Path(script)
    if not script.is_file():
        raise PackError(f"script {script} not found")
    return Program(script.stem, _compile_script(script), path=script.resolve())


def _module_program(module) -> Program:
    # Run as `python3 -m module` runs it: the module's code in __main__ with
    # __package__ naming its package, after the package itself is imported.
    # A package runs its __main__ member.
    names = module.split(".")
    if not all(n.isidentifier() for n in names):
        raise PackError(f"-m {module}: not a module name")
    source = ("import sys\n"
              f"sys.modules['archive'].runmain({module!r}, globals())\n")
    return Program(names[-1], source.encode(), module=module, as_main=True)


def _console_script_program(name) -> Program:
    found = [ep for ep in importlib.metadata.entry_points(group="console_scripts")
             if ep.name == name]
    if not found:
        raise PackError(f"--console-script {name}: no installed distribution has that "
                        "console_scripts entry point")
    entry = found[0]
    module, attr = entry.module, entry.attr
    if not attr:
        raise PackError(f"--console-script {name}: entry point {entry.value!r} names no function")
    source = ("import sys\n"
              f"from {module} import {attr.split('.')[0]} as _entry\n"
              + "".join(f"_entry = _entry.{a}\n" for a in attr.split(".")[1:])
              + "sys.exit(_entry())\n")
    return Program(name, source.encode(), module=module)


def _compile_script(script: Path) -> bytes:
    # The script is carried as source and compiled only when it runs; check it
    # here, in the archive builder's words, rather than on the user's machine.
    try:
        source = script.read_bytes()
    except OSError as err:
        raise PackError(f"cannot read script {script}: {err.strerror}") from None
    try:
        compile(source, str(script), "exec", dont_inherit=True)
    except SyntaxError as err:
        print("Syntax error in", script)
        print(err.args)
        raise PackError(f"syntax error in {script}, line {err.lineno}") from None
    except ValueError as err:
        raise PackError(f"cannot compile {script}: {err}") from None
    return source


def _parse_data(text, cwd):
    # Given "SRC:DEST", return [(archive name, source path)] for a file or a
    # directory's files; DEST is a directory inside a package ("mypkg/data").
    src, sep, dest = text.rpartition(":")
    if not sep or not src or not dest:
        raise PackError(f"--add-data {text!r}: give SRC:DEST, e.g. templates:mypkg/templates")
    dest = dest.strip("/")
    parts = dest.split("/")
    if not dest or any(p in ("", ".", "..") for p in parts) or not parts[0].isidentifier():
        raise PackError(f"--add-data {text!r}: DEST must be a path inside a package, "
                        "e.g. mypkg/data")
    source = Path(cwd, src)
    if source.is_file():
        return parts[0], [(f"/{dest}/{source.name}", str(source))]
    if source.is_dir():
        files = sorted(p for p in source.rglob("*") if p.is_file()
                       and "__pycache__" not in p.relative_to(source).parts)
        return parts[0], [(f"/{dest}/{p.relative_to(source).as_posix()}", str(p))
                          for p in files]
    raise PackError(f"--add-data {text!r}: {src} not found")


# --- finding what the program needs ----------------------------------------------

def find_contents(program: Program, add=(), exclude=(), add_packages=(), add_data=(),
                  rules_files=(), progress=None, allow_missing=()) -> collect.Collection:
    """Return everything `program` needs, each item with its reason.

    The collection's natives are the interpreter library, python311.zip, the
    extension modules and the files the rules name, each after the shared
    libraries it needs.  Raises PackError for a module, package or data
    file the user named that cannot be found, for a module that every run
    imports and that cannot be found (unless `allow_missing` names it), and
    for a shared library that cannot be found.
    """
    progress = progress or (lambda text: None)
    library = interpreter_library()
    if program.path is not None:
        own = program.path.parent
    else:
        own = Path.cwd()
    own_dirs = [] if collect._in_stdlib(str(own) + os.sep) else [own]
    search = _search_path(own if program.path is not None or program.module else None)
    try:
        rules = collect.load_rules([collect.RULES_FILE, *rules_files])
    except collect.CollectError as err:
        raise PackError(str(err)) from None
    # A module run as python3 -m runs its __main__ block (a package, its __main__).
    main_modules = [program.module, program.module + ".__main__"] if program.as_main else []
    collector = collect.Collector(search, exclude, rules, own_dirs, progress, main_modules,
                                  allow_missing)
    progress("finding modules")
    try:
        if program.path is not None:
            collector.finder.run_program(program.path, "the program")
        else:
            with tempfile.TemporaryDirectory(prefix="pack.") as tmp:
                stub = Path(tmp, "__main__.py")
                stub.write_bytes(program.source)
                collector.finder.run_program(stub, "the program")
            collector.add(program.module, "the program's module")
            main = program.module + ".__main__"
            if collector.finder.modules[program.module].__path__ is not None:
                collector.add(main, "the program's module")
        # Tracebacks and warnings show the packed sources through these.
        for name in ("traceback", "warnings"):
            collector.add(name, "tracebacks and warnings as python3 shows them")
        for name in add:
            collector.add(name, "--add")
        for name in add_packages:
            collector.add_package(name, "--add-package")
        for text in add_data:
            package, files = _parse_data(text, Path.cwd())
            found = collector.finder.modules.get(package)
            if found is None or found.__path__ is None:
                raise PackError(f"--add-data {text!r}: package {package} is not packed "
                                f"(import it, or --add {package})")
            collector.extra_data += [(n, p, "--add-data") for n, p in files]
        collector.settle()
    except collect.CollectError as err:
        raise PackError(str(err)) from None
    contents = collector.result()
    needed = [m for m in contents.missing if m.severity == "error"]
    if needed:
        raise PackError(_needed_message(needed))
    contents.natives = _natives(contents, library)
    return contents


def _needed_message(needed) -> str:
    # One line for the imports that stop every run of the program.
    if len(needed) == 1:
        name, where = needed[0].name, needed[0].where
        return (f"module {name} not found, imported at module level by {', '.join(where)}, "
                f"which every run executes; install it, or --allow-missing {name} to pack "
                "without it")
    names = ", ".join(f"{m.name} ({', '.join(m.where)})" for m in needed)
    return (f"modules {names} not found, imported at module level where every run goes; "
            "install them, or --allow-missing NAME for each to pack without them")


def interpreter_library() -> Path:
    """Return the path of this interpreter's shared library.

    Raises PackError when this interpreter was built without one.
    """
    libdir, soname = sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("INSTSONAME")
    if not libdir or not soname or not soname.startswith("libpython"):
        raise PackError(f"{sys.executable} has no shared interpreter library; "
                        "run the packer with Debian's /usr/bin/python3")
    path = Path(libdir) / soname
    if not path.is_file():
        raise PackError(f"interpreter library {path} not found (install libpython3.11)")
    return path


def _natives(contents, library: Path) -> list:
    # Given the modules' collection, return its collect.Natives in the order
    # the first stage writes them: each after the libraries it needs, and
    # python311.zip right after the interpreter library.
    why = {_extension_entry_name(n, p): w for n, p, w in contents.extensions}
    why.update((os.path.basename(p), w) for p, w in contents.binaries)
    binaries = [(_extension_entry_name(n, p), p) for n, p, _ in contents.extensions]
    # Files the rules name: libraries and modules C code loads, and other files
    # it reads (a Tcl library), which need no libraries and go last.  One per name.
    named = {}
    for path, _ in sorted(contents.binaries):
        named.setdefault(os.path.basename(path), path)
    files = [(name, path) for name, path in sorted(named.items()) if not _is_elf(path)]
    binaries += [(name, path) for name, path in sorted(named.items()) if _is_elf(path)]
    try:
        ordered, needed_by = sharedlibs.with_libraries([(library.name, str(library))] + binaries)
    except sharedlibs.LibraryError as err:
        raise PackError(str(err)) from None
    natives = []
    for name, path, is_lib in ordered:
        if is_lib:
            natives.append(collect.Native(name, path, "library",
                                          f"needed by {', '.join(needed_by[name])}"))
        elif path == str(library):
            natives.append(collect.Native(name, path, "runtime", "the interpreter library"))
            natives.append(collect.Native(PYTHON_ZIP, None, "runtime",
                                          "the interpreter's start-up codecs (encodings)"))
            natives.append(collect.Native(PYTHON_UTF8_ZIP, None, "runtime",
                                          "the part of encodings a start in UTF-8 imports"))
        else:
            natives.append(collect.Native(name, path, "extension", why.get(name, "needed")))
    natives += [collect.Native(name, path, "file", why.get(name, "needed")) for name, path in files]
    return natives


def _is_elf(path) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def _native_bytes(native, contents) -> bytes:
    # Given a collect.Native, return the bytes of its entry.
    if native.path is not None:
        return Path(native.path).read_bytes()
    if native.name == PYTHON_UTF8_ZIP:
        # warnings, which a start imports only for warning options, is in the
        # whole zip, which follows this one on the start-up path.
        return archivewriter.python_zip(
            [s for s in contents.encodings if Path(s).stem in UTF8_START_MODULES],
            with_warnings=False)
    return archivewriter.python_zip(contents.encodings)


def _extension_entry_name(name: str, path: str) -> str:
    # The file's own suffix after the full dotted name: a member of a package
    # is found beside the executable as "pkg.member<suffix>".
    base = os.path.basename(path)
    last = name.rpartition(".")[2]
    return name + base[len(last):] if base.startswith(last) else base


# --- writing the package -------------------------------------------------------------

def file_tree(modules, data) -> tuple:
    """Split what a package holds between the archive and the file tree.

    Given the modules (name, path, ispkg) and data members (archive name,
    path) to pack, return (tree items (name, kind, bytes), data members left
    for the archive, names of the modules whose source lies in the tree).
    Every top-level package with a data file goes into the tree whole, laid
    out as in its source tree: its data, and the sources of its packed
    modules (code that reads its files by path often reads them too).
    Distribution metadata and the packer's notes stay in the archive.
    Raises PackError when a file cannot be read.
    """
    packages = {name for name, _, ispkg in modules if ispkg and "." not in name}
    tops = {name.split("/")[1] for name, _ in data
            if name[:1] == archive.DATA_PREFIX and name.split("/")[1] in packages}
    items, kept, sourceless = [], [], set()
    for name, path in data:
        if name[:1] == archive.DATA_PREFIX and name.split("/")[1] in tops:
            items.append((name[1:], *_tree_file(path)))
        else:
            kept.append((name, path))
    for name, path, ispkg in modules:
        if name.partition(".")[0] in tops and path.endswith(".py"):
            items.append((archivewriter.relativename(name, ispkg), *_tree_file(path)))
            sourceless.add(name)
    return items, kept, sourceless


def _tree_file(path) -> tuple:
    # Given a file to put in the tree (or the bytes given instead), return
    # (kind, bytes): a program when its owner may run it.
    if isinstance(path, bytes):
        return pkgformat.TREE_FILE, path
    try:
        data = Path(path).read_bytes()
        runnable = os.stat(path).st_mode & 0o100
    except OSError as err:
        raise PackError(f"cannot read {path}: {err.strerror}") from None
    return (pkgformat.TREE_PROGRAM if runnable else pkgformat.TREE_FILE), data


def build_module_archive(modules, level=0, data=(), sourceless=()) -> tuple:
    """Return (a compressed module archive of (name, path, ispkg) modules, {member: size}).

    A source path is handed on as its compiled path (".py" + "c"): the
    archive writer compiles the source when that file does not exist, under
    its name relative to the archive ("pkg/mod.py", so the bytes do not
    depend on where the sources lie), and keeps the source for tracebacks.
    `data` members (archive name, path or bytes) follow the modules; the
    modules named in `sourceless` keep no source (it is in the file tree).  The
    sizes, as stored, are read back through the archive reader.  Raises
    PackError after the writer's own "Syntax error in" lines.
    """
    toc = [(name, path + "c" if path.endswith(".py") else path)
           for name, path, _ in sorted(modules)]
    toc += sorted(data)
    with tempfile.TemporaryDirectory(prefix="pack.") as tmp:
        out = os.path.join(tmp, ARCHIVE_NAME)
        try:
            archivewriter.ZlibArchiveWriter(level, sourceless).build(out, toc)
        except SyntaxError as err:
            raise PackError(f"syntax error in {err.filename}, line {err.lineno}") from None
        except (ValueError, UnicodeDecodeError) as err:
            raise PackError(f"cannot compile a module: {err}") from None
        except OSError as err:
            raise PackError(f"cannot build {ARCHIVE_NAME}: {err}") from None
        reader = archive.ZlibArchive(out)
        try:
            # A TOC value is (ispkg, position, stored length, ...).
            sizes = {name: value[2] for name, value in reader.toc.items()}
        finally:
            reader.lib.close()
        return Path(out).read_bytes(), sizes


def _replaced(contents, tmp: Path) -> list:
    # The (name, path, ispkg) modules to archive, those whose source the rules
    # change written changed into tmp (a text the source lacks changes nothing:
    # a library built without the patch that a rule undoes).
    modules = []
    for name, path, ispkg, _ in contents.modules:
        changes = contents.replace.get(name)
        if changes:
            try:
                source = Path(path).read_bytes()
            except OSError as err:
                raise PackError(f"cannot read {path}: {err.strerror}") from None
            for text, replacement, _ in changes:
                source = source.replace(text.encode(), replacement.encode())
            path = tmp / name / os.path.basename(path)
            path.parent.mkdir(parents=True)
            path.write_bytes(source)
            path = str(path)
        modules.append((name, path, ispkg))
    return modules


def _runtime_source(name) -> bytes:
    path = RUNTIME / f"{name}.py"
    try:
        return path.read_bytes()
    except OSError as err:
        raise PackError(f"cannot read the import runtime's {path}: {err.strerror}") from None


def _check_option(text):
    if not text or text[0] not in OPTION_LETTERS:
        raise PackError(f"unknown runtime option {text!r} (use W, s, u or v)")
    if text[0] == "W" and len(text) < 3:
        raise PackError(f"runtime option {text!r} needs a warning filter, e.g. 'W ignore'")
    if text[0] != "W" and len(text) != 1:
        raise PackError(f"runtime option {text!r} takes no value")


def _compressed(entries) -> list:
    # Compress each entry once (zlib and zstd let threads run side by side);
    # the entries keep the result, so writing and reporting do not redo it.
    def fill(entry):
        entry.stored_data = entry.stored()
        return entry
    try:
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
            return list(pool.map(fill, entries))
    except pkgwriter.PackageError as err:
        raise PackError(f"{err} (or pack with --compress zlib)") from None


def _compression_flag(compression, level) -> int:
    # Given --compress and --compress-level, return the entries' flag.
    if compression not in COMPRESSIONS:
        raise PackError(f"unknown compression {compression!r} (use {', '.join(COMPRESSIONS)})")
    flag, levels = COMPRESSIONS[compression]
    if level is not None and level not in levels:
        raise PackError(f"--compress-level {level} is not a level of {compression} "
                        f"({levels.start} to {levels.stop - 1})")
    return flag


def _environment_script(settings) -> str:
    # A script run before the program: the variables the rules ask for, unless
    # the user has set them; "{bindir}" becomes the directory on sys.path that
    # holds the named binary (the one the binaries were written to),
    # "{package:NAME}" the directory of package NAME's __file__ (where the
    # package reads its files by path), and a value naming such files is set
    # only when they are there, in a directory only their owner can change.
    # It imports nothing the archive may lack.
    return (
        "# Environment that packed libraries need; set by the packer's rules.\n"
        "import os as _os, sys as _sys\n"
        "def _packagedirs(value):\n"
        "    # A package's directory on disk, looked for along sys.path as its\n"
        "    # import would find it (the archive's entry stands for the tree of its\n"
        "    # files), without importing it: its code may read the very variable.\n"
        "    trees = getattr(_sys, '_zok', {}).get('files', {})\n"
        "    while '{package:' in value:\n"
        "        start = value.index('{package:')\n"
        "        end = value.index('}', start)\n"
        "        parts = value[start + 9:end].split('.')\n"
        "        bases = (trees.get(e, None if '?' in e else e) for e in _sys.path\n"
        "                 if isinstance(e, str))\n"
        "        found = (_os.path.join(b, *parts) for b in bases if b)\n"
        "        package = next((d for d in found\n"
        "                        if _os.path.isfile(_os.path.join(d, '__init__.py'))), None)\n"
        "        if package is None:\n"
        "            return None\n"
        "        # Files that another user could have put there are never read.\n"
        "        for place in (package, _os.path.dirname(package)):\n"
        "            if _os.stat(place).st_mode & 0o022:\n"
        "                return None\n"
        "        value = value[:start] + package + value[end + 1:]\n"
        "    return value if _os.path.exists(value) else None\n"
        f"for _name, _value, _marker in {sorted(settings)!r}:\n"
        "    _dirs = [d for d in _sys.path if isinstance(d, str)\n"
        "             and (not _marker or _os.path.isfile(_os.path.join(d, _marker)))]\n"
        "    if _name in _os.environ or not _dirs:\n"
        "        continue\n"
        "    _value = _value.replace('{bindir}', _dirs[0])\n"
        "    if '{package:' in _value:\n"
        "        try:\n"
        "            _value = _packagedirs(_value)\n"
        "        except (ImportError, ValueError, OSError):\n"
        "            _value = None\n"
        "    if _value is not None:\n"
        "        _os.environ[_name] = _value\n"
        "del _os, _sys, _packagedirs, _name, _value, _marker, _dirs\n")


def package_entries(script=None, add=(), exclude=(), level=0, options=(), summary=None, *,
                    module=None, console_script=None, add_packages=(), add_data=(),
                    rules_files=(), progress=None, compression="zstd",
                    compression_level=None, allow_missing=()) -> list:
    """Return the package's entries for the program, in TOC order.

    The program is `script`, or the module named by `module` (-m), or the
    console-script entry point `console_script`.  The binaries and the
    archive are stored with `compression` (a key of COMPRESSIONS) at
    `compression_level` (None: the codec's default).  `summary`, when given,
    is filled with what went in.  Raises PackError for a program, module or
    library that cannot be packed, or a compression that cannot be had.
    """
    progress = progress or (lambda text: None)
    if sum(x is not None for x in (script, module, console_script)) != 1:
        raise PackError("give one program: a script, -m MODULE or --console-script NAME")
    flag = _compression_flag(compression, compression_level)
    for text in options:
        _check_option(text)
    if script is not None:
        program = _script_program(script)
    elif module is not None:
        program = _module_program(module)
    else:
        program = _console_script_program(console_script)
    contents = find_contents(program, add, exclude, add_packages, add_data, rules_files,
                             progress, allow_missing)
    progress(f"compiling {len(contents.modules)} modules")
    with tempfile.TemporaryDirectory(prefix="pack-replace.") as tmp:
        modules = _replaced(contents, Path(tmp))
        tree, data, sourceless = file_tree(modules, [(n, p) for n, p, _ in contents.data])
        data.append((archive.LEFTOUT_NOTE, "\n".join(contents.leftout).encode()))
        pyz, sizes = build_module_archive(modules, level, data, sourceless)

    entries = [pkgwriter.archive_entry(ARCHIVE_NAME, pyz, flag, compression_level)]
    entries += [pkgwriter.module_entry(name, _runtime_source(name))
                for name in collect.RUNTIME_MODULES]
    entries += [pkgwriter.script_entry(name, _runtime_source(name))
                for name in collect.BOOTSTRAP_SCRIPTS]
    if contents.environment:
        entries.append(pkgwriter.script_entry(ENVIRONMENT_SCRIPT,
                                              _environment_script(contents.environment)))
    entries.append(pkgwriter.script_entry(program.name, program.source))

    progress(f"compressing {len(contents.natives)} binaries and {ARCHIVE_NAME} ({compression})")
    natives = [
        pkgwriter.binary_entry(native.name, _native_bytes(native, contents), flag,
                               compression_level)
        for native in contents.natives]
    if tree:
        try:
            natives.append(pkgwriter.tree_entry(TREE_NAME, tree, flag, compression_level))
        except pkgwriter.PackError as err:
            raise PackError(str(err)) from None
    compressed = _compressed(natives + entries[:1])
    entries += compressed[:-1]
    entries += [pkgwriter.option_entry(text) for text in options]

    if summary is not None:
        summary.modules = len(contents.modules)
        summary.data_files = len(data) - 1      # those left in the archive, not the note
        summary.tree_files = len(tree)
        summary.tree_size = sum(len(e.data) for e in compressed if e.typecode == "d")
        summary.archive_size = len(pyz)
        summary.archive_stored = len(entries[0].stored_data)
        summary.extensions = [n.name for n in contents.natives if n.kind == "extension"]
        summary.libraries = [n.name for n in contents.natives if n.kind == "library"]
        summary.binaries_size = sum(len(e.stored_data) for e in compressed[:-1]
                                    if e.typecode == "b")
        summary.tree_stored = sum(len(e.stored_data) for e in compressed if e.typecode == "d")
        summary.unpacked_size = sum(len(e.data) for e in compressed)  # the tree too
        summary.compression = compression
        summary.distributions = contents.distributions
        summary.not_found = contents.missing
        summary.files = [(program.name, program.path)] if program.path else []
        summary.files += [(name, path) for name, path, _, _ in contents.modules]
        summary.files += [(n.name, n.path) for n in contents.natives if n.path]
        summary.optional = contents.optional
        summary.lookups = [(where, why) for where, why, warn in contents.lookups if warn]
        summary.listing = _listing(contents, sizes, entries, program)
    return entries


def _listing(contents, sizes, entries, program) -> list:
    listing = [Listed("module", name, sizes.get(name, 0), why)
               for name, _, _, why in contents.modules]
    listing += [Listed("data", name, sizes.get(name, 0), why) for name, _, why in contents.data]
    by_entry = {e.name: len(e.stored_data if e.stored_data is not None else e.stored())
                for e in entries}
    listing += [Listed(n.kind, n.name, by_entry.get(n.name, 0), n.why) for n in contents.natives]
    for entry in entries:
        if entry.typecode in "ms":
            what = "the program" if entry.name == program.name and entry.typecode == "s" \
                else "environment the rules ask for" if entry.name == ENVIRONMENT_SCRIPT \
                else "the import runtime"
            listing.append(Listed("script" if entry.typecode == "s" else "runtime",
                                  entry.name, by_entry[entry.name], what))
        elif entry.typecode == "o":
            listing.append(Listed("option", entry.name, 0, "--option"))
        elif entry.typecode == "d":
            listing.append(Listed("tree", entry.name, by_entry[entry.name],
                                  "the data files and sources of the packages with data, "
                                  "written out beside the binaries"))
    listing += [Listed("left-out", name, 0, f"{why}; --add {name} packs it")
                for name, why in contents.skipped]
    listing += [Listed("not-found", m.name, 0, f"imported by {', '.join(m.where)}"
                       + ("" if m.severity == "allowed" else f" ({m.severity})"))
                for m in contents.missing]
    listing += [Listed("lookup", where, 0, why) for where, why, _ in contents.lookups]
    return listing


def _stripped_launcher(launcher: Path, tmp: Path) -> Path:
    # Most of a launcher built with debug information is that information; the
    # packed copy goes without it (the build keeps the full one for debugging).
    head = launcher.read_bytes()[:5]
    if len(head) < 5 or head[:4] != b"\x7fELF" or head[4] not in (1, 2):
        return launcher  # no ELF file (a test's stand-in): nothing to strip
    strip = shutil.which("strip")
    if strip is None:
        raise PackError("strip not found (binutils): the launcher cannot be packed stripped")
    out = tmp / "launcher"
    result = subprocess.run([strip, "-o", str(out), str(launcher)], capture_output=True, text=True)
    if result.returncode != 0:
        raise PackError(f"strip failed on {launcher}: {result.stderr.strip()}")
    return out


def pack(script=None, output=None, launcher=DEFAULT_LAUNCHER, add=(), exclude=(), level=0,
         options=(), glibc_floor=None, **program) -> Summary:
    """Write the executable `output` for the program; return what went in.

    `program` takes the keywords of package_entries (module, console_script,
    add_packages, add_data, rules_files, progress).  Raises PackError with a
    one-line reason when it cannot, or when the result would need a newer
    glibc than `glibc_floor` ("x.y").
    """
    launcher = Path(launcher)
    if not launcher.is_file():
        raise PackError(f"launcher {launcher} not found (run `make launcher` or give --launcher)")
    summary = Summary(Path(output))
    entries = package_entries(script, add, exclude, level, options, summary, **program)
    progress = program.get("progress") or (lambda text: None)
    progress(f"writing {output}")
    with tempfile.TemporaryDirectory(prefix="pack-launcher.") as tmp:
        launcher = _stripped_launcher(launcher, Path(tmp))
        try:
            binaries = [("launcher", launcher.read_bytes())]
            binaries += [(e.name, e.data) for e in entries if e.typecode == "b"]
            floor = glibcfloor.require(binaries, glibc_floor)
            summary.glibc, summary.floor = glibcfloor.describe(floor), floor.version
        except glibcfloor.GlibcError as err:
            raise PackError(str(err)) from None
        try:
            pkgwriter.write_package(launcher, output, entries, PY_VERSION)
        except pkgwriter.PackageError as err:
            raise PackError(str(err)) from None
    summary.size = Path(output).stat().st_size
    return summary


# --- checking the result -----------------------------------------------------------

# What a machine without Python lacks: the standard library's directories and
# the interpreter library's files, covered by empty mounts for a run.
PYTHON_DIRS = ("/usr/lib/python3.11", "/usr/lib/python3", "/usr/local/lib/python3.11")
LIBPYTHON_DIRS = ("/usr/lib/x86_64-linux-gnu", "/usr/lib", "/usr/local/lib")

# Run as `sh -c _HIDE_PYTHON hide-python DIRS FILES COMMAND...`.
_HIDE_PYTHON = r"""
set -e
dirs=$1 files=$2
shift 2
scratch=$(mktemp -d)
mkdir "$scratch/empty"
: > "$scratch/empty-file"
for dir in $dirs; do
    [ -d "$dir" ] && mount --bind "$scratch/empty" "$dir"
done
for file in $files; do
    mount --bind "$scratch/empty-file" "$file"
done
# The mounts keep the (now unlinked) sources alive; nothing is left on the host.
rm -rf "$scratch"
exec "$@"
"""


def hidden_python_command(argv) -> list:
    """Return a command that runs argv where the system's Python cannot be found.

    In a private mount namespace (a user namespace too, for a user other
    than root) an empty directory covers each of PYTHON_DIRS and an empty
    file each libpython3.11.so* file.  Standard streams, environment and
    working directory are inherited; nothing outlives the command.
    """
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare[1:1] = ["--user", "--map-root-user"]
    return unshare + ["sh", "-c", _HIDE_PYTHON, "hide-python", " ".join(PYTHON_DIRS),
                      " ".join(_libpython_files()), *map(str, argv)]


def _libpython_files() -> list:
    # The real files only: a mount over a symbolic link lands on its target anyway.
    found = set()
    for directory in LIBPYTHON_DIRS:
        for path in Path(directory).glob("libpython3.11.so*"):
            if path.resolve().is_file():
                found.add(str(path.resolve()))
    return sorted(found)


@dataclass
class Checked:
    """How a --check run went."""

    status: int | None        # the exit status; None when it did not finish
    how: str                  # whether the system's Python was hidden
    text: str                 # what it printed
    audited: bool = False     # whether the files it read were recorded
    outside: list = field(default_factory=list)   # (path, what names it or "") read from here


def check(output, args=(), timeout=60, files=(), cwd=None) -> Checked:
    """Run the packed program once; return how it went.

    Where the system allows a private mount namespace (root, or user
    namespaces), the system's Python is hidden from the run, so that what
    was not packed shows.  Where strace is installed (and may trace), every
    file the run's processes read is recorded, and those outside the package
    and the places any machine has (see tools/audit.py) are returned with the
    packed file among `files` ((what, path) pairs) that names them.  It runs
    in `cwd` (default: the current directory).
    """
    program = [str(Path(output).resolve()), *args]
    if audit.strace():
        with tempfile.TemporaryDirectory(prefix="pack-check.") as tmp:
            log = Path(tmp, "opened")
            checked = _run_once(audit.traced(program, log), timeout, cwd)
            opened = log.read_text(errors="replace") if log.exists() else ""
            if opened or "strace: " not in checked.text:
                checked.audited = True
                read = audit.outside(audit.files_read(opened),
                                     audit.Allowed(output, args, cwd=cwd))
                names = audit.named_by(read, files)
                checked.outside = [(path, names.get(path, "")) for path in read]
                return checked
            # strace may not trace here (no ptrace in this container): run it plainly.
    return _run_once(program, timeout, cwd)


def _run_once(command, timeout, cwd) -> Checked:
    # Run a command with the system's Python hidden, or else in place.
    tries = []
    if shutil.which("unshare"):
        tries.append((hidden_python_command(command), "with the system's Python hidden"))
    tries.append((command, "with the system's Python in place (it could not be hidden)"))
    for argv, how in tries:
        try:
            result = subprocess.run(argv, capture_output=True, timeout=timeout,
                                    stdin=subprocess.DEVNULL, cwd=cwd)
        except subprocess.TimeoutExpired:
            return Checked(None, how, f"still running after {timeout} s; stopped")
        except OSError as err:
            return Checked(None, how, str(err))
        text = (result.stdout + result.stderr).decode(errors="replace")
        if argv is not command and result.returncode != 0 and "unshare:" in text \
                and "hide-python" not in text:
            continue        # no namespace here: run it plainly
        return Checked(result.returncode, how, text)
    return Checked(None, "", "cannot run it")


# --- command line ----------------------------------------------------------------

def _parser():
    parser = argparse.ArgumentParser(
        prog="pack.py",
        description="Pack a Python program, the modules, data files and metadata it needs "
                    "and the interpreter into one executable that runs without Python "
                    "installed.",
        epilog="Imports by literal name, package data files and distribution metadata are "
               "found by themselves, and tools/hooks/rules.toml covers well-known libraries "
               "that load modules by computed names (pygments, Pillow, six.moves, ...).  "
               "For a module still missing at run time, add it with --add.")
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("script", nargs="?", help="the program's main script")
    what.add_argument("-m", dest="module", metavar="MODULE",
                      help="run MODULE as the program, as python3 -m does")
    what.add_argument("--console-script", metavar="NAME",
                      help="run the console_scripts entry point NAME of an installed "
                           "distribution")
    parser.add_argument("-o", "--output", required=True, help="the executable to write")
    parser.add_argument("--launcher", default=str(DEFAULT_LAUNCHER),
                        help="the bare launcher to copy (default: %(default)s)")
    parser.add_argument("--add", action="append", default=[], metavar="MODULE",
                        help="also pack MODULE and what it imports; may be repeated")
    parser.add_argument("--add-package", action="append", default=[], metavar="PKG",
                        help="pack package PKG whole: every member, its data files and "
                             "metadata; may be repeated")
    parser.add_argument("--add-data", action="append", default=[], metavar="SRC:DEST",
                        help="pack file or directory SRC as DEST inside a packed package "
                             "(e.g. assets:mypkg/assets), read back by path beside the "
                             "package's __file__, with importlib.resources or pkgutil.get_data; "
                             "may be repeated")
    parser.add_argument("--exclude", action="append", default=[], metavar="MODULE",
                        help="leave MODULE (and what only it imports) out; may be repeated")
    parser.add_argument("--allow-missing", action="append", default=[], metavar="NAME",
                        help="pack even though module NAME, which the program imports where "
                             "every run goes, cannot be found; may be repeated")
    parser.add_argument("--rules", action="append", default=[], metavar="FILE",
                        help="a rules file of your own, in the form of tools/hooks/rules.toml; "
                             "may be repeated")
    parser.add_argument("--list", action="store_true",
                        help="print every packed entry with its size and why it is there, "
                             "and the imports that were passed over")
    parser.add_argument("--report", metavar="FILE",
                        help="write that list to FILE (tab-separated: kind, name, size, why)")
    parser.add_argument("--check", action="store_true",
                        help="run the result once, with the system's Python hidden where "
                             "possible, and fail if it fails or reads a file of this machine "
                             "that another may lack (recorded with strace)")
    parser.add_argument("--check-args", default="", metavar="ARGS",
                        help="arguments for the --check run, one string split as a shell does "
                             "(--check-args=\"--help\")")
    parser.add_argument("--option", action="append", default=[], metavar="TEXT",
                        help="a runtime option: v (verbose imports), s, u, or 'W FILTER' "
                             "(a warning filter); may be repeated")
    parser.add_argument("--level", type=int, default=0, choices=range(10), metavar="N",
                        help="zlib level of the module archive's members, 0 (stored, the "
                             "default: imports then read them in place) to 9 (smallest)")
    parser.add_argument("--compress", default="zstd", choices=list(COMPRESSIONS),
                        help="how the binaries and the whole archive are stored in the file "
                             "(default: %(default)s); the first start unpacks them into the "
                             "user's cache, so later starts are as fast either way")
    parser.add_argument("--compress-level", type=int, metavar="N",
                        help=f"the codec's level: zstd 1 to {zstdcodec.MAX_LEVEL} (default "
                             f"{zstdcodec.DEFAULT_LEVEL}), zlib 1 to 9 (default 9)")
    parser.add_argument("--glibc-floor", metavar="X.Y",
                        help="fail when the result needs a newer glibc than X.Y, e.g. 2.31")
    parser.add_argument("--portable", action="store_true",
                        help="pack with the interpreter and launcher built on Debian 11, so "
                             f"that the result runs with glibc {portable.FLOOR} and newer "
                             "(needs root; builds them first when they are not cached)")
    parser.add_argument("-q", "--quiet", action="store_true", help="print only errors")
    return parser


def _report(summary: Summary):
    mb = 1024 * 1024
    print(f"pack: {ARCHIVE_NAME}: {summary.modules} modules, {summary.data_files} data files, "
          f"{summary.archive_size} bytes ({summary.archive_stored} stored)")
    if summary.distributions:
        print(f"pack: metadata of {', '.join(summary.distributions)}")
    if summary.tree_files:
        print(f"pack: {TREE_NAME}: {summary.tree_files} files, {summary.tree_size} bytes "
              f"({summary.tree_stored} stored)")
    print(f"pack: {len(summary.extensions)} extension modules, "
          f"{len(summary.libraries)} shared libraries"
          + (f" ({', '.join(summary.libraries)})" if summary.libraries else "")
          + f", {summary.binaries_size / mb:.1f} MB of binaries")
    note = portable.floor_note(summary.floor)
    print(f"pack: {summary.glibc}" + (f"; {note}" if note else ""))
    print(f"pack: wrote {summary.output} ({summary.size / mb:.1f} MB; {summary.compression}, "
          f"{summary.unpacked_size / mb:.1f} MB unpacked into the cache)")


def _not_found_lines(summary: Summary) -> list:
    lines = []
    for missing in summary.not_found:
        by = missing.where
        lines.append(f"pack: warning: module {missing.name} not found (imported by "
                     f"{', '.join(by[:3])}" + (f" and {len(by) - 3} more" if len(by) > 3 else "")
                     + ("), packed without it as --allow-missing asks" if
                        missing.severity == "allowed" else ")"))
    lines += [f"pack: warning: {where}: {what}; pack the rest with --add or --add-package"
              for where, what in summary.lookups]
    return lines


def _optional_lines(summary: Summary) -> list:
    return [f"pack: optional, not packed: {package}, imported in {where} {how}; "
            f"--add-package {package} to pack it" for package, where, how in summary.optional]


def _listing_lines(summary: Summary) -> list:
    return [f"{item.kind}\t{item.name}\t{item.size}\t{item.why}" for item in summary.listing]


def main(argv=None) -> int:
    """Run the command line; return the process status (0, or 1 after a one-line error)."""
    args = _parser().parse_args(argv)
    if args.portable:
        return portable.main(sys.modules[__name__], args, sys.argv[1:] if argv is None else argv)
    progress = Progress(not args.quiet)
    try:
        check_args = shlex.split(args.check_args)
    except ValueError as err:
        print(f"pack: --check-args: {err}", file=sys.stderr)
        return 1
    try:
        summary = pack(args.script, args.output, args.launcher, args.add, args.exclude,
                       args.level, args.option, args.glibc_floor, module=args.module,
                       console_script=args.console_script, add_packages=args.add_package,
                       add_data=args.add_data, rules_files=args.rules, progress=progress,
                       compression=args.compress, compression_level=args.compress_level,
                       allow_missing=args.allow_missing)
    except PackError as err:
        progress.done()
        print(f"pack: {err}", file=sys.stderr)
        return 1
    progress.done()
    if args.report:
        try:
            Path(args.report).write_text("\n".join(_listing_lines(summary)) + "\n")
        except OSError as err:
            print(f"pack: cannot write {args.report}: {err.strerror}", file=sys.stderr)
            return 1
    if args.list:
        print("\n".join(_listing_lines(summary)))
    if not args.quiet:
        _report(summary)
        for line in _optional_lines(summary):
            print(line)
    for line in _not_found_lines(summary):
        print(line, file=sys.stderr)
    if args.check:
        return _check_lines(args.output, check(args.output, check_args, files=summary.files),
                            args.quiet)
    return 0


# At most this many files read from outside the package are named one by one.
OUTSIDE_SHOWN = 10


def _check_lines(output, checked: Checked, quiet) -> int:
    # Report a --check run; return the status for the command line.
    failed = checked.status != 0 or bool(checked.outside)
    if not quiet or failed:
        sys.stdout.write(checked.text)
    if checked.status != 0:
        print(f"pack: check: {output} failed {checked.how} "
              + (f"(exit status {checked.status})" if checked.status is not None
                 else f"({checked.text.strip()})"), file=sys.stderr)
    for path, who in checked.outside[:OUTSIDE_SHOWN]:
        print(f"pack: check: read {path}, which the package does not hold"
              + (f" (a place {who} names)" if who else ""), file=sys.stderr)
    if checked.outside:
        more = len(checked.outside) - OUTSIDE_SHOWN
        print(f"pack: check: {output} read " + (f"{len(checked.outside)} files" if len(
            checked.outside) > 1 else "a file") + " of this machine that another machine lacks"
              + (f" ({more} more not shown)" if more > 0 else "")
              + "; pack them with a rule's data and point the library at them (tools/hooks/"
              "rules.toml)", file=sys.stderr)
    if failed:
        return 1
    if not quiet:
        print(f"pack: check: {output} ran {checked.how}, exit status 0"
              + ("; it read no file of this machine outside the package" if checked.audited
                 else "; the files it read were not checked (strace is not installed, or "
                 "may not trace here)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
