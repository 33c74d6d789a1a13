#!/usr/bin/python3
"""Append a package to a copy of the launcher.

The package's layout is pkgformat's: the entries' data back to back in TOC
order, then the table of contents, then the trailer that locates both.  Any
field can be overridden, so tests can write deliberately broken packages
with the same code that writes good ones.  The output depends only on the
input: the same entries give the same bytes.

Used as a module by the packer and the end-to-end tests, and as a small
command-line tool for demos (see --help).
"""

import argparse
import marshal
import os
import sys
import tempfile
import zlib
from dataclasses import dataclass
from pathlib import Path
from types import CodeType

import pkgformat
import zstdcodec
# The flags entries are made with, here under the names callers know.
from pkgformat import FLAG_SCRIPT, FLAG_STORED, FLAG_ZLIB, FLAG_ZSTD, TRAILER_MAGIC

PY_VERSION = pkgformat.python_version()
COMPRESSION_LEVEL = 9
ZSTD_LEVEL = zstdcodec.DEFAULT_LEVEL


@dataclass
class Entry:
    """One TOC entry and its data; the overrides let a test break any field."""

    typecode: str
    name: str | bytes
    data: bytes = b""
    flag: int = 0
    entry_length: int | None = None
    data_position: int | None = None
    stored_length: int | None = None
    unpacked_length: int | None = None
    stored_data: bytes | None = None
    level: int | None = None        # the codec's level; None for its default

    def stored(self) -> bytes:
        """Return the bytes written into the package for this entry.

        Raises PackageError when zstd is asked for and libzstd is missing.
        """
        if self.stored_data is not None:
            return self.stored_data
        if self.flag == FLAG_ZLIB:
            return zlib.compress(self.data, self.level or COMPRESSION_LEVEL)
        if self.flag == FLAG_ZSTD:
            try:
                return zstdcodec.compress(self.data, self.level or ZSTD_LEVEL)
            except zstdcodec.ZstdError as err:
                raise PackageError(f"cannot compress {self.name}: {err}") from None
        return self.data

    def name_bytes(self) -> bytes:
        """Return the entry name as stored (file-system encoding for text)."""
        if isinstance(self.name, bytes):
            return self.name
        return os.fsencode(self.name)


class PackageError(Exception):
    """A package cannot be written (bad entry, unreadable input)."""


# --- entry constructors ------------------------------------------------------

def binary_entry(name, data, flag=FLAG_ZSTD, level=None) -> Entry:
    """Return a 'b' entry: a file the launcher writes out under `name`."""
    return Entry(pkgformat.BINARY, name, bytes(data), flag, level=level)


def script_entry(name, source, flag=FLAG_SCRIPT, nul=True) -> Entry:
    """Return an 's' entry; the launcher expects the source to end with a NUL."""
    data = source.encode("utf-8") if isinstance(source, str) else bytes(source)
    if nul:
        data += b"\0"
    return Entry(pkgformat.SCRIPT, name, data, flag)


def module_entry(name, source_or_code, typecode=pkgformat.MODULE) -> Entry:
    """Return an 'm'/'M' entry: a 16-byte compiled-module header and the marshalled code.

    `source_or_code` is source text (str or bytes), compiled with this
    interpreter, or a code object.  The header's time and size fields are 0 so
    that the output stays the same from run to run.
    """
    if isinstance(source_or_code, CodeType):
        code = source_or_code
    else:
        code = compile(source_or_code, name if isinstance(name, str) else os.fsdecode(name),
                       "exec", dont_inherit=True)
    return Entry(typecode, name, pkgformat.MODULE_HEADER + marshal.dumps(code), FLAG_STORED)


def archive_entry(name, archive_bytes, flag=FLAG_STORED, level=None) -> Entry:
    """Return a 'z' entry: a module archive.

    Stored, it is read in place inside the executable; compressed (a format 2
    package), the launcher writes it out beside the binaries and it is read
    from there.
    """
    return Entry(pkgformat.ARCHIVE, name, bytes(archive_bytes), flag, level=level)


def tree_entry(name, items, flag=FLAG_ZSTD, level=None) -> Entry:
    """Return a 'd' entry: files (name, kind, data) the launcher writes out as directory `name`.

    Items go in sorted by name, so the same files give the same bytes.
    Raises PackageError for a name the launcher would refuse.
    """
    try:
        data = pkgformat.pack_tree(sorted(items, key=lambda item: item[0]))
    except ValueError as err:
        raise PackageError(str(err)) from None
    return Entry(pkgformat.FILE_TREE, name, data, flag, level=level)


def option_entry(text) -> Entry:
    """Return an 'o' entry; the option is its name ("v", "s", "u", "W ignore")."""
    return Entry(pkgformat.OPTION, text)


# --- the package -------------------------------------------------------------

def data_positions(entries) -> list[int]:
    """Return each entry's data position (from the package start) as build_package lays it out."""
    positions, offset = [], 0
    for entry in entries:
        positions.append(offset)
        offset += len(entry.stored())
    return positions


def _u32(value, what):
    # Lets tests write any 32-bit value but refuses what the format cannot hold.
    if not 0 <= value <= 0xFFFFFFFF:
        raise PackageError(f"{what} {value} does not fit in 32 bits")
    return value


def _toc_record(entry: Entry, position: int, stored: bytes) -> bytes:
    if len(entry.typecode) != 1:
        raise PackageError(f"type code must be one character, not {entry.typecode!r}")
    name = entry.name_bytes()
    if b"\0" in name:
        raise PackageError(f"entry name {name!r} contains a NUL")
    natural = pkgformat.entry_length(name)
    return pkgformat.pack_record(pkgformat.TocRecord(
        _u32(natural if entry.entry_length is None else entry.entry_length, "entry length"),
        _u32(position if entry.data_position is None else entry.data_position, "data position"),
        _u32(len(stored) if entry.stored_length is None else entry.stored_length,
             "stored length"),
        _u32(len(entry.data) if entry.unpacked_length is None else entry.unpacked_length,
             "unpacked length"),
        entry.flag & 0xFF,
        entry.typecode,
        name,
    ))


