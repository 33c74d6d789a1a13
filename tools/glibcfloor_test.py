"""Tests for glibcfloor: the floor read from real binaries, and the packer's report and limit."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

import glibcfloor
import testkit

LIBDIR = Path("/usr/lib/x86_64-linux-gnu")


def readelf_floor(path):
    # readelf as the oracle: the highest GLIBC_x.y in its version-needs listing.
    out = subprocess.run(["readelf", "-V", "-W", str(path)], capture_output=True, text=True).stdout
    found = [glibcfloor.parse_version(v) for v in re.findall(r"Name: GLIBC_([0-9.]+)", out)]
    return max(found, default=None)


def compile_c(tmp_path, name, source, *flags):
    if shutil.which("gcc") is None:
        testkit.unavailable("gcc is not installed (scripts/install-deps)")
    src = tmp_path / f"{name}.c"
    src.write_text(source)
    out = tmp_path / name
    subprocess.run(["gcc", "-O1", "-o", str(out), str(src), *flags], check=True)
    return out


@pytest.mark.parametrize("text, expected", [
    ("2.31", (2, 31)), ("GLIBC_2.2.5", (2, 2, 5)), ("2.17", (2, 17)), ("10.0", (10, 0)),
])
def test_parse_version(text, expected):
    assert glibcfloor.parse_version(text) == expected


@pytest.mark.parametrize("text", ["2", "", "x.y", "2.-1", "2.31a", "GLIBC_PRIVATE"])
def test_parse_version_refuses(text):
    with pytest.raises(glibcfloor.GlibcError, match="not a glibc version"):
        glibcfloor.parse_version(text)


@pytest.mark.parametrize("path", [
    LIBDIR / "libpython3.11.so.1.0", LIBDIR / "libz.so.1", LIBDIR / "libssl.so.3",
    Path("/usr/bin/ls"), Path("/usr/lib/python3.11/lib-dynload/_ssl.cpython-311-x86_64-linux-gnu.so"),
], ids=lambda p: p.name)
def test_floor_matches_readelf(path):
    if not path.is_file():
        pytest.skip(f"{path} is not installed")
    assert glibcfloor.glibc_floor(path.read_bytes(), path.name) == readelf_floor(path)


def test_versions_compare_as_numbers_not_text(tmp_path):
    # memcpy@GLIBC_2.2.5 and memcpy@GLIBC_2.14: "2.2.5" sorts above "2.14" as text.
    code = "#include <string.h>\nvoid copy(char *d, const char *s, size_t n) { memcpy(d, s, n); }\n"
    old = compile_c(tmp_path, "old.so", '__asm__(".symver memcpy, memcpy@GLIBC_2.2.5");\n' + code,
                    "-shared", "-fPIC")
    new = compile_c(tmp_path, "new.so", code, "-shared", "-fPIC")
    assert glibcfloor.glibc_floor(old.read_bytes()) == (2, 2, 5)
    floor = glibcfloor.floor_of([("old", old.read_bytes()), ("new", new.read_bytes()),
                                 ("zip", b"PK\x03\x04 not ELF")])
    assert floor == glibcfloor.Floor((2, 14), ["new"], [])


def test_binary_without_versioned_symbols_has_no_floor(tmp_path):
    lone = compile_c(tmp_path, "lone.so", "int answer(void) { return 42; }\n",
                     "-shared", "-fPIC", "-nostdlib")
    assert glibcfloor.needed_versions(lone.read_bytes()) == {}
    floor = glibcfloor.floor_of([("lone", lone.read_bytes())])
    assert floor == glibcfloor.Floor(None, [], [])
    assert glibcfloor.describe(floor) == "needs no versioned glibc symbol"


def test_damaged_or_foreign_files_are_refused():
    data = (LIBDIR / "libz.so.1").read_bytes()
    with pytest.raises(glibcfloor.GlibcError, match="damaged"):
        glibcfloor.needed_versions(data[:200], "cut.so")
    with pytest.raises(glibcfloor.GlibcError, match="not an ELF file"):
        glibcfloor.needed_versions(b"#!/bin/sh\n", "script")


def test_a_damaged_binary_is_reported_and_fails_only_a_limit():
    # Without a limit the packer still packs (and says what it could not read).
    binaries = [("libz.so.1", (LIBDIR / "libz.so.1").read_bytes()), ("cut", b"\x7fELF cut")]
    floor = glibcfloor.require(binaries)
    assert floor == glibcfloor.Floor((2, 14), ["libz.so.1"], ["cut"])
    assert glibcfloor.describe(floor) == \
        "needs glibc >= 2.14 (libz.so.1); not read: cut (damaged ELF)"
    with pytest.raises(glibcfloor.GlibcError, match="cannot tell whether .* cut is a damaged"):
        glibcfloor.require(binaries, "2.31")


def test_require_names_what_is_above_the_limit():
    binaries = [("libz.so.1", (LIBDIR / "libz.so.1").read_bytes()),
                ("libpython3.11.so.1.0", (LIBDIR / "libpython3.11.so.1.0").read_bytes())]
    assert glibcfloor.require(binaries, "2.36").version == (2, 35)
    with pytest.raises(glibcfloor.GlibcError,
                       match=r"needs glibc >= 2\.35 \(libpython3\.11\.so\.1\.0\), above the floor 2\.31"):
        glibcfloor.require(binaries, "2.31")


@pytest.mark.parametrize("floor, status, said", [
    (None, 0, r"^pack: needs glibc >= 2\.\d+ \(.*launcher.*\)$"),
    ("2.31", 1, r"^pack: the result needs glibc >= 2\.3[2-9] \(.*\), above the floor 2\.31"),
    ("two", 1, r"^pack: not a glibc version: 'two'"),
])
def test_packer_reports_the_floor_and_keeps_to_a_limit(tmp_path, floor, status, said):
    # The launcher and interpreter built on this machine need a newer glibc than 2.31.
    launcher = testkit.require_launcher()
    script = tmp_path / "hello.py"
    script.write_text("print('hello')\n")
    out = tmp_path / "hello"
    argv = [testkit.PYTHON, testkit.REPO / "tools/pack.py", script, "-o", out,
            "--launcher", launcher] + (["--glibc-floor", floor] if floor else [])
    result = testkit.run(argv, timeout=120)
    lines = testkit.text_lines(result.stdout if status == 0 else result.stderr)
    assert result.returncode == status
    assert any(re.search(said, line) for line in lines), lines
    assert out.exists() == (status == 0)
