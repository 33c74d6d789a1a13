"""Find everything a program needs: modules, extension modules, data files, metadata.

The analysis reads the sources (tools/pysource.py), not only the byte code,
so that it knows, for each import, where it stands, and takes only what a
path of the program can import:

- a module's own code runs when it is imported, so its imports are taken;
- a function's imports are taken once something packed can call it: the
  program's own functions always, a library's once the packed code names it
  (`os.popen` pulls in `subprocess` only for a program that names `popen`);
- `if __name__ == "__main__":` blocks of library modules, typing-only imports
  and the branches for other systems (`sys.platform == "win32"`) are never
  taken;
- a library's optional import of another distribution (inside a function, or
  guarded in a plugin that a rule packs) waits until something imports that
  distribution at module level: tqdm's `tqdm.pandas()` does not pack pandas;
- the `encodings` codecs are all packed, as python3 has them all; what a
  codec imports (idna's `re` and `stringprep`) only when the codec is named
  in the packed code or by a rule.

Imports by literal name (`importlib.import_module("x")`, `__import__("x")`)
count as imports; imports by computed name are listed with the package they
search.  What no analysis can see is covered by rules, kept as data
(hooks/rules.toml), and by probing extension modules: each one is imported
once in a child interpreter to learn what its C code imports.

An import that cannot be found is judged by what its failure would do: one
at module level on a path every run takes (the program's own top level and
what it imports unconditionally) is an error; one a run may reach (inside a
function) is a warning; an optional one is only listed.

Every module, data file and distribution that goes in carries the reason it
was taken, so that `pack.py --list` can show why something is there.
"""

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

import pysource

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
# The codecs, all packed (into python311.zip); their imports wait for a name.
CODECS = "encodings"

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
# Functions the interpreter's C code calls by name (the warnings machinery's
# display hook): live whatever the packed code names.
CALLED_FROM_C = frozenset({"_showwarnmsg", "_formatwarnmsg", "showwarning", "formatwarning"})
# Files of a package directory that are never data: its modules, and the C and
# Cython sources its extension modules were built from.
_NOT_DATA_SUFFIXES = (".py", ".pyc", ".pyo", ".pyi", ".c", ".pyx", ".pxd", ".pxi") \
    + EXTENSION_SUFFIXES
_NOT_DATA_DIRS = frozenset({"__pycache__"})

_DIST_NAME = re.compile(r"[-_.]+")
_RULE_KEYS = ("why", "modules", "packages", "names", "binaries", "data", "environment",
              "replace")

# How surely a module is imported when the program runs: on every run (its
# imports at module level are needed), when some function runs, or only if
# an optional import succeeds or a name is looked up.
NEEDED, CALLED, OPTIONAL = 2, 1, 0


class CollectError(Exception):
    """What was asked cannot be collected; the text is the one-line reason."""


def codec_module(name: str):
    """Return the `encodings` member that serves codec `name`, or None."""
    import encodings
    import encodings.aliases
    norm = encodings.normalize_encoding(name).lower()
    module = encodings.aliases.aliases.get(norm, norm)
    return f"{CODECS}.{module}" if module else None


# --- what was not found ------------------------------------------------------------

@dataclass(frozen=True)
class Miss:
    """An import that was followed and not found."""

    name: str
    importer: str
    site: pysource.ImportSite


@dataclass
class Missing:
    """A module the packed program imports and will not find, and what that costs."""

    name: str
    severity: str           # "error": a run stops there; "warning": a run may
    where: list             # "file:line" of each import, sorted


# --- the finder ----------------------------------------------------------------------

