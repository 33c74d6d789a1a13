"""Module archives: read them in place, and serve modules from them.

A module archive holds marshalled code objects under their full dotted module
names, with a directory (the TOC, a marshalled dictionary) at its end.  The
compressed form (`ZlibArchive`, magic "PYZ\\0") is the one the package carries:
the launcher puts "<executable>?<offset>" on sys.path, and `PYZOwner` serves
modules and packages from the archive found at that offset of the executable.
A package may hold its archive compressed as a whole; the launcher then
unpacks it next to the binaries (into the user's cache), and
sys._zok["archives"] maps the path entry to that copy, which is read instead.

A package whose packages have data files also carries a file tree, which the
launcher writes out beside the binaries: those packages' data files and
sources, laid out as in their source trees.  sys._zok["files"] maps the path
entry to that directory, and the archive's modules then lie in it: module
"pkg.mod" is "<files>/pkg/mod.py", so that code which opens files next to its
own `__file__` finds them there.  Code still comes from the archive.

Header of a compressed archive, at its start:
    0  4  b"PYZ\\0"
    4  4  the compiled-code magic of the interpreter that wrote it
    8  4  TOC position from the archive start, signed, little-endian
   12  4  zlib level of the entries, signed, big-endian (0: stored)

The TOC maps each name to (ispkg, position, length) of its compressed code;
a module built from source also carries (source position, source length),
the compressed source stored right after the code, so that tracebacks and
`inspect` show its lines where no file of it exists.

Like `iu`, this module runs before any archive is mounted: at its top level it
imports only built-in and frozen modules (and `iu`, which the launcher has
registered already).  zlib is imported when a compressed archive is opened.
Archives are written by the packer (tools/archivewriter.py), to the
constants defined here.
"""

import marshal                              # entries and TOC
import _imp                                 # _fix_co_filename
import posix                                # pread: one call per entry
import _io                                  # open() without the io package
import _frozen_importlib_external           # decode_source
import iu                                   # owners and path director

# --- constants ------------------------------------------------------------

# Members that are not modules have names no module can have: the data files
# of packages and distribution metadata under "/" ("/pkg/data/x.json",
# "/six-1.16.0.egg-info/PKG-INFO"), the packer's notes under "?".
DATA_PREFIX = '/'
NOTE_PREFIX = '?'
LEFTOUT_NOTE = '?leftout'

# Byte orders of the header's two numbers: the TOC position and the level.
TOCPOS_ORDER = 'little'
LEVEL_ORDER = 'big'

# The real zlib module once an archive needed it; see `_choosezlib`.
zlib = None

# Bytes read for the TOC at first; most TOCs fit.
_TOC_FIRST_READ = 64 * 1024
# What marshal raises for data it cannot turn into objects, besides EOFError
# for data cut short.  A damaged code object's fields can reach the code
# constructor's own checks, which raise SystemError; a damaged count makes
# marshal size a list before it reads one item, which can fail for memory.
_MARSHAL_ERRORS = (ValueError, TypeError, SystemError, MemoryError)


# --- archives ---------------------------------------------------------------

class DummyZlib:
    """Stands in for zlib where entries are stored uncompressed."""

    def decompress(self, data):
        """Return `data` unchanged."""
        return data

    def compress(self, data, lvl):
        """Return `data` unchanged."""
        return data


