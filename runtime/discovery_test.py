"""Tests of how a program finds the archive's modules and files: pkgutil,
importlib's path-entry finders and importlib.resources, through the real hook
in a subprocess, compared where it matters with what python3 gives for the
same files in a directory."""

import subprocess

import pytest

from runtimekit import PYTHON, STDLIB, write_tree

# The standard modules the scripts use, archived from this interpreter's own.
STANDARD = {
    rel: STDLIB / rel for rel in [
        "pkgutil.py", "importlib/__init__.py", "importlib/util.py", "importlib/_abc.py",
        "importlib/abc.py", "importlib/machinery.py", "importlib/resources/__init__.py",
        "importlib/resources/_common.py", "importlib/resources/_adapters.py",
        "importlib/resources/_legacy.py", "importlib/resources/abc.py",
        "importlib/resources/_itertools.py", "importlib/resources/readers.py",
        "importlib/readers.py", "contextlib.py", "collections/__init__.py", "keyword.py",
        "operator.py", "reprlib.py", "functools.py", "types.py", "warnings.py", "inspect.py",
        "ast.py", "dis.py", "opcode.py", "enum.py", "linecache.py", "tokenize.py", "re/__init__.py",
        "re/_compiler.py", "re/_parser.py", "re/_constants.py", "re/_casefix.py", "copyreg.py",
        "token.py", "weakref.py", "_weakrefset.py", "typing.py", "pathlib.py", "fnmatch.py",
        "ntpath.py", "urllib/__init__.py", "urllib/parse.py", "tempfile.py", "shutil.py",
        "random.py", "bisect.py", "zipfile.py", "struct.py", "threading.py",
        "importlib/metadata/__init__.py", "importlib/metadata/_adapters.py",
        "importlib/metadata/_collections.py", "importlib/metadata/_functools.py",
        "importlib/metadata/_itertools.py", "importlib/metadata/_meta.py",
        "importlib/metadata/_text.py", "csv.py", "email/__init__.py", "textwrap.py",
        "collections/abc.py", "ipaddress.py",
    ]
}

PROGRAM = {
    "mypkg/__init__.py": "",
    "mypkg/alpha.py": "NAME = 'alpha'\n",
    "mypkg/beta.py": "NAME = 'beta'\n",
    "mypkg/sub/__init__.py": "",
    "mypkg/sub/leaf.py": "",
    "mypkg/data/table.json": '{"k": 1}',
    "top.py": "",
}

# Files beside the executable: a stray module must never join the package,
# a dotted file is a member the package serves.
BESIDE = {"stray.py": "", "alpha.py": "NAME = 'beside'\n", "mypkg.dotted.py": "NAME = 'dotted'\n"}


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    from runtimekit import Package
    return Package(tmp_path_factory.mktemp("discovery"), {**STANDARD, **PROGRAM}, BESIDE, 9)


def test_package_path_is_its_directory_inside_the_executable(package):
    script = """
import importlib, mypkg
print(repr(mypkg.__path__))
for name in ("mypkg.stray", "mypkg.alpha"):
    try:
        print(repr(importlib.import_module(name).NAME))
    except ImportError as e:
        print(repr(e.name))
"""
    assert package.values(script) == [[str(package.exe / "mypkg")], "mypkg.stray", "alpha"]


def test_pkgutil_lists_members_through_the_finder_protocol(package):
    script = """
import pkgutil, mypkg, mypkg.sub
print(repr([(m.name, m.ispkg) for m in pkgutil.iter_modules(mypkg.__path__)]))
print(repr([m.name for m in pkgutil.iter_modules(mypkg.sub.__path__, "mypkg.sub.")]))
print(repr(sorted(m.name for m in pkgutil.walk_packages(mypkg.__path__, "mypkg."))))
top = {m.name: type(m.module_finder).__name__ for m in pkgutil.iter_modules()}
print(repr((top.get("mypkg"), top.get("top"), top.get("stray"))))
"""
    assert package.values(script) == [
        [("alpha", False), ("beta", False), ("dotted", False), ("sub", True)],
        ["mypkg.sub.leaf"],
        ["mypkg.alpha", "mypkg.beta", "mypkg.dotted", "mypkg.sub", "mypkg.sub.leaf"],
        # Files beside the executable are top-level modules, found where they lie.
        ("ArchiveFinder", "ArchiveFinder", "FileFinder")]


def test_a_finders_spec_loads_the_module_as_python3_does(package):
    # A plugin loader that loads what a finder found, without importing it.
    script = """
import importlib.util, pkgutil, sys, mypkg
finder = pkgutil.get_importer(mypkg.__path__[0])
spec = finder.find_spec("mypkg.beta")
print(repr(("mypkg.beta" in sys.modules, spec.origin == mypkg.__path__[0] + "/beta.py")))
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
print(repr((module.NAME, spec.loader.get_source("mypkg.beta"))))
print(repr([finder.find_spec(n) for n in ("mypkg.ghost", "other.beta", "beta")]))
print(repr(type(spec.loader).__name__ != "NoneType"
           and finder.find_spec("mypkg.dotted").origin.endswith("/mypkg.dotted.py")))
"""
    assert package.values(script) == [(False, True), ("beta", "NAME = 'beta'\n"),
                                      [None, None, None], True]


def test_resource_files_list_modules_and_data(package, tmp_path):
    script = """
import importlib.resources as res, pkgutil, mypkg
root = res.files(mypkg)
print(repr(sorted(p.name for p in root.iterdir())))
print(repr(sorted(p.name for p in root.joinpath("sub").iterdir())))
print(repr((root.joinpath("alpha.py").read_text(), root.joinpath("sub").is_dir(),
            root.joinpath("beta.py").is_file(), root.joinpath("ghost.py").is_file())))
print(repr(pkgutil.get_data("mypkg", "alpha.py")))
"""
    got = package.values(script)
    # python3 over the same files in a directory gives the same lists.
    write_tree(tmp_path, PROGRAM)
    want = subprocess.run([PYTHON, "-E", "-s", "-B", "-c", script], cwd=tmp_path,
                          capture_output=True, text=True, check=True).stdout
    assert got == [eval(line) for line in want.splitlines()]
    assert got[0] == ["__init__.py", "alpha.py", "beta.py", "data", "sub"]


def test_finders_in_front_of_the_manager_are_asked_first(package):
    # A finder at the front of sys.meta_path serves a name that the archive
    # holds too, and the one that imports a module while it looks is taken
    # at its word.
    script = """
import importlib.util, sys

class Stand:
    def find_spec(self, fullname, path=None, target=None):
        if fullname == "top":
            return importlib.util.spec_from_loader("top", self)
        if fullname == "mypkg.alpha":
            sys.modules["mypkg.alpha"] = type(sys)("mypkg.alpha")
            sys.modules["mypkg.alpha"].NAME = "registered"
            return importlib.util.spec_from_loader("mypkg.alpha", self)
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        module.NAME = "stand-in"

sys.meta_path.insert(0, Stand())
import top, mypkg.alpha
print(repr((top.NAME, mypkg.alpha.NAME, __import__("importlib").import_module("mypkg.beta").NAME)))
"""
    assert package.values(script) == [("stand-in", "registered", "beta")]
