"""Tests of the import manager's walk, run through the real hook in a subprocess,
and of the path import director's owner cache."""

import textwrap

import pytest

import iu
from runtimekit import STDLIB, Package

ARCHIVED = {
    "pkg/__init__.py": "value = 1\n",
    "pkg/sub.py": "from . import sibling\nfrom .sibling import y\nx = 'sub'\n",
    "pkg/sibling.py": "y = 'sib'\n",
    "pkg/deep/__init__.py": "",
    "pkg/deep/leaf.py": "from .. import sibling as s\nfrom ..sibling import y\n"
                        "from . import __name__ as here\n",
    "pkg/beyond.py": "from ... import anything\n",
    "pkg/toplevelonly.py": "from . import plain\n",
    "pkg/raising.py": "raise RuntimeError('member boom')\n",
    "pkg/replaced.py": "import sys\nsys.modules[__name__] = 'stand-in'\n",
    "plain.py": "attr = 'a'\n",
    "raiser.py": "import sys\nsys.raiser_runs = getattr(sys, 'raiser_runs', 0) + 1\n"
                 "partial = 1\nraise RuntimeError('boom')\n",
    "star/__init__.py": "__all__ = ['a', 'b']\n",
    "star/a.py": "v = 'a'\n",
    "star/b.py": "v = 'b'\n",
    "star/c.py": "v = 'c'\n",
    "nostar/__init__.py": "",
    "nostar/m.py": "",
    "badstar/__init__.py": "__all__ = ['ghost']\n",
    "selfimp.py": "import selfimp\nsame = selfimp\n",
    "importlib/__init__.py": STDLIB / "importlib/__init__.py",
    "warnings.py": STDLIB / "warnings.py",
}


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    root = tmp_path_factory.mktemp("walk")
    return Package(root, ARCHIVED, {}, 9)


def error_of(statement):
    """Script text: run statement, print (exception type, message, name) or 'ok'."""
    return textwrap.dedent("""
        try:
            %s
        except Exception as e:
            print(repr((type(e).__name__, str(e), getattr(e, 'name', None))))
        else:
            print(repr('ok'))
        """) % statement