class Archive:
    """The plain module archive (magic "PYL\\0"): uncompressed entries.

    Made with a path it is a reader (file open, header checked, TOC loaded);
    made without one it holds nothing.
    """

    MAGIC = b'PYL\0'
    HDRLEN = 12
    TOCPOS = 8
    TRLLEN = 0
    TOCTMPLT = {}
    # A TOC value: (ispkg, position); its entry runs up to the next one.
    SPANS = ()
    ENTRYLENGTH = (2,)

    def __init__(self, path=None, start=0, copy=None):
        """Open the archive at `start` of file `path`, or make an empty archive object.

        With `copy`, the archive is that whole file instead (the launcher's
        unpacked copy of an archive that `path` holds compressed); messages
        still name `path`.  Raises OSError when the file cannot be opened,
        RuntimeError for a bad magic or another interpreter's archive,
        EOFError or ValueError for a damaged header or TOC.
        """
        self.toc = None
        self.path = path
        self.start = 0 if copy is not None else start
        self.pymagic = iu.MAGIC
        self.lib = None
        if path is None:
            return
        self.lib = _io.open(path if copy is None else copy, 'rb')
        try:
            self.checkmagic()
            self.loadtoc()
        except BaseException:
            self.lib.close()
            raise

    # --- reading ---

    def checkmagic(self):
        """Check the header at `start`; raise RuntimeError on a mismatch."""
        self.lib.seek(self.start)
        if self.lib.read(len(self.MAGIC)) != self.MAGIC:
            raise RuntimeError("%s is not a valid %s archive file"
                               % (self.path, type(self).__name__))
        if self.lib.read(len(self.pymagic)) != self.pymagic:
            raise RuntimeError("%s has version mismatch to dll" % self.path)
        self._readint(4, TOCPOS_ORDER)      # the TOC position, read by loadtoc

    def loadtoc(self):
        """Read the TOC position and unmarshal the TOC into `toc`.

        Raises EOFError when the file ends before the TOC does, ValueError
        for a TOC position or TOC that cannot be this archive's.  Every
        entry's position and length are checked here against the archive,
        so nothing outside it is ever read for an entry.
        """
        self.lib.seek(self.start + self.TOCPOS)
        tocpos = self._readint(4, TOCPOS_ORDER)
        size = posix.fstat(self.lib.fileno()).st_size
        if tocpos < self.HDRLEN:
            raise ValueError("%s has a damaged table of contents" % self.path)
        if self.start + tocpos >= size:
            raise EOFError("%s: archive is cut short before its table of contents" % self.path)
        toc = self._readtoc(self.start + tocpos, size)
        if not self._validtoc(toc, tocpos):
            raise ValueError("%s has a damaged table of contents" % self.path)
        self.toc = toc
        self.tocpos = tocpos

    def extract(self, name):
        """Return (ispkg, code object) for a full dotted name, or None.

        Raises EOFError or ValueError for a damaged entry.
        """
        ispkg, pos = self.toc.get(name, (0, None))
        if pos is None:
            return None
        return ispkg, self._code(posix.pread(self.lib.fileno(), self.tocpos - pos,
                                             self.start + pos))

    def contents(self):
        """Return the list of module names in the TOC."""
        return list(self.toc)

    def _readtoc(self, at, size):
        # The TOC's length is recorded nowhere: unmarshal a first piece, and
        # a larger one while the TOC runs past it, up to the file's end.
        # From bytes, marshal checks every length against what it holds.
        length = _TOC_FIRST_READ
        while True:
            data = posix.pread(self.lib.fileno(), length, at)
            try:
                return marshal.loads(data)
            except EOFError:
                if at + len(data) >= size:
                    raise EOFError("%s: table of contents is cut short" % self.path) from None
            except _MARSHAL_ERRORS:
                raise ValueError("%s has a damaged table of contents" % self.path) from None
            length *= 4

    def _validtoc(self, toc, tocpos):
        # Return whether `toc` is a dictionary of names to entries of this
        # kind whose data lie between the header and the TOC.
        if type(toc) is not dict:
            return False
        for name, entry in toc.items():
            if type(name) is not str or type(entry) is not tuple \
                    or len(entry) not in self.ENTRYLENGTH:
                return False
            for value in entry:
                if type(value) is not int and type(value) is not bool:
                    return False
            if entry[0] not in (0, 1):
                return False
            if not self.SPANS and not self.HDRLEN <= entry[1] < tocpos:
                return False
            for at in self.SPANS:
                if at + 1 < len(entry) and not (
                        self.HDRLEN <= entry[at] and 0 <= entry[at + 1]
                        and entry[at] + entry[at + 1] <= tocpos):
                    return False
        return True

    def _code(self, data):
        # Given an entry's marshalled code, return the code object; raise
        # EOFError or ValueError when the data hold none.
        try:
            co = marshal.loads(data)
        except _MARSHAL_ERRORS:
            raise ValueError("%s holds a damaged module" % self.path) from None
        if not isinstance(co, iu._code_type):
            raise ValueError("%s holds a damaged module" % self.path)
        return co

    def _readint(self, size, byteorder):
        # Read one signed integer of `size` bytes; EOFError when cut short.
        data = self.lib.read(size)
        if len(data) != size:
            raise EOFError("%s: archive header is cut short" % self.path)
        return int.from_bytes(data, byteorder, signed=True)


class ZlibArchive(Archive):
    """The compressed module archive (magic "PYZ\\0"), readable inside a larger file."""

    MAGIC = b'PYZ\0'
    HDRLEN = 16
    TOCPOS = 8
    TRLLEN = 0
    TOCTMPLT = {}
    LEVEL = 9
    # A TOC value: (ispkg, position, length), and for a module built from
    # source (source position, source length) after it.
    SPANS = (1, 3)
    ENTRYLENGTH = (3, 5)

    def __init__(self, path=None, offset=None, level=9):
        """Open the archive named by `path`, or make an empty archive object.

        Without `offset`, the text after the rightmost "?" of `path` is the
        archive's offset in the file ("prog?30208"); ValueError when it is not
        an integer.  Otherwise as `Archive`.
        """
        copy = None
        if path is None:
            offset = 0
        elif offset is None:
            copy = _unpackedcopy(path)
            path, offset = _splitoffset(path)
        self.LEVEL = level
        Archive.__init__(self, path, offset, copy)
        # Kept per archive: one module-wide choice would switch an open level-9
        # archive to pass-through when a level-0 archive is opened after it.
        self.zlib = _choosezlib(self.LEVEL)

    def checkmagic(self):
        """Check the header as `Archive` does, then read `LEVEL` from it."""
        Archive.checkmagic(self)
        self.LEVEL = self._readint(4, LEVEL_ORDER)

    def extract(self, name):
        """Return (ispkg, code object) for a full dotted name, or None.

        Raises zlib.error, EOFError or ValueError for a damaged entry.
        """
        ispkg, pos, length = self.toc.get(name, (0, None, 0))[:3]
        if pos is None:
            return None
        return ispkg, self._code(self._read(pos, length))

    def source(self, name):
        """Return the source bytes stored for a full dotted name, or None.

        Raises zlib.error for a damaged entry.
        """
        entry = self.toc.get(name, ())
        if len(entry) < 5:
            return None
        return self._read(entry[3], entry[4])

    def _read(self, pos, length):
        # One positioned read: no seek, no copy through the file's buffer, and
        # no shared file position for two readers to move under each other.
        # The TOC's checks keep it inside the archive.
        data = posix.pread(self.lib.fileno(), length, self.start + pos)
        if len(data) != length:
            raise EOFError("%s is cut short" % self.path)
        return self.zlib.decompress(data)

    def extract_data(self, name):
        """Return the bytes of data member `name` ("/pkg/file.txt"), or None."""
        entry = self.toc.get(name)
        if entry is None or name[:1] not in (DATA_PREFIX, NOTE_PREFIX):
            return None
        return self._read(entry[1], entry[2])

    def datanames(self):
        """Return the sorted names of the data members."""
        names = getattr(self, '_datanames', None)
        if names is None:
            names = self._datanames = sorted(
                n for n in self.toc if n[:1] == DATA_PREFIX)
        return names


