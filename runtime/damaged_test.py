"""Damaged module archives: each damage gives the archive's own errors when it
is opened or read, or ImportError through its owner, and never a crash of the
interpreter or a hang.  Lengths and offsets are checked before anything is
inflated or unmarshalled."""

import marshal
import os
import tempfile
import zlib

import pytest
from hypothesis import given, settings, strategies as st

# Hypothesis caches Unicode tables for its text strategy: not in the tree.
os.environ.setdefault("HYPOTHESIS_STORAGE_DIRECTORY",
                      os.path.join(tempfile.gettempdir(), "hypothesis-storage"))

import archive
from runtimekit import build_archive, write_tree

FILES = {
    "pkg/__init__.py": "a = 1\n",
    "pkg/mod.py": "b = 2\n" * 40,
    "top.py": "def f():\n    return 3\n",
}
PREFIX = b"\x7fELF" + bytes(60)
SUFFIX = b"TRAILER" * 4
# What opening or reading a damaged archive may raise.
ARCHIVE_ERRORS = (RuntimeError, EOFError, ValueError, OSError, zlib.error)
DAMAGED_TOC = "{path} has a damaged table of contents"

# Property tests run many archives each, the same ones on every run (so the
# suite's time does not vary); a hang fails on the suite's time limit.
# Damage that makes a marshal count huge costs marshal seconds before it
# fails, so there is no deadline per example.
PROPERTY = settings(max_examples=100, deadline=None, derandomize=True, database=None)


@pytest.fixture(scope="module", params=[9, 0], ids=["level9", "level0"])
def pyz(request, tmp_path_factory):
    """A small archive's bytes, compressed and stored."""
    root = tmp_path_factory.mktemp("pyz")
    src = write_tree(root / "src", FILES)
    return build_archive(src, FILES, root / "a.pyz", request.param).read_bytes()


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    """Writes archive bytes inside a larger file; returns (path, offset)."""
    path = tmp_path_factory.mktemp("damaged") / "prog"

    def write(data):
        path.write_bytes(PREFIX + data + SUFFIX)
        return str(path), len(PREFIX)
    return write


# The header's numbers, where and how the reader takes them.
TOCPOS = archive.ZlibArchive.TOCPOS
LEVEL = TOCPOS + 4


def tocpos(data):
    return int.from_bytes(data[TOCPOS:TOCPOS + 4], archive.TOCPOS_ORDER, signed=True)


def with_tocpos(data, position):
    """The archive with the TOC position `position` in its header."""
    return (data[:TOCPOS] + position.to_bytes(4, archive.TOCPOS_ORDER, signed=True)
            + data[TOCPOS + 4:])


def with_toc(data, toc):
    """The archive with its TOC replaced by the marshalled `toc`."""
    return data[:tocpos(data)] + marshal.dumps(toc)


def read_everything(path, offset):
    """Open the archive and read every entry, directly and through its owner.

    Returns the number of modules that came out whole; fails the test on any
    error other than the ones damage may give.
    """
    try:
        arc = archive.ZlibArchive(path, offset)
    except ARCHIVE_ERRORS:
        return 0
    for name in arc.contents():
        try:
            arc.extract(name)
            arc.source(name)
        except ARCHIVE_ERRORS:
            pass
    owner = archive.PYZOwner("%s?%d" % (path, offset))
    whole = 0
    for name in owner.pyz.contents() + ["absent"]:
        try:
            whole += owner.getmod(name) is not None
            owner.get_source(name)
        except ImportError:
            pass
    return whole


def test_undamaged_archive_reads_whole(pyz, place):
    assert read_everything(*place(pyz)) == 3


@PROPERTY
@given(cut=st.integers(0, 10**6))
def test_truncated(pyz, place, cut):
    read_everything(*place(pyz[:cut % (len(pyz) + 1)]))


@PROPERTY
@given(changes=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)),
                        min_size=1, max_size=8))
def test_bytes_overwritten(pyz, place, changes):
    data = bytearray(pyz)
    for at, value in changes:
        data[at % len(data)] = value
    read_everything(*place(bytes(data)))


@PROPERTY
@given(position=st.integers(-2**31, 2**31 - 1), level=st.integers(-2**31, 2**31 - 1))
def test_header_numbers(pyz, place, position, level):
    data = with_tocpos(pyz, position)
    data = data[:LEVEL] + level.to_bytes(4, archive.LEVEL_ORDER, signed=True) + data[LEVEL + 4:]
    read_everything(*place(data))


