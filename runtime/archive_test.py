"""Tests of the module archive format: building, reading at an offset, failures."""

import marshal
import subprocess
import zlib

import pytest

import archive
import iu
from runtimekit import PYTHON, RUNTIME, STDLIB, build_archive, write_tree

MAGIC = iu.MAGIC

FILES = {
    "pkg/__init__.py": "a = 1\n",
    "pkg/mod.py": "b = 2\n",
    "top.py": "c = 3\n",
}


@pytest.fixture
def pyz(tmp_path):
    """A level-9 archive of FILES, as bytes."""
    src = write_tree(tmp_path / "src", FILES)
    return build_archive(src, FILES, tmp_path / "a.pyz").read_bytes()


def embed(tmp_path, data, name="prog", prefix=b"#!junk\n" * 100, suffix=b"TRAILER" * 9):
    """Write data between junk into tmp_path/name; return (path, offset)."""
    path = tmp_path / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(prefix + data + suffix)
    return path, len(prefix)


def run_code(co):
    ns = {}
    exec(co, ns)
    return {k: v for k, v in ns.items() if k != "__builtins__"}


@pytest.mark.parametrize("level", [0, 9])
def test_header_fields_and_entries(tmp_path, level):
    src = write_tree(tmp_path / "src", FILES)
    data = build_archive(src, FILES, tmp_path / "a.pyz", level).read_bytes()
    tocpos = int.from_bytes(data[8:12], "little", signed=True)
    assert data[:4] == b"PYZ\0" and data[4:8] == MAGIC
    assert int.from_bytes(data[12:16], "big", signed=True) == level
    toc = marshal.loads(data[tocpos:])
    assert toc["pkg"][0] == 1 and toc["pkg.mod"][0] == 0 and toc["top"][0] == 0
    ispkg, pos, length, srcpos, srclen = toc["top"]
    unpack = (lambda b: b) if level == 0 else zlib.decompress
    code = marshal.loads(unpack(data[pos:pos + length]))
    assert run_code(code) == {"c": 3}
    # The source follows its code; the code names its file relative to the archive.
    assert srcpos == pos + length and unpack(data[srcpos:srcpos + srclen]) == b"c = 3\n"
    assert code.co_filename == "top.py" and marshal.loads(unpack(
        data[toc["pkg"][1]:toc["pkg"][1] + toc["pkg"][2]])).co_filename == "pkg/__init__.py"
    # Entries follow the header back to back, in the order they were added.
    assert sorted(entry[1] for entry in toc.values())[0] == 16


@pytest.mark.parametrize("level", [0, 9])
def test_read_back_inside_larger_file(tmp_path, level):
    src = write_tree(tmp_path / "src", FILES)
    data = build_archive(src, FILES, tmp_path / "a.pyz", level).read_bytes()
    path, offset = embed(tmp_path, data)
    arc = archive.ZlibArchive("%s?%d" % (path, offset))
    assert (arc.path, arc.start, arc.LEVEL) == (str(path), offset, level)
    assert sorted(arc.contents()) == ["pkg", "pkg.mod", "top"]
    ispkg, code = arc.extract("pkg.mod")
    assert ispkg == 0 and run_code(code) == {"b": 2}
    assert arc.extract("pkg")[0] == 1
    assert arc.extract("absent") is None
    assert isinstance(arc.zlib, archive.DummyZlib) == (level == 0)


@pytest.mark.parametrize("dirname, name, suffix, offset_arg, expected_start", [
    ("plain", "prog", "?123", None, 123),           # the usual archive path entry
    ("a?b", "prog", "?123", None, 123),             # only the rightmost "?" splits
    ("plain", "prog", "", None, 0),                 # no "?": a standalone archive
    ("plain", "x?5", "", 0, 0),                     # explicit offset: no split at all
])
def test_offset_split(tmp_path, pyz, dirname, name, suffix, offset_arg, expected_start):
    prefix = bytes(expected_start)
    path, _ = embed(tmp_path / dirname, pyz, name=name, prefix=prefix)
    arc = archive.ZlibArchive(str(path) + suffix, offset_arg)
    assert (arc.path, arc.start) == (str(path), expected_start)
    assert arc.extract("top")[0] == 0