# --- owners ------------------------------------------------------------------

class PYZOwner(iu.Owner):
    """Owner of an archive path entry ("<file>?<offset>", or a standalone archive).

    The archive's modules lie inside the file that holds it, as a zip's lie
    inside the zip: module "pkg.mod" is "<file>/pkg/mod.py" (`root` is the
    file's name), and package "pkg" searches the one directory "<file>/pkg".
    When the package has a file tree on disk (`files`), the packages with
    data files lie there instead, as installed packages lie in a directory:
    module "pkg.mod" is "<files>/pkg/mod.py", a file on disk.
    """

    # Members are asked for under their full dotted names (see iu.ImportManager).
    fullnames = True

    def __init__(self, path):
        """Open the archive; raise whatever ZlibArchive raises."""
        self.pyz = ZlibArchive(path)
        iu.Owner.__init__(self, path)
        self.root = path.rpartition('?')[0] or path
        # The file tree on disk, and the top-level packages that have their
        # directories there (those with data files); None when there is none.
        self.files = _filesdir(path)
        self._treetops = _listnames(self.files) if self.files else frozenset()
        self._finders = {}
        self._tree = None
        self._members = None
        self._extracted = None
        _opened(self)

    # The directories in which the extension members of archived packages
    # lie as dotted files, set by the bootstrap script from the directories
    # the launcher trusts; None for an archive opened on its own, whose
    # packages look beside it.
    bindirs = None

    def _binarydirs(self):
        # Return where dotted extension members are looked for.
        if self.bindirs is None:
            return [_localdir(self.path)]
        return list(self.bindirs)

    def getmod(self, nm):
        """Return a new module for the full dotted name `nm`, or None.

        A package searches, in order: this archive, then dotted files
        ("<package>.<member>.so", ...) in the launcher's own directories (the
        work directory the binaries were written to, and the executable's
        directory when no other user can write it).  Never the
        directory its code was built in: on the build machine that would
        quietly serve members that were never packed, and elsewhere mix in
        another copy of the package.  Raises ImportError when the archive's
        entry for `nm` is damaged.
        """
        if nm[:1] in (DATA_PREFIX, NOTE_PREFIX):
            return None
        try:
            found = self.pyz.extract(nm)
        except _entryerrors() as e:
            raise ImportError("%s: the archive's entry for %s is damaged (%s)"
                              % (self.path, nm, e), name=nm, path=self.path) from None
        if found is None:
            return None
        ispkg, co = found
        # Code built from source names its file relative to the archive: the
        # module's file lies inside the executable, as a zip's modules lie
        # inside the zip, where no file on disk can stand for it.
        filename = co.co_filename
        if filename[:1] not in ('/', '\\', '<'):
            filename = iu._os_path_join(self.rootof(nm), filename)
            _imp._fix_co_filename(co, filename)
        if not ispkg:
            mod = iu.newmodule(nm, self, filename)
            mod.__co__ = co
            return mod
        finder = self.finder_for_package(nm)
        pkgpath = [finder.path]
        mod = iu.newmodule(nm, self, filename, pkgpath)
        # A directory the program adds to __path__ is searched as a directory.
        mod.__importsub__ = iu.PathImportDirector(pkgpath, {finder.path: finder},
                                                  [iu.DirOwner]).getmod
        mod.__co__ = co
        return mod

    def finder_for_package(self, package):
        """Return the ArchiveFinder of `package`'s members ("" for the top level)."""
        finder = self._finders.get(package)
        if finder is None:
            importers = []
            if package:
                importers.append(PkgInPYZImporter(package, self))
                for directory in self._binarydirs():
                    try:
                        importers.append(ExtInPkgImporter(directory, package))
                    except ValueError:
                        pass                # gone since the launcher named it
            finder = self._finders[package] = ArchiveFinder(self, package, importers)
        return finder

    def rootof(self, fullname):
        """Return the directory module `fullname`'s files lie under: the file
        tree for a package with data files, else the archive's own file."""
        if self.files is not None and fullname.partition('.')[0] in self._treetops:
            return self.files
        return self.root

    def _relative(self, path):
        # Given a path below `root` or the file tree, return the part below
        # it ("pkg/data.txt"), "" for the top itself, or None.
        for top in (self.root, self.files):
            if top is None:
                continue
            if path == top:
                return ''
            if path.startswith(top + '/'):
                return path[len(top) + 1:].rstrip('/')
        return None

    def finder(self, path):
        """Return the ArchiveFinder that serves the path text `path`, or None.

        This archive serves its own path entry (the top level) and the
        directory of each package it holds.
        """
        if path == self.path:
            return self.finder_for_package('')
        relative = self._relative(path)
        if not relative:
            return None
        package = relative.replace('/', '.')
        entry = self.pyz.toc.get(package)
        if entry is None or not entry[0] or package[:1] in (DATA_PREFIX, NOTE_PREFIX):
            return None
        return self.finder_for_package(package)

    def members(self, package):
        """Return the sorted (name, ispkg) pairs of the modules directly in `package`.

        "" stands for the top level.
        """
        if self._members is None:
            members = {}
            for name, entry in self.pyz.toc.items():
                if name[:1] in (DATA_PREFIX, NOTE_PREFIX):
                    continue
                parent, _, last = name.rpartition('.')
                members.setdefault(parent, []).append((last, bool(entry[0])))
            for listed in members.values():
                listed.sort()
            self._members = members
        return list(self._members.get(package, ()))

    @property
    def tree(self):
        """The archive's files and directories as a program sees them (an ArchiveTree)."""
        if self._tree is None:
            self._tree = ArchiveTree(self.pyz)
        return self._tree

    def treename(self, path):
        """Return the archive name ("/pkg/data.txt") of a path below `root`, or None."""
        relative = self._relative(path)
        if relative is None:
            return None
        return '/' + relative if relative else ''


    def get_source(self, fullname):
        """Return the source text of module `fullname`, or None when none is stored.

        Raises ImportError when the archive does not list the module or its
        stored source is damaged.
        """
        entry = self.pyz.toc.get(fullname)
        if entry is None:
            raise ImportError("%s is not in %s" % (fullname, self.path), name=fullname)
        try:
            source = self.pyz.source(fullname)
            if source is None:
                source = self._treesource(fullname, entry[0])
            return None if source is None else _frozen_importlib_external.decode_source(source)
        except _entryerrors() + (SyntaxError,) as e:
            # SyntaxError (and its UnicodeError kin): text that is not in
            # the encoding it declares.
            raise ImportError("%s: the archive's source of %s is damaged (%s)"
                              % (self.path, fullname, e), name=fullname) from None

    def _treesource(self, fullname, ispkg):
        # Return the source of a module of a package with data, which lies
        # in the file tree rather than the archive, or None.
        if self.files is None:
            return None
        try:
            with _io.open(self.sourcefile(fullname, ispkg), 'rb') as f:
                return f.read()
        except OSError:
            return None

    def sourcefile(self, fullname, ispkg):
        """Return the file module `fullname` names as its own."""
        return iu._os_path_join(self.rootof(fullname), fullname.replace('.', '/')
                                + ('/__init__.py' if ispkg else '.py'))

    def ondisk(self, path):
        """Return whether `path` is a file or directory of the file tree on disk."""
        return (self.files is not None and path.startswith(self.files + '/')
                and iu._stat_or_none(path) is not None)

    # --- resources: the loader protocol of importlib.resources and pkgutil ---

    def get_resource_reader(self, fullname):
        """Return a reader of package `fullname`'s files, or None for a module.

        A package with data files reads its directory in the file tree, as
        python3 reads an installed package's.
        """
        entry = self.pyz.toc.get(fullname)
        if entry is None or not entry[0]:
            return None
        directory = iu._os_path_join(self.rootof(fullname), fullname.replace('.', '/'))
        if self.ondisk(directory) and iu.pathisdir(directory):
            import importlib.readers
            import types
            return importlib.readers.FileReader(
                types.SimpleNamespace(path=iu._os_path_join(directory, '__init__.py')))
        return ArchiveResourceReader(self.tree, fullname)

    def get_data(self, path):
        """Return the bytes of the file at `path` inside the archive or the file tree.

        `path` is as pkgutil.get_data forms it: the package's directory (that
        of its __file__) joined with the resource's name; a module's ".py"
        file gives its source.  Raises FileNotFoundError when neither holds
        such a file.
        """
        name = self.treename(path)
        if name is not None and self.tree.isfile(name):
            return self.tree.read(name)
        if self.ondisk(path):
            with _io.open(path, 'rb') as f:
                return f.read()
        raise FileNotFoundError(2, 'No such file in the package', path)

    def is_package(self, fullname):
        """Return whether `fullname` is a package of this archive; ImportError if absent."""
        entry = self.pyz.toc.get(fullname)
        if entry is None or fullname[:1] in (DATA_PREFIX, NOTE_PREFIX):
            raise ImportError("No module named %s" % fullname, name=fullname)
        return bool(entry[0])


