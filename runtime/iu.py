"""The import runtime's import manager, path director and directory owner.

The launcher executes this module before anything else of the package, while
the standard library is still out of reach (its pure-Python modules live in
the compressed module archive inside the executable).  So at its top level it
imports only built-in and frozen modules.

An import walks a dotted name one part at a time.  Each top-level part is
asked of the directors in `ImportManager.metapath` (built-in, frozen,
registry, then `sys.path` through owners); each member of a package is asked
of the package's `__importsub__`.  An owner serves one path text and hands
back a module carrying its not-yet-run code in `__co__`; the manager registers
the module in `sys.modules` (the only registry) and then runs that code.
"""

import sys                                  # sys.modules, sys.path, sys.meta_path
import marshal                              # reading compiled files
import _imp                                 # built-in, frozen and extension modules
import _thread                              # the import lock
import _io                                  # open() without the io package
import _frozen_importlib                    # ModuleSpec
import _frozen_importlib_external           # MAGIC_NUMBER
import zipimport                            # members of python311.zip

# --- constants ------------------------------------------------------------

# Module kinds of the suffix table, with the numbers the old `imp` module used.
PY_SOURCE = 1
PY_COMPILED = 2
C_EXTENSION = 3

# Compiled files: magic, flags, then mtime+size or hash; the code follows.
# The one header layout of the runtime; `archive` reads and writes it too.
PYC_HEADER_LENGTH = 16
MAGIC = _frozen_importlib_external.MAGIC_NUMBER
# Header flag bits: hash-based, and (with it) checked against the source.
_PYC_FLAGS = 0b11

# Stands for "no value at all" when sys.modules or an owner cache is consulted:
# None is a value there (a negative entry, or "no owner").
UNTRIED = -1

_STAT_TYPE_MASK = 0o170000
_STAT_DIRECTORY = 0o040000

_ModuleSpec = _frozen_importlib.ModuleSpec
_module_type = type(sys)
# Not type(compile(...)): the first compile() builds the ast module's hundred-odd
# node types, a fifth of a start's work.
_code_type = type((lambda: None).__code__)

# Serialises every import, through either road (builtins.__import__ and the
# sys.meta_path finder); re-entrant, as module code imports while it runs.
_lock = _thread.RLock()

# Full names whose code is running right now; a module listed here is only
# partly made, so the lock-free fast path of importHook must not hand it out.
_running = set()


# The interpreter's module suffixes as (suffix, mode, kind) triples, in search
# order: within one candidate an extension module wins over source and
# compiled files.
_SUFFIXES = ([(s, 'rb', C_EXTENSION) for s in _imp.extension_suffixes()]
             + [('.py', 'r', PY_SOURCE), ('.pyc', 'rb', PY_COMPILED)])


def _suffixes():
    """Return the interpreter's module suffix triples (suffix, mode, kind)."""
    return _SUFFIXES


# --- owners ---------------------------------------------------------------

class Owner:
    """Serves modules from one path text; the base owner finds nothing.

    Every module an owner makes names the owner as its loader, so the owner
    also speaks importlib's loader protocol: by the time importlib asks, the
    import manager has registered and run the module already.
    """

    def __init__(self, path):
        self.path = path

    def __str__(self):
        return str(self.path)

    def __repr__(self):
        return '<%s %r>' % (type(self).__name__, self.path)

    def getmod(self, nm):
        """Return a new module for `nm` (code in `__co__`, not run) or None."""
        return None

    def create_module(self, spec):
        """Return the module the import manager made for `spec`."""
        return sys.modules.get(spec.name)

    def exec_module(self, module):
        """Do nothing: the import manager ran the module's code already."""