def test_two_levels_open_at_once(tmp_path):
    # The decompressor is chosen per archive: a level-0 archive opened after a
    # level-9 one does not turn the first into pass-through.
    src = write_tree(tmp_path / "src", FILES)
    nine = archive.ZlibArchive(str(build_archive(src, FILES, tmp_path / "9.pyz", 9)))
    zero = archive.ZlibArchive(str(build_archive(src, FILES, tmp_path / "0.pyz", 0)))
    assert run_code(nine.extract("top")[1]) == run_code(zero.extract("top")[1]) == {"c": 3}


def _not_archive(data):
    return b"\x7fELF" + data[4:]


def _other_python(data):
    return data[:4] + b"\x00\x00\r\n" + data[8:]


def _both_wrong(data):
    return _other_python(_not_archive(data))


def _bad_tocpos(data):
    return data[:8] + (len(data) + 100).to_bytes(4, "little") + data[12:]


@pytest.mark.parametrize("damage, error, message", [
    (_not_archive, RuntimeError, "{path} is not a valid ZlibArchive archive file"),
    (_other_python, RuntimeError, "{path} has version mismatch to dll"),
    # The magic is checked first, so no archive at all never reads as a version mismatch.
    (_both_wrong, RuntimeError, "{path} is not a valid ZlibArchive archive file"),
    (lambda d: d[:10], EOFError, None),
    (_bad_tocpos, EOFError, None),
])
def test_error_table(tmp_path, pyz, damage, error, message):
    path, offset = embed(tmp_path, damage(pyz))
    with pytest.raises(error) as info:
        archive.ZlibArchive("%s?%d" % (path, offset))
    if message:
        assert str(info.value) == message.format(path=path)


@pytest.mark.parametrize("level, damage, error", [
    (9, lambda stored: b"\xff" * len(stored), zlib.error),
    (9, lambda stored: stored[:2] + bytes(len(stored) - 2), zlib.error),
    (0, lambda stored: b"\xf0" + stored[1:], ValueError),    # no such marshal type
])
def test_damaged_entry_fails_in_extract_only(tmp_path, level, damage, error):
    src = write_tree(tmp_path / "src", FILES)
    data = bytearray(build_archive(src, FILES, tmp_path / "a.pyz", level).read_bytes())
    toc = marshal.loads(bytes(data[int.from_bytes(data[8:12], "little"):]))
    _, pos, length = toc["pkg.mod"][:3]
    data[pos:pos + length] = damage(bytes(data[pos:pos + length]))
    path, offset = embed(tmp_path, bytes(data))
    arc = archive.ZlibArchive("%s?%d" % (path, offset))
    with pytest.raises(error):
        arc.extract("pkg.mod")
    # A failed extract leaves nothing behind that the next one would trip on.
    assert run_code(arc.extract("top")[1]) == {"c": 3}


@pytest.mark.parametrize("entry, error", [
    ("{tmp}/prog?12x", ValueError),                 # offset is not an integer
    ("{tmp}/missing?0", FileNotFoundError),
    ("{tmp}", IsADirectoryError),
])
def test_open_failures(tmp_path, entry, error):
    (tmp_path / "prog").write_bytes(b"x")
    with pytest.raises(error):
        archive.ZlibArchive(entry.format(tmp=tmp_path))


def test_plain_archive_round_trip(tmp_path):
    src = write_tree(tmp_path / "src", {"m.py": "d = 4\n"})
    pyc = src / "m.pyc"
    pyc.write_bytes(MAGIC + bytes(12) + marshal.dumps(compile("d = 4\n", "m.py", "exec")))
    archive.Archive().build(str(tmp_path / "a.pyl"), [("m", str(pyc))])
    data = (tmp_path / "a.pyl").read_bytes()
    assert data[:4] == b"PYL\0" and len(data) > 12
    arc = archive.Archive(str(tmp_path / "a.pyl"))
    ispkg, code = arc.extract("m")
    assert ispkg == 0 and run_code(code) == {"d": 4}
    assert arc.extract("n") is None


