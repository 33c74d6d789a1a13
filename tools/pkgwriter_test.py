"""Tests for pkgwriter: packages written, then read back through the package layout."""

import importlib.util
import marshal
import os
import subprocess
import sys
from pathlib import Path

import pytest

import pkgformat
import pkgwriter as pw

HERE = Path(__file__).resolve().parent


def parse(blob: bytes):
    """Given a launcher file, return (trailer, package start, TOC records, the package)."""
    package = pkgformat.read_package(blob)
    return package.trailer, package.start, package.records, package


@pytest.mark.parametrize("name_len, expected", [
    (0, 32), (1, 32), (13, 32), (14, 48), (29, 48), (30, 64),
])
def test_entry_length_rounds_to_16_with_nul_padding(name_len, expected):
    name = "n" * name_len
    _, _, [entry], package = parse(pw.build_package([pw.binary_entry(name, b"x", flag=0)]))
    assert entry.entry_length == expected
    record = package.record_bytes(entry)
    assert record == record[:18] + name.encode() + bytes(expected - 18 - name_len)


def test_layout_data_back_to_back_then_toc_then_trailer():
    entries = [
        pw.archive_entry("out1.pyz", b"PYZ\0archive"),
        pw.module_entry("iu", "X = 1\n"),
        pw.script_entry("hello", "print('hi')\n"),
        pw.binary_entry("libfoo.so.1", b"\x7fELF" * 100, flag=pw.FLAG_ZLIB),
        pw.option_entry("v"),
        pw.Entry("Q", "unknown", b"abc", flag=7),
    ]
    launcher = b"\x7fELF launcher image"
    blob = launcher + pw.build_package(entries)
    (magic, pkg_len, toc_off, toc_len, version), start, toc, _ = parse(blob)
    assert (magic, version, start) == (pw.TRAILER_MAGIC, 311, len(launcher))
    assert toc_off + toc_len + 24 == pkg_len
    assert [e.data_position for e in toc] == pw.data_positions(entries)
    assert toc[0].data_position == 0
    for a, b in zip(toc, toc[1:]):
        assert b.data_position == a.data_position + a.stored_length
    assert toc[-1].data_position + toc[-1].stored_length == toc_off
    assert [(e.typecode, e.name, e.flag) for e in toc] == [
        ("z", b"out1.pyz", 0), ("m", b"iu", 0), ("s", b"hello", 2),
        ("b", b"libfoo.so.1", 1), ("o", b"v", 0), ("Q", b"unknown", 7)]


@pytest.mark.parametrize("entries, magic", [
    ([], pw.TRAILER_MAGIC),
    ([("b", pw.FLAG_STORED), ("b", pw.FLAG_ZLIB), ("s", pw.FLAG_SCRIPT), ("z", pw.FLAG_STORED)],
     pw.TRAILER_MAGIC),
    ([("b", pw.FLAG_ZLIB), ("b", pw.FLAG_ZSTD)], pkgformat.TRAILER_MAGIC_ZSTD),
    ([("z", pw.FLAG_ZLIB)], pkgformat.TRAILER_MAGIC_ZSTD),
])
def test_the_trailer_names_the_lowest_format_that_holds_the_entries(entries, magic):
    package = pw.build_package([pw.Entry(code, f"e{i}", b"x", flag)
                                for i, (code, flag) in enumerate(entries)])
    trailer = pkgformat.read_trailer(package)
    assert trailer.magic == magic and trailer.format == pkgformat.FORMATS[magic]