class DirOwner(Owner):
    """Serves extension, source and compiled modules and packages of a directory."""

    def __init__(self, path):
        """Raise ValueError when `path` is not a directory ("" is the current one)."""
        if path == '':
            path = _os_getcwd()
        if not pathisdir(path):
            raise ValueError("%s is not a directory" % path)
        Owner.__init__(self, path)

    def getmod(self, nm):
        """Return the module `nm` of this directory, or None.

        `nm` is used as a file name, so a dotted name names a dotted file.
        Raises SyntaxError for a source file that does not compile, and the
        interpreter's error for an extension module that fails to load.
        """
        pth = _os_path_join(self.path, nm)
        candidates = [(pth, None)]
        if pathisdir(pth):
            candidates.insert(0, (_os_path_join(pth, '__init__'), pth))
        py = pyc = None
        for candidate, pkgdir in candidates:
            for suffix, _mode, kind in _suffixes():
                attempt = candidate + suffix
                st = _stat_or_none(attempt)
                if st is None:
                    continue
                if kind == C_EXTENSION:
                    return self._loadextension(nm, attempt)
                if kind == PY_SOURCE:
                    py = (attempt, st)
                else:
                    pyc = (attempt, st)
            if py or pyc:
                break
        co = self._choosecode(nm, py, pyc)
        if co is None:
            return None
        mod = newmodule(nm, self, co.co_filename, [pkgdir] if pkgdir else None)
        if pkgdir:
            mod.__importsub__ = PathImportDirector(mod.__path__).getmod
        mod.__co__ = co
        return mod

    def _choosecode(self, nm, py, pyc):
        # Given the (path, stat) of the source and compiled file found, return
        # the code of the newer one; a damaged compiled file gives way to the
        # source, or to None without one.  Equal mtimes choose the compiled file.
        while py or pyc:
            if pyc is None or (py and pyc[1].st_mtime_ns < py[1].st_mtime_ns):
                return _compilesource(py[0], "Invalid syntax in %s")
            co = _loadcompiled(pyc[0], nm)
            if co is not None:
                return co
            pyc = None
        return None

    def get_resource_reader(self, fullname):
        """Return a reader of package `fullname`'s files in its directory, or None."""
        path = getattr(sys.modules.get(fullname), '__path__', None)
        if not path or not isinstance(path[0], str):
            return None
        # Only a program's modules ask, when the standard library is at hand.
        import importlib.readers
        import types
        return importlib.readers.FileReader(
            types.SimpleNamespace(path=_os_path_join(path[0], '__init__.py')))

    def get_data(self, path):
        """Return the bytes of the file at `path`; OSError when it cannot be read."""
        with _io.open(path, 'rb') as f:
            return f.read()

    def _loadextension(self, nm, filename):
        # The interpreter's own extension loader does the dlopen and init call.
        spec = _ModuleSpec(nm, self, origin=filename)
        mod = _imp.create_dynamic(spec)
        _imp.exec_dynamic(mod)
        _setattrs(mod, spec, filename)
        return mod


class ZipOwner(Owner):
    """Serves the modules of a zip file (or of a directory inside one).

    This keeps the members of `encodings` reachable: the interpreter imported
    the package from python311.zip while it started, so its `__path__` points
    into the zip.
    """

    def __init__(self, path):
        """Raise zipimport.ZipImportError when `path` is not inside a zip file."""
        self.zip = zipimport.zipimporter(path)
        Owner.__init__(self, path)

    def getmod(self, nm):
        """Return the module `nm` (its last part) of the zip, or None."""
        try:
            ispkg = self.zip.is_package(nm)
            co = self.zip.get_code(nm)
        except zipimport.ZipImportError:
            return None
        pkgpath = None
        if ispkg:
            pkgpath = [_os_path_join(self.path, nm.rpartition('.')[2])]
        # The member's place in the zip, as the interpreter's own zip import
        # gives it: the code's recorded file name is the build machine's.
        mod = newmodule(nm, self, self.zip.get_filename(nm), pkgpath)
        if ispkg:
            mod.__importsub__ = PathImportDirector(pkgpath).getmod
        mod.__co__ = co
        return mod


# --- directors --------------------------------------------------------------

class ImportDirector(Owner):
    """The common base of the directors."""


class BuiltinImportDirector(ImportDirector):
    """Finds the modules compiled into the interpreter."""

    def __init__(self):
        ImportDirector.__init__(self, 'Builtins')

    def getmod(self, nm):
        """Return the built-in module `nm`, initialised, or None."""
        if not _imp.is_builtin(nm):
            return None
        spec = _ModuleSpec(nm, self, origin='built-in')
        mod = _imp.create_builtin(spec)
        _imp.exec_builtin(mod)
        _setattrs(mod, spec, None)
        return mod


class FrozenImportDirector(ImportDirector):
    """Finds the interpreter's frozen modules (os, codecs, stat, ... in 3.11)."""

    def __init__(self):
        ImportDirector.__init__(self, 'FrozenModules')

    def getmod(self, nm):
        """Return the frozen module `nm` (code in `__co__`) or None."""
        if not _imp.is_frozen(nm):
            return None
        co = _imp.get_frozen_object(nm)
        ispkg = _imp.is_frozen_package(nm)
        mod = newmodule(nm, self, co.co_filename, [] if ispkg else None)
        mod.__spec__.origin = 'frozen'
        if ispkg:
            mod.__importsub__ = lambda member: self.getmod(nm + '.' + member)
        mod.__co__ = co
        return mod