class ArchiveFinder:
    """The modules of one package of an archive, or of the archive's top level.

    It serves the package's directory inside the executable (the one entry
    of its __path__), or the archive path entry itself, on every road: the
    import manager's (`getmod`), importlib's path-entry finders (through
    sys.path_hooks: `find_spec`) and pkgutil's (`iter_modules`).  A
    package's members come from the archive, then from dotted files
    ("pkg.member.so") in the directories the binaries were written to.
    """

    def __init__(self, owner, package, importers):
        self.owner = owner
        self.package = package
        self.importers = importers
        self.path = (iu._os_path_join(owner.rootof(package), package.replace('.', '/'))
                     if package else owner.path)

    def __repr__(self):
        return '<ArchiveFinder %r>' % self.path

    def getmod(self, nm):
        """Return a new module for member `nm` (code in `__co__`, not run), or None."""
        for importer in self.importers:
            mod = importer.getmod(nm)
            if mod is not None:
                return mod
        return None

    def find_spec(self, fullname, target=None):
        """Return a ModuleSpec for the member `fullname`, or None; nothing is run.

        Loading the spec (importlib.util.module_from_spec, exec_module) runs
        the module, as for any path-entry finder's spec.
        """
        package, _, nm = fullname.rpartition('.')
        if package != self.package or not nm.isidentifier():
            return self._filespec(fullname)
        mod = self.owner.getmod(fullname)
        if mod is not None:
            spec = iu._ModuleSpec(fullname, _UnrunLoader(self.owner, mod),
                                  origin=mod.__spec__.origin,
                                  is_package=hasattr(mod, '__path__'))
            if hasattr(mod, '__path__'):
                spec.submodule_search_locations = mod.__path__
            spec.has_location = mod.__spec__.origin is not None
            return spec
        for importer in self.importers[1:]:
            filename = importer.filename(nm)
            if filename is not None:
                return _frozen_importlib_external.spec_from_file_location(fullname, filename)
        return None

    def _filespec(self, fullname):
        # A package's directory in the file tree put on sys.path itself
        # holds top-level modules as any directory does, which nothing else
        # has: as python3 would, take them from its files.
        if not self.package or not self.owner.ondisk(self.path) or '.' in fullname:
            return None
        finder = _frozen_importlib_external.FileFinder(
            self.path, (_frozen_importlib_external.SourceFileLoader,
                        _frozen_importlib_external.SOURCE_SUFFIXES))
        return finder.find_spec(fullname)

    def iter_modules(self, prefix=''):
        """Yield (prefix + name, ispkg) for each member, as pkgutil.iter_modules asks."""
        members = dict(self.owner.members(self.package))
        for importer in self.importers[1:]:
            for name in importer.names():
                members.setdefault(name, False)
        for name in sorted(members):
            yield prefix + name, members[name]

    def invalidate_caches(self):
        """Do nothing: the archive does not change."""


