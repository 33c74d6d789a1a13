"""Write module archives and python311.zip: what the packer puts in a package.

The module archive's format belongs to its reader, runtime/archive.py, which
every package carries: the header fields and their byte orders, the TOC's
values, the names of data members and notes.  This module writes that
format from compiled files and sources; nothing here ships in a package.
The same entries give the same bytes.

python311.zip holds the compiled `encodings` package, which the interpreter
imports while it starts, before the import runtime is installed.
"""

import io
import marshal
import os
import sys
import zipfile
import zlib
from pathlib import Path

RUNTIME = Path(__file__).resolve().parent.parent / "runtime"
if str(RUNTIME) not in sys.path:
    sys.path.insert(0, str(RUNTIME))
import archive  # noqa: E402  (the reader, beside the runtime it belongs to)
import iu  # noqa: E402

# Fixed member time and header fields keep python311.zip the same from run to run.
ZIP_DATE = (1980, 1, 1, 0, 0, 0)
PYC_HEADER = iu.MAGIC + bytes(12)


# --- module archives ---------------------------------------------------------

class ArchiveWriter:
    """Writes the plain module archive (magic "PYL\\0"): code as compiled files hold it."""

    FORMAT = archive.Archive        # the reader whose header and TOC this writes

    def __init__(self):
        self.path = None
        self.start = 0
        self.pymagic = iu.MAGIC
        self.lib = None
        self.toc = None

    def build(self, path, lTOC):
        """Write a new archive to `path` from entries (name, compiled path, ...).

        Entries go in list order, so the same list gives the same bytes.
        Returns nothing; raises what `add` raises, and then leaves no file.
        """
        fmt = self.FORMAT
        self.path = path
        self.lib = open(path, 'wb')
        try:
            if fmt.HDRLEN:
                self.lib.write(b'\0' * fmt.HDRLEN)
            self.toc = {} if isinstance(fmt.TOCTMPLT, dict) else fmt.TOCTMPLT()
            for tocentry in lTOC:
                self.add(tocentry)
            tocpos = self.lib.tell()
            self.save_toc(tocpos)
            if fmt.TRLLEN:
                self.save_trailer(tocpos)
            if fmt.HDRLEN:
                self.update_headers(tocpos)
        except BaseException:
            self.lib.close()
            _removefile(path)
            raise
        self.lib.close()

    def add(self, entry):
        """Append the compiled file of entry (name, compiled path, ...) uncompressed."""
        nm, pth = entry[0], entry[1]
        assert os.path.splitext(pth)[1] in ('.pyc', '.pyo')
        with open(pth, 'rb') as f:
            data = f.read()[iu.PYC_HEADER_LENGTH:]
        self.toc[nm] = (_ispackagefile(pth), self.lib.tell())
        self.lib.write(data)

    def save_toc(self, tocpos):
        """Marshal the TOC at the current position."""
        marshal.dump(self.toc, self.lib)

    def save_trailer(self, tocpos):
        """Write a trailer; archives of this system have none."""

    def update_headers(self, tocpos):
        """Write the header at `start`: magic, interpreter magic, TOC position."""
        self.lib.seek(self.start)
        self.lib.write(self.FORMAT.MAGIC)
        self.lib.write(self.pymagic)
        self.lib.write(tocpos.to_bytes(4, archive.TOCPOS_ORDER, signed=True))