class RegistryImportDirector(ImportDirector):
    """Finds modules whose file is registered in the Windows registry.

    Empty wherever the registry interface is not built in (everywhere but
    Windows).
    """

    def __init__(self):
        ImportDirector.__init__(self, 'WindowsRegistry')
        self.map = {}
        if 'winreg' not in sys.builtin_module_names:
            return
        import winreg
        subkey = r"Software\Python\PythonCore\%s\Modules" % sys.winver
        for root in (winreg.HKEY_CURRENT_USER, winreg.HKEY_LOCAL_MACHINE):
            try:
                key = winreg.OpenKey(root, subkey, 0, winreg.KEY_ALL_ACCESS)
            except OSError:
                continue
            with key:
                for i in range(winreg.QueryInfoKey(key)[0]):
                    name = winreg.EnumKey(key, i)
                    with winreg.OpenKey(key, name, 0, winreg.KEY_ALL_ACCESS) as sub:
                        value = winreg.QueryValue(sub, '')
                    self.map[name] = (value, getDescr(value))
            break

    def getmod(self, nm):
        """Return the registered extension module `nm`, or None."""
        entry = self.map.get(nm)
        if entry is None:
            return None
        filename, descr = entry
        if descr is None or descr[2] != C_EXTENSION:
            raise ImportError("%s is not an extension module" % filename, name=nm)
        spec = _ModuleSpec(nm, self, origin=filename)
        mod = _imp.create_dynamic(spec)
        _imp.exec_dynamic(mod)
        _setattrs(mod, spec, filename)
        return mod


class PathImportDirector(ImportDirector):
    """Walks a list of path entries, asking one cached owner per text entry."""

    def __init__(self, pathlist=None, importers=None, ownertypes=None):
        # Without a list the director follows sys.path, even if it is rebound.
        self._followsys = pathlist is None
        ImportDirector.__init__(self, sys.path if pathlist is None else pathlist)
        self.ownertypes = _globalownertypes if ownertypes is None else ownertypes
        self.shadowpath = importers if importers else {}
        self.building = {}

    def getmod(self, nm):
        """Return the first module an entry of the path yields for `nm`, or None."""
        for thing in (sys.path if self._followsys else self.path):
            if isinstance(thing, str):
                owner = self.owner(thing)
                mod = owner.getmod(nm) if owner is not None else None
            else:
                getmod = getattr(thing, 'getmod', None)
                mod = getmod(nm) if getmod is not None else None
            if mod is not None:
                return mod
        return None

    def owner(self, path):
        """Return the cached owner of a path text, making it on first use, or None."""
        owner = self.shadowpath.get(path, UNTRIED)
        if owner is UNTRIED:
            owner = self.makeOwner(path)
            self.shadowpath[path] = owner
        return owner

    def makeOwner(self, path):
        """Return an owner made by the first owner type that accepts `path`, or None.

        While an owner is being made (which may import, and so walk this very
        path list) that path counts as having no owner.
        """
        if self.building.get(path):
            return None
        self.building[path] = 1
        try:
            for klass in self.ownertypes:
                try:
                    return klass(path)
                except Exception:
                    continue
            return None
        finally:
            del self.building[path]


_globalownertypes = [DirOwner, ZipOwner, Owner]


# --- the import manager -------------------------------------------------------

