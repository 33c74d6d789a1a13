#!/usr/bin/python3
"""The oldest C library that a set of ELF binaries can run on.

Every symbol a binary takes from glibc carries a version (`GLIBC_2.34` for
the `__libc_start_main` of glibc 2.34 and later), listed in the binary's
version-needs section (.gnu.version_r).  The loader refuses to start a
program when the system's libc lacks one of them, so the highest version
named there is the oldest glibc the binary runs on: its floor.

Used by the packer ("needs glibc >= x.y") and as a small command-line tool.
"""

import argparse
import struct
import sys
from dataclasses import dataclass, field
from pathlib import Path

_SHT_GNU_VERNEED = 0x6FFFFFFE
_PREFIX = "GLIBC_"


class GlibcError(Exception):
    """A file is damaged, or a version text cannot be read; the text says which."""


def parse_version(text: str) -> tuple:
    """Return "2.31" (or "GLIBC_2.31") as (2, 31); raises GlibcError for other texts."""
    if text.startswith(_PREFIX):
        text = text[len(_PREFIX):]
    try:
        parts = tuple(int(p) for p in text.split("."))
    except ValueError:
        parts = ()
    if len(parts) < 2 or any(p < 0 for p in parts):
        raise GlibcError(f"not a glibc version: {text!r} (expected e.g. 2.31)")
    return parts


def format_version(version: tuple) -> str:
    """Return (2, 31) as "2.31"."""
    return ".".join(map(str, version))


def is_elf(data: bytes) -> bool:
    """Return whether data starts like an ELF file."""
    return data[:4] == b"\x7fELF"


def needed_versions(data: bytes, name: str = "file") -> dict:
    """Return {library soname: [version names]} from an ELF file's version-needs section.

    A file without that section (a static program, a library that uses no
    versioned symbol) needs none.  Raises GlibcError for a file that is not
    ELF or whose headers point outside it.
    """
    if not is_elf(data) or len(data) < 64 or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise GlibcError(f"{name} is not an ELF file")
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    try:
        if wide:
            shoff, = struct.unpack_from(order + "Q", data, 40)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 58)
            header = order + "IIQQQQIIQQ"
        else:
            shoff, = struct.unpack_from(order + "I", data, 32)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 46)
            header = order + "IIIIIIIIII"
        sections = [struct.unpack_from(header, data, shoff + i * shentsize) for i in range(shnum)]
        found = {}
        for _, stype, _, _, offset, size, link, count, _, _ in sections:
            if stype != _SHT_GNU_VERNEED:
                continue
            strings = sections[link]
            found.update(_walk_verneed(data, order, offset, count, strings[4], strings[5]))
        return found
    except (struct.error, IndexError, UnicodeDecodeError):
        raise GlibcError(f"{name} is a damaged ELF file") from None


def _walk_verneed(data, order, at, count, str_offset, str_size) -> dict:
    # Given the version-needs records (Elf_Verneed, each followed by its
    # Elf_Vernaux chain), return {file: [version names]}.
    def text(offset):
        if offset >= str_size:
            raise IndexError(offset)
        start = str_offset + offset
        return data[start:data.index(b"\0", start)].decode()

    found = {}
    for _ in range(count):
        _, aux_count, file_name, aux, next_need = struct.unpack_from(order + "HHIII", data, at)
        names = found.setdefault(text(file_name), [])
        aux_at = at + aux
        for _ in range(aux_count):
            _, _, _, version_name, next_aux = struct.unpack_from(order + "IHHII", data, aux_at)
            names.append(text(version_name))
            if next_aux == 0:
                break
            aux_at += next_aux
        if next_need == 0:
            break
        at += next_need
    return found


def glibc_floor(data: bytes, name: str = "file"):
    """Return the highest GLIBC_x.y version an ELF file needs, as a tuple, or None."""
    versions = [parse_version(v) for names in needed_versions(data, name).values()
                for v in names if v.startswith(_PREFIX) and v[len(_PREFIX):][:1].isdigit()]
    return max(versions, default=None)


@dataclass
class Floor:
    """The floor of a set of binaries: the version, who needs it, who could not be read."""

    version: tuple | None = None
    which: list = field(default_factory=list)
    unreadable: list = field(default_factory=list)


def floor_of(binaries) -> Floor:
    """Given (name, bytes) pairs, return their Floor.

    Files that are not ELF (a zip of modules) are passed over; the version
    is None when nothing needs a versioned glibc symbol.  ELF files whose
    headers cannot be followed are listed as unreadable.
    """
    floor = Floor()
    for name, data in binaries:
        if not is_elf(data):
            continue
        try:
            need = glibc_floor(data, name)
        except GlibcError:
            floor.unreadable.append(name)
            continue
        if need is None or (floor.version is not None and need < floor.version):
            continue
        if need != floor.version:
            floor.version, floor.which = need, []
        floor.which.append(name)
    return floor


def require(binaries, limit=None) -> Floor:
    """Return floor_of(binaries).

    Raises GlibcError when its version is above `limit` ("x.y"), or when a
    limit is given and a binary cannot be read, so its need is unknown.
    """
    highest = parse_version(limit) if limit is not None else None
    floor = floor_of(binaries)
    if highest is None:
        return floor
    if floor.version is not None and floor.version > highest:
        raise GlibcError(f"the result {describe(floor)}, above the floor {limit} "
                         "that was asked for")
    if floor.unreadable:
        raise GlibcError(f"cannot tell whether the result keeps to glibc {limit}: "
                         f"{', '.join(floor.unreadable)} is a damaged ELF file")
    return floor


def describe(floor: Floor) -> str:
    """Return the report text for a Floor."""
    text = "needs no versioned glibc symbol" if floor.version is None else \
        f"needs glibc >= {format_version(floor.version)} ({', '.join(floor.which)})"
    if floor.unreadable:
        text += f"; not read: {', '.join(floor.unreadable)} (damaged ELF)"
    return text


def main(argv=None) -> int:
    """Print the floor of the files given; status 1 when one exceeds --max or cannot be read."""
    parser = argparse.ArgumentParser(prog="glibcfloor.py",
                                     description="Print the oldest glibc that ELF files run on.")
    parser.add_argument("files", nargs="+", type=Path)
    parser.add_argument("--max", metavar="X.Y", help="fail when the files need a newer glibc")
    args = parser.parse_args(argv)
    try:
        if args.max:
            parse_version(args.max)
        binaries = [(str(p), p.read_bytes()) for p in args.files]
        print(describe(floor_of(binaries)))
        require(binaries, args.max)
    except OSError as err:
        print(f"glibcfloor: cannot read {err.filename}: {err.strerror}", file=sys.stderr)
        return 1
    except GlibcError as err:
        print(f"glibcfloor: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