class ZlibArchiveWriter(ArchiveWriter):
    """Writes the compressed module archive (magic "PYZ\\0") that packages carry."""

    FORMAT = archive.ZlibArchive

    def __init__(self, level=9, sourceless=()):
        """`level` is the zlib level of the entries, 0 to store them as they are.

        The modules named in `sourceless` keep no source in the archive: it
        lies in the package's file tree, where their files are.
        """
        ArchiveWriter.__init__(self)
        self.LEVEL = level
        self.sourceless = frozenset(sourceless)

    def add(self, entry):
        """Append entry (name, compiled path, ...), compressed at `LEVEL`.

        A compiled file that is missing, damaged or of another interpreter is
        replaced by compiling its source (the compiled path without its last
        character), which is then stored too (unless the module is one of
        `sourceless`).  Such code names its file
        relative to the archive ("pkg/mod.py"): a path of the build machine
        would mean nothing, or another file, where the program runs.  A name
        of a data member or note (see archive.DATA_PREFIX) takes the file's
        bytes, or the bytes given instead of a path.  On a syntax error
        prints "Syntax error in <source>" and the error's arguments, then
        re-raises it.
        """
        nm, pth = entry[0], entry[1]
        if nm[:1] in (archive.DATA_PREFIX, archive.NOTE_PREFIX):
            return self._adddata(nm, pth)
        ispkg = _ispackagefile(pth)
        data = _compiledcode(nm, pth)
        source = None
        if data is None:
            srcpath = pth[:-1]
            co = iu._compilesource(srcpath, "Syntax error in %s", relativename(nm, ispkg))
            data = marshal.dumps(co)
            with open(srcpath, 'rb') as f:
                source = f.read()
        data = self._compress(data)
        pos = self.lib.tell()
        self.lib.write(data)
        if source is None or nm in self.sourceless:
            self.toc[nm] = (ispkg, pos, len(data))
            return
        source = self._compress(source)
        self.toc[nm] = (ispkg, pos, len(data), self.lib.tell(), len(source))
        self.lib.write(source)

    def update_headers(self, tocpos):
        """Write the header as `ArchiveWriter` does, then the level."""
        ArchiveWriter.update_headers(self, tocpos)
        self.lib.write(self.LEVEL.to_bytes(4, archive.LEVEL_ORDER, signed=True))

    def _adddata(self, nm, pth):
        # A data member: the file's bytes (or the bytes given), compressed,
        # never marshalled; its TOC entry is that of a plain module.
        if isinstance(pth, bytes):
            data = pth
        else:
            with open(pth, 'rb') as f:
                data = f.read()
        data = self._compress(data)
        self.toc[nm] = (0, self.lib.tell(), len(data))
        self.lib.write(data)

    def _compress(self, data):
        # Level 0 stores: the reader then needs no zlib.
        return zlib.compress(data, self.LEVEL) if self.LEVEL else data


# --- python311.zip -----------------------------------------------------------

def python_zip(sources, with_warnings=True) -> bytes:
    """Return python311.zip: the given `encodings` sources and `warnings` compiled, as a zip.

    The interpreter imports `encodings` while it starts, before the import
    runtime is installed, so it must come from a place the interpreter's own
    import can read.
    """
    buf = io.BytesIO()
    sources = sorted(Path(s) for s in sources)
    members = [(f"encodings/{s.stem}", s) for s in sources]
    # warnings too, from the same standard library: the interpreter imports
    # it while it starts when warning options are given (-W, -b, -X dev).
    if sources and with_warnings:
        members.append(("warnings", sources[0].parent.parent / "warnings.py"))
    with zipfile.ZipFile(buf, "w") as zf:
        for name, source in members:
            code = compile(source.read_bytes(), f"{name}.py", "exec", dont_inherit=True)
            info = zipfile.ZipInfo(f"{name}.pyc", ZIP_DATE)
            # Stored: the interpreter reads them while it starts, and a
            # stored member needs neither inflating nor the zlib module.
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = 0o644 << 16
            zf.writestr(info, PYC_HEADER + marshal.dumps(code))
    return buf.getvalue()


# --- private helpers ---------------------------------------------------------

def relativename(nm, ispkg):
    """Return the source file's name of module `nm` relative to the archive.

    "pkg/__init__.py" for a package, "pkg/mod.py" for a module: the name its
    code records, and where it lies in the package's file tree.
    """
    return nm.replace('.', '/') + ('/__init__.py' if ispkg else '.py')


def _ispackagefile(pth):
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
            st = os.stat(pth[:-1])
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
    try:
        os.remove(path)
    except OSError:
        pass