def build_package(entries, py_version=PY_VERSION, *, package_length=None, toc_offset=None,
                  toc_length=None, magic=None) -> bytes:
    """Return the package alone: data, TOC and trailer, ready to append to a launcher.

    The trailer's magic names the lowest format that holds the entries.
    Keyword overrides replace the trailer's fields (None keeps the correct
    value).  Raises PackageError for an entry the format cannot express.
    """
    entries = list(entries)
    if magic is None:
        formats = {number: magic for magic, number in pkgformat.FORMATS.items()}
        magic = formats[pkgformat.package_format((e.typecode, e.flag) for e in entries)]
    data, toc = bytearray(), bytearray()
    for entry in entries:
        stored = entry.stored()
        toc += _toc_record(entry, len(data), stored)
        data += stored
    body_length = len(data) + len(toc) + pkgformat.TRAILER_SIZE
    if len(magic) != 8:
        raise PackageError("trailer magic must be 8 bytes")
    trailer = pkgformat.pack_trailer(pkgformat.Trailer(
        bytes(magic),
        _u32(body_length if package_length is None else package_length, "package length"),
        _u32(len(data) if toc_offset is None else toc_offset, "TOC offset"),
        _u32(len(toc) if toc_length is None else toc_length, "TOC length"),
        _u32(py_version, "Python version"),
    ))
    return bytes(data + toc + trailer)


def write_package(launcher, output, entries, py_version=PY_VERSION, **overrides) -> Path:
    """Copy `launcher` to `output`, append the package, make it executable.

    Returns the output path.  Raises PackageError when the launcher cannot be
    read or the output cannot be written.
    """
    output = Path(output)
    package = build_package(entries, py_version, **overrides)
    try:
        image = Path(launcher).read_bytes()
    except OSError as err:
        raise PackageError(f"cannot read launcher {launcher}: {err.strerror}") from None
    if output.name in ("", ".", ".."):
        raise PackageError(f"cannot write {output}: not a file name")
    try:
        # A new file, never rewritten in place: the old one may be running.
        fd, tmp = tempfile.mkstemp(dir=output.parent, prefix=output.name + ".", suffix=".part")
    except OSError as err:
        raise PackageError(f"cannot write {output}: {err.strerror}") from None
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(image)
            out.write(package)
        os.chmod(tmp, 0o755)
        os.replace(tmp, output)
    except OSError as err:
        os.unlink(tmp)
        raise PackageError(f"cannot write {output}: {err.strerror}") from None
    return output


# --- command line ------------------------------------------------------------

class _Ordered(argparse.Action):
    """Collects every entry option into one list, in command-line order."""

    def __call__(self, parser, namespace, values, option_string=None):
        items = getattr(namespace, "entries", None) or []
        items.append((self.const, values))
        namespace.entries = items


def _read(path):
    try:
        return Path(path).read_bytes()
    except OSError as err:
        raise PackageError(f"cannot read {path}: {err.strerror}") from None


def _entry_from_arg(kind, value) -> Entry:
    name = os.path.basename(value)
    if kind == "script":
        return script_entry(name, _read(value))
    if kind == "binary":
        return binary_entry(name, _read(value))
    if kind == "stored-binary":
        return binary_entry(name, _read(value), flag=FLAG_STORED)
    if kind == "module":
        source = _read(value)
        try:
            return module_entry(Path(value).stem, source)
        except SyntaxError as err:
            raise PackageError(f"syntax error in {value}, line {err.lineno}: {err.msg}") from None
    if kind == "archive":
        return archive_entry(name, _read(value))
    if kind == "packed-archive":
        return archive_entry(name, _read(value), FLAG_ZSTD)
    return option_entry(value)


def _parser():
    parser = argparse.ArgumentParser(
        prog="pkgwriter.py",
        description="Append a package of the given entries, in the order given, "
                    "to a copy of the launcher.")
    parser.add_argument("--launcher", required=True, help="the bare launcher to copy")
    parser.add_argument("--output", required=True, help="the executable to write")
    parser.set_defaults(entries=[])
    parser.add_argument("--py-version", type=int, default=PY_VERSION,
                        help=f"trailer Python version (default {PY_VERSION})")
    for kind, help_text in [
        ("script", "a Python script, run in __main__ ('s')"),
        ("module", "a Python module, compiled and run as module FILE's stem ('m')"),
        ("binary", "a file extracted beside the program, zstd-compressed ('b')"),
        ("stored-binary", "as --binary but stored uncompressed"),
        ("archive", "a module archive, stored ('z')"),
        ("packed-archive", "as --archive but zstd-compressed, read from its copy"),
        ("option", "a runtime option: v, s, u or 'W<sp>warning-option' ('o')"),
    ]:
        parser.add_argument(f"--{kind}", action=_Ordered, const=kind,
                            metavar="TEXT" if kind == "option" else "FILE", help=help_text)
    return parser


def main(argv=None) -> int:
    """Run the command line; return the process status (0, or 2 after a one-line error)."""
    args = _parser().parse_args(argv)
    try:
        entries = [_entry_from_arg(kind, value) for kind, value in args.entries]
        out = write_package(args.launcher, args.output, entries, args.py_version)
    except PackageError as err:
        print(f"pkgwriter: {err}", file=sys.stderr)
        return 2
    print(f"pkgwriter: wrote {out} ({len(entries)} entries, {out.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
