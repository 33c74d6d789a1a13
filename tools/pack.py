#!/usr/bin/python3
"""Turn a Python script into one self-contained executable.

The executable is a copy of the launcher with a package appended to it.  The
package carries, in this order:

    z  out1.pyz          every pure-Python module the script needs, compressed
    m  iu, archive       the import runtime, run as modules before any script
    s  _mountzlib        installs the import manager over the archive
    s  useUnicode        the first import through it
    s  <script>          the program itself
    b  ...               the interpreter library, python311.zip (`encodings`),
                         the extension modules the program needs and the shared
                         libraries those need, each after the ones it needs
    o  ...               runtime options given with --option

The packer must run under the interpreter it packs: the archive holds code
compiled by it, tied to its magic number, and the library packed is its own.
The same input gives the same bytes.
"""

import argparse
import concurrent.futures
import functools
import io
import marshal
import modulefinder
import os
import struct
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

import _imp
import importlib.util

TOOLS = Path(__file__).resolve().parent
REPO = TOOLS.parent
RUNTIME = REPO / "runtime"
DEFAULT_LAUNCHER = REPO / "build" / "launcher"

if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))
import pkgwriter  # noqa: E402  (found beside this file)

PY_VERSION = sys.version_info.major * 100 + sys.version_info.minor
PYTHON_ZIP = f"python{sys.version_info.major}{sys.version_info.minor}.zip"
ARCHIVE_NAME = "out1.pyz"
RUNTIME_MODULES = ("iu", "archive")
BOOTSTRAP_SCRIPTS = ("_mountzlib", "useUnicode")
EXTENSION_SUFFIXES = tuple(_imp.extension_suffixes())
OPTION_LETTERS = "Wsuv"
STDLIB = sysconfig.get_paths()["stdlib"]

# Test, debugging and documentation tools that standard modules import only
# inside their own self-tests and helpers (heapq and pickle import doctest,
# multiprocessing imports test, ...).  They are packed only when the program
# itself, or --add, imports them.
TOOL_MODULES = frozenset({
    "doctest", "pdb", "pydoc", "pydoc_data", "test", "unittest", "lib2to3", "distutils",
    "tkinter", "turtle", "turtledemo", "idlelib", "ensurepip", "venv", "_testcapi",
    "_testinternalcapi", "_testbuffer", "_testmultiphase", "_xxtestfuzz", "_ctypes_test",
})
# Sources of the interpreter's own frozen import machinery: `importlib` uses the
# frozen copies, so their lazy imports (importlib.metadata...) are never reached.
NEVER_FOLLOWED = ("importlib._bootstrap", "importlib._bootstrap_external")

# The C library's own pieces: every Linux system has them, and a copy from
# another glibc build would not match the system's loader.
SYSTEM_LIBRARIES = (
    "ld-linux", "ld64.so", "libc.so", "libm.so", "libmvec.so", "libpthread.so", "libdl.so",
    "librt.so", "libutil.so", "libresolv.so", "libanl.so", "libnsl.so", "libBrokenLocale.so",
    "libthread_db.so", "libc_malloc_debug.so", "libmemusage.so", "libpcprofile.so", "libnss_",
    "linux-vdso.so", "linux-gate.so",
)
# Where the dynamic loader looks when nothing else names a directory.
DEFAULT_LIBRARY_DIRS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                        "/usr/lib64", "/lib", "/usr/lib")

# Fixed member time and header fields keep python311.zip the same from run to run.
ZIP_DATE = (1980, 1, 1, 0, 0, 0)
PYC_HEADER = importlib.util.MAGIC_NUMBER + bytes(12)

# ELF numbers used to read a binary's needs.
_PT_LOAD, _PT_DYNAMIC = 1, 2
_DT_NULL, _DT_NEEDED, _DT_STRTAB, _DT_RPATH, _DT_RUNPATH = 0, 1, 5, 15, 29


class PackError(Exception):
    """The program cannot be packed; the text is the one-line reason."""


