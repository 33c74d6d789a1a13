"""Tests of the directory owner's candidate and suffix rules, through the real hook."""

import marshal
import os
import shutil
import subprocess

import pytest

from runtimekit import PYTHON

MAGIC = __import__("importlib.util").util.MAGIC_NUMBER
T = 1_700_000_000 * 10**9          # a fixed mtime, in nanoseconds
EXT_SUFFIX = ".cpython-311-x86_64-linux-gnu.so"

EXTENSION_C = r"""
#include <Python.h>
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "x", NULL, -1, NULL};
PyMODINIT_FUNC PyInit_x(void) {
    PyObject *m = PyModule_Create(&def);
    if (m) PyModule_AddStringConstant(m, "v", "extension");
    return m;
}
"""


def source(kind):
    return "v = %r\n" % kind


def compiled(kind, magic=MAGIC):
    return magic + bytes(12) + marshal.dumps(compile(source(kind), "x.py", "exec"))


def put(directory, rel, data, mtime=T):
    path = directory / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    os.utime(path, ns=(mtime, mtime))


@pytest.fixture(scope="module")
def extension(tmp_path_factory):
    """A real tiny extension module x, built with gcc against this interpreter."""
    if shutil.which("gcc") is None:
        pytest.skip("gcc is not installed: cannot build the test extension")
    include = subprocess.run([PYTHON, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    build = tmp_path_factory.mktemp("ext")
    (build / "x.c").write_text(EXTENSION_C)
    out = build / ("x" + EXT_SUFFIX)
    subprocess.run(["gcc", "-shared", "-fPIC", "-I", include, str(build / "x.c"), "-o", str(out)],
                   check=True, timeout=60)
    return out.read_bytes()


# Each case: files beside the executable {name: data or (data, mtime offset)}, and
# what `import x` then gives: x.v and whether x is a package, or "not found".
CASES = [
    ("extension over source and compiled",
     {"x" + EXT_SUFFIX: "EXT", "x.py": source("source"), "x.pyc": compiled("compiled")},
     ("extension", False)),
    ("compiled newer than source", {"x.py": source("source"), "x.pyc": (compiled("compiled"), 1)},
     ("compiled", False)),
    ("compiled as old as source", {"x.py": source("source"), "x.pyc": compiled("compiled")},
     ("compiled", False)),
    ("compiled older than source", {"x.py": source("source"), "x.pyc": (compiled("compiled"), -1)},
     ("source", False)),
    ("compiled only", {"x.pyc": compiled("compiled")}, ("compiled", False)),
    ("damaged compiled with source", {"x.py": source("source"), "x.pyc": MAGIC + bytes(12) + b"\xff"},
     ("source", False)),
    ("damaged compiled without source", {"x.pyc": MAGIC + bytes(12) + b"\xff"}, "not found"),
    ("compiled by another interpreter", {"x.py": source("source"),
                                         "x.pyc": compiled("compiled", b"\x00\x00\r\n")},
     ("source", False)),
    ("directory without __init__ is no package", {"x/y.py": "", "x.py": source("source")},
     ("source", False)),
    ("directory with __init__ wins over x.py", {"x/__init__.py": source("package"),
                                                "x.py": source("source")},
     ("package", True)),
    ("package with compiled __init__ only", {"x/__init__.pyc": compiled("package")},
     ("package", True)),
]

PROBE = """
try:
    import x
except ImportError as e:
    print(repr('not found'))
else:
    print(repr((x.v, hasattr(x, '__path__'))))
"""


@pytest.mark.parametrize("files, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_candidate_and_suffix_rules(make_package, request, files, expected):
    package = make_package({})
    for name, data in files.items():
        data, offset = data if isinstance(data, tuple) else (data, 0)
        if data == "EXT":
            data = request.getfixturevalue("extension")
        put(package.dir, name, data, T + offset * 10**9)
    assert package.values(PROBE) == [expected]
    # The directory owner never writes compiled files.
    assert sorted(p.name for p in package.dir.iterdir()) == sorted(
        {n.split("/")[0] for n in files} | {"prog"})


def test_package_members_come_from_its_directory(make_package):
    package = make_package({})
    put(package.dir, "x/__init__.py", "")
    put(package.dir, "x/y.py", source("member"))
    assert package.values("import x.y\nprint(repr((x.y.v, x.y.__package__)))") == [("member", "x")]


def test_syntax_error_is_reported(make_package):
    package = make_package({})
    put(package.dir, "x.py", "def (:\n")
    result = package.run("import x\n", check=False)
    assert result.stdout.splitlines()[0] == "Invalid syntax in %s/x.py" % package.dir
    assert "SyntaxError" in result.stderr


def test_empty_entry_is_the_directory_current_when_the_owner_was_made(make_package):
    package = make_package({})
    put(package.root, "here.py", source("cwd"))
    put(package.dir, "later.py", source("later"))
    script = ("import here\nprint(repr(here.v))\nimport os\nos.chdir(%r)\n" % str(package.dir)
              + "try:\n    import later\nexcept ImportError:\n    print(repr('not found'))\n")
    assert package.values(script, dirs=[""]) == ["cwd", "not found"]


def test_non_text_entry_is_asked_directly(make_package):
    package = make_package({})
    script = """
import iu
class Virtual:
    def getmod(self, nm):
        if nm != 'virt':
            return None
        mod = iu.newmodule(nm, iu.Owner('virtual'), '<virtual>')
        mod.__co__ = compile("v = 'virtual'", '<virtual>', 'exec')
        return mod
sys.path.insert(0, Virtual())
import virt
print(repr(virt.v))
"""
    assert package.values("import sys\n" + script) == ["virtual"]
