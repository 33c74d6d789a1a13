"""Tests for the ELF reader: real binaries against readelf, and damaged files."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

import elf
import testkit

LIBDIR = Path("/usr/lib/x86_64-linux-gnu")
REAL = [LIBDIR / "libpython3.11.so.1.0", LIBDIR / "libssl.so.3", Path("/usr/bin/ls"),
        Path("/usr/lib/python3.11/lib-dynload/_ssl.cpython-311-x86_64-linux-gnu.so")]


def readelf_dynamic(path):
    # readelf as the oracle: the NEEDED, RUNPATH and RPATH lines of its listing.
    out = subprocess.run(["readelf", "-d", "-W", str(path)], capture_output=True, text=True,
                         check=True).stdout
    found = {kind: re.findall(rf"\({kind}\)\s+[^[]*\[(.*)\]", out)
             for kind in ("NEEDED", "RUNPATH", "RPATH")}
    return elf.Dynamic(found["NEEDED"], found["RUNPATH"], found["RPATH"])


def shared_library(tmp_path, name, *flags):
    """Compile a small shared library with the given link flags; return its path."""
    if shutil.which("gcc") is None:
        testkit.unavailable("gcc is not installed (scripts/install-deps)")
    src = tmp_path / "lib.c"
    src.write_text("int answer(void) { return 42; }\n")
    out = tmp_path / name
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(out), str(src), *flags], check=True)
    return out


@pytest.mark.parametrize("path", REAL, ids=lambda p: p.name)
def test_dynamic_matches_readelf(path):
    if not path.is_file():
        pytest.skip(f"{path} is not installed")
    binary = elf.ELFFile(path.read_bytes(), str(path))
    assert binary.dynamic() == readelf_dynamic(path)
    assert binary.identity == (2, 1, 62) == elf.identity_of(path)   # x86-64, little-endian


@pytest.mark.parametrize("tags, expected", [
    (["-Wl,-rpath,$ORIGIN/sub:/opt/x", "-Wl,--enable-new-dtags"],
     elf.Dynamic([], ["$ORIGIN/sub:/opt/x"], [])),
    (["-Wl,-rpath,$ORIGIN/sub", "-Wl,--disable-new-dtags"], elf.Dynamic([], [], ["$ORIGIN/sub"])),
], ids=["runpath", "rpath"])
def test_search_paths(tmp_path, tags, expected):
    lib = shared_library(tmp_path, "libx.so", "-nostdlib", *tags)
    assert elf.ELFFile(lib.read_bytes()).dynamic() == expected == readelf_dynamic(lib)


def _section(path, name):
    # (offset, size) of a section, as readelf lists it.
    out = subprocess.run(["readelf", "-S", "-W", str(path)], capture_output=True, text=True,
                         check=True).stdout
    fields = next(line for line in out.splitlines() if f" {name} " in line).split("]")[1].split()
    return int(fields[3], 16), int(fields[4], 16)


def _garbled_strings(data, path):
    # The dynamic string table overwritten with bytes that are no UTF-8.
    offset, size = _section(path, ".dynstr")
    return data[:offset + 1] + b"\xff" * (size - 2) + data[offset + size - 1:]


LIBZ = LIBDIR / "libz.so.1"


@pytest.mark.parametrize("damage, read, message", [
    (lambda d, p: b"#!/bin/sh\n", "dynamic", "not an ELF file"),
    (lambda d, p: d[:40], "dynamic", "not an ELF file"),            # shorter than its header
    (lambda d, p: d[:4] + b"\x03" + d[5:], "dynamic", "not an ELF file"),   # no such class
    (lambda d, p: d[:200], "dynamic", "damaged"),                   # headers run past the end
    (lambda d, p: d[:200], "version_needs", "damaged"),
    (_garbled_strings, "dynamic", "damaged"),
])
def test_damaged_files_are_refused(damage, read, message):
    data = damage(LIBZ.read_bytes(), LIBZ)
    with pytest.raises(elf.ELFError, match=rf"^cut\.so (is|has) .*{message}"):
        getattr(elf.ELFFile(data, "cut.so"), read)()


def test_identity_of_what_is_no_elf_file(tmp_path):
    (tmp_path / "short").write_bytes(b"\x7fELF\x02\x01")
    (tmp_path / "text").write_text("#!/bin/sh\necho hello, this is long enough\n")
    assert [elf.identity_of(tmp_path / n) for n in ("short", "text", "missing")] == [None] * 3
