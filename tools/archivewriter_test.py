"""Tests of the module archive writer: the bytes it writes, and what it compiles."""

import io
import marshal
import subprocess
import zipfile
import zlib
from pathlib import Path

import pytest

import archivewriter
import archive  # the reader, on the path archivewriter puts it on
import iu

MAGIC = iu.MAGIC
PYTHON = "/usr/bin/python3"
STDLIB = Path("/usr/lib/python3.11")

FILES = {
    "pkg/__init__.py": "a = 1\n",
    "pkg/mod.py": "b = 2\n",
    "top.py": "c = 3\n",
}


def write_tree(root: Path, files: dict) -> Path:
    """Write files {relative path: source text} below root; return root."""
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    return root


def build(src: Path, out: Path, level=9) -> bytes:
    """Build an archive of FILES below src, compiled from their sources; return its bytes."""
    names = {"pkg/__init__.py": "pkg", "pkg/mod.py": "pkg.mod", "top.py": "top"}
    archivewriter.ZlibArchiveWriter(level).build(
        str(out), [(names[rel], str(src / rel) + "c") for rel in sorted(FILES)])
    return out.read_bytes()


def run_code(co):
    ns = {}
    exec(co, ns)
    return {k: v for k, v in ns.items() if k != "__builtins__"}


@pytest.mark.parametrize("level", [0, 9])
def test_header_fields_and_entries(tmp_path, level):
    data = build(write_tree(tmp_path / "src", FILES), tmp_path / "a.pyz", level)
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
    # And the reader takes what was written.
    arc = archive.ZlibArchive(str(tmp_path / "a.pyz"))
    assert arc.LEVEL == level and run_code(arc.extract("pkg.mod")[1]) == {"b": 2}


def test_plain_archive_round_trip(tmp_path):
    src = write_tree(tmp_path / "src", {"m.py": "d = 4\n"})
    pyc = src / "m.pyc"
    pyc.write_bytes(MAGIC + bytes(12) + marshal.dumps(compile("d = 4\n", "m.py", "exec")))
    archivewriter.ArchiveWriter().build(str(tmp_path / "a.pyl"), [("m", str(pyc))])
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
    archivewriter.ZlibArchiveWriter().build(str(out), [("m", str(src / "m.pyc"))])
    assert run_code(archive.ZlibArchive(str(out)).extract("m")[1]) == {"v": expected}


def test_syntax_error_reported_and_no_file_left(tmp_path, capsys):
    src = write_tree(tmp_path / "src", {"ok.py": "x = 1\n", "bad.py": "def (:\n"})
    out = tmp_path / "a.pyz"
    entries = [("ok", str(src / "ok.pyc")), ("bad", str(src / "bad.pyc"))]
    with pytest.raises(SyntaxError):
        archivewriter.ZlibArchiveWriter().build(str(out), entries)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Syntax error in %s" % (src / "bad.py")
    assert lines[1].startswith("('invalid syntax'")
    assert not out.exists()


def test_source_encoding_declaration_honoured(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "l1.py").write_bytes(b"# -*- coding: latin-1 -*-\ns = '\xe9'\n")
    out = tmp_path / "a.pyz"
    archivewriter.ZlibArchiveWriter().build(str(out), [("l1", str(src / "l1.pyc"))])
    assert run_code(archive.ZlibArchive(str(out)).extract("l1")[1]) == {"s": "\xe9"}


def test_data_members_are_bytes_as_given(tmp_path):
    (tmp_path / "table.json").write_bytes(b"{}")
    out = tmp_path / "a.pyz"
    archivewriter.ZlibArchiveWriter().build(str(out), [
        ("/pkg/table.json", str(tmp_path / "table.json")), (archive.LEFTOUT_NOTE, b"csv\nxml")])
    arc = archive.ZlibArchive(str(out))
    assert arc.extract_data("/pkg/table.json") == b"{}"
    assert arc.extract_data(archive.LEFTOUT_NOTE) == b"csv\nxml"
    assert arc.datanames() == ["/pkg/table.json"]


_BUILD = """
import sys
sys.path.insert(0, sys.argv[1])
import archivewriter
entries = [(n, sys.argv[2] + '/' + p + 'c') for n, p in (
    ('json', 'json/__init__.py'), ('json.decoder', 'json/decoder.py'),
    ('json.encoder', 'json/encoder.py'), ('json.scanner', 'json/scanner.py'),
    ('email', 'email/__init__.py'), ('email.message', 'email/message.py'),
    ('argparse', 'argparse.py'), ('dataclasses', 'dataclasses.py'))]
archivewriter.ZlibArchiveWriter().build(sys.argv[3], entries)
"""


def test_build_is_deterministic(tmp_path):
    # Two interpreters (different hash seeds) build from the same sources.
    outs = []
    for i in range(2):
        out = tmp_path / ("%d.pyz" % i)
        subprocess.run([PYTHON, "-S", "-s", "-B", "-c", _BUILD,
                        str(Path(archivewriter.__file__).parent), str(STDLIB), str(out)],
                       check=True, timeout=60, env={"PYTHONHASHSEED": str(i + 1)})
        outs.append(out.read_bytes())
    assert outs[0] == outs[1]


def test_python_zip_is_stored_whatever_the_order_of_its_sources():
    sources = sorted((STDLIB / "encodings").glob("*.py"))
    data = archivewriter.python_zip(reversed(sources))
    assert data == archivewriter.python_zip(sources)
    members = zipfile.ZipFile(io.BytesIO(data)).infolist()
    assert {m.compress_type for m in members} == {zipfile.ZIP_STORED}
    assert [m.filename for m in members] == [f"encodings/{p.stem}.pyc" for p in sources] + [
        "warnings.pyc"]
