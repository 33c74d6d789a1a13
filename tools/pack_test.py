"""End-to-end tests of the packer: what it writes, in which order, and how it fails.

The packer runs as a command, exactly as users run it.  The package it
appends does not depend on the launcher, so these tests pack onto a small
stand-in file and read the package back; running packages is the business of
runtime/packaged_test.py.
"""

import io
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

import pytest

import pkgwriter
import testkit

PACK = Path(__file__).with_name("pack.py")
RUNTIME = testkit.REPO / "runtime"
FAKE_LAUNCHER = b"\x7fELF stand-in launcher\n"

MAIN = """\
import json, decimal, ssl
import helper
print(helper.greeting(), json.dumps([1]), decimal.Decimal(1) / 3, ssl.OPENSSL_VERSION)
"""
HELPER = """\
def greeting():
    return "hello"
"""


# --- helpers -------------------------------------------------------------------

def read_package(path):
    """Return the TOC of the package at the end of `path` as (code, flag, name, data) tuples."""
    blob = Path(path).read_bytes()
    magic, length, toc_offset, toc_length, version = struct.unpack(">8sIIII", blob[-24:])
    assert magic == pkgwriter.TRAILER_MAGIC and version == 311
    start = len(blob) - length
    toc, at, entries = blob[start + toc_offset:start + toc_offset + toc_length], 0, []
    while at < len(toc):
        size, position, stored, unpacked, flag, code = struct.unpack_from(">IIIIBc", toc, at)
        name = toc[at + 18:at + size].split(b"\0", 1)[0].decode()
        data = blob[start + position:start + position + stored]
        if flag == 1:
            data = zlib.decompress(data)
        assert len(data) == unpacked
        entries.append((code.decode(), flag, name, data))
        at += size
    return entries


def archive_names(data, tmp_path):
    """Return the module names listed in a module archive's bytes."""
    if str(RUNTIME) not in sys.path:
        sys.path.insert(0, str(RUNTIME))
    import archive
    path = tmp_path / "out1.pyz"
    path.write_bytes(data)
    return set(archive.ZlibArchive(str(path)).contents())