INT = st.integers(-2**40, 2**40)
VALUES = st.recursive(st.none() | st.booleans() | INT | st.text(max_size=4) | st.binary(max_size=4),
                      lambda inner: st.tuples(inner, inner) | st.lists(inner, max_size=5)
                      | st.tuples(inner, inner, inner, inner, inner), max_leaves=10)


@PROPERTY
@given(entries=st.dictionaries(st.sampled_from(["pkg", "pkg.mod", "top"]) | st.text(max_size=6),
                               st.tuples(INT, INT, INT) | st.tuples(INT, INT, INT, INT, INT)
                               | VALUES, max_size=5))
def test_toc_entries_with_any_numbers(pyz, place, entries):
    read_everything(*place(with_toc(pyz, entries)))


@PROPERTY
@given(name=st.sampled_from(["pkg", "pkg.mod", "top"]), garbage=st.binary(max_size=200))
def test_entry_data_replaced(pyz, place, name, garbage):
    # Bad zlib streams in a compressed archive, bad marshal data in a stored one.
    toc = marshal.loads(pyz[tocpos(pyz):])
    data = bytearray(pyz)
    _, pos, length = toc[name][:3]
    data[pos:pos + length] = (garbage * (length // max(len(garbage), 1) + 1))[:length]
    read_everything(*place(bytes(data)))


def _entry(data, name, **changes):
    # The TOC with one field of one entry changed: index -> new value.
    toc = marshal.loads(data[tocpos(data):])
    entry = list(toc[name])
    for index, value in changes.items():
        entry[int(index[1:])] = value
    toc[name] = tuple(entry)
    return toc


# Each case: how the archive is damaged, and what opening it raises.  These
# are refused when the archive is opened, before any entry is read.
REFUSED = [
    ("TOC position inside the header",
     lambda d: with_tocpos(d, 4), ValueError, DAMAGED_TOC),
    ("negative TOC position",
     lambda d: with_tocpos(d, -20), ValueError, DAMAGED_TOC),
    ("TOC position past the end", lambda d: with_tocpos(d, 2**31 - 1),
     EOFError, None),
    ("TOC cut short", lambda d: d[:-3], EOFError, None),
    ("TOC is not a dictionary", lambda d: with_toc(d, [1, 2]), ValueError, DAMAGED_TOC),
    ("TOC is not marshal data", lambda d: d[:tocpos(d)] + b"\xf0\xf1", ValueError, DAMAGED_TOC),
    ("entry before the header ends", lambda d: with_toc(d, _entry(d, "top", i1=3)),
     ValueError, DAMAGED_TOC),
    ("entry running into the TOC", lambda d: with_toc(d, _entry(d, "top", i2=tocpos(d))),
     ValueError, DAMAGED_TOC),
    ("negative length", lambda d: with_toc(d, _entry(d, "top", i2=-1)), ValueError, DAMAGED_TOC),
    ("source running into the TOC", lambda d: with_toc(d, _entry(d, "top", i4=tocpos(d))),
     ValueError, DAMAGED_TOC),
    ("package flag that is neither 0 nor 1", lambda d: with_toc(d, _entry(d, "top", i0=7)),
     ValueError, DAMAGED_TOC),
    ("entry of another length", lambda d: with_toc(d, {"top": (0, 16)}), ValueError, DAMAGED_TOC),
    ("name that is not a string", lambda d: with_toc(d, {b"top": (0, 16, 4)}),
     ValueError, DAMAGED_TOC),
]


@pytest.mark.parametrize("damage, error, message", [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_refused_when_opened(pyz, place, damage, error, message):
    path, offset = place(damage(pyz))
    with pytest.raises(error) as info:
        archive.ZlibArchive(path, offset)
    if message:
        assert str(info.value) == message.format(path=path)


def test_damaged_entry_is_an_import_error(place, tmp_path):
    src = write_tree(tmp_path / "src", FILES)
    data = bytearray(build_archive(src, FILES, tmp_path / "a.pyz", 9).read_bytes())
    _, pos, length = marshal.loads(bytes(data[tocpos(data):]))["pkg.mod"][:3]
    data[pos + 2:pos + length] = bytes(length - 2)
    path, offset = place(bytes(data))
    owner = archive.PYZOwner("%s?%d" % (path, offset))
    with pytest.raises(ImportError) as info:
        owner.getmod("pkg.mod")
    assert info.value.name == "pkg.mod" and "damaged" in str(info.value)
    assert owner.getmod("top") is not None


def test_negative_offset_in_the_path_entry(place, pyz):
    path, _ = place(pyz)
    with pytest.raises(ValueError):
        archive.ZlibArchive(path + "?-4")
