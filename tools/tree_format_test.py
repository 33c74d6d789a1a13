"""The file tree on the packer's side: its layout, and what goes into it."""

import stat

import pytest

import pack
import pkgformat
import pkgwriter


def test_a_tree_reads_back_as_written():
    items = [("pkg/a.txt", pkgformat.TREE_FILE, b"a"), ("pkg/run", pkgformat.TREE_PROGRAM, b"#!"),
             ("pkg/empty", pkgformat.TREE_DIRECTORY, b""), ("z\u00e9/\udcff", 0, b"\0" * 70000)]
    assert pkgformat.read_tree(pkgformat.pack_tree(items)) == items


@pytest.mark.parametrize("name", ["", "/abs", "a/", "a//b", ".", "a/./b", "..", "a/../b",
                                  "a\0b", "a\nb", "x" * 1025, "/".join("d" * 65)])
def test_names_the_launcher_refuses_are_refused_here(name):
    assert pkgformat.tree_name_problem(name)
    with pytest.raises(pkgwriter.PackageError):
        pkgwriter.tree_entry("package-files", [(name, pkgformat.TREE_FILE, b"")])


def test_a_name_given_twice_is_refused():
    with pytest.raises(pkgwriter.PackageError, match="given twice"):
        pkgwriter.tree_entry("t", [("a", 0, b"1"), ("a", 0, b"2")])


@pytest.mark.parametrize("blob, why", [
    (b"ZOKTREE\x02" + bytes(4), "bad magic"),
    (pkgformat.pack_tree([("a", 0, b"xy")])[:-1], "runs past the end"),
    (pkgformat.pack_tree([("a", 0, b"xy")]) + b"!", "bytes after"),
])
def test_a_damaged_tree_is_refused_when_read(blob, why):
    with pytest.raises(pkgformat.FormatError, match=why):
        pkgformat.read_tree(blob)


def test_a_package_with_a_tree_is_of_format_3():
    tree = pkgwriter.tree_entry("package-files", [("pkg/x", 0, b"x")])
    assert pkgformat.read_trailer(pkgwriter.build_package([tree])).format == 3
    assert pkgformat.read_trailer(pkgwriter.build_package(
        [pkgwriter.binary_entry("b", b"x")])).format == 2


def test_packages_with_data_go_into_the_tree_whole(tmp_path):
    # withdata has a data file (in a subpackage), plain has none; metadata
    # and notes stay in the archive whatever their names.
    files = {"withdata/__init__.py": "", "withdata/mod.py": "X = 1\n",
             "withdata/sub/__init__.py": "", "withdata/sub/table.json": "{}",
             "withdata/tool.sh": "#!/bin/sh\n", "plain/__init__.py": "", "single.py": "",
             "withdata-1.0.dist-info/METADATA": "Name: withdata\n"}
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    (tmp_path / "withdata/tool.sh").chmod(0o755)
    modules = [(name, str(tmp_path / path), ispkg) for name, path, ispkg in [
        ("withdata", "withdata/__init__.py", True), ("withdata.mod", "withdata/mod.py", False),
        ("withdata.sub", "withdata/sub/__init__.py", True),
        ("plain", "plain/__init__.py", True), ("single", "single.py", False)]]
    data = [("/withdata/sub/table.json", str(tmp_path / "withdata/sub/table.json")),
            ("/withdata/tool.sh", str(tmp_path / "withdata/tool.sh")),
            ("/withdata-1.0.dist-info/METADATA", str(tmp_path / "withdata-1.0.dist-info/METADATA")),
            ("?leftout", b"x")]
    items, kept, sourceless = pack.file_tree(modules, data)
    assert sorted((name, kind) for name, kind, _ in items) == [
        ("withdata/__init__.py", pkgformat.TREE_FILE), ("withdata/mod.py", pkgformat.TREE_FILE),
        ("withdata/sub/__init__.py", pkgformat.TREE_FILE),
        ("withdata/sub/table.json", pkgformat.TREE_FILE),
        ("withdata/tool.sh", pkgformat.TREE_PROGRAM)]
    assert dict((n, d) for n, _, d in items)["withdata/mod.py"] == b"X = 1\n"
    assert kept == data[2:]
    assert sourceless == {"withdata", "withdata.mod", "withdata.sub"}
    assert stat.S_IMODE((tmp_path / "withdata/tool.sh").stat().st_mode) == 0o755


def test_no_data_no_tree(tmp_path):
    (tmp_path / "m.py").write_text("")
    assert pack.file_tree([("m", str(tmp_path / "m.py"), False)], []) == ([], [], set())
