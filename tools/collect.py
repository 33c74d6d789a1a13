"""Find everything a program needs: modules, extension modules, data files, metadata.

The analysis reads the sources (not only the byte code) so that it knows,
for each import, where it stands: inside `try: ... except ImportError`, under
`if TYPE_CHECKING:`, in a function body or under `if __name__ == "__main__":`.
It also sees imports by literal name (`importlib.import_module("x")`,
`__import__("x")`) and literal codec names (`"x".encode("shift_jis")`) in
the program's own modules.  What no analysis can see is covered by rules,
kept as data (hooks/rules.toml), and by probing extension modules: each one is
imported once in a child interpreter to learn what its C code imports.

Every module, data file and distribution that goes in carries the reason it
was taken, so that `pack.py --list` can show why something is there.
"""

import ast
import dataclasses
import fnmatch
import importlib.machinery
import importlib.metadata
import json
import modulefinder
import os
import re
import subprocess
import sys
import sysconfig
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

import _imp

TOOLS = Path(__file__).resolve().parent
RUNTIME = TOOLS.parent / "runtime"
RULES_FILE = TOOLS / "hooks" / "rules.toml"
STDLIB = sysconfig.get_paths()["stdlib"]
EXTENSION_SUFFIXES = tuple(_imp.extension_suffixes())
SOURCE_SUFFIXES = (".py", ".pyc")
# The import runtime (runtime/): its modules, installed before any script
# runs, then its bootstrap scripts, in the order the package carries them.
# They have entries of their own and never come from the archive.
RUNTIME_MODULES = ("iu", "archive", "_pymain")
BOOTSTRAP_SCRIPTS = ("_mountzlib", "useUnicode")
# The runtime's modules that stay in sys.modules while the program runs
# (the host takes _pymain out): they shadow any module of their names, so
# the archive carries none.  Scripts are no modules and shadow nothing.
RESIDENT_MODULES = tuple(name for name in RUNTIME_MODULES if name != "_pymain")

# Test, debugging and documentation tools.  Standard modules import them only
# inside their own self-tests and helpers (heapq and pickle import doctest in
# a function, multiprocessing imports test in one): such imports are not
# followed.  Imported at a module's top level, or by the program, they are.
TOOL_MODULES = frozenset({
    "doctest", "pdb", "pydoc", "pydoc_data", "test", "unittest", "lib2to3", "distutils",
    "tkinter", "turtle", "turtledemo", "idlelib", "ensurepip", "venv", "_testcapi",
    "_testinternalcapi", "_testbuffer", "_testmultiphase", "_xxtestfuzz", "_ctypes_test",
    # the same for libraries: test runners and build tools their helpers import
    "pytest", "_pytest", "py", "nose", "setuptools", "pkg_resources", "numpy.distutils",
    "numpy.f2py", "numpy.testing", "IPython", "sphinx",
})
# Sources of the interpreter's own frozen import machinery: `importlib` uses the
# frozen copies, so their lazy imports (importlib.metadata...) are never reached.
NEVER_FOLLOWED = ("importlib._bootstrap", "importlib._bootstrap_external")
# Modules of other operating systems: an import of one that is not found is
# expected here and not worth a line of the report.
FOREIGN_MODULES = frozenset({
    "nt", "msvcrt", "winreg", "_winreg", "_winapi", "_overlapped", "winsound", "_msi",
    "msilib", "vms_lib", "java", "org", "ce", "riscos", "riscosenviron", "os2", "_scproxy",
    "_dummy_thread", "dummy_threading", "win32api", "win32con", "win32evtlog",
    "win32evtlogutil", "win32pipe", "win32file", "pywintypes", "_winconsole", "wmi",
    "_frozen_importlib_external", "_frozen_importlib", "MacOS", "Carbon", "EasyDialogs",
})
# Exception names whose handlers make an import optional.
_GUARDS = frozenset({"ImportError", "ModuleNotFoundError", "Exception", "BaseException"})
# Files of a package directory that are never data.
_NOT_DATA_SUFFIXES = (".py", ".pyc", ".pyo", ".pyi") + EXTENSION_SUFFIXES
_NOT_DATA_DIRS = frozenset({"__pycache__"})

_DIST_NAME = re.compile(r"[-_.]+")


_RULE_KEYS = ("why", "modules", "packages", "binaries", "environment")


class CollectError(Exception):
    """What was asked cannot be collected; the text is the one-line reason."""


# --- what an import looks like in the source -------------------------------------