def _pyc(source, magic=MAGIC):
    return magic + bytes(12) + marshal.dumps(compile(source, "m.py", "exec"))


def _fresh(source):
    # The header fields that tie a compiled file to `source`: flags, mtime, size.
    st = source.stat()
    return (bytes(4) + (int(st.st_mtime) & 0xFFFFFFFF).to_bytes(4, "little")
            + (st.st_size & 0xFFFFFFFF).to_bytes(4, "little"))


@pytest.mark.parametrize("compiled, fresh, expected", [
    (None, True, "source"),                                       # no compiled file
    (_pyc("v = 'compiled'"), True, "compiled"),                   # a valid one is used as it is
    (_pyc("v = 'compiled'"), False, "source"),                    # out of date with its source
    (MAGIC + bytes(12) + b"\xff\xfe", True, "source"),            # damaged
    (_pyc("v = 'compiled'", b"\x00\x00\r\n"), True, "source"),    # another interpreter's
])
def test_add_prefers_valid_compiled_file(tmp_path, compiled, fresh, expected):
    src = write_tree(tmp_path / "src", {"m.py": "v = 'source'\n"})
    if compiled is not None:
        header = _fresh(src / "m.py") if fresh else bytes(12)
        (src / "m.pyc").write_bytes(compiled[:4] + header + compiled[16:])
    out = tmp_path / "a.pyz"
    archive.ZlibArchive().build(str(out), [("m", str(src / "m.pyc"))])
    assert run_code(archive.ZlibArchive(str(out)).extract("m")[1]) == {"v": expected}


def test_syntax_error_reported_and_no_file_left(tmp_path, capsys):
    src = write_tree(tmp_path / "src", {"ok.py": "x = 1\n", "bad.py": "def (:\n"})
    out = tmp_path / "a.pyz"
    entries = [("ok", str(src / "ok.pyc")), ("bad", str(src / "bad.pyc"))]
    with pytest.raises(SyntaxError):
        archive.ZlibArchive().build(str(out), entries)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Syntax error in %s" % (src / "bad.py")
    assert lines[1].startswith("('invalid syntax'")
    assert not out.exists()


def test_source_encoding_declaration_honoured(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "l1.py").write_bytes(b"# -*- coding: latin-1 -*-\ns = '\xe9'\n")
    out = tmp_path / "a.pyz"
    archive.ZlibArchive().build(str(out), [("l1", str(src / "l1.pyc"))])
    assert run_code(archive.ZlibArchive(str(out)).extract("l1")[1]) == {"s": "\xe9"}


_BUILD = """
import sys
sys.path.insert(0, sys.argv[1])
import archive
entries = [(n, sys.argv[2] + '/' + p + 'c') for n, p in (
    ('json', 'json/__init__.py'), ('json.decoder', 'json/decoder.py'),
    ('json.encoder', 'json/encoder.py'), ('json.scanner', 'json/scanner.py'),
    ('email', 'email/__init__.py'), ('email.message', 'email/message.py'),
    ('argparse', 'argparse.py'), ('dataclasses', 'dataclasses.py'))]
archive.ZlibArchive().build(sys.argv[3], entries)
"""


def test_build_is_deterministic(tmp_path):
    # Two interpreters (different hash seeds) build from the same sources.
    outs = []
    for i in range(2):
        out = tmp_path / ("%d.pyz" % i)
        subprocess.run([PYTHON, "-S", "-s", "-B", "-c", _BUILD, str(RUNTIME), str(STDLIB), str(out)],
                       check=True, timeout=60, env={"PYTHONHASHSEED": str(i + 1)})
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]


@pytest.mark.parametrize("entry, expected", [
    ("/opt/app/prog?4096", "/opt/app"),
    ("/prog?4096", "/"),            # never "", which would mean the current directory
    ("prog?4096", ""),              # a relative entry: its directory is the current one
])
def test_package_members_look_beside_the_executable(entry, expected):
    assert archive._localdir(entry) == expected
