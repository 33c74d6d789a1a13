#!/usr/bin/python3
"""Write the launcher fuzzers' seed corpora: a few small inputs, good and odd.

Usage: fuzz_seeds.py DIR.  Writes DIR/package (whole packages without an
executable image in front: the reader only looks at the trailer and what it
points to), DIR/toc (bare TOC buffers) and DIR/options (one byte choosing the
Python version, 0 for 2.0 and 255 for 3.11, then a TOC).  The seeds kept in
launcher/seeds/ were written by this script.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

import pkgformat  # noqa: E402
import pkgwriter as w  # noqa: E402


def _packages():
    yield "empty_toc", w.build_package([])
    yield "every_kind", w.build_package([
        w.archive_entry("out1.pyz", b"PYZ\0" + bytes(12)),
        w.module_entry("iu", "X = 1\n"),
        w.script_entry("main", "print('hi')\n"),
        w.script_entry("packed", "pass\n", flag=w.FLAG_ZLIB),
        w.option_entry("W ignore"),
        w.binary_entry("libx.so.1", b"\x7fELF" + bytes(40), flag=w.FLAG_ZLIB),
        w.binary_entry("stored.bin", b"abc", flag=w.FLAG_STORED),
        w.Entry("q", "unknown", b"?"),
    ])
    yield "two_binaries", w.build_package([
        w.binary_entry("a.so", bytes(300), flag=w.FLAG_ZLIB),
        w.binary_entry("python311.zip", b"PK" * 50, flag=w.FLAG_ZLIB),
    ])
    yield "version_21", w.build_package([w.script_entry("s", "pass\n")], py_version=21)
    # Format 2: zstd frames (small ones, so that an entry has several) and a
    # compressed archive, which is written out as a file.
    frames = w.zstdcodec.compress(bytes(range(256)) * 12, level=3, frame_size=1024)
    yield "zstd_entries", w.build_package([
        w.Entry("z", "out1.pyz", b"PYZ\0" + bytes(60), w.FLAG_ZSTD),
        w.Entry("b", "libx.so.1", bytes(range(256)) * 12, w.FLAG_ZSTD, stored_data=frames),
        w.binary_entry("deflated.bin", b"abc" * 30, flag=w.FLAG_ZLIB),
        w.binary_entry("empty", b""),
        w.script_entry("main", "pass\n"),
    ])
    # Format 3: a file tree, stored and compressed.
    files = [("pkg/__init__.py", 0, b"X = 1\n"), ("pkg/data/t.json", 0, b"{}"),
             ("pkg/run.sh", 1, b"#!/bin/sh\n"), ("pkg/empty", 2, b"")]
    yield "file_tree", w.build_package([
        w.tree_entry("package-files", files),
        w.tree_entry("stored-files", files, flag=w.FLAG_STORED),
        w.binary_entry("libx.so.1", b"\x7fELF" + bytes(40)),
        w.script_entry("main", "pass\n"),
    ])


def _toc_of(package: bytes) -> bytes:
    # Given a package without an image in front, return its TOC bytes.
    return pkgformat.read_package(package).toc


def _options():
    return w.build_package([
        w.option_entry("W ignore::DeprecationWarning"), w.option_entry("Werror"),
        w.option_entry("W"), w.option_entry("s"), w.option_entry("u"), w.option_entry("v"),
        w.option_entry("x"), w.script_entry("main", "pass\n"),
    ])


def seeds():
    """Yield (target, name, bytes) for every seed."""
    for name, package in _packages():
        yield "package", name, package
        yield "toc", name, _toc_of(package)
    for version in (0, 255):
        yield "options", f"all_options_{version}", bytes([version]) + _toc_of(_options())


def main(argv) -> int:
    """Write the seeds below argv[1]; return the process status."""
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print("usage: fuzz_seeds.py DIR", file=sys.stderr)
        return 2
    for target, name, data in seeds():
        out = Path(argv[1]) / target
        out.mkdir(parents=True, exist_ok=True)
        (out / name).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