class ImportManager:
    """Imports through `metapath` and `sys.modules`; see `importHook`."""

    def __init__(self):
        self.frozen = FrozenImportDirector()
        self.metapath = [
            BuiltinImportDirector(),
            self.frozen,
            RegistryImportDirector(),
            PathImportDirector(),
        ]

    def install(self):
        """Make this manager the interpreter's import, on both roads."""
        import builtins
        builtins.__import__ = self.importHook
        # importlib.import_module and C code's PyImport_ImportModuleLevel go
        # through importlib, which asks sys.meta_path; first place, so both
        # roads give the same answer.
        sys.meta_path[:] = [f for f in sys.meta_path if not isinstance(f, ImportManagerFinder)]
        sys.meta_path.insert(0, ImportManagerFinder(self))
        _lockimportlib()

    def importHook(self, name, globals=None, locals=None, fromlist=(), level=0):
        """Import `name` like builtins.__import__; return the module to bind.

        Raises ModuleNotFoundError ("No module named %s") when a part is found
        nowhere, ImportError for a from-list member of a package that does
        not exist or a relative import without a fitting package, and
        whatever a module's code raises while it runs.
        """
        if level == 0 and name:
            mod = self._fastpath(name, fromlist)
            if mod is not None:
                return mod
        try:
            with _lock:
                return self._importHook_unlocked(name, globals, fromlist, level)
        except BaseException as e:
            # A bare raise adds no frame of its own: the traceback goes on
            # from the import statement straight to the module's own code.
            e.__traceback__ = _withoutownframes(e.__traceback__)
            raise

    def _fastpath(self, name, fromlist):
        # Given a level-0 import, return what it gives when every module it
        # names is complete in sys.modules and needs no from-list work;
        # otherwise None (take the lock and walk).
        mod = sys.modules.get(name)
        if mod is None or name in _running:
            return None
        if fromlist:
            return None if hasattr(mod, '__path__') else mod
        if '.' not in name:
            return mod
        head = name.partition('.')[0]
        top = sys.modules.get(head)
        if top is None or head in _running:
            return None
        return top

    def _importHook_unlocked(self, name, globals, fromlist, level):
        if not isinstance(name, str):
            raise TypeError("module name must be str, not %s" % type(name).__name__)
        if level < 0:
            raise ValueError("level must be >= 0")
        context = None
        if level > 0:
            context = _resolvepackage(globals, level)
            if sys.modules.get(context) is None:
                self._importHook_unlocked(context, None, None, 0)
        elif not name:
            raise ValueError("Empty module name")
        nmparts = namesplit(name)
        i, ctx, fqname, negative = self._walk(nmparts, context)
        if i < len(nmparts):
            if i > 0 and hasattr(sys.modules[ctx], nmparts[i]):
                return self._top(context, nmparts)
            # A failure is not remembered, but a None someone else stored
            # keeps blocking the name.
            if negative:
                sys.modules.pop(fqname, None)
            raise _notfound(fqname)
        if not fromlist:
            return self._top(context, nmparts)
        bottommod = sys.modules[ctx]
        if hasattr(bottommod, '__path__'):
            self._importfromlist(bottommod, ctx, fromlist)
        return bottommod

    def _walk(self, nmparts, context):
        # Given name parts and a package context (None: top level), import each
        # part in turn.  Return (parts found, full name of the last found,
        # full name where the walk stopped, whether it stored that None).
        ctx = context
        fqname = ctx
        for i, nm in enumerate(nmparts):
            fqname = ctx + '.' + nm if ctx else nm
            mod = sys.modules.get(fqname, UNTRIED)
            negative = False
            if mod is UNTRIED:
                mod = self.doimport(nm, ctx, fqname)
                negative = mod is None
            if mod is None:
                return i, ctx, fqname, negative
            ctx = fqname
        return len(nmparts), ctx, fqname, False

    def _top(self, context, nmparts):
        # Return the module a plain import binds: the first part, qualified
        # by the package context of a relative import.
        if not nmparts:
            return sys.modules[context]
        return sys.modules[context + '.' + nmparts[0] if context else nmparts[0]]

    def _importfromlist(self, package, pkgname, fromlist):
        # Import each from-list name that the package lacks as an attribute as
        # a member; "*" stands for the package's __all__ (nothing without it).
        names = list(fromlist)
        i = 0
        while i < len(names):
            nm = names[i]
            if nm == '*':
                names[i:i + 1] = list(getattr(package, '__all__', ()))
                if i >= len(names):
                    break
                nm = names[i]
            i += 1
            if hasattr(package, nm):
                continue
            fqname = pkgname + '.' + nm
            mod = sys.modules.get(fqname, UNTRIED)
            if mod is UNTRIED:
                mod = self.doimport(nm, pkgname, fqname)
            if mod is None:
                raise ImportError("%s not found in %s" % (nm, pkgname), name=fqname)

    def doimport(self, nm, parentnm, fqname):
        """Import the single part `nm` (of package `parentnm`, or top-level).

        Registers the module as `fqname` and then runs its code; returns the
        module, or None after storing a negative entry under `fqname` (no
        entry when the parent is not a package).  A module whose code raises
        is taken out of sys.modules again, as python3 does, so that the next
        import runs it afresh; its package never gets it as an attribute.
        """
        parent = None
        if parentnm:
            parent = sys.modules[parentnm]
            if not hasattr(parent, '__path__'):
                return None
        # Finders put in front of the manager on sys.meta_path come first,
        # as importlib would ask them (setuptools serves distutils so).
        mod = self._askmetapath(fqname, parentnm, before=True)
        if mod is not None:
            return mod
        mod = self._find(nm, parentnm, fqname)
        if mod is None:
            mod = self._askmetapath(fqname, parentnm, before=False)
            if mod is not None:
                return mod
            sys.modules[fqname] = None
            return None
        _rename(mod, fqname)
        co = mod.__dict__.pop('__co__', None)
        if co is not None:
            _noteloadersource(mod, co)
        # Marked as running before it is registered: the lock-free fast path
        # must never hand out a module whose code has not run yet.
        if co is not None:
            _running.add(fqname)
        sys.modules[fqname] = mod
        if sys.flags.verbose:
            _trace("import %s # from %s" % (fqname, getattr(mod, '__loader__', None)))
        if co is not None:
            try:
                exec(co, mod.__dict__)
            except BaseException:
                sys.modules.pop(fqname, None)
                raise
            finally:
                _running.discard(fqname)
        # A module may have put another object in its place while it ran.
        mod = sys.modules.get(fqname, mod)
        if parent is not None:
            setattr(parent, nm, mod)
        if fqname == 'linecache':
            _filllinecache(mod)
        adapt = afterimport.get(fqname)
        if adapt is not None:
            adapt(mod)
        return mod

    def _askmetapath(self, fqname, parentnm, before):
        # Ask the finders other libraries put on sys.meta_path, as importlib
        # would: those in front of the manager's own finder before the
        # directors, those behind it (six serves six.moves from one) for what
        # no director found.  importlib's own finders are left out: the
        # directors stand for them.  Returns the module, loaded and
        # registered, or None.
        path = getattr(sys.modules[parentnm], '__path__', None) if parentnm else None
        finders = list(sys.meta_path)
        ours = [i for i, f in enumerate(finders) if isinstance(f, ImportManagerFinder)]
        if before:
            finders = finders[:ours[0]] if ours else []
        elif ours:
            finders = finders[ours[0] + 1:]
        for finder in finders:
            if isinstance(finder, ImportManagerFinder) or _isimportlibfinder(finder):
                continue
            find_spec = getattr(finder, 'find_spec', None)
            if find_spec is not None:
                spec = find_spec(fqname, path)
                if spec is None:
                    continue
                # A finder may have imported the module while it looked.
                mod = sys.modules.get(fqname)
                if mod is None:
                    mod = _frozen_importlib._load_unlocked(spec)
            elif hasattr(finder, 'find_module'):
                loader = finder.find_module(fqname, path)
                if loader is None:
                    continue
                mod = loader.load_module(fqname)
            else:
                continue
            if parentnm:
                setattr(sys.modules[parentnm], fqname.rpartition('.')[2], mod)
            return mod
        return None

    def _find(self, nm, parentnm, fqname):
        # Given one part `nm` of package `parentnm` (a package, or None for
        # the top level), return the new module an owner or director makes
        # for it, or None.  Nothing is registered or run.
        if not parentnm:
            for director in self.metapath:
                mod = director.getmod(nm)
                if mod is not None:
                    return mod
            return None
        # Python 3.11 freezes members of packages that are not frozen
        # themselves (importlib.machinery); frozen wins, as in the interpreter.
        mod = self.frozen.getmod(fqname)
        if mod is not None:
            return mod
        parent = sys.modules[parentnm]
        importfunc = getattr(parent, '__importsub__', None)
        if importfunc is None:
            importfunc = self._foreignimporter(parent, parentnm)
            parent.__importsub__ = importfunc
        return importfunc(nm)

    def findcode(self, fqname):
        """Return a new module for the full name `fqname`, made but neither
        registered nor run (its code in `__co__`), or None.

        Its package is imported first; raises what that import raises.  This
        is how a module is found to be run as the main module (`-m`).
        """
        with _lock:
            parentnm = packagename(fqname)
            if parentnm:
                self._importHook_unlocked(parentnm, None, None, 0)
                if not hasattr(sys.modules[parentnm], '__path__'):
                    return None
            mod = self._find(fqname.rpartition('.')[2], parentnm, fqname)
            if mod is not None:
                _rename(mod, fqname)
            return mod

    def importinto(self, mod):
        """Find module `mod.__name__` and run its code in `mod`, which stands
        in sys.modules already (a module whose import was put off); return
        False when no director finds it.

        Raises what the module's code raises.
        """
        fqname = mod.__name__
        with _lock:
            found = self.findcode(fqname)
            if found is None:
                return False
            mod.__dict__.update(found.__dict__)
            co = mod.__dict__.pop('__co__', None)
            if co is None:
                return True
            _noteloadersource(mod, co)
            _running.add(fqname)
            try:
                exec(co, mod.__dict__)
            finally:
                _running.discard(fqname)
            return True

    def _foreignimporter(self, parent, parentnm):
        # Given a package made by other means (encodings, imported by the
        # interpreter from python311.zip at start-up), return a member
        # importer: its __path__ first, then the archives on sys.path, which
        # list members under their full dotted name.
        director = PathImportDirector(parent.__path__)
        pathdirector = self.metapath[-1]

        def getmod(nm):
            mod = director.getmod(nm)
            if mod is not None:
                return mod
            for thing in list(sys.path):
                owner = pathdirector.owner(thing) if isinstance(thing, str) else None
                if getattr(owner, 'fullnames', False):
                    mod = owner.getmod(parentnm + '.' + nm)
                    if mod is not None:
                        return mod
            return None
        return getmod

    def findmodule(self, fqname):
        """Import the full name `fqname` as importlib asks it; return it or None.

        A name found nowhere leaves no negative entry of this search behind.
        """
        with _lock:
            i, ctx, stopped, negative = self._walk(namesplit(fqname), None)
            if ctx != fqname:
                if negative:
                    sys.modules.pop(stopped, None)
                return None
            return sys.modules.get(fqname)