WALK_CASES = [
    ("dotted plain import binds the top package",
     "import pkg.sub\nprint(repr((pkg.__name__, pkg.sub.x, pkg.sub.y)))",
     [("pkg", "sub", "sib")]),
    ("empty from-list gives the top module, as builtins.__import__ does",
     "print(repr(__import__('pkg.sub').__name__))", ["pkg"]),
    ("from-list gives the innermost module",
     "print(repr(__import__('pkg.sub', fromlist=['x']).__name__))", ["pkg.sub"]),
    ("from-import of a member not yet imported",
     "from pkg import sibling\nprint(repr(sibling.y))", ["sib"]),
    ("from-list member missing keeps its negative entry",
     error_of("from pkg import ghost") + "print(repr(sys.modules.get('pkg.ghost', 'absent')))",
     [("ImportError", "ghost not found in pkg", "pkg.ghost"), None]),
    ("a missing member is not retried at the top level",
     error_of("import pkg.plain") + "print(repr('pkg.plain' in sys.modules))",
     [("ModuleNotFoundError", "No module named pkg.plain", "pkg.plain"), False]),
    ("a missing top-level name leaves no entry",
     error_of("import ghost") + "print(repr('ghost' in sys.modules))",
     [("ModuleNotFoundError", "No module named ghost", "ghost"), False]),
    ("attribute rule: a plain module's attribute ends the walk",
     "import plain.attr\nprint(repr(plain.attr))", ["a"]),
    ("a plain module without that attribute",
     error_of("import plain.missing"),
     [("ModuleNotFoundError", "No module named plain.missing", "plain.missing")]),
    ("a registered module is returned without any search",
     "sys.modules['fake'] = sys\nimport fake\nprint(repr(fake is sys))", [True]),
    ("a negative entry blocks the name and stays",
     "sys.modules['plain'] = None\n" + error_of("import plain")
     + "print(repr(sys.modules['plain']))",
     [("ModuleNotFoundError", "No module named plain", "plain"), None]),
    ("a module whose code raises is taken out, and the next import runs it again",
     error_of("import raiser") + "print(repr('raiser' in sys.modules))\n"
     + error_of("__import__('importlib').import_module('raiser')")
     + "print(repr(sys.raiser_runs))",
     [("RuntimeError", "boom", None), False, ("RuntimeError", "boom", None), 2]),
    ("a member whose code raises never becomes an attribute of its package",
     error_of("from pkg import raising") + "import pkg\n"
     "print(repr((hasattr(pkg, 'raising'), 'pkg.raising' in sys.modules)))",
     [("RuntimeError", "member boom", None), (False, False)]),
    ("a module that puts another object in its place is that object",
     "import pkg.replaced\nfrom pkg import replaced\nprint(repr((pkg.replaced, replaced)))",
     [("stand-in", "stand-in")]),
    ("'*' imports the members __all__ names",
     "from star import *\nprint(repr((a.v, b.v, 'star.c' in sys.modules)))", [("a", "b", False)]),
    ("'*' without __all__ imports no member",
     "from nostar import *\nprint(repr('nostar.m' in sys.modules))", [False]),
    ("'*' naming a member that does not exist",
     error_of("from badstar import *"),
     [("ImportError", "ghost not found in badstar", "badstar.ghost")]),
    ("a module importing itself gets the partly made module",
     "import selfimp\nprint(repr(selfimp.same is selfimp))", [True]),
    ("relative imports by level",
     "import pkg.deep.leaf as l\nprint(repr((l.s.y, l.y, l.here)))", [("sib", "sib", "pkg.deep")]),
    ("relative import beyond the top-level package",
     error_of("import pkg.beyond"),
     [("ImportError", "attempted relative import beyond top-level package", None)]),
    ("a relative import never falls back to the top level",
     error_of("import pkg.toplevelonly"),
     [("ImportError", "plain not found in pkg", "pkg.plain")]),
    ("a relative import outside any package",
     error_of("from . import plain"),
     [("ImportError", "attempted relative import with no known parent package", None)]),
    ("importlib.import_module gives what the hook gives",
     "import importlib\nm = importlib.import_module('pkg.sibling')\nimport pkg.sibling\n"
     "r = importlib.import_module('.sub', 'pkg')\n"
     "print(repr((m is pkg.sibling, r is pkg.sub, type(m.__loader__).__name__)))\n"
     + error_of("importlib.import_module('pkg.ghost')"),
     [(True, True, "PYZOwner"),
      ("ModuleNotFoundError", "No module named 'pkg.ghost'", "pkg.ghost")]),
    ("modules carry the attributes Python 3 code expects",
     "import pkg.sibling\ns = pkg.sibling.__spec__\n"
     "print(repr((pkg.__package__, pkg.sibling.__package__, s.name, s.parent, s.origin,"
     " s.loader is pkg.sibling.__loader__, pkg.__spec__.submodule_search_locations is"
     " pkg.__path__, len(pkg.__path__))))",
     [("pkg", "pkg", "pkg.sibling", "pkg", "{app}/prog/pkg/sibling.py", True, True, 1)]),
]


@pytest.mark.parametrize("script, expected", [c[1:] for c in WALK_CASES],
                         ids=[c[0] for c in WALK_CASES])
def test_walk(package, script, expected):
    where = {"src": package.src, "app": package.dir}
    expected = [e.format(**where) if isinstance(e, str) else e for e in expected]
    expected = [tuple(x.format(**where) if isinstance(x, str) else x for x in e)
                if isinstance(e, tuple) else e for e in expected]
    assert package.values("import sys\n" + script) == expected


# --- tracebacks and warnings -------------------------------------------------------

TRACEBACKS = """
import sys, traceback, warnings
try:
    import raiser
except RuntimeError:
    tb = traceback.extract_tb(sys.exc_info()[2])
    print(repr([(f.name, f.filename, f.line) for f in tb]))
try:
    import importlib
    importlib.import_module("pkg.beyond")
except ImportError:
    print(repr([f.name for f in traceback.extract_tb(sys.exc_info()[2])]))
import pkg, linecache
print(repr(linecache.getline(pkg.__file__, 1)))
print(repr((pkg.__cached__, pkg.__file__)))
"""