class Finder(modulefinder.ModuleFinder):
    """A module finder that reads sources, follows what can run, and remembers why.

    `reasons` maps each module found to why it was taken; `misses` holds the
    imports that were followed and not found; `skipped` maps names passed
    over to why; `leftout` holds those names too, for the run time's advice.
    `main_modules` run as the program: their `__main__` blocks are their code.
    """

    def __init__(self, path, excludes=(), own_dirs=(), main_modules=()):
        super().__init__(path=path, excludes=list(excludes) + list(NEVER_FOLLOWED))
        self.reasons = {}
        self.sources = {}         # name -> pysource.ModuleSource
        self.misses = []
        self.leftout = set()
        self.skipped = {}
        self.optional = {}        # top-level package -> [(importer, site)] waiting for it
        self.lookups = []         # (module name, pysource.Lookup)
        self.codecs = set()
        self.roots = set()        # modules every run imports: the program, --add
        # Modules taken only because a name may be looked up (rules, --add-package),
        # and what only they import.
        self.plugins = set()
        self.provided = set()     # names no file holds that importing makes (six.moves)
        self.progress = lambda text: None
        self.main_modules = {"__main__", *main_modules}
        self._own_dirs = tuple(str(d) + os.sep for d in own_dirs)
        self._why = []
        self._depth = 0
        # What can run: the names the live code uses, the functions waiting
        # for one of theirs, and the imports waiting for a distribution or a codec.
        self._used = set(CALLED_FROM_C)
        self._users = {}          # name -> the one module that uses it, or None for several
        self._entry_points = {}   # module -> names its distribution's entry points call
        self._prefixes = set()
        self._waiting = {}        # name -> [(module, unit)]
        self._live = set()        # (module, unit)
        self._deferred = {}       # ("dist", top) or ("codec", module) -> [(module, site)]
        self._enabled = set()     # top-level packages imported at module level or asked for
        self._named_codecs = set()
        self._queue = []
        self._plugin_requests = set()
        self._importers = []      # (module, site) whose import is being followed
        self._optional = set()    # plugins reached only by optional imports: all of theirs are
        self._edges = {}          # importer -> [(target, strength)]
        self._owners = None

    # Requests from outside the analysis (the program, --add, rules) carry their own reason.
    def request(self, name, why, fromlist=None, root=False, plugin=False):
        """Import `name` (and `fromlist` members) for `why`; raise ImportError when not found.

        A `root` is imported by every run; a `plugin` only when looked up by name.
        """
        if plugin and name not in self.modules:
            self._plugin_requests.add(name)
        self._why.append(why)
        self._depth += 1
        try:
            self.import_hook(name, None, fromlist, level=0)
        finally:
            self._why.pop()
            self._depth -= 1
            self._plugin_requests.discard(name)
        if root:
            self.roots.add(name)
            self._make_regular(name)
        self._enable(name.partition(".")[0])
        if name.startswith(CODECS + "."):
            self.name_codec(name)
        if self._depth == 0:
            self.drain()

    def run_program(self, path, why):
        """Scan the program's main script as __main__."""
        self._why.append(why)
        self._depth += 1
        try:
            self.run_script(str(path))
        finally:
            self._why.pop()
            self._depth -= 1
        self.drain()

    def name_codec(self, module):
        """Take the imports of codec `module`: the program names it."""
        if module not in self._named_codecs:
            self._named_codecs.add(module)
            self._queue.append(("replay", ("codec", module)))

    def drain(self):
        """Follow what became reachable: functions now named, imports no longer waiting."""
        while self._queue:
            kind, *what = self._queue.pop()
            if kind == "unit":
                self._activate(*what)
            elif kind == "follow":
                self._follow(what[1], self.modules[what[0]])
            else:
                for mname, site in self._deferred.pop(what[0], ()):
                    self._follow(site, self.modules[mname])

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
        importer, site = self._importers[-1] if self._importers else ("", None)
        if fqname in self._plugin_requests or importer in self.plugins:
            self.plugins.add(fqname)
            if importer in self._optional or site is not None and site.guarded:
                self._optional.add(fqname)
        try:
            source = pysource.read(fp.read(), pathname, fqname in self.main_modules)
        except (SyntaxError, ValueError, UnicodeDecodeError):
            return module
        module.__code__ = True       # a module with code, for star imports
        module.globalnames.update(dict.fromkeys(source.globalnames, 1))
        self.sources[fqname] = source
        self.codecs.update(source.codecs)
        self.lookups += [(fqname, lookup) for lookup in source.lookups]
        own = self._is_own(pathname)
        self._live.add((fqname, 0))
        self._use(source.units[0], fqname)
        called = self._entry_points.get(fqname, frozenset())
        for index, unit in enumerate(source.units[1:], 1):
            if own or unit.always or unit.triggers & called:
                self._queue.append(("unit", fqname, index))
            else:
                self._wait(fqname, index, unit)
        for site in source.sites:
            if site.unit == 0:
                self._follow(site, module)
        return module

    def call_entry_points(self, entry_points):
        """Count the functions that entry points name ({module: {names}}) as called."""
        self._entry_points = entry_points

    def uses(self, name, besides="") -> bool:
        """Return whether code that can run names `name` (as a name, attribute or text).

        The code of module `besides` does not count.
        """
        user = self._users.get(name, "")
        return bool(user) and user != besides or user is None

    def is_live(self, module, unit) -> bool:
        """Return whether a unit of a module can run (0, the module's own code, always can)."""
        return (module, unit) in self._live

    def _is_own(self, path):
        return path.startswith(self._own_dirs) or not _in_stdlib(path) and \
            "-packages" + os.sep not in path

    # What can run ----------------------------------------------------------------------

    def _use(self, unit, module):
        # The names a live unit uses wake the functions of those names.
        users = self._users
        for name in unit.names:
            if users.get(name, module) != module:
                users[name] = None        # more than one module uses it
            elif name not in users:
                users[name] = module
        new = unit.names - self._used
        self._used |= new
        for name in sorted(new):      # in a fixed order, so that --list reads the same
            for waiting in self._waiting.pop(name, ()):
                self._queue.append(("unit", *waiting))
        for prefix in sorted(unit.prefixes - self._prefixes):
            self._prefixes.add(prefix)
            for name in [n for n in self._waiting if n.startswith(prefix)]:
                for waiting in self._waiting.pop(name):
                    self._queue.append(("unit", *waiting))

    def _wait(self, module, index, unit):
        if any(t in self._used or t.startswith(tuple(self._prefixes)) for t in unit.triggers):
            self._queue.append(("unit", module, index))
            return
        for trigger in unit.triggers:
            self._waiting.setdefault(trigger, []).append((module, index))

    def _activate(self, module, index):
        if (module, index) in self._live:
            return
        self._live.add((module, index))
        source = self.sources[module]
        self._use(source.units[index], module)
        m = self.modules[module]
        for site in source.sites:
            if site.unit == index:
                self._follow(site, m)

    def _make_regular(self, name):
        # A plugin that ordinary code imports as well is no longer optional:
        # its optional imports of other distributions go in, as python3 makes them.
        if name not in self.plugins:
            return
        self.plugins.discard(name)
        self._optional.discard(name)
        for key, items in list(self._deferred.items()):
            mine = [item for item in items if item[0] == name]
            if mine and key[0] == "dist":
                items[:] = [item for item in items if item[0] != name]
                for _, site in mine:
                    self._queue.append(("follow", name, site))

    def _enable(self, top):
        # Something imports `top` for sure: optional imports of it go in too.
        if top not in self._enabled:
            self._enabled.add(top)
            if ("dist", top) in self._deferred:
                self._queue.append(("replay", ("dist", top)))
                self.optional.pop(top, None)

    # Following one import --------------------------------------------------------------

    def _follow(self, site, m):
        # Follow one import of module m, unless nothing that runs needs it.
        absname = self._absolute(site, m)
        if absname is None:
            return
        why = self._passed_over(site, m, absname)
        if why:
            self._skip(absname, why)
            return
        waits_for = self._waits_for(site, m, absname)
        if waits_for:
            self._deferred.setdefault(waits_for, []).append((m.__name__, site))
            if waits_for[0] == "dist":
                self.optional.setdefault(waits_for[1], []).append((m.__name__, site))
                self._skip(absname, f"optional: imported by {m.__name__}, line {site.line}, "
                           + ("inside a function" if site.nested else "in a plugin")
                           + f", and {waits_for[1]} is imported by nothing else")
            else:
                self._skip(absname, f"imported by codec {m.__name__}, which nothing names")
            return
        self._why.append(f"imported by {m.__name__}, line {site.line}"
                         + (f", in {site.function}()" if site.function else ""))
        self._importers.append((m.__name__, site))
        try:
            found = self._hook(site, m, absname)
        finally:
            self._why.pop()
            self._importers.pop()
        if found:
            strength = OPTIONAL if site.guarded else CALLED if site.nested else NEEDED
            parts = absname.split(".")
            targets = [".".join(parts[:i]) for i in range(1, len(parts) + 1)]
            targets += [f"{absname}.{sub}" for sub in site.fromlist
                        if f"{absname}.{sub}" in self.modules]
            self._edges.setdefault(m.__name__, []).extend((t, strength) for t in targets)
            if m.__name__ not in self.plugins:
                for target in targets:
                    self._make_regular(target)
            if not site.nested:
                self._enable(parts[0])
        if "*" in site.fromlist:
            self._star(m, absname)

    def _skip(self, name, why):
        self.skipped.setdefault(name, why)
        self.leftout.add(name)

    def _passed_over(self, site, m, absname):
        # Return why an import of a library module is never followed, or "".
        # The program's own imports are always followed.
        if self._is_own(m.__file__ or ""):
            return ""
        if site.main_only:
            return f"imported only when {m.__name__} runs as a program (line {site.line})"
        tool = _tool_of(absname)
        if tool and site.nested and _tool_of(m.__name__) != tool:
            return f"a tool imported by a helper function in {m.__name__}"
        if site.fallback_for and all(self._absolute_found(n, l, m) for n, l in site.fallback_for):
            return f"a fallback for an import that succeeds in {m.__name__}"
        return ""

    def _waits_for(self, site, m, absname):
        # What an import waits for before it is followed: the naming of the
        # codec that makes it, or, for a library's optional import of another
        # distribution, that distribution being imported for sure.  None
        # when it is followed now.
        if m.__name__.startswith(CODECS + ".") and m.__name__ not in self._named_codecs:
            return ("codec", m.__name__)
        top = absname.partition(".")[0]
        if top in self._enabled or self._is_own(m.__file__ or ""):
            return None
        optional = site.guarded or m.__name__ in self._optional
        if not (site.nested or site.probe or optional and m.__name__ in self.plugins):
            return None
        owners = self._distributions()
        theirs = set(owners.get(top, ()))
        ours = set(owners.get(m.__name__.partition(".")[0], ())) or {m.__name__.partition(".")[0]}
        if theirs and not theirs & ours:
            return ("dist", top)
        return None

    def waits_for_c(self, extension, name) -> bool:
        """Return whether what importing `extension` loaded, `name`, waits for its distribution.

        Importing an extension module runs what its C code imports and what
        those import in turn, optional imports included: of another
        distribution, only what something else imports goes in.
        """
        top = name.partition(".")[0]
        if top in self._enabled:
            return False
        owners = self._distributions()
        theirs = set(owners.get(top, ()))
        ours = set(owners.get(extension.partition(".")[0], ())) or {extension.partition(".")[0]}
        if not theirs or theirs & ours:
            return False
        self.optional.setdefault(top, []).append((extension, None))
        self._deferred.setdefault(("dist", top), [])
        self._skip(name, f"optional: loaded by importing {extension}, and {top} is imported "
                   "by nothing else")
        return True

    def _distributions(self):
        if self._owners is None:
            self._owners = distributions_on(self.path)
        return self._owners

    def _absolute_found(self, name, level, m):
        absname = self._absolute(pysource.ImportSite(name, (), level, 0), m)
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

    def _hook(self, site, m, absname) -> bool:
        fromlist = [f for f in site.fromlist if f != "*"]
        try:
            self.import_hook(absname, m, None, level=0)
        except (ImportError, SyntaxError):
            self.misses.append(Miss(absname, m.__name__, site))
            return False
        # A from-list name that is no module is most often a name the package
        # defines, sometimes in ways no reading can follow (multiprocessing's
        # globals().update): such misses are not reported.
        for sub in fromlist:
            try:
                self.import_hook(absname, m, [sub], level=0)
            except ImportError:
                pass
        return True

    def _star(self, m, absname):
        mm = self.modules.get(absname)
        if mm is not None:
            m.globalnames.update(mm.globalnames)
            m.starimports.update(mm.starimports)
            if mm.__code__ is None:
                m.starimports[absname] = 1
        else:
            m.starimports[absname] = 1

    # Judging what was found ------------------------------------------------------------

    def reach(self) -> dict:
        """Return {module: NEEDED, CALLED or OPTIONAL}: how surely a run imports it.

        A module is NEEDED when a chain of module-level imports that are not
        optional leads to it from the program (or --add), CALLED when such a
        chain passes through a function, OPTIONAL otherwise.
        """
        level = dict.fromkeys([r for r in self.roots | {"__main__"} if r in self.modules],
                              NEEDED)
        for floor in (NEEDED, CALLED):
            todo = [name for name, value in level.items() if value >= floor]
            while todo:
                for target, strength in self._edges.get(todo.pop(), ()):
                    if strength >= floor and level.get(target, -1) < floor:
                        level[target] = floor
                        todo.append(target)
        return level

    def missing(self, allowed=()) -> list:
        """Return the Missing modules: imports that will fail where the program runs.

        Optional imports (in try/except ImportError, undecided platform tests,
        optional modules) are left out, and so are members a from-import takes
        that are names the package defines, other systems' modules, and a
        library's missing imports inside its functions of another library.
        The names in `allowed` have the severity "allowed".
        """
        reach = self.reach()
        found = {}
        names = {miss.name for miss in self.misses}
        for miss in self.misses:
            name, site = miss.name, miss.site
            if name in self.modules or name in self.provided or site.guarded \
                    or name.partition(".")[0] in FOREIGN_MODULES or _excluded(name, self.excludes):
                continue
            package, _, member = name.rpartition(".")
            owner = self.modules.get(package)
            if owner is not None and (member in owner.globalnames or owner.starimports):
                continue
            if package and package in names:
                continue    # its package is reported already
            level = reach.get(miss.importer, OPTIONAL)
            own = self._is_own(self.modules[miss.importer].__file__ or "")
            if site.conditional and not own:
                severity = ""       # a library's branch: an accelerator, a backport...
            elif not site.nested:
                severity = "error" if level == NEEDED and not site.conditional else \
                    "warning" if level >= CALLED else ""
            elif own or level >= CALLED and \
                    name.partition(".")[0] == miss.importer.partition(".")[0]:
                severity = "warning"
            else:
                severity = ""
            if not severity:
                continue
            entry = found.setdefault(name, Missing(name, severity, []))
            if severity == "error":
                entry.severity = "error"
            entry.where.append(self.where(miss.importer, site.line))
        for entry in found.values():
            entry.where = sorted(set(entry.where))
            if entry.name in allowed:
                entry.severity = "allowed"
        return [found[name] for name in sorted(found)]

    def where(self, module, line) -> str:
        """Return "file:line" for a line of a packed module, the file as its package names it."""
        path = self.modules[module].__file__ or module
        for directory in sorted((p for p in self.path if p), key=len, reverse=True):
            if path.startswith(directory.rstrip(os.sep) + os.sep):
                path = path[len(directory.rstrip(os.sep)) + 1:]
                break
        else:
            path = os.path.basename(path)
        return f"{path}:{line}"

    def dormant(self):
        """Yield (full name, why) for each import in a function that nothing packed calls."""
        for name, source in self.sources.items():
            m = self.modules[name]
            for site in source.sites:
                if site.unit and (name, site.unit) not in self._live:
                    absname = self._absolute(site, m)
                    if absname:
                        yield absname, (f"imported by {name}, line {site.line}, in "
                                        f"{site.function}(), which nothing packed calls")


