"""The package layout: what the launcher finds at the end of its own file.

The package follows the executable image: the entries' data, then the table
of contents (TOC), then the 24-byte trailer that locates both.  Every number
is an unsigned 32-bit big-endian integer.

    trailer   magic[8] package_length toc_offset toc_length python_version
    TocEntry  entry_length data_position stored_length unpacked_length
              flag(u8) typecode(char) name NUL [NUL padding to a multiple of 16]

The package length runs from the package start to the end of the file; the
TOC offset and every data position count from the package start.

The magic's last byte names the package's format.  Format 1 knows one
compression, zlib (FLAG_ZLIB).  Format 2 adds zstd (FLAG_ZSTD: frames as
zstdcodec writes them), and an archive stored compressed, which the launcher
writes out beside the binaries and the import runtime reads from that copy.
Format 3 adds the file tree (FILE_TREE): the packages' files as they lie in
their source trees, which the launcher writes out as a directory beside the
binaries (see "the file tree" below).  A writer gives a package the lowest
format that holds its entries, so a package without zstd is written exactly
as before.  The
launcher reads this layout in launcher/package.h and launcher/toc.h; this
module states it once for Python: the package writer, the tests and the
fuzzers' seeds use it, and `read_package` reads a package back.
"""

import importlib.util
import struct
import sys
import zlib
from dataclasses import dataclass
from typing import NamedTuple

# --- the layout --------------------------------------------------------------

TRAILER_MAGIC = b"ZOK\x0c\x0b\x0a\x0b\x0e"             # format 1
TRAILER_MAGIC_ZSTD = TRAILER_MAGIC[:7] + b"\x0f"         # format 2
TRAILER_MAGIC_TREE = TRAILER_MAGIC[:7] + b"\x10"         # format 3
FORMATS = {TRAILER_MAGIC: 1, TRAILER_MAGIC_ZSTD: 2, TRAILER_MAGIC_TREE: 3}
TRAILER = struct.Struct(">8sIIII")
TRAILER_SIZE = TRAILER.size
# A TOC record's fixed part, before its name.
TOC_FIXED = struct.Struct(">IIIIBc")
TOC_FIXED_SIZE = TOC_FIXED.size
# Records are padded with NULs to a multiple of this; the launcher needs no
# rounding, it steps by the entry length.
TOC_ALIGN = 16

# Type codes, compared byte-exactly by the launcher.
BINARY = "b"        # a file the first stage writes under the entry's name
MODULE = "m"        # compiled module: MODULE_HEADER, then the marshalled code
MODULE_ALT = "M"    # handled exactly as "m"
ARCHIVE = "z"       # a module archive, read in place
SCRIPT = "s"        # Python source followed by one NUL
OPTION = "o"        # a runtime option, named by the entry; no data
FILE_TREE = "d"     # a file tree (TREE_MAGIC ...), written out as directory `name`

# Compression flags of the packages this system writes; FLAG_ZLIB (a zlib
# stream) and, from format 2 on, FLAG_ZSTD (zstd frames) mean anything to the
# launcher, every other value is stored.
FLAG_STORED = 0
FLAG_ZLIB = 1
FLAG_SCRIPT = 2
FLAG_ZSTD = 3

# What a module entry's code follows: a compiled file's header for this
# interpreter, its flags, time and size 0 so that the bytes do not change
# from run to run.
MODULE_HEADER = importlib.util.MAGIC_NUMBER + bytes(12)


def python_version(info=sys.version_info) -> int:
    """Return the trailer's Python version for an interpreter version: 311 for 3.11."""
    return info[0] * 100 + info[1]


def package_format(entries) -> int:
    """Return the lowest package format that holds entries of these (type code, flag) pairs.

    Format 2 holds zstd entries, and archives stored compressed; format 3
    a file tree too.
    """
    found = 1
    for typecode, flag in entries:
        if typecode == FILE_TREE:
            return 3
        if flag == FLAG_ZSTD or (typecode == ARCHIVE and flag == FLAG_ZLIB):
            found = 2
    return found