def test_tracebacks_show_archived_lines_and_no_frame_of_the_import_runtime(package):
    # A file beside the executable and one in the current directory with the
    # module's relative name must not stand in for its source.
    (package.root / "raiser.py").write_text("# not this\n" * 5)
    (package.dir / "pkg").mkdir(exist_ok=True)
    # traceback and linecache come from the standard library's directory.
    raised, beyond, line, attrs = package.values(TRACEBACKS, dirs=[package.dir, STDLIB])
    exe = str(package.exe)
    assert raised == [("<module>", str(package.root / "script.py"), "import raiser"),
                      ("<module>", exe + "/raiser.py", "raise RuntimeError('boom')")]
    assert "_walk" not in beyond and "doimport" not in beyond and beyond[-1] == "<module>"
    assert line == "value = 1\n"
    assert attrs == (None, exe + "/pkg/__init__.py")


# --- the path import director's owner cache, in this process ----------------------

class Recorder:
    """Owner types that record every construction and accept only some paths."""

    def __init__(self, accept):
        self.made = []
        self.accept = accept
        recorder = self

        class RecordingOwner(iu.Owner):
            def __init__(self, path):
                recorder.made.append(path)
                if path not in recorder.accept:
                    raise ValueError(path)
                iu.Owner.__init__(self, path)
                self.during_build = recorder.nested(path)

            def getmod(self, nm):
                return "%s from %s" % (nm, self.path) if nm == "m" else None

        self.type = RecordingOwner
        self.nested = lambda path: None


def test_owner_made_once_per_path_and_failures_cached():
    rec = Recorder(accept={"b"})
    director = iu.PathImportDirector(["a", "b"], None, [rec.type])
    assert director.getmod("m") == "m from b"
    assert director.getmod("x") is None
    assert director.getmod("m") == "m from b"
    assert rec.made == ["a", "b"]
    assert director.shadowpath["a"] is None
    rec.accept.add("a")                 # a path that later becomes valid stays unserved
    assert director.getmod("m") == "m from b"


def test_building_mark_makes_nested_lookup_skip_the_path():
    rec = Recorder(accept={"a"})
    director = iu.PathImportDirector(["a"], None, [rec.type])
    rec.nested = lambda path: (director.getmod("m"), dict(director.building))
    assert director.getmod("m") == "m from a"
    owner = director.shadowpath["a"]
    assert owner.during_build == (None, {"a": 1})
    assert isinstance(owner, rec.type) and rec.made == ["a"] and director.building == {}


def test_prefilled_cache_and_non_text_entries():
    class Entry:
        def getmod(self, nm):
            return "direct " + nm

    rec = Recorder(accept=set())
    prefilled = {"a": rec.type.__mro__[1]("a")}       # a base Owner: finds nothing
    director = iu.PathImportDirector(["a", Entry()], prefilled, [rec.type])
    assert director.getmod("m") == "direct m"
    assert rec.made == [] and director.shadowpath is prefilled
    assert iu.PathImportDirector([], {}).shadowpath == {}


@pytest.mark.parametrize("func, arg, expected", [
    (iu.namesplit, "a.b.c", ["a", "b", "c"]),
    (iu.namesplit, "a.", ["a"]),
    (iu.namesplit, ".a", ["", "a"]),
    (iu.namesplit, "", []),
    (iu._os_path_dirname, "/a/b/", "/a/b"),
    (iu._os_path_dirname, "/prog?12", ""),
    (iu._os_path_dirname, "prog", ""),
    (lambda a: iu._os_path_join(*a), ("", "b"), "b"),
    (lambda a: iu._os_path_join(*a), ("/a/", "b"), "/a/b"),
    (lambda a: iu._os_path_join(*a), ("/a", "b"), "/a/b"),
    (iu.getpathext, "/x.d/file", ".d/file"),
])
def test_name_and_path_helpers(func, arg, expected):
    assert func(arg) == expected