def _excluded(name, excludes) -> bool:
    # Whether `name` or a package it belongs to was left out on purpose.
    parts = name.split(".")
    return any(".".join(parts[:i]) in excludes for i in range(1, len(parts) + 1))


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
    missing: list = field(default_factory=list)     # Missing
    optional: list = field(default_factory=list)    # (top-level package, where, how)
    lookups: list = field(default_factory=list)     # (where, why, whether to warn)
    leftout: list = field(default_factory=list)     # module names known here, not packed
    distributions: list = field(default_factory=list)
    binaries: list = field(default_factory=list)    # (path, why): files C code loads
    skipped: list = field(default_factory=list)     # (name, why): imports not followed
    environment: list = field(default_factory=list)  # (name, value, a binary in its dir)
    natives: list = field(default_factory=list)     # Native: every binary, in package order
    replace: dict = field(default_factory=dict)     # module -> [(text, replacement, why)]


def _archived(name: str) -> bool:
    # Frozen top-level modules come from the interpreter itself, `encodings` from
    # python311.zip, the resident runtime from its own entries.  The import runtime asks
    # for frozen modules by top-level name only; a frozen member of a package
    # that is not frozen (importlib.util) is looked up in the package, so the
    # archive must hold it.
    if name == "__main__" or name in RESIDENT_MODULES:
        return False
    if name == CODECS or name.startswith(CODECS + "."):
        return False
    return not (_imp.is_frozen(name) and "." not in name)