@dataclass
class Contents:
    """What the packer found for one script, before anything is written."""

    script: Path
    modules: list = field(default_factory=list)      # (dotted name, source or compiled path, ispkg)
    extensions: list = field(default_factory=list)   # (entry name, path)
    encodings: list = field(default_factory=list)    # source paths of the `encodings` package


@dataclass
class Summary:
    """What went into a package: entry names by kind, and the sizes."""

    output: Path
    modules: int = 0
    archive_size: int = 0
    extensions: list = field(default_factory=list)
    libraries: list = field(default_factory=list)
    binaries_size: int = 0
    size: int = 0


# --- finding the modules -------------------------------------------------------

class _Finder(modulefinder.ModuleFinder):
    """A module finder that leaves broken modules to the archive builder.

    The archive builder reports a syntax error in its own words; so a module
    that does not compile is recorded here without being scanned, and a
    directory without `__init__` (which the import runtime does not treat as
    a package) counts as not found.
    """

    def import_hook(self, name, caller=None, fromlist=None, level=-1):
        if level == 0 and name.partition(".")[0] in TOOL_MODULES and _is_stdlib(caller):
            raise ImportError(f"{name} is left out unless the program imports it", name=name)
        return super().import_hook(name, caller, fromlist, level)

    def load_module(self, fqname, fp, pathname, file_info):
        try:
            return super().load_module(fqname, fp, pathname, file_info)
        except (SyntaxError, ValueError, UnicodeDecodeError):
            module = self.add_module(fqname)
            module.__file__ = pathname
            return module

    def find_module(self, name, path, parent=None):
        try:
            return super().find_module(name, path, parent)
        except (TypeError, AttributeError):
            raise ImportError(f"No module named {name!r}", name=name) from None


def _search_path(script: Path) -> list:
    # As the script would see it when run: its own directory first, then this
    # interpreter's path without the packer's and the runtime's directories.
    own = {TOOLS, RUNTIME}
    rest = [p for p in sys.path if p and Path(p).resolve() not in own]
    return [str(script.parent)] + rest


def _is_stdlib(module) -> bool:
    path = getattr(module, "__file__", None)
    return path is not None and path.startswith(STDLIB + os.sep) and \
        "-packages" + os.sep not in path


def _is_extension(path) -> bool:
    return path is not None and path.endswith(EXTENSION_SUFFIXES)


def _extension_entry_name(name: str, path: str) -> str:
    # The file's own suffix after the full dotted name: a member of a package
    # is found beside the executable as "pkg.member<suffix>".
    base = os.path.basename(path)
    last = name.rpartition(".")[2]
    return name + base[len(last):] if base.startswith(last) else base


def _archived(name: str) -> bool:
    # Frozen top-level modules come from the interpreter itself, `encodings` from
    # python311.zip, the runtime from its own entries.
    if name == "__main__" or name in RUNTIME_MODULES or name in BOOTSTRAP_SCRIPTS:
        return False
    if name == "encodings" or name.startswith("encodings."):
        return False
    # The import runtime asks for frozen modules by top-level name only; a
    # frozen member of a package that is not frozen (importlib.util) is
    # looked up in the package, so the archive must hold it.
    return not (_imp.is_frozen(name) and "." not in name)


def find_contents(script, add=(), exclude=()) -> Contents:
    """Return the modules and extension modules `script` needs.

    Imports that cannot be resolved are left out (many only appear in
    try/except).  Every codec of `encodings` is followed too, since codecs are
    looked up by name at run time; extension modules reached only that way
    (the CJK codecs) are left out unless asked for with `add`.
    Raises PackError for a module named in `add` that cannot be found.
    """
    script = Path(script).resolve()
    finder = _Finder(path=_search_path(script), excludes=[*exclude, *NEVER_FOLLOWED])
    finder.run_script(str(script))
    for name in add:
        try:
            finder.import_hook(name)
        except ImportError:
            raise PackError(f"cannot find module {name} (given with --add)") from None
    wanted_extensions = {n for n, m in finder.modules.items() if _is_extension(m.__file__)}
    finder.import_hook("encodings", None, ["*"])

    contents = Contents(script)
    for name in sorted(finder.modules):
        module = finder.modules[name]
        path = module.__file__
        if path is None:
            continue
        if _is_extension(path):
            if name in wanted_extensions:
                contents.extensions.append((_extension_entry_name(name, path), path))
        elif name == "encodings":
            contents.encodings = sorted(Path(path).parent.glob("*.py"))
        elif _archived(name) and path.endswith((".py", ".pyc")):
            contents.modules.append((name, path, module.__path__ is not None))
    contents.extensions.sort()
    return contents