class ImportManagerFinder:
    """The sys.meta_path finder that hands importlib the manager's modules."""

    def __init__(self, manager):
        self.manager = manager

    def find_spec(self, fullname, path=None, target=None):
        """Return a ModuleSpec for the module the manager imports as `fullname`, or None."""
        # importlib calls finders holding its global import lock; a thread
        # that holds ours may need that one, so it is let go while we wait.
        released = _releaseimportlock()
        try:
            mod = self.manager.findmodule(fullname)
        except BaseException as e:
            e.__traceback__ = _withoutownframes(e.__traceback__)
            raise
        finally:
            for _ in range(released):
                _imp.acquire_lock()
        if mod is None:
            return None
        spec = getattr(mod, '__spec__', None)
        if spec is None or not hasattr(spec.loader, 'create_module'):
            spec = _ModuleSpec(fullname, Owner(fullname))
        return spec

    def invalidate_caches(self):
        """Do nothing: directory owners look afresh on every lookup."""


# Callables by full module name, each given the module once its code has run
# through the manager: adapters that teach a library about the archives
# (pkg_resources knows path entries and loaders only by their classes).
afterimport = {}


# --- errors -----------------------------------------------------------------

# Callables given a full name found nowhere that may return advice to append
# to the error (the archive owners know what was left out of the package).
missinghints = []


