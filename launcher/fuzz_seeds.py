#!/usr/bin/python3
"""Write the package fuzzer's seed corpus: a few small packages, good and odd.

Usage: fuzz_seeds.py DIR.  Each seed is a package without an executable image
in front (the reader only looks at the trailer and what it points to).
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

import pkgwriter as w  # noqa: E402


def _seeds():
    yield "empty_toc", w.build_package([])
    yield "every_kind", w.build_package([
        w.archive_entry("out1.pyz", b"PYZ\0" + bytes(12)),
        w.module_entry("iu", "X = 1\n"),
        w.script_entry("main", "print('hi')\n"),
        w.script_entry("packed", "pass\n", flag=w.FLAG_ZLIB),
        w.option_entry("W ignore"),
        w.binary_entry("libx.so.1", b"\x7fELF" + bytes(40)),
        w.binary_entry("stored.bin", b"abc", flag=w.FLAG_STORED),
        w.Entry("q", "unknown", b"?"),
    ])
    yield "two_binaries", w.build_package([
        w.binary_entry("a.so", bytes(300)),
        w.binary_entry("python311.zip", b"PK" * 50),
    ])
    yield "version_21", w.build_package([w.script_entry("s", "pass\n")], py_version=21)


def main(argv) -> int:
    """Write the seeds into argv[1]; return the process status."""
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print("usage: fuzz_seeds.py DIR", file=sys.stderr)
        return 2
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in _seeds():
        (out / name).write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