# --- the module archive and python311.zip --------------------------------------

def _runtime_archive_module():
    if str(RUNTIME) not in sys.path:
        sys.path.insert(0, str(RUNTIME))
    try:
        import archive
    except ImportError as err:
        raise PackError(f"cannot load the import runtime from {RUNTIME}: {err}") from None
    return archive


def build_module_archive(modules, level=9) -> bytes:
    """Return a compressed module archive of (name, path, ispkg) modules.

    A source path is handed on as its compiled path (".py" + "c"): the
    archive builder compiles the source when that file does not exist.
    Raises PackError after the builder's own "Syntax error in" lines.
    """
    archive = _runtime_archive_module()
    toc = [(name, path + "c" if path.endswith(".py") else path)
           for name, path, _ in sorted(modules)]
    with tempfile.TemporaryDirectory(prefix="pack.") as tmp:
        out = os.path.join(tmp, ARCHIVE_NAME)
        try:
            archive.ZlibArchive(level=level).build(out, toc)
        except SyntaxError as err:
            where = err.filename[:-1] if err.filename and err.filename.endswith(".pyc") \
                else err.filename
            raise PackError(f"syntax error in {where}, line {err.lineno}") from None
        except (ValueError, UnicodeDecodeError) as err:
            raise PackError(f"cannot compile a module: {err}") from None
        except OSError as err:
            raise PackError(f"cannot build {ARCHIVE_NAME}: {err}") from None
        return Path(out).read_bytes()