# Data in several zstd frames: the last frame shorter than the others.
BIG = bytes(range(256)) * (3 * pw.zstdcodec.FRAME_SIZE // 256 + 7)


@pytest.mark.parametrize("entry, unpacked", [
    (pw.binary_entry("z", b"data" * 1000), b"data" * 1000),
    (pw.binary_entry("z", b"data" * 1000, pw.FLAG_ZLIB), b"data" * 1000),
    (pw.binary_entry("empty", b""), b""),
    (pw.archive_entry("out1.pyz", BIG, pw.FLAG_ZSTD, level=1), BIG),
    (pw.binary_entry("raw", b"data", flag=0), b"data"),
    (pw.script_entry("s", "print(1)"), b"print(1)\0"),
    (pw.script_entry("s", "print(1)", nul=False), b"print(1)"),
    (pw.script_entry("s", "print(1)", flag=1), b"print(1)\0"),
    (pw.script_entry("s", "é"), "é".encode() + b"\0"),
])
def test_stored_and_unpacked_lengths(entry, unpacked):
    _, _, [e], package = parse(pw.build_package([entry]))
    assert package.data(e) == unpacked
    assert e.unpacked_length == len(unpacked)
    assert e.stored_length == len(package.stored(e)) == len(entry.stored())


@pytest.mark.parametrize("typecode", ["m", "M"])
def test_module_entry_has_16_byte_header_and_marshalled_code(typecode):
    entry = pw.module_entry("mod", "VALUE = 6 * 7\n", typecode)
    assert entry.typecode == typecode and entry.flag == 0
    header, code = entry.data[:16], marshal.loads(entry.data[16:])
    assert header == importlib.util.MAGIC_NUMBER + bytes(12)
    namespace = {}
    exec(code, namespace)
    assert namespace["VALUE"] == 42
    assert pw.module_entry("mod", compile("A=1", "mod", "exec")).data[16:] == \
        marshal.dumps(compile("A=1", "mod", "exec"))


def test_overrides_break_exactly_the_field_asked_for():
    good = pw.binary_entry("lib.so", b"abc", flag=0)
    bad = pw.Entry("b", "lib.so", b"abc", entry_length=0, data_position=0xFFFFFFF0,
                   stored_length=0xFFFFFFFF, unpacked_length=5, stored_data=b"junk!")
    _, _, [g], _ = parse(pw.build_package([good]))
    package = pw.build_package([bad])
    fields = pkgformat.TOC_FIXED.unpack_from(package, 5)
    assert fields[:4] == (0, 0xFFFFFFF0, 0xFFFFFFFF, 5)
    assert package[:5] == b"junk!"
    assert len(package) == 5 + g.entry_length + 24      # record keeps its natural size


def test_trailer_overrides():
    package = pw.build_package([pw.option_entry("v")], py_version=21, package_length=7,
                               toc_offset=8, toc_length=9, magic=b"zOK\x0c\x0b\x0a\x0b\x0e")
    assert pkgformat.TRAILER.unpack(package[-24:]) == (b"zOK\x0c\x0b\x0a\x0b\x0e", 7, 8, 9, 21)


@pytest.mark.parametrize("entry, message", [
    (pw.Entry("bb", "x"), "one character"),
    (pw.Entry("b", "a\0b"), "NUL"),
    (pw.Entry("b", "x", entry_length=1 << 32), "32 bits"),
    (pw.Entry("b", "x", stored_length=-1), "32 bits"),
])
def test_refuses_what_the_format_cannot_hold(entry, message):
    with pytest.raises(pw.PackageError, match=message):
        pw.build_package([entry])


def test_names_are_stored_in_the_file_system_encoding():
    name = os.fsdecode(b"caf\xe9")   # not UTF-8: survives as a surrogate escape
    _, _, [e], _ = parse(pw.build_package([pw.binary_entry(name, b"")]))
    assert e.name == b"caf\xe9"


def test_write_package_is_deterministic_and_executable(tmp_path):
    launcher = tmp_path / "launcher"
    launcher.write_bytes(b"#!/bin/false\n")
    def entries():
        return [pw.module_entry("iu", "x = 1"), pw.binary_entry("b", b"x" * 999),
                pw.script_entry("s", "print(1)", flag=1)]
    a = pw.write_package(launcher, tmp_path / "a", entries())
    b = pw.write_package(launcher, tmp_path / "b", entries())
    assert a.read_bytes() == b.read_bytes()
    assert a.read_bytes().startswith(b"#!/bin/false\n")
    assert a.stat().st_mode & 0o777 == 0o755
    assert not list(tmp_path.glob("*.part"))


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, str(HERE / "pkgwriter.py"), *args], cwd=cwd,
                          capture_output=True, text=True, timeout=30)


def test_cli_keeps_command_line_order(tmp_path):
    (tmp_path / "L").write_bytes(b"L")
    (tmp_path / "main.py").write_text("print('x')\n")
    (tmp_path / "lib.so").write_bytes(b"\0" * 64)
    (tmp_path / "mod.py").write_text("y = 2\n")
    result = run_cli("--launcher", "L", "--output", "out", "--binary", "lib.so",
                     "--option", "v", "--module", "mod.py", "--script", "main.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    _, start, toc, _ = parse((tmp_path / "out").read_bytes())
    assert start == 1
    assert [(e.typecode, e.name) for e in toc] == [
        ("b", b"lib.so"), ("o", b"v"), ("m", b"mod"), ("s", b"main.py")]


@pytest.mark.parametrize("args, message", [
    (["--launcher", "missing", "--output", "out"], "cannot read launcher missing"),
    (["--launcher", "L", "--output", "out", "--script", "nope.py"], "cannot read nope.py"),
    (["--launcher", "L", "--output", "out", "--module", "bad.py"], "syntax error in bad.py"),
])
def test_cli_errors_are_one_line(tmp_path, args, message):
    (tmp_path / "L").write_bytes(b"L")
    (tmp_path / "bad.py").write_text("def (:\n")
    result = run_cli(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.strip().splitlines() == [result.stderr.strip()]
    assert message in result.stderr
    assert not (tmp_path / "out").exists()


def test_cli_package_runs_on_the_launcher(tmp_path):
    import testkit
    launcher = testkit.require_launcher()
    (tmp_path / "greet.py").write_text("X = 'module'\n")
    (tmp_path / "main.py").write_text("import sys, greet\nprint(greet.X, sys.flags.verbose)\n")
    result = run_cli("--launcher", str(launcher), "--output", "demo", "--option", "v",
                     "--module", "greet.py", "--script", "main.py", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "wrote demo (3 entries" in result.stdout
    ran = testkit.run([tmp_path / "demo"])
    assert (ran.returncode, ran.stdout) == (0, b"module 1\n")