def _notfound(fqname):
    # Return the ModuleNotFoundError for a name found nowhere.
    return ModuleNotFoundError("No module named %s%s" % (fqname, _advice(fqname) or ''),
                               name=fqname)


def _advice(fqname):
    # Return the first hint's advice for a name found nowhere, or None.
    for hint in missinghints:
        advice = hint(fqname)
        if advice:
            return advice
    return None


def _isimportlibfinder(finder):
    # importlib's own finders (classes or instances) by the module that defines them.
    module = getattr(finder, '__module__', None) or getattr(type(finder), '__module__', '')
    return module in ('_frozen_importlib', '_frozen_importlib_external',
                      'importlib._bootstrap', 'importlib._bootstrap_external', 'zipimport')


# --- names ------------------------------------------------------------------

def namesplit(s):
    """Return the parts of a dotted name; a final empty part is dropped."""
    if not s:
        return []
    parts = s.split('.')
    if parts[-1] == '':
        parts.pop()
    return parts


def packagename(s):
    """Return the text before the last "." of `s`, or ""."""
    return s.rpartition('.')[0]


def getpathext(fnm):
    """Return the text from the last "." of `fnm` to its end, or ""."""
    i = fnm.rfind('.')
    return fnm[i:] if i >= 0 else ''


def getDescr(fnm):
    """Return the (suffix, mode, kind) triple for the file's extension, or None."""
    ext = getpathext(fnm)
    for triple in _suffixes():
        if triple[0] == ext:
            return triple
    return None


def newmodule(nm, loader, filename, pkgpath=None):
    """Return a new module `nm` made by the owner `loader` from code of `filename`.

    With `pkgpath` (a list) the module is a package searching that list.
    """
    mod = _module_type(nm)
    spec = _ModuleSpec(nm, loader, origin=filename, is_package=pkgpath is not None)
    if pkgpath is not None:
        mod.__path__ = pkgpath
        spec.submodule_search_locations = pkgpath
    _setattrs(mod, spec, filename)
    return mod


# --- private helpers -----------------------------------------------------------

def _setattrs(mod, spec, filename):
    # Give a module the import attributes Python 3 code expects; no compiled
    # file is ever written for it.
    mod.__spec__ = spec
    mod.__loader__ = spec.loader
    mod.__package__ = spec.parent
    mod.__cached__ = None
    if filename is not None:
        mod.__file__ = filename


def _rename(mod, fqname):
    # Owners of package members know only the short name; the manager knows
    # the full one.
    mod.__name__ = fqname
    spec = getattr(mod, '__spec__', None)
    if spec is not None:
        spec.name = fqname
        mod.__package__ = spec.parent


def _resolvepackage(globals, level):
    # Given the importer's namespace and a level >= 1, return the package a
    # relative import starts from; raise ImportError without one.
    globals = globals or {}
    package = globals.get('__package__')
    if package is None:
        spec = globals.get('__spec__')
        if spec is not None:
            package = spec.parent
        else:
            name = globals.get('__name__') or ''
            package = name if '__path__' in globals else name.rpartition('.')[0]
    if not package:
        raise ImportError("attempted relative import with no known parent package")
    bits = package.rsplit('.', level - 1)
    if len(bits) < level:
        raise ImportError("attempted relative import beyond top-level package")
    return bits[0]