class Collector:
    """Drives a Finder over a program and the user's and the rules' requests."""

    def __init__(self, search_path, excludes=(), rules=(), own_dirs=(), progress=None,
                 main_modules=(), allow_missing=()):
        self.finder = Finder(search_path, excludes, own_dirs, main_modules)
        self.finder.progress = progress or self.finder.progress
        self.finder.call_entry_points(entry_point_names(search_path))
        self.search_path = list(search_path)
        self.excludes = set(excludes)
        self.rules = list(rules)
        self.allow_missing = set(allow_missing)
        self.progress = progress or (lambda text: None)
        self.whole_packages = {}      # package -> why
        self.covered = set()          # packages whose members rules or --add-package take
        self.extra_data = []          # (archive name, path, why)
        self.binaries = []            # (path, why)
        self.environment = []         # (name, value, marker binary)
        self.replace = {}             # module -> [(text, replacement, why)]
        self._applied = set()
        self._probed = set()
        self._codecs_taken = False

    def add(self, name, why):
        """Take module `name` and what it imports; raise CollectError when it is nowhere.

        A name the analysis cannot find but the interpreter can import (a module
        a library makes at run time, such as six.moves) is taken through what
        importing it loads.
        """
        try:
            self.finder.request(name, why, root=True)
            return
        except ImportError:
            pass
        loaded = probe_imports([name], self.search_path).get(name)
        if loaded is None:
            raise CollectError(f"cannot find module {name} ({why})")
        self.finder.provided.add(name)
        for other in loaded:
            self._take(other, f"loaded by importing {name}", plugin=False)

    def add_package(self, name, why):
        """Take package `name` with all its members; raise CollectError when it is none."""
        self.add(name, why)
        module = self.finder.modules.get(name)
        if module is None or not module.__path__:
            raise CollectError(f"{name} is not a package ({why})")
        self.whole_packages[name] = why
        self.covered.add(name)
        for member in package_members(self.finder, name):
            self._take(member, f"member of {name} ({why})")

    def _take(self, name, why, plugin=True):
        if name in self.excludes or name.partition(".")[0] in self.excludes:
            return
        try:
            self.finder.request(name, why, plugin=plugin)
        except ImportError:
            self.finder.skipped.setdefault(name, f"not found ({why})")

    def settle(self):
        """Apply rules and probes until nothing new turns up."""
        if not self._codecs_taken:
            self._codecs_taken = True
            self.finder.request(CODECS, "codecs are looked up by name", ["*"])
        while True:
            before = len(self.finder.modules)
            self._apply_rules()
            self._apply_codecs()
            self._apply_lazy_members()
            self._probe_extensions()
            self._probe_missing()
            self.finder.drain()
            self.progress(f"{len(self.finder.modules)} modules found")
            if len(self.finder.modules) == before:
                return

    def _apply_rules(self):
        for rule in self.rules:
            key = (rule.source, rule.when)
            if rule.when in self.finder.modules:
                self._apply_names(rule)
            if key in self._applied or rule.when not in self.finder.modules:
                continue
            self._applied.add(key)
            why = f"rule [{rule.when}]" + (f": {rule.why}" if rule.why else "")
            for package in rule.packages:
                if package not in self.finder.modules:
                    self._take(package, why)
                if package in self.finder.modules:
                    self.whole_packages.setdefault(package, why)
                    self.covered.add(package)
                    for member in package_members(self.finder, package):
                        self._take(member, why)
            for pattern in rule.modules:
                for name in self._matching(pattern):
                    self._take(name, why)
            for source, dest in rule.data:
                self.extra_data += [(name, path, why) for name, path in data_tree(source, dest)]
            for module, text, replacement in rule.replace:
                self.replace.setdefault(module, []).append((text, replacement, why))
            present = sorted({b for pattern in rule.binaries for b in _glob(pattern)})
            self.binaries += [(b, why) for b in present]
            for name, value in sorted(rule.environment.items()):
                if "{bindir}" not in value or present:
                    self.environment.append(
                        (name, value, os.path.basename(present[0]) if present else ""))

    def _apply_names(self, rule):
        why = f"rule [{rule.when}]" + (f": {rule.why}" if rule.why else "")
        for name, modules in sorted(rule.names.items()):
            key = (rule.source, rule.when, name)
            if key not in self._applied and self.finder.uses(name, besides=rule.when):
                self._applied.add(key)
                for module in modules:
                    self._take(module, f"{why} ({name})")

    def _matching(self, pattern):
        if not any(c in pattern for c in "*?["):
            return [pattern]
        package = pattern.rpartition(".")[0]
        if package not in self.finder.modules:
            self._take(package, f"package of {pattern}")
        self.covered.add(package)
        return [n for n in package_members(self.finder, package, recursive=False)
                if fnmatch.fnmatchcase(n, pattern)]

    def _apply_codecs(self):
        for codec in sorted(self.finder.codecs):
            module = codec_module(codec)
            if module in self.finder.modules:
                self.finder.name_codec(module)

    def _apply_lazy_members(self):
        # A package's __getattr__ that imports its members by the attribute's
        # name (`import_module(f"{__name__}.{name}")`): the members whose names
        # the packed code uses go in.
        finder = self.finder
        for name, lookup in finder.lookups:
            if lookup.function != "__getattr__" or not finder.is_live(name, lookup.unit):
                continue
            package = lookup.package or _lookup_package(finder, finder.modules[name], lookup)
            for member in _members_of(finder, package) or ():
                short = member[len(package) + 1:]
                if "." not in short and member not in finder.modules and \
                        finder.uses(short, besides=name):
                    self._take(member, f"imported by {name}.__getattr__ for the name {short}",
                               plugin=False)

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
                if name not in self.finder.modules and not self.finder.waits_for_c(ext, name):
                    self._take(name, f"imported by {ext} (from C)", plugin=False)

    def _probe_missing(self):
        # A name no file holds may still import (six.moves is made by six):
        # before it counts as missing, a child tries it, and what that loads goes in.
        todo = sorted({m.name for m in self.finder.missing(self.allow_missing)} - self._probed)
        if not todo:
            return
        self._probed.update(todo)
        self.progress(f"trying {len(todo)} imports that were not found")
        for name, loaded in sorted(probe_imports(todo, self.search_path).items()):
            if loaded is not None:
                self.finder.provided.add(name)
                for other in loaded:
                    self._take(other, f"loaded by importing {name}", plugin=False)

    def result(self, include_data=True) -> Collection:
        """Return the Collection of everything taken so far."""
        finder = self.finder
        found = Collection(missing=finder.missing(self.allow_missing),
                           binaries=list(self.binaries), environment=list(self.environment),
                           replace={m: list(r) for m, r in self.replace.items()
                                    if m in finder.modules})
        skipped = dict(finder.dormant())
        skipped.update(finder.skipped)
        found.skipped = sorted((n, why) for n, why in skipped.items()
                               if n not in finder.modules and not _imp.is_builtin(n)
                               and not (_imp.is_frozen(n) and "." not in n))
        for top, sites in sorted(finder.optional.items()):
            module, site = min(sites, key=lambda item: (item[0], item[1].line if item[1] else 0))
            more = f" (and {len(sites) - 1} more)" if len(sites) > 1 else ""
            if site is None:
                found.optional.append((top, module + more, "by its C code or what that imports"))
                continue
            how = "inside a function" if site.nested else "as an optional import of a plugin"
            found.optional.append((top, finder.where(module, site.line) + more, how))
        for name in sorted(finder.modules):
            module = finder.modules[name]
            path = module.__file__
            why = finder.reasons.get(name, "needed")
            if path is None:
                continue
            if is_extension(path):
                found.extensions.append((name, path, why))
            elif name == CODECS:
                found.encodings = sorted(Path(path).parent.glob("*.py"))
            elif _archived(name) and path.endswith(SOURCE_SUFFIXES):
                found.modules.append((name, path, module.__path__ is not None, why))
        found.lookups = self._lookups()
        if include_data:
            found.data = self._package_data(found) + self.extra_data
            dists, meta = self._metadata(found)
            found.distributions = dists
            found.data += meta
        found.data.sort()
        found.leftout = self._leftout(found, skipped)
        return found

    def _lookups(self) -> list:
        # Imports by computed name in code that can run: where, what they may
        # reach, and whether that may fail (a package of which members were
        # left out, and no rule took them all; any module at all, in the
        # program's own code).
        finder, rows = self.finder, []
        for name, lookup in sorted(finder.lookups, key=lambda item: (item[0], item[1].line)):
            if not finder.is_live(name, lookup.unit):
                continue
            module = finder.modules[name]
            package = lookup.package or _lookup_package(finder, module, lookup)
            where = finder.where(name, lookup.line)
            own = finder._is_own(module.__file__ or "")
            members = _members_of(finder, package) if package else None
            if members is None:
                rows.append((where, f"{lookup.call}() of a computed name: any module", own))
                continue
            absent = [m for m in members if m not in finder.modules]
            covered = any(package == c or package.startswith(c + ".") for c in self.covered)
            rows.append((where, f"{lookup.call}() of a computed name: modules of {package}, "
                         f"{len(members) - len(absent)} of {len(members)} packed",
                         bool(absent) and not covered))
        return rows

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
        owners = distributions_on(self.search_path)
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

    def _leftout(self, found, skipped) -> list:
        # Names a packed program might import that exist here but were not
        # packed: the run time says to --add them.  The program's own
        # directories count only for what its code imports, so that other
        # files beside it do not change the package.
        packed = {name for name, *_ in found.modules} | {n for n, *_ in found.extensions}
        names = set(self.finder.leftout) | self.excludes | set(skipped)
        own = self.finder._own_dirs
        for directory in self.search_path:
            if (os.path.abspath(directory or ".") + os.sep).startswith(own):
                continue
            for child in _listdir(directory):
                stem = child if "." not in child else _module_stem(child) or \
                    (child[:-4] if child.endswith(".pyc") else None)
                if stem and stem.isidentifier() and stem not in packed:
                    names.add(stem)
        for name, path, ispkg, _ in found.modules:
            if ispkg and not self.finder._is_own(path):
                for member in package_members(self.finder, name, recursive=False):
                    if member not in packed:
                        names.add(member)
        return sorted(n for n in names if n not in packed and not _imp.is_builtin(n)
                      and not _imp.is_frozen(n))


