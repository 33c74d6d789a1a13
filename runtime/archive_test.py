"""Tests of the module archive reader: reading at an offset, failures."""

import zlib

import pytest

import archive
from runtimekit import build_archive, write_tree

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
    built = build_archive(src, FILES, tmp_path / "a.pyz", level)
    _, pos, length = archive.ZlibArchive(str(built)).toc["pkg.mod"][:3]
    data = bytearray(built.read_bytes())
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


@pytest.mark.parametrize("entry, expected", [
    ("/opt/app/prog?4096", "/opt/app"),
    ("/prog?4096", "/"),            # never "", which would mean the current directory
    ("prog?4096", ""),              # a relative entry: its directory is the current one
])
def test_package_members_look_beside_the_executable(entry, expected):
    assert archive._localdir(entry) == expected