# --- sources for tracebacks and warnings ---------------------------------------
#
# Modules of an archive name files inside the executable, which no file on
# disk can stand for: linecache finds none and asks the module's loader, as
# for a module of a zip.  A warning gives linecache no module to ask, so
# every such file gets a lazy entry in linecache once it is imported (until
# then they wait here).  The main script names its file beside the
# executable, which may exist: its entry is a complete one, which linecache
# never checks against the disk.

_waitingsources = {}


def notesource(filename, get_source, name):
    """Let linecache find the source of `filename` as get_source(name) gives it."""
    _addsource(filename, (lambda: get_source(name),))


def pinsource(filename, source):
    """Let linecache give `source` (bytes) for `filename`, whatever is on disk."""
    _addsource(filename, source)


def _addsource(filename, entry):
    # Given a lazy linecache entry, or a source (bytes) to make a complete
    # one of, which wins over the disk: put it in linecache's cache, or keep
    # it until linecache has one (decoding a source needs tokenize, which
    # comes with linecache).
    linecache = sys.modules.get('linecache')
    cache = getattr(linecache, 'cache', None)
    if cache is None or 'linecache' in _running:
        _waitingsources[filename] = entry
    elif isinstance(entry, tuple):
        cache.setdefault(filename, entry)
    else:
        text = _frozen_importlib_external.decode_source(entry)
        cache[filename] = (len(text), None, [line + '\n' for line in text.splitlines()], filename)


def _noteloadersource(mod, co):
    # Given a module about to run and its code, note where its source is
    # when its loader has it.
    get_source = getattr(getattr(mod, '__loader__', None), 'get_source', None)
    if get_source is not None and not isinstance(mod.__loader__, type):
        notesource(co.co_filename, get_source, mod.__name__)


def _filllinecache(linecache):
    # linecache has just been imported: give it what waited.
    waiting = list(_waitingsources.items())
    _waitingsources.clear()
    for filename, entry in waiting:
        _addsource(filename, entry)


def _withoutownframes(tb):
    # Given a traceback, return it without the frames of the import runtime
    # (this module's and the archive's), which python3's tracebacks lack too.
    own = [globals()]
    archive = sys.modules.get('archive')
    if archive is not None:
        own.append(archive.__dict__)
    return withoutframes(tb, own)


def withoutframes(tb, namespaces):
    """Return the traceback `tb` without the entries of code run in `namespaces`."""
    kept = []
    while tb is not None:
        if not any(tb.tb_frame.f_globals is ns for ns in namespaces):
            kept.append(tb)
        tb = tb.tb_next
    for first, second in zip(kept, kept[1:]):
        first.tb_next = second
    if kept:
        kept[-1].tb_next = None
    return kept[0] if kept else None


# --- compiled files and sources ---------------------------------------------
#
# One set of checks for every compiled file the runtime reads, after
# importlib's own: each refuses with ImportError (EOFError for a header cut
# short) and traces the reason under the verbose option.  Callers turn a
# refusal into "use the source instead" or "not found".

def _classify_pyc(data, name):
    # Given a compiled file's bytes, return the flags of its header.  Raise
    # ImportError for another interpreter's magic or unknown flags, EOFError
    # when the header is cut short.
    magic = data[:4]
    if magic != MAGIC:
        _refuse("bad magic number in %r: %r" % (name, magic), name)
    if len(data) < PYC_HEADER_LENGTH:
        message = "reached EOF while reading pyc header of %r" % name
        _trace("# " + message)
        raise EOFError(message)
    flags = int.from_bytes(data[4:8], 'little')
    if flags & ~_PYC_FLAGS:
        _refuse("invalid flags %r in %r" % (flags, name), name)
    return flags


def _validate_timestamp_pyc(data, source_mtime, source_size, name):
    # Given a timestamp-based compiled file's bytes, raise ImportError unless
    # its header records the source's modification time and size (each
    # taken modulo 2**32, as the header stores them).
    if int.from_bytes(data[8:12], 'little') != int(source_mtime) & 0xFFFFFFFF:
        _refuse("bytecode is stale for %r" % name, name)
    if int.from_bytes(data[12:16], 'little') != source_size & 0xFFFFFFFF:
        _refuse("bytecode is stale for %r" % name, name)


