"""Packages with data files lie in the package's file tree, as installed packages lie on disk.

One program packed once reports what its modules see: files beside their
`__file__`, their sources there for tracebacks and inspect, resources as real
paths, and code that still comes from the archive.
"""

import json
import os
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

import pack  # noqa: E402
import testkit  # noqa: E402

MAIN = textwrap.dedent("""
    import importlib, importlib.resources, inspect, json, linecache, os, pkgutil, sys
    import traceback
    import mypkg, mypkg.mod, plain, plain.member
    tree = list(sys._zok["files"].values())[0]
    def facts(module):
        return {"file": module.__file__, "path": getattr(module, "__path__", None),
                "loader": type(module.__loader__).__name__,
                "on_disk": os.path.isfile(module.__file__)}
    try:
        mypkg.mod.fail()
    except ZeroDivisionError:
        frames = traceback.extract_tb(sys.exc_info()[2])
    print("REPORT", json.dumps({
        "tree": tree,
        "exe": sys.argv[0],
        "mypkg": facts(mypkg), "mod": facts(mypkg.mod), "plain": facts(plain),
        "member": facts(plain.member),
        "beside_file": open(os.path.join(os.path.dirname(mypkg.__file__), "data", "t.json")).read(),
        "source_file": open(mypkg.mod.__file__).read(),
        "frame": [frames[-1].filename, frames[-1].line],
        "inspect": inspect.getsource(mypkg.mod.fail),
        "linecache": linecache.getline(mypkg.mod.__file__, 2),
        "loader_source": mypkg.__loader__.get_source("mypkg.mod"),
        "imported_again": importlib.import_module("mypkg.mod") is mypkg.mod,
        "importer": type(pkgutil.get_importer(mypkg.__path__[0])).__name__,
        "members": sorted(m.name for m in pkgutil.iter_modules(mypkg.__path__)),
        "resources": type(importlib.resources.files("mypkg")).__name__,
        "resource_text": importlib.resources.files("mypkg").joinpath("data/t.json").read_text(),
        "plain_resources": sorted(p.name for p in importlib.resources.files("plain").iterdir()),
        "get_data": pkgutil.get_data("mypkg", "data/t.json").decode(),
        "walk": sorted(f for _, _, names in os.walk(os.path.dirname(mypkg.__file__))
                       for f in names),
        "top_level": top_level(),
    }))
    """)

# A package's directory put on sys.path, as scripts do with their own: its
# files are top-level modules there, as for python3, on both roads.
TOP_LEVEL = textwrap.dedent("""
    def top_level():
        sys.path.insert(0, os.path.dirname(mypkg.__file__))
        by_importlib = importlib.import_module("mod")
        del sys.modules["mod"]
        import mod as by_statement
        return [[m.__file__, m is mypkg.mod] for m in (by_importlib, by_statement)]
    """)

FILES = {
    "main.py": TOP_LEVEL + MAIN,
    "mypkg/__init__.py": "",
    "mypkg/mod.py": "def fail():\n    return 1 / 0  # the failing line\n",
    "mypkg/data/t.json": '{"k": 1}',
    "plain/__init__.py": "",
    "plain/member.py": "",
}


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    root = tmp_path_factory.mktemp("filetree")
    for rel, text in FILES.items():
        (root / "src" / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / "src" / rel).write_text(text)
    exe = root / "bin" / "prog"
    exe.parent.mkdir()
    pack.pack(root / "src" / "main.py", exe, testkit.require_launcher())
    result = testkit.run(testkit.hidden_python_command([exe]), timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    line = [x for x in result.stdout.decode().splitlines() if x.startswith("REPORT ")][-1]
    return json.loads(line[len("REPORT "):])


def test_a_package_with_data_lies_in_the_tree(report):
    tree = report["tree"]
    assert report["mypkg"] == {"file": f"{tree}/mypkg/__init__.py", "path": [f"{tree}/mypkg"],
                               "loader": "PYZOwner", "on_disk": True}
    assert report["mod"]["file"] == f"{tree}/mypkg/mod.py" and report["mod"]["on_disk"]
    assert report["beside_file"] == '{"k": 1}'
    assert report["source_file"] == FILES["mypkg/mod.py"]
    assert report["walk"] == ["__init__.py", "mod.py", "t.json"]


def test_a_package_without_data_stays_inside_the_executable(report):
    exe = report["exe"]
    assert report["plain"] == {"file": f"{exe}/plain/__init__.py", "path": [f"{exe}/plain"],
                               "loader": "PYZOwner", "on_disk": False}
    assert report["member"]["file"] == f"{exe}/plain/member.py"
    assert report["plain_resources"] == ["__init__.py", "member.py"]


def test_code_still_comes_from_the_archive(report):
    assert report["mod"]["loader"] == "PYZOwner" and report["imported_again"]
    assert report["importer"] == "ArchiveFinder" and report["members"] == ["mod"]


def test_tracebacks_and_inspect_show_the_packed_source(report):
    assert report["frame"] == [report["mod"]["file"], "return 1 / 0  # the failing line"]
    assert report["inspect"] == FILES["mypkg/mod.py"]
    assert report["linecache"] == "    return 1 / 0  # the failing line\n"
    assert report["loader_source"] == FILES["mypkg/mod.py"]


def test_a_directory_of_the_tree_on_sys_path_serves_its_files(report):
    mod = report["mod"]["file"]
    assert report["top_level"] == [[mod, False], [mod, False]]


@pytest.mark.parametrize("data", [True, False], ids=["with-data", "without-data"])
def test_a_module_run_as_the_program_names_its_file_where_its_package_lies(tmp_path, data):
    # As python3 -m names it: an absolute path, in the tree or inside the executable.
    files = {"app/__init__.py": "", "app/__main__.py": "import sys\nprint(__file__)\n"
             "print(open(__file__.replace('__main__.py', 'notes.txt')).read() if "
             "sys.argv[1:] else '', end='')\n"}
    if data:
        files["app/notes.txt"] = "notes\n"
    for rel, text in files.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    exe = tmp_path / "bin" / "prog"
    exe.parent.mkdir()
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        pack.pack(None, exe, testkit.require_launcher(), module="app")
    finally:
        os.chdir(cwd)
    result = testkit.run(testkit.hidden_python_command([exe, *(["notes"] if data else [])]),
                         timeout=60, cwd=exe.parent)
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    if data:
        assert lines[0].endswith("/package-files/app/__main__.py") and lines[1:] == ["notes"]
    else:
        assert lines == [f"{exe}/app/__main__.py"]


def test_resources_are_the_tree_s_files(report):
    assert report["resources"] == "PosixPath"
    assert report["resource_text"] == report["get_data"] == '{"k": 1}'