def entry_length(name: bytes) -> int:
    """Given a stored name, return its record's length: fixed part, name, NUL, padding."""
    raw = TOC_FIXED_SIZE + len(name) + 1
    return (raw + TOC_ALIGN - 1) // TOC_ALIGN * TOC_ALIGN


# --- the file tree -------------------------------------------------------------
#
# A file tree entry's data (unpacked) is a list of files and directories:
#
#     magic[8] count
#     count records: kind(u8) name_length(u16) data_length(u32) name data
#
# in big-endian numbers like the rest of the package.  A name is a relative
# path of plain names joined by "/" (no "", ".", "..", NUL, line end, or "/"
# at either end), at most TREE_NAME_MAX bytes and TREE_DEPTH_MAX names deep, and no
# two records share one; a directory record carries no data (directories
# that hold files are implied).  The launcher reads this layout in
# launcher/file_tree.h and refuses the whole tree for one bad record, before
# it writes anything.

TREE_MAGIC = b"ZOKTREE\x01"
TREE_RECORD = struct.Struct(">BHI")
TREE_FILE = 0           # a file, mode 0644
TREE_PROGRAM = 1        # a file that may be run, mode 0755
TREE_DIRECTORY = 2      # a directory, mode 0755
TREE_NAME_MAX = 1024
TREE_DEPTH_MAX = 64


def tree_name_problem(name: str) -> str:
    """Return why `name` cannot be a file tree's name, or "" when it can."""
    raw = name.encode("utf-8", "surrogateescape")
    if not raw or len(raw) > TREE_NAME_MAX:
        return "empty or too long"
    parts = name.split("/")
    if len(parts) > TREE_DEPTH_MAX:
        return "too deep"
    if any(p in ("", ".", "..") or "\0" in p or "\n" in p for p in parts):
        return "not a relative path of plain names"
    return ""


def pack_tree(items) -> bytes:
    """Return a file tree's bytes for items (name, kind, data), in the order given.

    Raises ValueError for a name the launcher would refuse or one given twice.
    """
    out = [TREE_MAGIC, struct.pack(">I", len(items))]
    seen = set()
    for name, kind, data in items:
        problem = tree_name_problem(name)
        if problem or name in seen:
            raise ValueError(f"file tree name {name!r}: {problem or 'given twice'}")
        seen.add(name)
        raw = name.encode("utf-8", "surrogateescape")
        out += [TREE_RECORD.pack(kind, len(raw), len(data)), raw, bytes(data)]
    return b"".join(out)


def read_tree(blob: bytes) -> list:
    """Return the items (name, kind, data) of a file tree's bytes; FormatError when damaged."""
    if blob[:8] != TREE_MAGIC or len(blob) < 12:
        raise FormatError("no file tree (bad magic)")
    count, = struct.unpack_from(">I", blob, 8)
    at, items = 12, []
    for _ in range(count):
        if len(blob) - at < TREE_RECORD.size:
            raise FormatError(f"file tree record at {at} is cut short")
        kind, name_length, data_length = TREE_RECORD.unpack_from(blob, at)
        at += TREE_RECORD.size
        if len(blob) - at < name_length + data_length:
            raise FormatError(f"file tree record at {at} runs past the end")
        name = blob[at:at + name_length].decode("utf-8", "surrogateescape")
        at += name_length
        items.append((name, kind, blob[at:at + data_length]))
        at += data_length
    if at != len(blob):
        raise FormatError("file tree has bytes after its last record")
    return items


# --- records -----------------------------------------------------------------

class Trailer(NamedTuple):
    """The trailer's fields, in stored order."""

    magic: bytes
    package_length: int
    toc_offset: int
    toc_length: int
    python_version: int

    @property
    def format(self) -> int:
        """The package format its magic names (1 to 3); 0 for no package's."""
        return FORMATS.get(self.magic, 0)


class TocRecord(NamedTuple):
    """One TOC record: its fields in stored order, its name, and where it lies in the TOC."""

    entry_length: int
    data_position: int
    stored_length: int
    unpacked_length: int
    flag: int
    typecode: str
    name: bytes
    position: int = 0