class _UnrunLoader:
    """importlib's loader of one module an owner made, for a finder's spec."""

    def __init__(self, owner, module):
        self.owner = owner
        self.module = module

    def create_module(self, spec):
        """Return the module the owner made."""
        return self.module

    def exec_module(self, module):
        """Run the module's code, once."""
        co = module.__dict__.pop('__co__', None)
        if co is not None:
            iu._noteloadersource(module, co)
            exec(co, module.__dict__)

    def get_source(self, fullname):
        """Return the stored source of `fullname`, or None."""
        return self.owner.get_source(fullname)

    def is_package(self, fullname):
        """Return whether `fullname` is a package of the archive."""
        return self.owner.is_package(fullname)

    def get_resource_reader(self, fullname):
        """Return the owner's reader of package `fullname`'s files, or None."""
        return self.owner.get_resource_reader(fullname)

    def get_data(self, path):
        """Return the bytes of a file inside the archive; FileNotFoundError without one."""
        return self.owner.get_data(path)


def pathhook(path):
    """The sys.path_hooks entry of the archives: the finder of `path`.

    Serves an archive path entry and the directories of archived packages
    (what their __path__ holds); raises ImportError for any other path.
    """
    for owner in list(_owners):
        finder = owner.finder(path)
        if finder is not None:
            return finder
    raise ImportError("no module archive serves %s" % path, path=path)


class ArchiveTree:
    """The files and directories of an archive, as a program sees them.

    A package is a directory holding "__init__.py", a module is a ".py"
    file (reading it gives the stored source; a module stored without one
    is no file), and data files lie where they lay in the package.
    Names are archive names: "" is the top, "/pkg/data.txt" a file.
    """

    def __init__(self, pyz):
        self.pyz = pyz
        self.files = {}             # name -> data member name, or (module name,)
        self.dirs = {'': set()}     # name -> names of its entries
        for name, entry in pyz.toc.items():
            if name[:1] == NOTE_PREFIX:
                continue
            if name[:1] == DATA_PREFIX:
                self._add(name, name)
                continue
            where = '/' + name.replace('.', '/')
            if entry[0]:
                self._adddir(where)
                where += '/__init__'
            if len(entry) >= 5:
                self._add(where + '.py', (name,))

    def _adddir(self, name):
        # Given a directory's name, record it and the directories above it.
        child = None
        while True:
            known = name in self.dirs
            entries = self.dirs.setdefault(name, set())
            if child is not None:
                entries.add(child)
            if known:
                return
            name, _, child = name.rpartition('/')

    def _add(self, name, what):
        parent, _, child = name.rpartition('/')
        self._adddir(parent)
        self.dirs[parent].add(child)
        self.files[name] = what

    def isfile(self, name):
        """Return whether `name` is a file."""
        return name in self.files

    def isdir(self, name):
        """Return whether `name` is a directory."""
        return name in self.dirs

    def listdir(self, name):
        """Return the sorted names of directory `name`'s entries; NotADirectoryError."""
        if name not in self.dirs:
            raise NotADirectoryError(20, 'Not a directory in the package', name[1:])
        return sorted(self.dirs[name])

    def read(self, name):
        """Return the bytes of file `name`; FileNotFoundError when it is none."""
        what = self.files.get(name)
        data = None
        if isinstance(what, str):
            data = self.pyz.extract_data(what)
        elif what is not None:
            data = self.pyz.source(what[0])
        if data is None:
            raise FileNotFoundError(2, 'No such file in the package', name[1:])
        return data


class ArchiveResourceReader:
    """The files of one package in an archive, for importlib.resources."""

    def __init__(self, tree, package):
        self.tree = tree
        self.package = package

    def files(self):
        """Return the Traversable of the package's directory."""
        return ArchivePath(self.tree, DATA_PREFIX + self.package.replace('.', '/'))

    def open_resource(self, resource):
        """Return a binary stream of the resource; FileNotFoundError without one."""
        return self.files().joinpath(resource).open('rb')

    def resource_path(self, resource):
        """Raise FileNotFoundError: resources have no file of their own."""
        raise FileNotFoundError(resource)

    def is_resource(self, path):
        """Return whether `path` names a file of the package."""
        return self.files().joinpath(path).is_file()

    def contents(self):
        """Return the names of the package directory's entries."""
        return (p.name for p in self.files().iterdir())


