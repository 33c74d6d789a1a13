"""Tests of the bootstrap scripts and of modules served from the archive inside
the executable, through the real hook in a subprocess."""

import subprocess

import pytest

from runtimekit import PYTHON, RUNTIME, STDLIB, python_zip, zip_start_env

ARCHIVED = {
    "pkg/__init__.py": "",
    "pkg/inside.py": "v = 'archive'\n",
    "plain.py": "v = 'archive'\n",
}


@pytest.mark.parametrize("preset, expected", [("", 1), ("preset", "preset")])
def test_bootstrap_state(make_package, preset, expected):
    package = make_package(ARCHIVED)
    script = """
import builtins, sys, iu, archive
m = sys.importManager
print(repr((type(m) is iu.ImportManager, builtins.__import__ == m.importHook,
            type(sys.meta_path[0]).__name__, [t.__name__ for t in iu._globalownertypes],
            [d.path for d in m.metapath[:3]], sys.frozen, 'codecs' in sys.modules)))
"""
    assert package.values(script, frozen=preset) == [
        (True, True, "ImportManagerFinder", ["PYZOwner", "DirOwner", "ZipOwner", "Owner"],
         ["Builtins", "FrozenModules", "WindowsRegistry"], expected, True)]


PROBE = """
import %s as m
print(repr((m.v, type(m.__loader__).__name__, m.__file__.startswith(%r))))
"""

# Files beside the executable, the module imported, and where it must come from.
BESIDE_CASES = [
    # Archived modules name their file beside the executable, as the main script does.
    ("archive when nothing is beside", {}, "plain", ("archive", "PYZOwner", "app")),
    ("a file beside shadows the archived module", {"plain.py": "v = 'beside'\n"}, "plain",
     ("beside", "DirOwner", "app")),
    ("a dotted file serves a member the archive lacks", {"pkg.extra.py": "v = 'dotted'\n"},
     "pkg.extra", ("dotted", "ExtInPkgImporter", "app")),
    ("the archive's member wins over a dotted file", {"pkg.inside.py": "v = 'dotted'\n"},
     "pkg.inside", ("archive", "PYZOwner", "app")),
]


@pytest.mark.parametrize("beside, name, expected", [c[1:] for c in BESIDE_CASES],
                         ids=[c[0] for c in BESIDE_CASES])
def test_archive_and_files_beside_the_executable(make_package, beside, name, expected):
    package = make_package(ARCHIVED, beside)
    where = {"src": str(package.src), "app": str(package.dir)}[expected[2]]
    assert package.values(PROBE % (name, where)) == [expected[:2] + (True,)]


def test_members_left_out_of_the_archive_stay_out(make_package):
    # The package's build-time directory still holds a member that was not
    # packed; neither import road may find it there.
    package = make_package({**ARCHIVED, "importlib/__init__.py": STDLIB / "importlib/__init__.py",
                            "warnings.py": STDLIB / "warnings.py"})
    (package.src / "pkg" / "notpacked.py").write_text("v = 'build machine'\n")
    script = """
import importlib, pkg
print(repr(pkg.__path__))
for imp in (lambda: __import__('pkg.notpacked'), lambda: importlib.import_module('pkg.notpacked')):
    try:
        imp()
    except ModuleNotFoundError as e:
        print(repr(e.name))
"""
    # The package's one directory lies inside the executable, as in a zip.
    assert package.values(script) == [[str(package.exe / "pkg")], "pkg.notpacked",
                                      "pkg.notpacked"]


@pytest.mark.parametrize("level", [0, 9])
def test_archive_levels_serve_modules(make_package, level):
    package = make_package(ARCHIVED, level=level)
    assert package.values("import pkg.inside\nprint(repr(pkg.inside.v))") == ["archive"]