@dataclass(frozen=True)
class ImportSite:
    """One import in a module's source and the circumstances it stands in."""

    name: str                 # as written ("" for `from . import x`)
    fromlist: tuple           # names after `import` in a from-import, else ()
    level: int                # dots of a relative import
    line: int
    guarded: bool = False     # inside try/except ImportError (or a platform test)
    nested: bool = False      # inside a function body
    main_only: bool = False   # under `if __name__ == "__main__":`
    dynamic: bool = False     # importlib.import_module("...") or __import__("...")
    # In an except-ImportError handler: what the try body imported, ((name, level), ...);
    # the fallback runs only when one of those fails.
    fallback_for: tuple = ()


def _handler_guards(handler) -> bool:
    # Given an except clause, return whether it catches a failed import.
    if handler.type is None:
        return True
    kinds = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
    return any(_dotted(k).rpartition(".")[2] in _GUARDS for k in kinds)


def _dotted(node) -> str:
    # Given a Name or Attribute chain, return its dotted text, else "".
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if isinstance(node, ast.Name):
        parts.append(node.id)
        return ".".join(reversed(parts))
    return ""


def _is_main_test(test) -> bool:
    return (isinstance(test, ast.Compare) and len(test.ops) == 1
            and isinstance(test.ops[0], ast.Eq)
            and {_dotted(test.left), getattr(test.comparators[0], "value", None)}
            == {"__name__", "__main__"})


def _is_typing_test(test) -> bool:
    return _dotted(test).rpartition(".")[2] == "TYPE_CHECKING"


def _is_platform_test(test) -> bool:
    # `if sys.platform == "win32":`, `if os.name == "nt":`, `if _mswindows:` ...
    words = []
    for node in ast.walk(test):
        if isinstance(node, ast.Name):
            words.append(node.id)
        elif isinstance(node, ast.Attribute):
            words.append(node.attr)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            words.append(node.value)
    return any(w in ("platform", "name", "system", "version_info", "hexversion", "darwin")
               or "win" in w.lower() or w.startswith(("PY2", "PY3")) for w in words)


_CODEC_CALLS = frozenset({"codecs.lookup", "codecs.open", "codecs.getencoder", "codecs.getdecoder",
                          "codecs.getreader", "codecs.getwriter", "codecs.iterencode",
                          "codecs.iterdecode"})