def python_zip(sources) -> bytes:
    """Return python311.zip: the given `encodings` sources compiled, as a zip.

    The interpreter imports `encodings` while it starts, before the import
    runtime is installed, so it must come from a place the interpreter's own
    import can read.
    """
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for source in sorted(sources):
            source = Path(source)
            code = compile(source.read_bytes(), f"encodings/{source.name}", "exec",
                           dont_inherit=True)
            info = zipfile.ZipInfo(f"encodings/{source.stem}.pyc", ZIP_DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            zf.writestr(info, PYC_HEADER + marshal.dumps(code))
    return buf.getvalue()


# --- shared libraries ------------------------------------------------------------

def _elf_dynamic(path):
    """Given an ELF file, return (needed sonames, run-path texts, rpath texts, identity).

    The identity (class, byte order, machine) tells which libraries can
    satisfy it.  Raises PackError when the file is not an ELF file.
    """
    data = Path(path).read_bytes()
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise PackError(f"{path} is not an ELF file")
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    machine = struct.unpack_from(order + "H", data, 18)[0]
    try:
        if wide:
            phoff, = struct.unpack_from(order + "Q", data, 32)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
        else:
            phoff, = struct.unpack_from(order + "I", data, 28)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
        loads, dynamic = [], None
        for i in range(phnum):
            at = phoff + i * phentsize
            if wide:
                ptype, _, offset, vaddr, _, filesz = struct.unpack_from(order + "IIQQQQ", data, at)
            else:
                ptype, offset, vaddr, _, filesz = struct.unpack_from(order + "IIIII", data, at)
            if ptype == _PT_LOAD:
                loads.append((vaddr, offset, filesz))
            elif ptype == _PT_DYNAMIC:
                dynamic = (offset, filesz)
        tags = []
        if dynamic:
            fmt = order + ("qQ" if wide else "iI")
            size = struct.calcsize(fmt)
            for at in range(dynamic[0], dynamic[0] + dynamic[1] - size + 1, size):
                tag, value = struct.unpack_from(fmt, data, at)
                if tag == _DT_NULL:
                    break
                tags.append((tag, value))
    except struct.error:
        raise PackError(f"{path} is a damaged ELF file") from None

    strtab = next((_file_offset(loads, v) for t, v in tags if t == _DT_STRTAB), None)

    def text(offset):
        if strtab is None:
            raise PackError(f"{path} has no dynamic string table")
        start = strtab + offset
        return data[start:data.index(b"\0", start)].decode()

    needed = [text(v) for t, v in tags if t == _DT_NEEDED]
    runpath = [text(v) for t, v in tags if t == _DT_RUNPATH]
    rpath = [text(v) for t, v in tags if t == _DT_RPATH]
    return needed, runpath, rpath, (data[4], data[5], machine)


def _file_offset(loads, vaddr):
    for start, offset, size in loads:
        if start <= vaddr < start + size:
            return offset + vaddr - start
    return None


def _elf_identity(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    order = "<" if head[5] == 1 else ">"
    return head[4], head[5], struct.unpack_from(order + "H", head, 18)[0]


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


def _is_system_library(soname: str) -> bool:
    return soname.startswith(SYSTEM_LIBRARIES)


def _resolve(soname, binary, runpath, rpath, identity):
    # The loader's order: DT_RPATH (only without DT_RUNPATH), DT_RUNPATH, its
    # cache, the default directories.  LD_LIBRARY_PATH is left out so that
    # the result does not depend on the packer's environment.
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
        if os.path.isfile(candidate) and _elf_identity(candidate) == identity:
            return os.path.realpath(candidate)
    return None


def with_libraries(binaries, warn=None):
    """Return `binaries` ((entry name, path) pairs) with the shared libraries they need.

    Each library comes before the first binary that needs it and after the
    libraries it needs itself; libraries of the C library are left out.
    A library that cannot be found is reported through `warn` and left out.
    """
    ordered, placed = [], set()
    warn = warn or (lambda text: print(text, file=sys.stderr))

    def visit(path):
        needed, runpath, rpath, identity = _elf_dynamic(path)
        for soname in needed:
            if soname in placed or _is_system_library(soname):
                continue
            placed.add(soname)  # before recursing: a cycle must end
            lib = _resolve(soname, path, runpath, rpath, identity)
            if lib is None:
                warn(f"pack: warning: {soname}, needed by {os.path.basename(path)}, "
                     "not found; left out")
                continue
            visit(lib)
            ordered.append((soname, lib, True))

    for name, path in binaries:
        visit(path)
        ordered.append((name, path, False))
    return ordered


# --- the package -----------------------------------------------------------------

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


def _compressed(entries) -> list:
    # Compress each entry once (zlib lets threads run side by side); the
    # entries keep the result, so writing and reporting do not redo it.
    def fill(entry):
        entry.stored_data = entry.stored()
        return entry
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
        return list(pool.map(fill, entries))


def package_entries(script, add=(), exclude=(), level=9, options=(), summary=None) -> list:
    """Return the package's entries for `script`, in TOC order.

    `summary`, when given, is filled with what went in.  Raises PackError
    for a script or module that cannot be packed.
    """
    script = Path(script)
    if not script.is_file():
        raise PackError(f"script {script} not found")
    for text in options:
        _check_option(text)
    source = _compile_script(script)
    library = interpreter_library()
    contents = find_contents(script, add, exclude)
    pyz = build_module_archive(contents.modules, level)

    entries = [pkgwriter.archive_entry(ARCHIVE_NAME, pyz)]
    entries += [pkgwriter.module_entry(name, _runtime_source(name)) for name in RUNTIME_MODULES]
    entries += [pkgwriter.script_entry(name, _runtime_source(name)) for name in BOOTSTRAP_SCRIPTS]
    entries.append(pkgwriter.script_entry(script.stem, source))

    binaries = with_libraries([(library.name, str(library))]
                              + [(n, p) for n, p in contents.extensions])
    zip_at = next(i for i, b in enumerate(binaries) if b[1] == str(library)) + 1
    binaries.insert(zip_at, (PYTHON_ZIP, None, False))
    compressed = _compressed([
        pkgwriter.binary_entry(name, python_zip(contents.encodings) if path is None
                               else Path(path).read_bytes())
        for name, path, _ in binaries])
    entries += compressed
    entries += [pkgwriter.option_entry(text) for text in options]

    if summary is not None:
        summary.modules = len(contents.modules)
        summary.archive_size = len(pyz)
        summary.extensions = [n for n, _ in contents.extensions]
        summary.libraries = [n for n, _, is_lib in binaries if is_lib]
        summary.binaries_size = sum(len(e.stored_data) for e in compressed)
    return entries


def pack(script, output, launcher=DEFAULT_LAUNCHER, add=(), exclude=(), level=9,
         options=()) -> Summary:
    """Write the executable `output` for `script`; return what went in.

    Raises PackError with a one-line reason when it cannot.
    """
    launcher = Path(launcher)
    if not launcher.is_file():
        raise PackError(f"launcher {launcher} not found (run `make launcher` or give --launcher)")
    summary = Summary(Path(output))
    entries = package_entries(script, add, exclude, level, options, summary)
    try:
        pkgwriter.write_package(launcher, output, entries, PY_VERSION)
    except pkgwriter.PackageError as err:
        raise PackError(str(err)) from None
    summary.size = Path(output).stat().st_size
    return summary


# --- command line ----------------------------------------------------------------

def _parser():
    parser = argparse.ArgumentParser(
        prog="pack.py",
        description="Pack a Python script, the modules it imports and the interpreter "
                    "into one executable that runs without Python installed.",
        epilog="Modules imported by name at run time (importlib.import_module, __import__) "
               "are not seen: name them with --add.  Codecs backed by extension modules "
               "(the CJK ones) need --add too, e.g. --add encodings.shift_jis.")
    parser.add_argument("script", help="the program's main script")
    parser.add_argument("-o", "--output", required=True, help="the executable to write")
    parser.add_argument("--launcher", default=str(DEFAULT_LAUNCHER),
                        help="the bare launcher to copy (default: %(default)s)")
    parser.add_argument("--option", action="append", default=[], metavar="TEXT",
                        help="a runtime option: v (verbose imports), s, u, or 'W FILTER' "
                             "(a warning filter); may be repeated")
    parser.add_argument("--add", action="append", default=[], metavar="MODULE",
                        help="also pack MODULE and what it imports; may be repeated")
    parser.add_argument("--exclude", action="append", default=[], metavar="MODULE",
                        help="leave MODULE (and what only it imports) out; may be repeated")
    parser.add_argument("--level", type=int, default=9, choices=range(10), metavar="N",
                        help="zlib level of the module archive, 0 (stored) to 9 (default)")
    parser.add_argument("-q", "--quiet", action="store_true", help="print only errors")
    return parser


def _report(summary: Summary):
    mb = 1024 * 1024
    print(f"pack: {ARCHIVE_NAME}: {summary.modules} modules, {summary.archive_size} bytes")
    print(f"pack: {len(summary.extensions)} extension modules, "
          f"{len(summary.libraries)} shared libraries"
          + (f" ({', '.join(summary.libraries)})" if summary.libraries else "")
          + f", {summary.binaries_size / mb:.1f} MB of binaries compressed")
    print(f"pack: wrote {summary.output} ({summary.size / mb:.1f} MB)")


def main(argv=None) -> int:
    """Run the command line; return the process status (0, or 1 after a one-line error)."""
    args = _parser().parse_args(argv)
    try:
        summary = pack(args.script, args.output, args.launcher, args.add, args.exclude,
                       args.level, args.option)
    except PackError as err:
        print(f"pack: {err}", file=sys.stderr)
        return 1
    if not args.quiet:
        _report(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