def _members_of(finder, package):
    # The members of a package, packed or not; None when it is no package here.
    module = finder.modules.get(package)
    if module is not None:
        return package_members(finder, package) if module.__path__ else None
    path = finder.path
    for part in package.split("."):
        try:
            fp, pathname, (_, _, kind) = finder.find_module(part, path)
        except ImportError:
            return None
        if fp:
            fp.close()
        if kind != modulefinder._PKG_DIRECTORY:
            return None
        path = [pathname]
    names = set()
    _walk_members(Path(path[0]), package, True, names)
    return sorted(names)


def _lookup_package(finder, module, lookup) -> str:
    # The package a lookup by computed name searches: given by its literal
    # start ("pkg.sub." + name), or relative to the module's own package.
    prefix = lookup.prefix
    if lookup.level:
        try:
            parent = finder.determine_parent(module, level=lookup.level)
        except ImportError:
            return ""
        if parent is None:
            return ""
        prefix = parent.__name__ + "." + prefix
    return prefix.rpartition(".")[0]


def _glob(pattern):
    # Files a rule names; a pattern ("/usr/share/x/*.tcl") names those that exist.
    if not any(c in pattern for c in "*?["):
        return [pattern] if os.path.isfile(pattern) else []
    return [str(p) for p in sorted(Path("/").glob(pattern.lstrip("/"))) if p.is_file()]