class _Scan:
    """Walks one module's statements, collecting ImportSites and global names.

    Only statements are walked in full; expressions are searched (for calls
    that import by literal name or name a codec) only where the source text
    shows such calls can be there.
    """

    def __init__(self, source_text, literal_codecs):
        self.sites = []
        self.codecs = set()
        self.globalnames = set()
        # Lines that may hold an import by literal name; only statements on
        # them have their expressions searched (all, for codec names).
        self.lines = {i for i, line in enumerate(source_text.splitlines(), 1)
                      if "import_module" in line or "__import__" in line}
        self.literal_codecs = literal_codecs

    def body(self, stmts, guarded=False, nested=False, main_only=False):
        for node in stmts:
            self.statement(node, guarded, nested, main_only)

    def statement(self, node, guarded, nested, main_only):
        state = (guarded, nested, main_only)
        kind = type(node)
        if kind is ast.Import:
            for alias in node.names:
                self._add(node, alias.name, (), 0, state)
                if not nested:
                    self.globalnames.add(alias.asname or alias.name.partition(".")[0])
            return
        if kind is ast.ImportFrom:
            names = tuple(a.name for a in node.names)
            self._add(node, node.module or "", names, node.level, state)
            if not nested:
                self.globalnames.update(a.asname or a.name for a in node.names if a.name != "*")
            return
        if kind in (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef):
            if not nested:
                self.globalnames.add(node.name)
            self._expressions(node.decorator_list, state)
            self.body(node.body, guarded, nested or kind is not ast.ClassDef, main_only)
            return
        if kind is ast.Global:
            self.globalnames.update(node.names)
            return
        if kind in (ast.Try, ast.TryStar):
            catches = any(_handler_guards(h) for h in node.handlers)
            first = len(self.sites)
            self.body(node.body, guarded or catches, nested, main_only)
            tried = tuple((site.name, site.level) for site in self.sites[first:])
            for handler in node.handlers:
                if handler.name and not nested:
                    self.globalnames.add(handler.name)
                start = len(self.sites)
                self.body(handler.body, guarded, nested, main_only)
                if tried and _handler_guards(handler):
                    self.sites[start:] = [s if s.fallback_for else
                                          dataclasses.replace(s, fallback_for=tried)
                                          for s in self.sites[start:]]
            self.body(node.orelse, guarded, nested, main_only)
            self.body(node.finalbody, guarded, nested, main_only)
            return
        if kind is ast.If:
            self._expressions([node.test], state)
            if _is_typing_test(node.test):
                self.body(node.orelse, guarded, nested, main_only)   # typing-only imports never run
            elif _is_main_test(node.test):
                self.body(node.body, guarded, nested, True)
                self.body(node.orelse, guarded, nested, main_only)
            else:
                platform = guarded or _is_platform_test(node.test)
                self.body(node.body, platform, nested, main_only)
                self.body(node.orelse, platform, nested, main_only)
            return
        if kind in (ast.With, ast.AsyncWith):
            suppress = any(isinstance(i.context_expr, ast.Call)
                           and _dotted(i.context_expr.func).endswith("suppress")
                           for i in node.items)
            self._expressions([i.context_expr for i in node.items], state)
            if not nested:
                self._targets([i.optional_vars for i in node.items if i.optional_vars])
            self.body(node.body, guarded or suppress, nested, main_only)
            return
        if kind in (ast.For, ast.AsyncFor, ast.While):
            self._expressions([node.iter if kind is not ast.While else node.test], state)
            if not nested and kind is not ast.While:
                self._targets([node.target])
            self.body(node.body, guarded, nested, main_only)
            self.body(node.orelse, guarded, nested, main_only)
            return
        if kind is ast.Match:
            self._expressions([node.subject], state)
            for case in node.cases:
                self.body(case.body, guarded, nested, main_only)
            return
        if not nested:
            if kind is ast.Assign:
                self._targets(node.targets)
            elif kind in (ast.AugAssign, ast.AnnAssign):
                self._targets([node.target])
        self._expressions([node], state)

    def _targets(self, targets):
        for target in targets:
            for sub in ast.walk(target):
                if isinstance(sub, ast.Name):
                    self.globalnames.add(sub.id)

    def _add(self, node, name, fromlist, level, state, dynamic=False):
        guarded, nested, main_only = state
        self.sites.append(ImportSite(name, fromlist, level, node.lineno, guarded, nested,
                                     main_only, dynamic))

    def _expressions(self, nodes, state):
        for top in nodes:
            if not self.literal_codecs and not any(
                    line in self.lines for line in range(top.lineno, top.end_lineno + 1)):
                continue
            for node in ast.walk(top):
                if isinstance(node, ast.Call):
                    self._call(node, state)

    def _call(self, node, state):
        func = _dotted(node.func)
        first = node.args[0] if node.args else None
        literal = isinstance(first, ast.Constant) and isinstance(first.value, str)
        if func in ("importlib.import_module", "import_module") and literal:
            name = first.value
            level = len(name) - len(name.lstrip("."))
            package = node.args[1] if len(node.args) > 1 else next(
                (k.value for k in node.keywords if k.arg == "package"), None)
            if level and _dotted(package) not in ("__name__", "__package__"):
                return
            self._add(node, name[level:], (), level, state, dynamic=True)
        elif func in ("__import__", "builtins.__import__") and literal:
            self._add(node, first.value, (), 0, state, dynamic=True)
        elif self.literal_codecs:
            method = node.func.attr if isinstance(node.func, ast.Attribute) else ""
            if literal and (method in ("encode", "decode") or func in _CODEC_CALLS):
                self.codecs.add(first.value)
            for keyword in node.keywords:
                if keyword.arg == "encoding" and isinstance(keyword.value, ast.Constant) \
                        and isinstance(keyword.value.value, str):
                    self.codecs.add(keyword.value.value)


def import_sites(source: bytes, filename: str, literal_codecs=False):
    """Return (ImportSites, literal codec names, global names) of a module's source.

    Raises SyntaxError when the source does not parse.
    """
    tree = ast.parse(source, filename)
    scan = _Scan(source.decode("latin-1"), literal_codecs)
    scan.body(tree.body)
    return scan.sites, scan.codecs, scan.globalnames


def codec_module(name: str):
    """Return the `encodings` member that serves codec `name`, or None."""
    import encodings
    import encodings.aliases
    norm = encodings.normalize_encoding(name).lower()
    module = encodings.aliases.aliases.get(norm, norm)
    return f"encodings.{module}" if module else None


# --- the finder ----------------------------------------------------------------------