def test_encodings_members_from_the_zip_and_the_archive(make_package, tmp_path):
    # The interpreter starts from python311.zip, as a self-contained package
    # does; codecs then needs encodings members the start did not load.
    package = make_package({"encodings/zz_extra.py": "v = 'archive'\n"})
    env = zip_start_env(python_zip(tmp_path / "python311.zip"))
    script = """
import sys, codecs
print(repr(sys.modules['encodings'].__file__.startswith(%r)))
for name in ('cp1252', 'latin-1', 'utf-16'):
    codecs.lookup(name)
m = sys.modules['encodings.cp1252']
print(repr((type(m.__loader__).__name__, m.__file__, 'encodings.latin_1' in sys.modules)))
import encodings.zz_extra
print(repr((encodings.zz_extra.v, type(encodings.zz_extra.__loader__).__name__)))
""" % str(tmp_path / "python311.zip")
    assert package.values(script, env=env) == [
        True, ("ZipOwner", str(tmp_path / "python311.zip/encodings/cp1252.pyc"), True),
        ("archive", "PYZOwner")]


THREADS = 16
MODULES = 12


def test_threads_importing_at_once_get_each_module_once(make_package):
    counted = ("import sys, time\ntime.sleep(0.005)\n"
               "sys.counts[__name__] = sys.counts.get(__name__, 0) + 1\n")
    archived = {"shared.py": counted,
                "importlib/__init__.py": STDLIB / "importlib/__init__.py",
                "warnings.py": STDLIB / "warnings.py"}
    for i in range(MODULES):
        archived["m%d.py" % i] = "import shared\n" + counted
    package = make_package(archived)
    # Half the threads use the import statement's road, half importlib's.
    script = """
import sys, _thread, importlib
sys.counts = {}
done = _thread.allocate_lock()
left = [%d]
errors = []
def worker(k):
    try:
        for i in range(%d):
            name = 'm%%d' %% ((i + k) %% %d)
            if k %% 2:
                importlib.import_module(name)
            else:
                __import__(name)
    except BaseException as e:
        errors.append(repr(e))
    with done_guard:
        left[0] -= 1
        if left[0] == 0:
            done.release()
done_guard = _thread.allocate_lock()
done.acquire()
for k in range(%d):
    _thread.start_new_thread(worker, (k,))
print(repr(done.acquire(timeout=20)))
print(repr((errors, sorted(set(sys.counts.values())), len(sys.counts))))
""" % (THREADS, MODULES, MODULES, THREADS)
    assert package.values(script) == [True, ([], [1], MODULES + 1)]


def test_both_import_roads_at_once_do_not_deadlock(make_package):
    # One thread imports `a` through the hook; a's code then asks importlib
    # for `target`, which another thread asked importlib for meanwhile.
    package = make_package({
        "a.py": "import time, importlib\ntime.sleep(0.3)\nimportlib.import_module('target')\n",
        "target.py": "import time\ntime.sleep(0.05)\nvalue = 1\n",
        "importlib/__init__.py": STDLIB / "importlib/__init__.py",
        "warnings.py": STDLIB / "warnings.py"})
    script = """
import sys, time, _thread, importlib
finished = []
def first():
    import a
    finished.append('a')
def second():
    time.sleep(0.1)
    finished.append(importlib.import_module('target').value)
_thread.start_new_thread(first, ())
_thread.start_new_thread(second, ())
deadline = time.monotonic() + 10
while len(finished) < 2 and time.monotonic() < deadline:
    time.sleep(0.01)
print(repr(sorted(map(str, finished))))
"""
    assert package.values(script) == [["1", "a"]]


def test_runtime_modules_import_only_builtin_and_frozen_modules():
    # They run before any archive is mounted, when nothing else can be imported.
    script = """
import sys, _imp
before = set(sys.modules)
for name in ('iu', 'archive'):
    mod = type(sys)(name)
    sys.modules[name] = mod
    path = sys.argv[1] + '/' + name + '.py'
    exec(compile(open(path, 'rb').read(), path, 'exec'), mod.__dict__)
new = set(sys.modules) - before - {'iu', 'archive'}
print(sorted(n for n in new if not (n in sys.builtin_module_names or _imp.is_frozen(n))))
"""
    result = subprocess.run([PYTHON, "-I", "-S", "-c", script, str(RUNTIME)],
                            capture_output=True, text=True, timeout=30, check=True)
    assert result.stdout == "[]\n"