def run_pack(*args, timeout=120):
    return subprocess.run([testkit.PYTHON, str(PACK), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.fixture
def program(tmp_path):
    """A script with a sibling module, and a stand-in launcher; returns (script, launcher)."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "main.py").write_text(MAIN)
    (src / "helper.py").write_text(HELPER)
    launcher = tmp_path / "launcher"
    launcher.write_bytes(FAKE_LAUNCHER)
    return src / "main.py", launcher


def pack_ok(program, tmp_path, *extra, name="out"):
    script, launcher = program
    out = tmp_path / name
    result = run_pack(script, "--output", out, "--launcher", launcher, *extra)
    assert result.returncode == 0, result.stderr
    return out, result


# --- what goes in, and where -----------------------------------------------------

def test_package_layout(program, tmp_path):
    out, result = pack_ok(program, tmp_path)
    assert out.stat().st_mode & 0o777 == 0o755
    assert out.read_bytes().startswith(FAKE_LAUNCHER)
    assert "out1.pyz" in result.stdout and "wrote" in result.stdout

    entries = read_package(out)
    head = [(code, flag, name) for code, flag, name, _ in entries[:6]]
    assert head == [("z", 0, "out1.pyz"), ("m", 0, "iu"), ("m", 0, "archive"),
                    ("s", 2, "_mountzlib"), ("s", 2, "useUnicode"), ("s", 2, "main")]
    binaries = entries[6:]
    assert binaries and all(code == "b" and flag == 1 for code, flag, _, _ in binaries)
    names = [name for _, _, name, _ in binaries]
    for needed in ["libpython3.11.so.1.0", "python311.zip", "libexpat.so.1", "libssl.so.3",
                   "libcrypto.so.3", "_ssl.cpython-311-x86_64-linux-gnu.so",
                   "_decimal.cpython-311-x86_64-linux-gnu.so"]:
        assert needed in names
    # Built into the interpreter library or part of the C library: never packed.
    for absent in ["libc.so.6", "libm.so.6", "_socket.cpython-311-x86_64-linux-gnu.so"]:
        assert absent not in names
    assert not [n for n in names if n.startswith("_test")]

    by_name = {name: data for _, _, name, data in entries}
    magic = by_name["iu"][:4]
    assert by_name["iu"][4:16] == bytes(12) and by_name["archive"][:16] == magic + bytes(12)
    assert by_name["main"] == MAIN.encode() + b"\0"

    members = archive_names(by_name["out1.pyz"], tmp_path)
    assert {"helper", "json", "json.decoder", "decimal", "ssl", "stringprep"} <= members
    # Served by the interpreter (frozen), python311.zip, the runtime's own entries,
    # or never needed (test tools reached only from standard modules' self-tests).
    assert not members & {"os", "codecs", "encodings", "encodings.idna", "iu", "archive",
                          "__main__", "main", "doctest", "unittest", "test"}

    with zipfile.ZipFile(io.BytesIO(by_name["python311.zip"])) as zf:
        zipped = set(zf.namelist())
    assert {"encodings/__init__.pyc", "encodings/utf_8.pyc", "encodings/idna.pyc"} <= zipped
    assert all(n.startswith("encodings/") and n.endswith(".pyc") for n in zipped)


def _elf_needs(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def test_each_binary_follows_the_libraries_it_needs(program, tmp_path):
    out, _ = pack_ok(program, tmp_path)
    binaries = [(name, data) for code, _, name, data in read_package(out) if code == "b"]
    names = [name for name, _ in binaries]
    libraries = {n for n in names if n.startswith("lib")}
    for index, (name, data) in enumerate(binaries):
        if not data.startswith(b"\x7fELF"):
            continue
        (tmp_path / "probe").write_bytes(data)
        for soname in _elf_needs(tmp_path / "probe"):
            if soname in libraries:
                assert names.index(soname) < index, f"{soname} comes after {name}"
            else:
                assert soname.startswith(("libc.so", "libm.so", "ld-linux")), \
                    f"{name} needs {soname}, which is not packed"


def test_same_input_gives_same_bytes(program, tmp_path):
    first, _ = pack_ok(program, tmp_path, name="first")
    second, _ = pack_ok(program, tmp_path, name="second")
    assert first.read_bytes() == second.read_bytes()


JP = ("b", "_codecs_jp.cpython-311-x86_64-linux-gnu.so")
DECIMAL = ("b", "_decimal.cpython-311-x86_64-linux-gnu.so")


def _level(pyz):
    return struct.unpack(">i", pyz[12:16])[0]


# check(toc as (code, name) pairs, archive member names, archive bytes)
@pytest.mark.parametrize("args, check", [
    (["--add", "csv"], lambda toc, members, pyz: "csv" in members),
    (["--add", "encodings.shift_jis"], lambda toc, members, pyz: JP in toc),
    ([], lambda toc, members, pyz: JP not in toc and _level(pyz) == 9),
    (["--exclude", "decimal"],
     lambda toc, members, pyz: "decimal" not in members and DECIMAL not in toc),
    (["--level", "0"], lambda toc, members, pyz: _level(pyz) == 0),
    (["--option", "v", "--option", "W ignore"],
     lambda toc, members, pyz: toc[-2:] == [("o", "v"), ("o", "W ignore")]),
], ids=["add", "add-codec", "defaults", "exclude", "level-0", "options"])
def test_options(program, tmp_path, args, check):
    out, _ = pack_ok(program, tmp_path, *args)
    entries = read_package(out)
    pyz = next(data for code, _, _, data in entries if code == "z")
    toc = [(code, name) for code, _, name, _ in entries]
    assert check(toc, archive_names(pyz, tmp_path), pyz)


# --- failures ----------------------------------------------------------------------

FAILURES = [
    ("missing-script", "pack: script {src}/absent.py not found", ""),
    ("script-syntax", "pack: syntax error in {src}/main.py, line 2", "Syntax error in {src}/main.py"),
    ("module-syntax", "pack: syntax error in {src}/helper.py, line 1",
     "Syntax error in {src}/helper.py"),
    ("missing-launcher", "pack: launcher {tmp}/absent not found", ""),
    ("missing-module", "pack: cannot find module no_such_module", ""),
    ("bad-option", "pack: unknown runtime option 'x'", ""),
]


@pytest.mark.parametrize("case, expect_stderr, expect_stdout", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_failures_are_one_line(program, tmp_path, case, expect_stderr, expect_stdout):
    script, launcher = program
    src = script.parent
    args = [script, "--output", tmp_path / "out", "--launcher", launcher]
    if case == "missing-script":
        args[0] = src / "absent.py"
    elif case == "script-syntax":
        script.write_text("import helper\nprint(\n")
    elif case == "module-syntax":
        (src / "helper.py").write_text("def greeting(:\n")
    elif case == "missing-launcher":
        args[4] = tmp_path / "absent"
    elif case == "missing-module":
        args += ["--add", "no_such_module"]
    elif case == "bad-option":
        args += ["--option", "x"]
    result = run_pack(*args)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        expect_stderr.format(src=src, tmp=tmp_path)), result.stderr
    assert expect_stdout.format(src=src) in result.stdout
    assert not (tmp_path / "out").exists()


def test_help():
    result = run_pack("--help")
    assert result.returncode == 0 and "--output" in result.stdout and "--add" in result.stdout