class Finder(modulefinder.ModuleFinder):
    """A module finder that reads sources, remembers why, and reports honestly.

    `reasons` maps each module found to why it was taken; `missing` maps each
    full name that was imported and not found to {importer: whether every
    import of it there is optional}; `leftout` holds the tool modules whose
    imports were passed over.
    """

    def __init__(self, path, excludes=(), own_dirs=()):
        super().__init__(path=path, excludes=list(excludes) + list(NEVER_FOLLOWED))
        self.reasons = {}
        self.missing = {}
        self.leftout = set()
        self.skipped = {}
        self.progress = lambda text: None
        self.codecs = set()
        self._why = []
        self._own_dirs = tuple(str(d) + os.sep for d in own_dirs)

    # Requests from outside the analysis (the program, --add, rules) carry their own reason.
    def request(self, name, why, fromlist=None):
        """Import `name` (and `fromlist` members) for `why`; raise ImportError when not found."""
        self._why.append(why)
        try:
            self.import_hook(name, None, fromlist, level=0)
        finally:
            self._why.pop()

    def run_program(self, path, why):
        """Scan the program's main script as __main__."""
        self._why.append(why)
        try:
            self.run_script(str(path))
        finally:
            self._why.pop()

    def find_module(self, name, path, parent=None):
        try:
            found = super().find_module(name, path, parent)
        except (TypeError, AttributeError):
            raise ImportError(f"No module named {name!r}", name=name) from None
        # A directory without __init__ is not a package to the import runtime.
        if found[2][2] == modulefinder._PKG_DIRECTORY and not any(
                os.path.exists(os.path.join(found[1], "__init__" + s)) for s in SOURCE_SUFFIXES):
            raise ImportError(f"No module named {name!r}", name=name)
        return found

    def load_module(self, fqname, fp, pathname, file_info):
        if fqname not in self.modules:
            self.reasons[fqname] = self._why[-1] if self._why else "needed"
            if len(self.modules) % 25 == 0:
                self.progress(f"finding modules: {len(self.modules)} ({fqname})")
        if file_info[2] != modulefinder._PY_SOURCE:
            return super().load_module(fqname, fp, pathname, file_info)
        # Sources are read, not compiled: the archive builder compiles them
        # (and reports a broken one in its own words).
        module = self.add_module(fqname)
        module.__file__ = pathname
        try:
            sites, codecs, names = import_sites(fp.read(), pathname, self._is_own(pathname))
        except (SyntaxError, ValueError, UnicodeDecodeError):
            return module
        module.__code__ = True       # a module with code, for star imports
        module.globalnames.update(dict.fromkeys(names, 1))
        self.codecs.update(codecs)
        for site in sites:
            self._follow(site, module)
        return module

    def _is_own(self, path):
        return path.startswith(self._own_dirs) or not _in_stdlib(path) and \
            "-packages" + os.sep not in path

    def _follow(self, site, m):
        # Follow one import of module m, unless it is a tool that only a
        # standard module's self-test or helper function imports.
        absname = self._absolute(site, m)
        if absname is None:
            return
        why = self._passed_over(site, m, absname)
        if why:
            self.skipped.setdefault(absname, f"{why} in {m.__name__}")
            self.leftout.add(absname)
            return
        self._why.append(f"imported by {m.__name__}")
        try:
            self._hook(site, m, absname)
        finally:
            self._why.pop()
        if "*" in site.fromlist:
            self._star(m, absname)

    def _passed_over(self, site, m, absname):
        # Return why an import of a library module is not followed, or "".
        # The program's own imports are always followed.
        if self._is_own(m.__file__ or ""):
            return ""
        tool = _tool_of(absname)
        if tool and (site.nested or site.main_only) and _tool_of(m.__name__) != tool:
            return "a tool imported by a helper function"
        if site.fallback_for and all(self._absolute_found(n, l, m) for n, l in site.fallback_for):
            return "a fallback for an import that succeeds"
        if site.guarded and site.nested and absname.partition(".")[0] not in self.modules \
                and not _in_stdlib(m.__file__) and absname.partition(".")[0] != \
                m.__name__.partition(".")[0]:
            return "an optional import of another package in a function"
        return ""

    def _absolute_found(self, name, level, m):
        absname = self._absolute(ImportSite(name, (), level, 0), m)
        return absname is not None and absname in self.modules

    def _absolute(self, site, m):
        # The full name an import site names, or None for a relative import
        # that leaves its package.
        if not site.level:
            return site.name
        try:
            parent = self.determine_parent(m, level=site.level)
        except ImportError:
            return None
        if parent is None:
            return None
        return parent.__name__ + ("." + site.name if site.name else "")

    def _hook(self, site, m, absname):
        fromlist = [f for f in site.fromlist if f != "*"]
        try:
            self.import_hook(absname, m, None, level=0)
        except (ImportError, SyntaxError):
            self._missed(absname, m, site)
            return
        # A from-list name that is no module is most often a name the package
        # defines, sometimes in ways no reading can follow (multiprocessing's
        # globals().update): such misses are not reported.
        for sub in fromlist:
            try:
                self.import_hook(absname, m, [sub], level=0)
            except ImportError:
                pass

    def _missed(self, name, m, site):
        optional = site.guarded or site.main_only
        by = self.missing.setdefault(name, {})
        by[m.__name__] = by.get(m.__name__, True) and optional

    def _star(self, m, absname):
        mm = self.modules.get(absname)
        if mm is not None:
            m.globalnames.update(mm.globalnames)
            m.starimports.update(mm.starimports)
            if mm.__code__ is None:
                m.starimports[absname] = 1
        else:
            m.starimports[absname] = 1

    def not_found(self):
        """Return [(full name, [importers])] of the imports that will fail at run time.

        Optional imports (in try/except ImportError, platform tests, __main__
        blocks) are not listed, nor members a from-import takes that are
        names defined in the package, nor other systems' modules.
        """
        found = []
        for name, by in sorted(self.missing.items()):
            if name in self.modules or name.partition(".")[0] in FOREIGN_MODULES:
                continue
            importers = sorted(who for who, optional in by.items() if not optional)
            if not importers:
                continue
            package, _, member = name.rpartition(".")
            owner = self.modules.get(package)
            if owner is not None and (member in owner.globalnames or owner.starimports):
                continue
            if package and package in self.missing:
                continue    # its package is reported already
            found.append((name, importers))
        return found