class ArchivePath:
    """A file or directory of an archive's tree (a Traversable)."""

    def __init__(self, tree, name):
        self.tree = tree
        self._name = name

    def __repr__(self):
        return '<ArchivePath %r>' % self._name

    def __eq__(self, other):
        return (isinstance(other, ArchivePath) and other.tree is self.tree
                and other._name == self._name)

    def __hash__(self):
        return hash(self._name)

    @property
    def name(self):
        """The last part of the path."""
        return self._name.rpartition('/')[2]

    def is_file(self):
        """Return whether this is a file."""
        return self.tree.isfile(self._name)

    def is_dir(self):
        """Return whether this is a directory."""
        return self.tree.isdir(self._name)

    def iterdir(self):
        """Yield the entries directly below this directory, sorted."""
        if not self.tree.isdir(self._name):
            return iter(())
        return iter([ArchivePath(self.tree, self._name + '/' + child)
                     for child in self.tree.listdir(self._name)])

    def joinpath(self, *descendants):
        """Return the path of `descendants` below this one."""
        name = self._name
        for part in descendants:
            for piece in str(part).split('/'):
                if piece in ('', '.'):
                    continue
                if piece == '..':
                    name = name.rpartition('/')[0]
                else:
                    name = name + '/' + piece
        return ArchivePath(self.tree, name)

    __truediv__ = joinpath

    def read_bytes(self):
        """Return the file's bytes; FileNotFoundError when it is no file."""
        return self.tree.read(self._name)

    def read_text(self, encoding=None, errors=None):
        """Return the file's text (UTF-8 unless `encoding` says otherwise)."""
        return self.read_bytes().decode(encoding or 'utf-8', errors or 'strict')

    def open(self, mode='r', *args, **kwargs):
        """Return a stream of the file: binary for "rb", text for "r"."""
        if mode not in ('r', 'rb'):
            raise ValueError("data files open only for reading: %r" % mode)
        stream = _io.BytesIO(self.read_bytes())
        if mode == 'rb':
            return stream
        kwargs.setdefault('encoding', 'utf-8')
        return _io.TextIOWrapper(stream, *args, **kwargs)


class ArchiveDistributionFinder:
    """A sys.meta_path finder that finds no modules, only the archive's distributions.

    importlib.metadata asks every finder of sys.meta_path for distributions;
    this one serves the metadata directories the packer put in the archive.
    """

    def __init__(self, owner):
        self.owner = owner
        self.dirs = metadatadirs(owner)

    def find_spec(self, fullname, path=None, target=None):
        """Return None: modules are the import manager's business."""
        return None

    def invalidate_caches(self):
        """Do nothing: the archive does not change."""

    def find_distributions(self, context=None):
        """Return an iterator of the distributions that `context` asks for."""
        name = getattr(context, 'name', None)
        paths = getattr(context, 'path', None)
        if paths is not None and self.owner.path not in paths:
            return iter(())
        want = _normalizedist(name) if name else None
        found = []
        for d in self.dirs:
            if want is None or _normalizedist(d.rpartition('.')[0].split('-')[0]) == want:
                found.append(_distributionclass()(self.owner, d))
        return iter(found)


def metadatadirs(owner):
    """Return the sorted names of the archive's distribution metadata directories."""
    return sorted({n.split('/')[1] for n in owner.pyz.datanames()
                   if n.split('/')[1].endswith(('.dist-info', '.egg-info'))})


class PkgInPYZImporter:
    """Finds the members of one package in the archive that holds it."""

    def __init__(self, name, owner):
        self.name = name
        self.owner = owner

    def getmod(self, nm):
        """Return the owner's module for "<package>.<nm>", or None."""
        return self.owner.getmod(self.name + '.' + nm)


class ExtInPkgImporter(iu.DirOwner):
    """Finds the members of one package as dotted file names in a directory."""

    def __init__(self, path, prefix):
        """Raise ValueError ("%s is not a directory") when `path` is none."""
        iu.DirOwner.__init__(self, path)
        self.prefix = prefix

    def getmod(self, nm):
        """Return the module of file "<prefix>.<nm>" with a module suffix, or None."""
        return iu.DirOwner.getmod(self, self.prefix + '.' + nm)

    def filename(self, nm):
        """Return the file "<prefix>.<nm><suffix>" that `getmod` would load, or None."""
        base = iu._os_path_join(self.path, self.prefix + '.' + nm)
        for suffix, _mode, _kind in iu._suffixes():
            if iu._stat_or_none(base + suffix) is not None:
                return base + suffix
        return None

    def names(self):
        """Return the member names that dotted files of this directory give."""
        start = self.prefix + '.'
        found = set()
        try:
            entries = posix.listdir(self.path)
        except OSError:
            return found
        for entry in entries:
            if not entry.startswith(start):
                continue
            for suffix, _mode, _kind in iu._suffixes():
                if entry.endswith(suffix) and len(entry) > len(start) + len(suffix):
                    member = entry[len(start):-len(suffix)]
                    if member.isidentifier():
                        found.add(member)
        return found


# --- running a module as the program -----------------------------------------------

def runmain(name, namespace):
    """Run module `name` from the archives on sys.path in `namespace`, as `python3 -m` does.

    The module's packages are imported first; a package runs its `__main__`
    member.  Raises ModuleNotFoundError when no archive holds the module.
    """
    package = name.rpartition('.')[0]
    if package:
        __import__(package)
    found = _findcode(name)
    if found is not None and found[0]:
        __import__(name)
        package, name = name, name + '.__main__'
        found = _findcode(name)
        if found is None:
            raise ModuleNotFoundError("No module named %s; '%s' is a package and cannot be "
                                      "directly executed" % (name, package), name=name)
    if found is None:
        raise ModuleNotFoundError("No module named %s" % name, name=name)
    co = found[1]
    namespace.update(__name__='__main__', __package__=package, __file__=co.co_filename,
                     __spec__=iu._ModuleSpec(name, None, origin=co.co_filename))
    exec(co, namespace)