def pack_trailer(trailer: Trailer) -> bytes:
    """Return the 24 trailer bytes; struct.error for a number out of range."""
    return TRAILER.pack(*trailer)


def pack_record(record: TocRecord) -> bytes:
    """Return a record's bytes: fixed part, name, NUL padding to the name's natural length.

    The entry length stored is the record's own field, which a test may set
    to anything; the bytes written keep the natural length.  Raises
    struct.error for a number out of range.
    """
    fixed = TOC_FIXED.pack(record.entry_length, record.data_position, record.stored_length,
                           record.unpacked_length, record.flag, record.typecode.encode("latin-1"))
    return (fixed + record.name).ljust(entry_length(record.name), b"\0")


# --- reading a package back --------------------------------------------------

class FormatError(ValueError):
    """The bytes hold no package of this layout; the text says why."""


@dataclass
class Package:
    """A package read back from a launcher file."""

    blob: bytes                 # the whole file
    trailer: Trailer
    start: int                  # file offset of the package start
    toc: bytes
    records: list

    def stored(self, record: TocRecord) -> bytes:
        """Return the entry's data as stored."""
        at = self.start + record.data_position
        return self.blob[at:at + record.stored_length]

    def data(self, record: TocRecord) -> bytes:
        """Return the entry's data as the launcher delivers it: unpacked when compressed."""
        stored = self.stored(record)
        if record.flag == FLAG_ZLIB:
            return zlib.decompress(stored)
        if record.flag == FLAG_ZSTD and self.trailer.format >= 2:
            import zstdcodec
            return zstdcodec.decompress(stored)
        return stored

    def record_bytes(self, record: TocRecord) -> bytes:
        """Return the record's bytes in the TOC, padding included."""
        return self.toc[record.position:record.position + record.entry_length]


def read_trailer(blob: bytes) -> Trailer:
    """Return the trailer at the end of `blob`; FormatError when there is none."""
    if len(blob) < TRAILER_SIZE:
        raise FormatError("shorter than a package trailer")
    trailer = Trailer(*TRAILER.unpack_from(blob, len(blob) - TRAILER_SIZE))
    if not trailer.format:
        raise FormatError("no package trailer (bad magic)")
    return trailer


def toc_records(toc: bytes) -> list:
    """Return the TocRecords of a TOC buffer in stored order.

    Raises FormatError for a record that does not lie wholly inside the
    buffer, is shorter than its fixed part and NUL, or lacks its name's NUL.
    """
    records, at = [], 0
    while at < len(toc):
        if len(toc) - at < TOC_FIXED_SIZE + 1:
            raise FormatError(f"TOC record at {at} is cut short")
        length, position, stored, unpacked, flag, code = TOC_FIXED.unpack_from(toc, at)
        if length < TOC_FIXED_SIZE + 1 or at + length > len(toc):
            raise FormatError(f"TOC record at {at} has entry length {length}")
        name, nul, _ = toc[at + TOC_FIXED_SIZE:at + length].partition(b"\0")
        if not nul:
            raise FormatError(f"TOC record at {at} has no NUL after its name")
        records.append(TocRecord(length, position, stored, unpacked, flag,
                                 code.decode("latin-1"), name, at))
        at += length
    return records


def read_package(blob: bytes) -> Package:
    """Return the package at the end of a launcher file's bytes.

    Raises FormatError when the trailer, the TOC or a record does not fit
    the file.
    """
    trailer = read_trailer(blob)
    if not TRAILER_SIZE <= trailer.package_length <= len(blob) or \
            trailer.toc_offset + trailer.toc_length > trailer.package_length - TRAILER_SIZE:
        raise FormatError("the trailer's numbers do not fit the file")
    start = len(blob) - trailer.package_length
    toc = blob[start + trailer.toc_offset:start + trailer.toc_offset + trailer.toc_length]
    return Package(blob, trailer, start, toc, toc_records(toc))