def _tool_of(name):
    # The entry of TOOL_MODULES that `name` belongs to, or None.
    parts = name.split(".")
    for i in range(1, len(parts) + 1):
        if ".".join(parts[:i]) in TOOL_MODULES:
            return ".".join(parts[:i])
    return None


def _in_stdlib(path) -> bool:
    return path is not None and path.startswith(STDLIB + os.sep) and \
        "-packages" + os.sep not in path


def is_extension(path) -> bool:
    return path is not None and path.endswith(EXTENSION_SUFFIXES)


# --- rules -----------------------------------------------------------------------------

@dataclass
class Rule:
    """What to take along when module `when` is packed."""

    when: str
    why: str = ""
    modules: list = field(default_factory=list)    # names; "pkg.*Plugin" globs members
    packages: list = field(default_factory=list)   # whole packages, all members
    binaries: list = field(default_factory=list)   # files loaded by C code, packed as binaries
    environment: dict = field(default_factory=dict)  # variables the packed program sets
    source: str = ""


def _expand(text: str) -> str:
    # Placeholders a rule may use for names that depend on the interpreter.
    return text.replace("{sysconfigdata}", sysconfig._get_sysconfigdata_name()).replace(
        "{libdir}", sysconfig.get_config_var("LIBDIR") or "/usr/lib")


def load_rules(paths) -> list:
    """Return the Rules of the given TOML files, in file order.

    Each table is named after the module that triggers it:

        ["PIL.Image"]
        why = "image plugins are imported by name"
        modules = ["PIL.*ImagePlugin"]
        packages = []
        binaries = []       # files C code loads ("{libdir}/ossl-modules/legacy.so")
        environment = {}    # NAME = "value"; "{bindir}" is where the binaries are

    Raises CollectError for a file that cannot be read or has unknown keys.
    """
    rules = []
    for path in paths:
        try:
            with open(path, "rb") as f:
                tables = tomllib.load(f)
        except OSError as err:
            raise CollectError(f"cannot read rules file {path}: {err.strerror}") from None
        except tomllib.TOMLDecodeError as err:
            raise CollectError(f"rules file {path}: {err}") from None
        for when, table in tables.items():
            if not isinstance(table, dict) or set(table) - set(_RULE_KEYS):
                raise CollectError(f"rules file {path}: [{when}] may hold only "
                                   + ", ".join(_RULE_KEYS))
            items = [table.get(key, []) for key in ("modules", "packages", "binaries")]
            if not all(isinstance(v, list) and all(isinstance(s, str) for s in v)
                       for v in items):
                raise CollectError(f"rules file {path}: [{when}] modules, packages and "
                                   "binaries are lists of texts")
            environment = table.get("environment", {})
            if not isinstance(environment, dict) or not all(
                    isinstance(v, str) for v in environment.values()):
                raise CollectError(f"rules file {path}: [{when}] environment is a table of "
                                   "texts")
            rules.append(Rule(when, str(table.get("why", "")),
                              *[[_expand(s) for s in item] for item in items],
                              dict(environment), str(path)))
    return rules