def _findcode(name):
    # Given a full dotted name, return (ispkg, code) from the first archive
    # path entry of sys.path that holds it, or None.  The code names its
    # file where the archive's owner puts the module's (see PYZOwner.getmod).
    owners = {owner.path: owner for owner in _owners}
    for entry in list(iu.sys.path):
        if not isinstance(entry, str) or '?' not in entry:
            continue
        owner = owners.get(entry)
        try:
            pyz = owner.pyz if owner is not None else ZlibArchive(entry)
        except Exception:
            continue
        try:
            found = pyz.extract(name)
        finally:
            if owner is None:
                pyz.lib.close()
        if found is None:
            continue
        co = found[1]
        if co.co_filename[:1] not in ('/', '\\', '<'):
            root = owner.rootof(name) if owner is not None else _splitoffset(entry)[0]
            _imp._fix_co_filename(co, iu._os_path_join(root, co.co_filename))
        return found
    return None


# --- what the owners of this run know ----------------------------------------------

_owners = []                # every PYZOwner made, in order
_Distribution = None        # the Distribution class, made once importlib.metadata is needed


def _opened(owner):
    # Register a new owner: its left-out names feed the import manager's
    # errors, its metadata the distribution finder.
    _owners.append(owner)
    if _missinghint not in iu.missinghints:
        iu.missinghints.append(_missinghint)
    finder = ArchiveDistributionFinder(owner)
    if finder.dirs and not any(isinstance(f, ArchiveDistributionFinder) and f.owner.path ==
                               owner.path for f in iu.sys.meta_path):
        iu.sys.meta_path.append(finder)


def _missinghint(fqname):
    # Given a full name found nowhere, return the advice for a module that
    # existed where the program was packed but was left out, or None.
    parts = fqname.split('.')
    for owner in _owners:
        names = getattr(owner, '_leftout', None)
        if names is None:
            data = owner.pyz.extract_data(LEFTOUT_NOTE)
            names = owner._leftout = set(data.decode('utf-8').split('\n')) if data else set()
        for i in range(len(parts), 0, -1):
            if '.'.join(parts[:i]) in names:
                return ("; it was left out when the program was packed: pack it again "
                        "with --add %s" % fqname)
    return None


def _normalizedist(name):
    # Distribution names compare as importlib.metadata compares them.
    out = []
    for ch in name.lower():
        if ch in '-_.':
            if not out or out[-1] != '_':
                out.append('_')
        else:
            out.append(ch)
    return ''.join(out)


def _distributionclass():
    # Made on first use: importlib.metadata comes from the archive itself.
    global _Distribution
    if _Distribution is not None:
        return _Distribution
    import importlib.metadata
    import pathlib

    class ArchiveDistribution(importlib.metadata.Distribution):
        """A distribution whose metadata directory lies in a module archive."""

        def __init__(self, owner, dirname):
            self._owner = owner
            self._dirname = dirname

        def read_text(self, filename):
            data = self._owner.pyz.extract_data(
                DATA_PREFIX + self._dirname + '/' + (filename or 'PKG-INFO'))
            return None if data is None else data.decode('utf-8')

        def locate_file(self, path):
            # A file the archive holds (a package's data) reads from there.
            name = DATA_PREFIX + str(path).lstrip('/')
            if self._owner.tree.isfile(name):
                return ArchivePath(self._owner.tree, name)
            top = str(path).lstrip('/').partition('/')[0]
            if self._owner.rootof(top) == self._owner.files:
                return pathlib.Path(self._owner.files) / path
            return pathlib.PurePosixPath(_localdir(self._owner.path)) / path

    _Distribution = ArchiveDistribution
    return _Distribution


# --- pkg_resources -------------------------------------------------------------------
#
# pkg_resources finds distributions, resources and metadata through adapters
# it looks up by the class of a path entry's finder and of a module's loader,
# and builds its working set of distributions while it is imported.  Once its
# code has run, the archives' adapters join it and the working set is built
# again, now with the distributions the archives hold.

def adaptpkgresources(pkg_resources):
    """Teach a freshly imported pkg_resources the archives' distributions and files."""
    provider = _providerclass(pkg_resources)
    pkg_resources.register_loader_type(PYZOwner, provider)
    # A module of a directory beside the executable is a file, as for python3.
    pkg_resources.register_loader_type(iu.DirOwner, pkg_resources.DefaultProvider)

    def find(finder, path_item, only=False):
        if finder.package:
            return
        for d in metadatadirs(finder.owner):
            yield pkg_resources.Distribution.from_location(
                path_item, d, provider(owner=finder.owner, egg_info=finder.owner.root + '/' + d),
                precedence=pkg_resources.DEVELOP_DIST)
    pkg_resources.register_finder(ArchiveFinder, find)
    pkg_resources._initialize_master_working_set()