def data_tree(source, dest) -> list:
    """Return [(archive name, path)] for a file or directory packed as package data DEST.

    DEST is a path inside a package ("mpl/data"); a directory's files keep
    their places below it.  Missing sources give nothing.
    """
    source = Path(source)
    dest = dest.strip("/")
    if source.is_file():
        return [(f"/{dest}/{source.name}", str(source))]
    if not source.is_dir():
        return []
    return [(f"/{dest}/{p.relative_to(source).as_posix()}", str(p))
            for p in sorted(source.rglob("*"))
            if p.is_file() and "__pycache__" not in p.relative_to(source).parts]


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
    data: list = field(default_factory=list)       # (file or directory, package path)
    replace: list = field(default_factory=list)    # (module, text, replacement) in its source
    names: dict = field(default_factory=dict)      # name -> modules, taken once code uses it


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
        packages = []       # plugin namespaces: every module below them
        names = {}          # NAME = "module" or [...]: taken once the packed code uses NAME
                            # (six.moves: http_client = "http.client")
        binaries = []       # files C code loads ("{libdir}/ossl-modules/legacy.so", globs)
        data = []           # "SRC:DEST": a file or directory packed as package data
        environment = {}    # NAME = "value"; "{bindir}" is where the binaries are,
                            # "{package:NAME}" the directory of package NAME's files
        replace = []        # [MODULE, TEXT, REPLACEMENT]: in MODULE's packed source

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
            data = table.get("data", [])
            pairs = [_expand(text).rpartition(":")[::2] for text in data] \
                if isinstance(data, list) and all(isinstance(t, str) for t in data) else None
            if pairs is None or not all(src.startswith("/") and dest for src, dest in pairs):
                raise CollectError(f"rules file {path}: [{when}] data is a list of "
                                   "\"/absolute/source:package/path\" texts")
            replace = table.get("replace", [])
            if not isinstance(replace, list) or not all(
                    isinstance(r, list) and len(r) == 3 and all(isinstance(t, str) for t in r)
                    for r in replace):
                raise CollectError(f"rules file {path}: [{when}] replace is a list of "
                                   "[module, text, replacement] lists")
            names = table.get("names", {})
            names = {name: [value] if isinstance(value, str) else value
                     for name, value in names.items()} if isinstance(names, dict) else None
            if names is None or not all(isinstance(v, list) and all(isinstance(m, str) for m in v)
                                        for v in names.values()):
                raise CollectError(f"rules file {path}: [{when}] names is a table of module "
                                   "names or lists of them")
            rules.append(Rule(when, str(table.get("why", "")),
                              *[[_expand(s) for s in item] for item in items],
                              dict(environment), str(path), pairs,
                              [tuple(r) for r in replace], names))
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