# --- package members ------------------------------------------------------------------

def package_members(finder, package: str, recursive=True) -> list:
    """Return the full names of the modules in package directory `package`, sorted.

    Members are found as files (sources, compiled files without a source,
    extension modules) and subpackages (directories with __init__); nothing
    is imported.
    """
    module = finder.modules.get(package)
    if module is None or not module.__path__:
        return []
    names = set()
    for directory in module.__path__:
        _walk_members(Path(directory), package, recursive, names)
    return sorted(names)


def _walk_members(directory: Path, package, recursive, names):
    try:
        children = sorted(directory.iterdir())
    except OSError:
        return
    for child in children:
        if child.is_dir():
            if any((child / ("__init__" + s)).exists() for s in SOURCE_SUFFIXES) \
                    and child.name.isidentifier():
                names.add(f"{package}.{child.name}")
                if recursive:
                    _walk_members(child, f"{package}.{child.name}", recursive, names)
            continue
        stem = _module_stem(child.name)
        if stem and stem != "__init__" and stem.isidentifier():
            names.add(f"{package}.{stem}")


def _module_stem(filename):
    for suffix in EXTENSION_SUFFIXES + (".py",):
        if filename.endswith(suffix):
            return filename[:-len(suffix)]
    return None


def data_files(directory: Path) -> list:
    """Return the data files below a package directory as relative POSIX paths, sorted.

    Everything that is not code counts, in subdirectories too, except
    subpackages (directories with __init__), which are packed on their own.
    """
    found = []

    def walk(d: Path, prefix: str):
        try:
            children = sorted(d.iterdir())
        except OSError:
            return
        for child in children:
            rel = prefix + child.name
            if child.is_dir():
                if child.name in _NOT_DATA_DIRS or any(
                        (child / ("__init__" + s)).exists() for s in SOURCE_SUFFIXES):
                    continue
                walk(child, rel + "/")
            elif child.is_file() and not child.name.endswith(_NOT_DATA_SUFFIXES):
                found.append(rel)
    walk(directory, "")
    return found


# --- what is collected ---------------------------------------------------------------

@dataclass(frozen=True)
class Native:
    """A native file of the package, written out by the first stage before the program runs."""

    name: str           # the entry's name: the file name it is written under
    path: str | None    # the file packed; None for python311.zip, made from `encodings`
    kind: str           # "runtime", "extension" or "library"
    why: str


@dataclass
class Collection:
    """Everything found for one program, each item with the reason it was taken."""

    modules: list = field(default_factory=list)     # (name, path, ispkg, why)
    extensions: list = field(default_factory=list)  # (name, path, why)
    encodings: list = field(default_factory=list)   # source paths of `encodings`
    data: list = field(default_factory=list)        # (archive name, path, why)
    not_found: list = field(default_factory=list)   # (name, [importers])
    leftout: list = field(default_factory=list)     # module names known here, not packed
    distributions: list = field(default_factory=list)
    binaries: list = field(default_factory=list)    # (path, why): files C code loads
    skipped: list = field(default_factory=list)     # (name, why): imports not followed
    environment: list = field(default_factory=list)  # (name, value, a binary in its dir)
    natives: list = field(default_factory=list)     # Native: every binary, in package order


def _archived(name: str) -> bool:
    # Frozen top-level modules come from the interpreter itself, `encodings` from
    # python311.zip, the resident runtime from its own entries.  The import runtime asks
    # for frozen modules by top-level name only; a frozen member of a package
    # that is not frozen (importlib.util) is looked up in the package, so the
    # archive must hold it.
    if name == "__main__" or name in RESIDENT_MODULES:
        return False
    if name == "encodings" or name.startswith("encodings."):
        return False
    return not (_imp.is_frozen(name) and "." not in name)