def _providerclass(pkg_resources):
    # Return the resource provider of the archives' modules and metadata,
    # a pkg_resources.NullProvider over the owner's tree.

    class ArchiveProvider(pkg_resources.NullProvider):
        """Resources and metadata inside a module archive, for pkg_resources."""

        def __init__(self, module=None, owner=None, egg_info=None):
            if module is not None:
                pkg_resources.NullProvider.__init__(self, module)
                owner = self.loader
            else:
                self.loader = owner
                self.module_path = owner.root
                self.egg_info = egg_info
            self.owner = owner

        def _name(self, path):
            name = self.owner.treename(path)
            return '\0' if name is None else name

        # Files of the file tree on disk are read there, as python3 reads an
        # installed package's; the others come from the archive.

        def _has(self, path):
            name = self._name(path)
            return (self.owner.tree.isfile(name) or self.owner.tree.isdir(name)
                    or self.owner.ondisk(path))

        def _isdir(self, path):
            if self.owner.ondisk(path):
                return iu.pathisdir(path)
            return self.owner.tree.isdir(self._name(path))

        def _listdir(self, path):
            if self.owner.ondisk(path):
                import os
                return os.listdir(path)
            return self.owner.tree.listdir(self._name(path))

        def _get(self, path):
            if self.owner.ondisk(path):
                with open(path, 'rb') as f:
                    return f.read()
            return self.owner.tree.read(self._name(path))

        def get_resource_filename(self, manager, resource_name):
            path = self._fn(self.module_path, resource_name)
            if self.owner.ondisk(path):
                return path
            return extracted(self.owner, path)

    return ArchiveProvider


def extracted(owner, path):
    """Return a file on disk with the bytes of `path` inside the archive (a file or a tree).

    Files are written once per run, on first demand, into a directory of
    the run's own (mode 0700, removed when the program ends).  Raises
    FileNotFoundError when the archive holds nothing at `path`.
    """
    import os
    name = owner.treename(path)
    tree = owner.tree
    if name is None or not (tree.isfile(name) or tree.isdir(name)):
        raise FileNotFoundError(2, 'No such file in the package', path)
    if owner._extracted is None:
        owner._extracted = _rundirectory()
    target = os.path.join(owner._extracted, name.lstrip('/'))
    _extract(tree, name, target)
    return target


def _extract(tree, name, target):
    # Write file or directory `name` of `tree` at `target`, unless a run
    # before wrote it; a file appears whole, under its name, or not at all.
    import os
    if tree.isdir(name):
        os.makedirs(target, 0o700, exist_ok=True)
        for child in tree.listdir(name):
            _extract(tree, name + '/' + child, os.path.join(target, child))
        return
    if os.path.exists(target):
        return
    os.makedirs(os.path.dirname(target), 0o700, exist_ok=True)
    temporary = '%s.%d.part' % (target, os.getpid())
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o755)
    try:
        with open(fd, 'wb') as f:
            f.write(tree.read(name))
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _rundirectory():
    # Make this run's private directory for extracted files, removed at exit
    # by the process that made it (not by a forked child).
    import atexit
    import os
    import shutil
    import tempfile
    directory = tempfile.mkdtemp(prefix='zok-files-')
    maker = os.getpid()

    def remove():
        if os.getpid() == maker:
            shutil.rmtree(directory, ignore_errors=True)
    atexit.register(remove)
    return directory


# --- private helpers -----------------------------------------------------------

def _splitoffset(path):
    # Given an archive path entry, return (file name, offset): split at the
    # rightmost "?", since the file name itself may hold one; no "?" means the
    # whole file, offset 0.
    i = path.rfind('?')
    if i < 0:
        return path, 0
    offset = int(path[i + 1:])
    if offset < 0:
        raise ValueError("%s: negative archive offset" % path)
    return path[:i], offset


def _listnames(directory):
    # The names in `directory`, or none when it cannot be listed.
    try:
        return frozenset(posix.listdir(directory))
    except OSError:
        return frozenset()


def _filesdir(entry):
    # Given an archive path entry, return the directory the launcher wrote
    # the package's file tree to, or None when it has none.
    facts = getattr(iu.sys, '_zok', None)
    trees = facts.get('files') if type(facts) is dict else None
    found = trees.get(entry) if type(trees) is dict else None
    return found if type(found) is str and found else None


def _unpackedcopy(entry):
    # Given an archive path entry, return the file the launcher unpacked that
    # archive into when the package holds it compressed (a name that opens
    # the copy it checked), else None.
    facts = getattr(iu.sys, '_zok', None)
    copies = facts.get('archives') if type(facts) is dict else None
    return copies.get(entry) if type(copies) is dict else None


def _entryerrors():
    # The errors reading a damaged entry gives: a short read, bad marshal
    # data, a bad zlib stream (once zlib is in use), a failed read.
    return (EOFError, ValueError, OSError) + ((zlib.error,) if zlib is not None else ())


def _choosezlib(level):
    # Return the decompressor for an archive of `level`: zlib, or the
    # pass-through for stored entries and where zlib cannot be imported.
    global zlib
    if not level:
        return DummyZlib()
    if zlib is None:
        try:
            import zlib as module
        except ImportError:
            return DummyZlib()
        zlib = module
    return zlib


def launcherdirs(path):
    """Return the items of `path` (sys.path as the launcher left it) that are directories.

    The launcher puts on sys.path only the directories it trusts, then one
    archive path entry ("<file>?<offset>") per archive.
    """
    return [item for item in path if isinstance(item, str) and iu.pathisdir(item)]


def _localdir(entry):
    # Given an archive path entry, return the directory of the executable.
    # A file in the root of the tree has "/" as its directory, never "" (which
    # would stand for whatever the current directory is).
    directory = iu._os_path_dirname(entry)
    if directory == '' and entry[:1] in ('/', '\\'):
        return entry[:1]
    return directory
