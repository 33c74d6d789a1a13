"""Module archives: build them, read them in place, and serve modules from them.

A module archive holds marshalled code objects under their full dotted module
names, with a directory (the TOC, a marshalled dictionary) at its end.  The
compressed form (`ZlibArchive`, magic "PYZ\\0") is the one the package carries:
the launcher puts "<executable>?<offset>" on sys.path, and `PYZOwner` serves
modules and packages from the archive found at that offset of the executable.

Header of a compressed archive, at its start:
    0  4  b"PYZ\\0"
    4  4  the compiled-code magic of the interpreter that wrote it
    8  4  TOC position from the archive start, signed, little-endian
   12  4  zlib level of the entries, signed, big-endian (0: stored)

Like `iu`, this module runs before any archive is mounted: at its top level it
imports only built-in and frozen modules (and `iu`, which the launcher has
registered already).  zlib is imported when a compressed archive is opened.
"""

import marshal                              # entries and TOC
import posix                                # pread: one call per entry
import _io                                  # open() without the io package
import iu                                   # owners and path director

# --- constants ------------------------------------------------------------

# The real zlib module once an archive needed it; see `_choosezlib`.
zlib = None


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
    made without one it is a builder for `build`.
    """

    MAGIC = b'PYL\0'
    HDRLEN = 12
    TOCPOS = 8
    TRLLEN = 0
    TOCTMPLT = {}
    os = None

    def __init__(self, path=None, start=0):
        """Open the archive at `start` of file `path`, or make an empty builder.

        Raises OSError when the file cannot be opened, RuntimeError for a bad
        magic or another interpreter's archive, EOFError or ValueError for a
        damaged header or TOC.
        """
        self.toc = None
        self.path = path
        self.start = start
        self.pymagic = iu.MAGIC
        self.lib = None
        if path is None:
            return
        self.lib = _io.open(path, 'rb')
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
        self._readint(4, 'little')          # the TOC position, read by loadtoc

    def loadtoc(self):
        """Read the TOC position and unmarshal the TOC into `toc`."""
        self.lib.seek(self.start + self.TOCPOS)
        tocpos = self._readint(4, 'little')
        self.lib.seek(self.start + tocpos)
        toc = marshal.load(self.lib)
        if not isinstance(toc, dict):
            raise ValueError("%s has a damaged table of contents" % self.path)
        self.toc = toc

    def extract(self, name):
        """Return (ispkg, code object) for a full dotted name, or None."""
        ispkg, pos = self.toc.get(name, (0, None))
        if pos is None:
            return None
        self.lib.seek(self.start + pos)
        return ispkg, marshal.load(self.lib)

    def contents(self):
        """Return the list of module names in the TOC."""
        return list(self.toc)

    def _readint(self, size, byteorder):
        # Read one signed integer of `size` bytes; EOFError when cut short.
        data = self.lib.read(size)
        if len(data) != size:
            raise EOFError("%s: archive header is cut short" % self.path)
        return int.from_bytes(data, byteorder, signed=True)

    # --- building ---

    def build(self, path, lTOC):
        """Write a new archive to `path` from entries (name, compiled path, ...).

        Entries go in list order, so the same list gives the same bytes.
        Returns nothing; raises what `add` raises, and then leaves no file.
        """
        self.path = path
        self.lib = _io.open(path, 'wb')
        try:
            if self.HDRLEN:
                self.lib.write(b'\0' * self.HDRLEN)
            if isinstance(self.TOCTMPLT, dict):
                self.toc = {}
            else:
                self.toc = self.TOCTMPLT()
            for tocentry in lTOC:
                self.add(tocentry)
            tocpos = self.lib.tell()
            self.save_toc(tocpos)
            if self.TRLLEN:
                self.save_trailer(tocpos)
            if self.HDRLEN:
                self.update_headers(tocpos)
        except BaseException:
            self.lib.close()
            _removefile(path)
            raise
        self.lib.close()

    def add(self, entry):
        """Append the compiled file of entry (name, compiled path, ...) uncompressed."""
        self._loados()
        nm, pth = entry[0], entry[1]
        assert self.os.path.splitext(pth)[1] in ('.pyc', '.pyo')
        with _io.open(pth, 'rb') as f:
            data = f.read()[iu.PYC_HEADER_LENGTH:]
        self.toc[nm] = (_ispackagefile(self.os, pth), self.lib.tell())
        self.lib.write(data)

    def save_toc(self, tocpos):
        """Marshal the TOC at the current position."""
        marshal.dump(self.toc, self.lib)

    def save_trailer(self, tocpos):
        """Write a trailer; archives of this system have none."""

    def update_headers(self, tocpos):
        """Write the header at `start`: magic, interpreter magic, TOC position."""
        self.lib.seek(self.start)
        self.lib.write(self.MAGIC)
        self.lib.write(self.pymagic)
        self.lib.write(tocpos.to_bytes(4, 'little', signed=True))

    def _loados(self):
        # The builder runs with the whole standard library at hand.
        if self.os is None:
            import os
            self.os = os


class ZlibArchive(Archive):
    """The compressed module archive (magic "PYZ\\0"), readable inside a larger file."""

    MAGIC = b'PYZ\0'
    HDRLEN = 16
    TOCPOS = 8
    TRLLEN = 0
    TOCTMPLT = {}
    LEVEL = 9

    def __init__(self, path=None, offset=None, level=9):
        """Open the archive named by `path`, or make an empty builder.

        Without `offset`, the text after the rightmost "?" of `path` is the
        archive's offset in the file ("prog?30208"); ValueError when it is not
        an integer.  Otherwise as `Archive`.
        """
        if path is None:
            offset = 0
        elif offset is None:
            path, offset = _splitoffset(path)
        self.LEVEL = level
        Archive.__init__(self, path, offset)
        # Kept per archive: one module-wide choice would switch an open level-9
        # archive to pass-through when a level-0 archive is opened after it.
        self.zlib = _choosezlib(self.LEVEL)

    def checkmagic(self):
        """Check the header as `Archive` does, then read `LEVEL` from it."""
        Archive.checkmagic(self)
        self.LEVEL = self._readint(4, 'big')

    def extract(self, name):
        """Return (ispkg, code object) for a full dotted name, or None.

        Raises zlib.error, EOFError or ValueError for a damaged entry.
        """
        ispkg, pos, length = self.toc.get(name, (0, None, 0))
        if pos is None:
            return None
        # One positioned read: no seek, no copy through the file's buffer, and
        # no shared file position for two readers to move under each other.
        data = posix.pread(self.lib.fileno(), length, self.start + pos)
        return ispkg, marshal.loads(self.zlib.decompress(data))

    def add(self, entry):
        """Append entry (name, compiled path, ...), compressed at `LEVEL`.

        A compiled file that is missing, damaged or of another interpreter is
        replaced by compiling its source (the compiled path without its last
        character).  On a syntax error prints "Syntax error in <source>" and
        the error's arguments, then re-raises it.
        """
        self._loados()
        nm, pth = entry[0], entry[1]
        data = _compiledcode(nm, pth)
        if data is None:
            # Compiled under the compiled file's name, as its code would be.
            data = marshal.dumps(iu._compilesource(pth[:-1], "Syntax error in %s", pth))
        data = self.zlib.compress(data, self.LEVEL)
        self.toc[nm] = (_ispackagefile(self.os, pth), self.lib.tell(), len(data))
        self.lib.write(data)

    def update_headers(self, tocpos):
        """Write the header as `Archive` does, then the level, big-endian."""
        Archive.update_headers(self, tocpos)
        self.lib.write(self.LEVEL.to_bytes(4, 'big', signed=True))


# --- owners ------------------------------------------------------------------

class PYZOwner(iu.Owner):
    """Owner of an archive path entry ("<file>?<offset>", or a standalone archive)."""

    # Members are asked for under their full dotted names (see iu.ImportManager).
    fullnames = True

    def __init__(self, path):
        """Open the archive; raise whatever ZlibArchive raises."""
        self.pyz = ZlibArchive(path)
        iu.Owner.__init__(self, path)

    def getmod(self, nm):
        """Return a new module for the full dotted name `nm`, or None.

        A package searches, in order: this archive, dotted files
        ("<package>.<member>.py", ...) beside the executable, and the
        directory its code was built in, where that exists.
        """
        found = self.pyz.extract(nm)
        if found is None:
            return None
        ispkg, co = found
        if not ispkg:
            mod = iu.newmodule(nm, self, co.co_filename)
            mod.__co__ = co
            return mod
        localpath = _localdir(self.path)
        pkgpath = [self.path, localpath, iu._os_path_dirname(co.co_filename)]
        mod = iu.newmodule(nm, self, co.co_filename, pkgpath)
        importers = {
            self.path: PkgInPYZImporter(nm, self),
            localpath: ExtInPkgImporter(localpath, nm),
        }
        mod.__importsub__ = iu.PathImportDirector(pkgpath, importers, [iu.DirOwner]).getmod
        mod.__co__ = co
        return mod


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


# --- private helpers -----------------------------------------------------------

def _splitoffset(path):
    # Given an archive path entry, return (file name, offset): split at the
    # rightmost "?", since the file name itself may hold one; no "?" means the
    # whole file, offset 0.
    i = path.rfind('?')
    if i < 0:
        return path, 0
    return path[:i], int(path[i + 1:])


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


def _localdir(entry):
    # Given an archive path entry, return the directory of the executable.
    # A file in the root of the tree has "/" as its directory, never "" (which
    # would stand for whatever the current directory is).
    directory = iu._os_path_dirname(entry)
    if directory == '' and entry[:1] in ('/', '\\'):
        return entry[:1]
    return directory


def _ispackagefile(os, pth):
    # A package's entry is the code of its __init__ file.
    return int(os.path.splitext(os.path.basename(pth))[0] == '__init__')


def _compiledcode(nm, pth):
    # Given a compiled file, return its marshalled code (header cut off), or
    # None when it is missing, damaged, written by another interpreter, or
    # does not match the source beside it (".pyc" -> ".py").  Without a
    # source any valid compiled file stands for the module.
    try:
        raw = iu._readcompiled(pth, nm)
        flags = iu._classify_pyc(raw, nm)
        try:
            st = posix.stat(pth[:-1])
        except OSError:
            st = None
        if st is not None:
            if flags:
                iu._refuse("%r is hash-based; its source is compiled instead" % pth, nm, pth)
            iu._validate_timestamp_pyc(raw, st.st_mtime, st.st_size, nm)
        data = raw[iu.PYC_HEADER_LENGTH:]
        iu._compile_bytecode(data, nm, pth)
    except (ImportError, EOFError):
        return None
    return data


def _removefile(path):
    # Remove a half-written archive; a failure to do so is not the error.
    import os
    try:
        os.remove(path)
    except OSError:
        pass