def _compile_bytecode(data, name, bytecode_path):
    # Given the marshalled code after a compiled file's header, return the
    # code object; raise ImportError for damaged data or another object.
    try:
        co = marshal.loads(data)
    except (EOFError, ValueError, TypeError, SystemError):
        _refuse("bad marshal data in %r" % bytecode_path, name, bytecode_path)
    if not isinstance(co, _code_type):
        _refuse("Non-code object in %r" % bytecode_path, name, bytecode_path)
    _trace("# code object from %r" % bytecode_path)
    return co


def _readcompiled(path, name):
    # Given a compiled file, return its bytes; raise ImportError when it
    # cannot be read (silently when it does not exist).
    try:
        with _io.open(path, 'rb') as f:
            return f.read()
    except FileNotFoundError:
        raise ImportError("no compiled file %r" % path, name=name, path=path) from None
    except OSError as e:
        _refuse("cannot read %r: %s" % (path, e.strerror), name, path)


def _loadcompiled(path, name):
    # Given a compiled file, return its code object, or None when it cannot
    # be read, is damaged, or was written by another interpreter version.
    try:
        data = _readcompiled(path, name)
        _classify_pyc(data, name)
        return _compile_bytecode(memoryview(data)[PYC_HEADER_LENGTH:], name, path)
    except (ImportError, EOFError):
        return None


def _compilesource(path, message, filename=None):
    # Given a source file, return its code, compiled under `filename` (the
    # path itself by default); on a syntax error print `message` with the
    # path and the error's arguments, then re-raise it naming the file that
    # holds the fault.  Read as bytes so that the file's own encoding
    # declaration holds.
    with _io.open(path, 'rb') as f:
        source = f.read() + b'\n'
    try:
        return compile(source, path if filename is None else filename, 'exec',
                       dont_inherit=True)
    except SyntaxError as e:
        print(message % path)
        print(e.args)
        e.filename = path
        raise


def _refuse(message, name, path=None):
    # Trace why a compiled file is not used, then raise ImportError for it.
    _trace("# " + message)
    raise ImportError(message, name=name, path=path)


def _stat_or_none(path):
    # Return the stat result of `path`, or None when it cannot be stat'ed.
    # Most names a lookup tries do not exist; access() says so without the
    # cost of raising an OSError, so only names that exist are stat'ed.
    try:
        return _os_stat(path) if _os_exists(path, 0) else None
    except (OSError, ValueError):
        return None


def pathisdir(pathname):
    """Return True when `pathname` can be stat'ed and is a directory."""
    st = _stat_or_none(pathname)
    return st is not None and (st.st_mode & _STAT_TYPE_MASK) == _STAT_DIRECTORY


def _lockimportlib():
    # importlib holds a lock of its own per module while it asks the finders,
    # and ours finds through the manager under our lock.  A thread holding
    # ours whose module code imports that same module through importlib would
    # wait for the other thread, and it for us: the two locks must always be
    # taken in one order, ours first.
    find_and_load = _frozen_importlib._find_and_load
    if getattr(find_and_load, '__wrapped__', None) is not None:
        return

    def _find_and_load(name, import_):
        with _lock:
            try:
                return find_and_load(name, import_)
            except ModuleNotFoundError as e:
                advice = _advice(name) if e.name == name else None
                if not advice:
                    raise
                e.msg = e.args[0] + advice if e.args else advice
                e.args = (e.msg,)
                raise
    _find_and_load.__wrapped__ = find_and_load
    _frozen_importlib._find_and_load = _find_and_load


def _releaseimportlock():
    # Release every level of importlib's global import lock this thread
    # holds; return how many, so the caller can take them again.
    count = 0
    while True:
        try:
            _imp.release_lock()
        except RuntimeError:
            return count
        count += 1


def _trace(message):
    # Tracing only under the interpreter's verbose flag (-v, or the "v" option).
    if sys.flags.verbose:
        sys.stderr.write(message + '\n')


def _os_bootstrap():
    # Fix the file-system helpers from the interpreter's built-in
    # operating-system module: the standard os module lives in the archive.
    global _os_stat, _os_exists, _os_getcwd, _os_path_join, _os_path_dirname
    for modname, sep in (('posix', '/'), ('nt', '\\'), ('dos', '\\'), ('os2', '\\')):
        if modname in sys.builtin_module_names:
            break
    else:
        raise ImportError("no os specific module found")
    osmod = __import__(modname)
    seps = '/' + sep

    def join(a, b):
        if a == '':
            return b
        if a[-1] in seps:
            return a + b
        return a + sep + b

    def dirname(a):
        for i in range(len(a) - 1, -1, -1):
            if a[i] in seps:
                return a[:i]
        return ''

    _os_stat = osmod.stat
    _os_exists = osmod.access
    _os_getcwd = osmod.getcwd
    _os_path_join = join
    _os_path_dirname = dirname


_os_bootstrap()