class Collector:
    """Drives a Finder over a program and the user's and the rules' requests."""

    def __init__(self, search_path, excludes=(), rules=(), own_dirs=(), progress=None):
        self.finder = Finder(search_path, excludes, own_dirs)
        self.finder.progress = progress or self.finder.progress
        self.search_path = list(search_path)
        self.excludes = set(excludes)
        self.rules = list(rules)
        self.progress = progress or (lambda text: None)
        self.whole_packages = {}      # package -> why
        self.extra_data = []          # (archive name, path, why)
        self.binaries = []            # (path, why)
        self.environment = []         # (name, value, marker binary)
        self._applied = set()
        self._probed = set()

    def add(self, name, why):
        """Take module `name` and what it imports; raise CollectError when it is nowhere.

        A name the analysis cannot find but the interpreter can import (a module
        a library makes at run time, such as six.moves) is taken through what
        importing it loads.
        """
        try:
            self.finder.request(name, why)
            return
        except ImportError:
            pass
        loaded = probe_imports([name], self.search_path).get(name)
        if loaded is None:
            raise CollectError(f"cannot find module {name} ({why})")
        for other in loaded:
            self._take(other, f"loaded by importing {name}")

    def add_package(self, name, why):
        """Take package `name` with all its members; raise CollectError when it is none."""
        self.add(name, why)
        module = self.finder.modules.get(name)
        if module is None or not module.__path__:
            raise CollectError(f"{name} is not a package ({why})")
        self.whole_packages[name] = why
        for member in package_members(self.finder, name):
            self._take(member, f"member of {name} ({why})")

    def _take(self, name, why):
        if name in self.excludes or name.partition(".")[0] in self.excludes:
            return
        try:
            self.finder.request(name, why)
        except ImportError:
            self.finder.missing.setdefault(name, {})

    def settle(self):
        """Apply rules and probes until nothing new turns up."""
        while True:
            before = len(self.finder.modules)
            self._apply_rules()
            self._apply_codecs()
            self._probe_extensions()
            self.progress(f"{len(self.finder.modules)} modules found")
            if len(self.finder.modules) == before:
                return

    def _apply_rules(self):
        for rule in self.rules:
            key = (rule.source, rule.when)
            if key in self._applied or rule.when not in self.finder.modules:
                continue
            self._applied.add(key)
            why = f"rule [{rule.when}]" + (f": {rule.why}" if rule.why else "")
            for package in rule.packages:
                if package not in self.finder.modules:
                    self._take(package, why)
                if package in self.finder.modules:
                    self.whole_packages.setdefault(package, why)
                    for member in package_members(self.finder, package):
                        self._take(member, why)
            for pattern in rule.modules:
                for name in self._matching(pattern):
                    self._take(name, why)
            present = [b for b in rule.binaries if os.path.isfile(b)]
            self.binaries += [(b, why) for b in present]
            for name, value in sorted(rule.environment.items()):
                if "{bindir}" not in value or present:
                    self.environment.append(
                        (name, value, os.path.basename(present[0]) if present else ""))

    def _matching(self, pattern):
        if not any(c in pattern for c in "*?["):
            return [pattern]
        package = pattern.rpartition(".")[0]
        if package not in self.finder.modules:
            self._take(package, f"package of {pattern}")
        return [n for n in package_members(self.finder, package, recursive=False)
                if fnmatch.fnmatchcase(n, pattern)]

    def _apply_codecs(self):
        for codec in sorted(self.finder.codecs):
            module = codec_module(codec)
            if module and module not in self.finder.modules:
                try:
                    self.finder.request(module, f"codec {codec!r} named in the program")
                except ImportError:
                    pass

    def _probe_extensions(self):
        # Extension modules import from C what no source shows (lxml.etree
        # imports lxml._elementpath); importing each once in a child tells.
        todo = sorted(n for n, m in self.finder.modules.items()
                      if is_extension(m.__file__) and n not in self._probed)
        if not todo:
            return
        self._probed.update(todo)
        self.progress(f"probing {len(todo)} extension modules")
        for ext, loaded in sorted(probe_imports(todo, self.search_path).items()):
            for name in loaded or ():
                if name not in self.finder.modules:
                    self._take(name, f"imported by {ext} (from C)")

    def result(self, include_data=True) -> Collection:
        """Return the Collection of everything taken so far."""
        finder = self.finder
        found = Collection(not_found=finder.not_found(), binaries=list(self.binaries),
                           environment=list(self.environment))
        found.skipped = sorted((n, why) for n, why in finder.skipped.items()
                               if n not in finder.modules)
        wanted_extensions = {n for n, m in finder.modules.items() if is_extension(m.__file__)}
        finder.request("encodings", "codecs are looked up by name", ["*"])
        for name in sorted(finder.modules):
            module = finder.modules[name]
            path = module.__file__
            why = finder.reasons.get(name, "needed")
            if path is None:
                continue
            if is_extension(path):
                if name in wanted_extensions:
                    found.extensions.append((name, path, why))
            elif name == "encodings":
                found.encodings = sorted(Path(path).parent.glob("*.py"))
            elif _archived(name) and path.endswith(SOURCE_SUFFIXES):
                found.modules.append((name, path, module.__path__ is not None, why))
        if include_data:
            found.data = self._package_data(found) + self.extra_data
            dists, meta = self._metadata(found)
            found.distributions = dists
            found.data += meta
        found.data.sort()
        found.leftout = self._leftout(found)
        return found

    def _package_data(self, found) -> list:
        data = []
        for name, path, ispkg, _ in found.modules:
            if not ispkg:
                continue
            directory = Path(path).parent
            prefix = "/" + name.replace(".", "/") + "/"
            data += [(prefix + rel, str(directory / rel), f"data of package {name}")
                     for rel in data_files(directory)]
        return data

    def _metadata(self, found):
        tops = {name.partition(".")[0] for name, *_ in found.modules}
        tops |= {name.partition(".")[0] for name, *_ in found.extensions}
        owners = _packages_distributions(self.search_path)
        wanted = sorted({dist for top in tops for dist in owners.get(top, ())})
        dists, data = [], []
        for dist_name in wanted:
            where = _distribution_path(dist_name, self.search_path)
            if where is None:
                continue
            dists.append(dist_name)
            why = f"metadata of {dist_name}"
            if where.is_file():
                data.append((f"/{where.name}/PKG-INFO", str(where), why))
                continue
            for rel in data_files(where):
                data.append((f"/{where.name}/{rel}", str(where / rel), why))
        return dists, data

    def _leftout(self, found) -> list:
        # Names a packed program might import that exist here but were not
        # packed: the run time says to --add them.
        packed = {name for name, *_ in found.modules} | {n for n, *_ in found.extensions}
        names = set(self.finder.leftout) | self.excludes
        for directory in self.search_path:
            for child in _listdir(directory):
                stem = child if "." not in child else _module_stem(child) or \
                    (child[:-4] if child.endswith(".pyc") else None)
                if stem and stem.isidentifier() and stem not in packed:
                    names.add(stem)
        for name, path, ispkg, _ in found.modules:
            if ispkg:
                for member in package_members(self.finder, name, recursive=False):
                    if member not in packed:
                        names.add(member)
        return sorted(n for n in names if not _imp.is_builtin(n) and not _imp.is_frozen(n))


