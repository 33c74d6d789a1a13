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
import sys
from dataclasses import dataclass, field
from pathlib import Path

import elf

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


def needed_versions(data: bytes, name: str = "file") -> dict:
    """Return {library soname: [version names]} from an ELF file's version-needs section.

    A file without that section (a static program, a library that uses no
    versioned symbol) needs none.  Raises GlibcError for a file that is not
    ELF or whose headers point outside it.
    """
    try:
        return elf.ELFFile(data, name).version_needs()
    except elf.ELFError as err:
        raise GlibcError(str(err)) from None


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
        if not elf.is_elf(data):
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