def _listdir(directory):
    try:
        return sorted(os.listdir(directory or "."))
    except OSError:
        return []


def entry_point_names(search_path) -> dict:
    """Return {module: {names}} that the entry points of the distributions on a path call.

    Scripts are left out: a script is the program, and then its stub names it.
    """
    names = {}
    for dist in importlib.metadata.distributions(path=[p for p in search_path if p]):
        for entry in dist.entry_points:
            if entry.module and entry.group not in ("console_scripts", "gui_scripts"):
                names.setdefault(entry.module, set()).update(
                    part for part in (entry.attr or "").split(".") if part)
    return names


def distributions_on(search_path) -> dict:
    """Return {top-level package: [distribution names]} of the distributions on a search path."""
    owners = {}
    for dist in importlib.metadata.distributions(path=[p for p in search_path if p]):
        tops = (dist.read_text("top_level.txt") or "").split() or {
            f.parts[0] if len(f.parts) > 1 else f.with_suffix("").name
            for f in dist.files or () if f.suffix == ".py"}
        name = dist.metadata["Name"]
        for top in tops:
            if name not in owners.setdefault(top, []):
                owners[top].append(name)
    return owners


def _distribution_path(name, search_path):
    found = importlib.metadata.distributions(name=name, path=[p for p in search_path if p])
    dist = next(iter(found), None)
    if dist is None:
        return None
    path = getattr(dist, "_path", None)
    if path is None or str(Path(path).parent) not in [str(Path(p)) for p in search_path if p]:
        return None
    return Path(path)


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