def _listdir(directory):
    try:
        return sorted(os.listdir(directory or "."))
    except OSError:
        return []


def _packages_distributions(search_path) -> dict:
    # Given the program's search path, return {top-level name: [distribution
    # names]}, as importlib.metadata.packages_distributions() does over the
    # packer's own path: a library copied beside the program is seen with its
    # own metadata, not with that of another copy installed here.
    owners = {}
    for dist in importlib.metadata.distributions(path=[p for p in search_path if p]):
        tops = (dist.read_text("top_level.txt") or "").split() or {
            f.parts[0] if len(f.parts) > 1 else f.with_suffix("").name
            for f in dist.files or () if f.suffix == ".py"}
        for top in tops:
            owners.setdefault(top, []).append(dist.metadata["Name"])
    return owners


def _distribution_path(name, search_path):
    # The metadata directory of `name` that the program finds first on its path.
    for dist in importlib.metadata.distributions(name=name,
                                                 path=[p for p in search_path if p]):
        path = getattr(dist, "_path", None)
        return None if path is None else Path(path)
    return None


def normalized_distribution(name: str) -> str:
    """Return a distribution name as importlib.metadata compares it."""
    return _DIST_NAME.sub("-", name).lower()


# --- probing in a child interpreter ----------------------------------------------------

_PROBE = r"""
import importlib, json, sys
path, names = json.loads(sys.argv[1])
sys.path[:] = path
result = {}
for name in names:
    before = set(sys.modules)
    try:
        importlib.import_module(name)
    except BaseException:
        result[name] = None
        continue
    result[name] = sorted(n for n in set(sys.modules) - before
                          if getattr(sys.modules[n], "__file__", None))
print(json.dumps(result))
"""


def probe_imports(names, search_path) -> dict:
    """Import each name in a child interpreter; return {name: [modules it loaded] or None}.

    The child runs this interpreter isolated (-I -S) on the program's search
    path.  A name that fails to import maps to None; so does every name when
    the child itself fails.
    """
    try:
        out = subprocess.run(
            [sys.executable, "-I", "-S", "-c", _PROBE, json.dumps([search_path, list(names)])],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL).stdout
        result = json.loads(out.strip().splitlines()[-1])
    except (OSError, subprocess.SubprocessError, ValueError, IndexError):
        return {name: None for name in names}
    return {name: result.get(name) for name in names}
