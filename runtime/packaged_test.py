"""End-to-end tests of the import runtime inside executables made by the packer.

Each test writes a small program, packs it with tools/pack.py onto the real
launcher (Debian's interpreter library, python311.zip and the extension
modules it needs go in as binaries), runs it and reads what it reports about
its own modules.  The broad standard-library program also runs where no Python
is installed: in a mount namespace that hides the system's, and in a minimal
Debian system.
"""

import json
import os
import shutil
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import pack  # noqa: E402
import pkgwriter  # noqa: E402
import testkit  # noqa: E402

TIMEOUT = 60
# Owners that load a module out of a file; nothing built in may come from one.
FILE_OWNERS = ("PYZOwner", "DirOwner", "ExtInPkgImporter", "ZipOwner")

# Reports, as one JSON line, where every loaded module came from.
REPORT = """
import json, sys, _imp

def _origin(name, module):
    where = getattr(module, "__spec__", None)
    return {"loader": type(getattr(module, "__loader__", None)).__name__,
            "file": getattr(module, "__file__", None),
            "origin": getattr(where, "origin", None),
            # Built in, frozen (also under an alias: importlib._bootstrap), or made
            # by an extension module's own code (pyexpat.model).
            "builtin": (name in sys.builtin_module_names or _imp.is_frozen(name)
                        or getattr(where, "origin", None) in ("built-in", "frozen")
                        or (where is None and getattr(module, "__file__", None) is None))}

def report(**extra):
    import builtins, iu, archive
    extra.update(
        frozen=getattr(sys, "frozen", None),
        manager=type(getattr(sys, "importManager", None)).__name__,
        first_owner=iu._globalownertypes[0].__name__,
        first_owner_is_pyz=iu._globalownertypes[0] is archive.PYZOwner,
        path=list(sys.path),
        modules={name: _origin(name, m) for name, m in sorted(sys.modules.items()) if m is not None})
    print("REPORT " + json.dumps(extra), flush=True)
"""

BROAD = REPORT + """
import email, email.parser, http.client, asyncio, decimal, logging, io
import xml.etree.ElementTree as ET
import concurrent.futures, argparse, dataclasses, importlib, codecs, ssl, sqlite3

checks = {}
checks["json"] = json.loads(json.dumps({"a": [1, 2]})) == {"a": [1, 2]}
checks["email"] = email.parser.Parser().parsestr("Subject: hi\\n\\nbody")["Subject"] == "hi"
checks["http"] = http.client.responses[404] == "Not Found"

async def _answer():
    await asyncio.sleep(0)
    return 42
checks["asyncio"] = asyncio.run(_answer()) == 42
checks["decimal"] = str(decimal.Decimal(1) / decimal.Decimal(8)) == "0.125"
stream = io.StringIO()
logging.basicConfig(stream=stream, level=logging.INFO, format="%(message)s")
logging.info("logged")
checks["logging"] = stream.getvalue() == "logged\\n"
checks["xml"] = ET.fromstring("<a><b>t</b></a>").find("b").text == "t"
with concurrent.futures.ThreadPoolExecutor(2) as pool:
    checks["futures"] = list(pool.map(abs, [-1, -2])) == [1, 2]
parser = argparse.ArgumentParser()
parser.add_argument("--n", type=int)
checks["argparse"] = parser.parse_args(["--n", "3"]).n == 3

@dataclasses.dataclass
class Point:
    x: int
checks["dataclasses"] = Point(1) == Point(1)
csv = importlib.import_module("csv")
checks["csv"] = next(csv.reader(["a,b"])) == ["a", "b"]
# lookup() loads the codec module; str.encode has a fast path for latin-1.
checks["latin-1"] = codecs.lookup("latin-1").encode("\\xe9") == (b"\\xe9", 1)
checks["cp1252"] = "\\u20ac".encode("cp1252") == b"\\x80"
checks["idna"] = "b\\xfccher.example".encode("idna") == b"xn--bcher-kva.example"
checks["ssl"] = ssl.create_default_context().verify_mode == ssl.CERT_REQUIRED
db = sqlite3.connect(":memory:")
checks["sqlite3"] = db.execute("select 6 * 7").fetchone() == (42,)
report(checks=checks)
"""


# --- helpers -------------------------------------------------------------------

def write_program(directory: Path, files: dict) -> Path:
    """Write {relative path: source} under directory; return the path of main.py."""
    for rel, text in files.items():
        path = directory / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return directory / "main.py"


def packed(tmp_path: Path, files: dict, add=(), name="prog") -> Path:
    """Pack a program written from `files` into tmp_path/bin/name; return the executable."""
    script = write_program(tmp_path / "src", files)
    out = tmp_path / "bin" / name
    out.parent.mkdir(parents=True, exist_ok=True)
    pack.pack(script, out, testkit.require_launcher(), add=add)
    return out


def run_report(cmd, **kw) -> dict:
    """Run a packaged program; return its REPORT, failing with its output when there is none."""
    result = testkit.run(cmd, timeout=TIMEOUT, **kw)
    out = result.stdout.decode(errors="replace")
    err = result.stderr.decode(errors="replace")
    assert result.returncode == 0, f"status {result.returncode}\n{out}\n{err}"
    lines = [line for line in out.splitlines() if line.startswith("REPORT ")]
    assert lines, f"no report\n{out}\n{err}"
    report = json.loads(lines[-1][len("REPORT "):])
    report["stderr"] = err
    return report


def _from_zip(origin) -> bool:
    # python311.zip, or the zip of what a start in UTF-8 imports.
    file = origin["file"] or ""
    return ("/python311.zip/encodings/" in file or "/python311-utf8.zip/encodings/" in file) \
        and origin["loader"] in ("zipimporter", "ZipOwner")


def assert_served_from_package(report, exe_dir: str):
    """Every module came from the archive, the encodings zips, the interpreter or the work dir."""
    wrong = {}
    for name, origin in report["modules"].items():
        file = origin["file"] or ""
        if name == "__main__" or name in ("iu", "archive"):
            continue
        if origin["builtin"]:
            ok = origin["loader"] not in FILE_OWNERS
        elif name == "encodings" or name.startswith("encodings."):
            ok = _from_zip(origin)
        elif file.endswith(pack.EXTENSION_SUFFIXES):
            ok = not file.startswith("/usr/")
        else:
            ok = origin["loader"] == "PYZOwner"
        if not ok:
            wrong[name] = origin
    assert not wrong, "\n".join(f"{name}: {origin}" for name, origin in wrong.items())
    assert not [p for p in report["path"] if p.startswith("/usr/")], report["path"]
    assert report["path"][-1].startswith(exe_dir + "/") and "?" in report["path"][-1]


# --- bootstrap and the broad program --------------------------------------------

@pytest.fixture(scope="module")
def broad(tmp_path_factory):
    """The broad standard-library program, packed once for all places it runs."""
    return packed(tmp_path_factory.mktemp("broad"), {"main.py": BROAD}, add=["csv"], name="broad")


def _run_plain(exe, tmp_path):
    return run_report([exe]), str(exe.parent)


def _run_hidden(exe, tmp_path):
    return run_report(testkit.hidden_python_command([exe])), str(exe.parent)


def _run_chroot(exe, tmp_path):
    root = testkit.minimal_debian()
    with testkit.copied_into(root, exe) as inner:
        report = run_report(testkit.chroot_command(root, [inner]))
        return report, str(Path(inner).parent)


@pytest.mark.parametrize("where", [_run_plain, _run_hidden, _run_chroot],
                         ids=["installed-python", "python-hidden", "minimal-debian"])
def test_broad_program_runs_from_its_package(broad, tmp_path, where):
    report, exe_dir = where(broad, tmp_path)
    assert report["checks"] and all(report["checks"].values()), report["checks"]
    assert report["frozen"] == 1
    assert report["manager"] == "ImportManager"
    assert report["first_owner"] == "PYZOwner" and report["first_owner_is_pyz"]
    modules = report["modules"]
    for name in ["json", "email.parser", "asyncio", "decimal", "csv", "ssl", "sqlite3",
                 "xml.etree.ElementTree", "concurrent.futures.thread", "stringprep"]:
        assert modules[name]["loader"] == "PYZOwner", (name, modules[name])
    for name in ["encodings.latin_1", "encodings.cp1252", "encodings.idna"]:
        assert _from_zip(modules[name]), (name, modules[name])
    # From the directory the binaries were written to: beside the executable,
    # or a private one when the package has a file tree (email has data).
    binary_dirs = [p.rstrip("/") for p in report["path"] if "?" not in p]
    for name in ["_ssl", "_sqlite3", "_decimal"]:
        assert os.path.dirname(modules[name]["file"]) in binary_dirs, (name, modules[name])
    for name in ["os", "codecs", "sys", "_socket", "pyexpat"]:
        assert modules[name]["builtin"] and modules[name]["loader"] not in FILE_OWNERS, name
    assert_served_from_package(report, exe_dir)
    assert report["stderr"] == ""
    # The first stage removed what it extracted.
    if where is not _run_chroot:
        assert sorted(p.name for p in broad.parent.iterdir()) == ["broad"]


def test_preset_frozen_is_left_alone(tmp_path):
    script = write_program(tmp_path / "src", {"main.py": REPORT + "report()\n"})
    entries = pack.package_entries(script)
    at = next(i for i, e in enumerate(entries) if e.name == "_mountzlib")
    entries.insert(at, pkgwriter.script_entry("preset", "import sys\nsys.frozen = 'preset'\n"))
    exe = pkgwriter.write_package(testkit.require_launcher(), tmp_path / "prog", entries)
    report = run_report([exe])
    assert report["frozen"] == "preset" and report["manager"] == "ImportManager"


# --- files beside the executable ---------------------------------------------------

SHADOW_PROGRAM = {
    "main.py": REPORT + textwrap.dedent("""
        import shadowed, pkg.inner
        try:
            import pkg.extra
            extra = pkg.extra.WHERE
        except ImportError:
            extra = None
        report(shadowed=shadowed.WHERE, inner=pkg.inner.WHERE, extra=extra)
        """),
    "shadowed.py": "WHERE = 'archive'\n",
    "pkg/__init__.py": "",
    "pkg/inner.py": "WHERE = 'archive'\n",
}


@pytest.mark.parametrize("beside, expect", [
    ({}, {"shadowed": "archive", "inner": "archive", "extra": None}),
    ({"shadowed.py": "WHERE = 'beside'\n"},
     {"shadowed": "beside", "inner": "archive", "extra": None}),
    ({"pkg.extra.py": "WHERE = 'dotted'\n"},
     {"shadowed": "archive", "inner": "archive", "extra": "dotted"}),
], ids=["archive-only", "module-shadows-archive", "dotted-member"])
def test_files_beside_the_executable(tmp_path, beside, expect):
    exe = packed(tmp_path, SHADOW_PROGRAM)
    # The build-time directory must not be what serves them.
    shutil.rmtree(tmp_path / "src")
    for name, text in beside.items():
        (exe.parent / name).write_text(text)
    report = run_report([exe])
    assert {k: report[k] for k in expect} == expect
    assert report["modules"]["pkg.inner"]["loader"] == "PYZOwner"


# --- threads ---------------------------------------------------------------------

THREADS_PROGRAM = {
    "main.py": REPORT + textwrap.dedent("""
        import threading

        NAMES = ["slow", "fractions", "statistics", "difflib", "textwrap", "pprint",
                 "colorsys", "shlex"]
        THREADS = 8
        barrier = threading.Barrier(THREADS)
        seen = [None] * THREADS

        def _for_the_packer():
            import slow, fractions, statistics, difflib, textwrap, pprint, colorsys, shlex

        def work(index):
            barrier.wait()
            names = NAMES[index:] + NAMES[:index]
            mods = {n: __import__(n) for n in names}
            seen[index] = {n: [id(m), getattr(m, "DONE", True)] for n, m in mods.items()}

        threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        import builtins
        report(seen=seen, slow_runs=builtins.slow_runs,
               ids={n: id(sys.modules[n]) for n in NAMES})
        """),
    "slow.py": textwrap.dedent("""
        import builtins, time
        builtins.slow_runs = getattr(builtins, "slow_runs", 0) + 1
        time.sleep(0.3)  # long enough for every other thread to ask for it meanwhile
        DONE = True
        """),
}


def test_imports_from_several_threads_give_one_module_each(tmp_path):
    report = run_report([packed(tmp_path, THREADS_PROGRAM)])
    assert report["slow_runs"] == 1
    for seen in report["seen"]:
        assert seen == {n: [i, True] for n, i in report["ids"].items()}
    assert report["modules"]["slow"]["loader"] == "PYZOwner"


# --- nothing from outside the package ------------------------------------------------

def test_member_imported_only_by_name_is_not_taken_from_the_build_machine(tmp_path):
    # json.tool is imported by a name made at run time, so the packer leaves
    # it out; the build machine's /usr/lib/python3.11/json must not stand in.
    exe = packed(tmp_path, {"main.py": REPORT + textwrap.dedent("""
        import importlib, json
        try:
            importlib.import_module(".".join(["json", "tool"]))
        except ModuleNotFoundError as e:
            report(missing=e.name, json_path=json.__path__)
        """)})
    report = run_report([exe])
    assert report["missing"] == "json.tool"
    assert not [p for p in report["json_path"] if p.startswith("/usr/")]


# --- the executable as an interpreter ------------------------------------------------
# (its command lines are compared with python3's in python3_test.py)

MULTIPROCESSING_PROGRAM = {
    "main.py": REPORT + textwrap.dedent("""
        import concurrent.futures, multiprocessing, subprocess

        def square(x):
            return x * x

        def where(_):
            return __name__, sys.argv[0]

        if __name__ == "__main__":
            results = {}
            for method in ("fork", "spawn", "forkserver"):
                ctx = multiprocessing.get_context(method)
                with ctx.Pool(2) as pool:
                    results[method + " pool"] = pool.map(square, range(5))
                    results[method + " main"] = pool.map(where, [0])[0]
                with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as ex:
                    results[method + " executor"] = list(ex.map(square, range(5)))
            code = subprocess.run([sys.executable, "-c", "import sys; sys.exit(3)"]).returncode
            report(results=results, code=code)
        """),
}


@pytest.fixture(scope="module")
def multiprocessing_report(tmp_path_factory):
    """The REPORT of the multiprocessing program, run once with Python hidden."""
    exe = packed(tmp_path_factory.mktemp("mp"), MULTIPROCESSING_PROGRAM, name="mp")
    report = run_report(testkit.hidden_python_command([exe]))
    report["exe"] = str(exe)
    return report


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_process_pools_with_python_hidden(multiprocessing_report, method):
    results = multiprocessing_report["results"]
    assert results[method + " pool"] == results[method + " executor"] == [0, 1, 4, 9, 16]
    # A child that starts afresh runs the program again, but not its main part.
    expected = "__main__" if method == "fork" else "__mp_main__"
    assert results[method + " main"] == [expected, multiprocessing_report["exe"]]


def test_subprocess_of_sys_executable_with_python_hidden(multiprocessing_report):
    assert multiprocessing_report["code"] == 3
    assert multiprocessing_report["stderr"] == ""


# --- what python3 script.py gives -------------------------------------------------------

EVERYDAY_PROGRAM = {
    "main.py": REPORT + textwrap.dedent("""
        import inspect, traceback, lib
        try:
            lib.fail()
        except ZeroDivisionError:
            lines = traceback.format_exc().splitlines()
        report(tb=lines, source=inspect.getsource(lib.fail), file=lib.__file__,
               quitters=[str(exit), str(quit)])
        exit(6)
        """),
    "lib.py": "def fail():\n    return 1 / 0  # the failing line\n",
}


def test_tracebacks_show_archived_sources_and_exit_works(tmp_path):
    exe = packed(tmp_path, EVERYDAY_PROGRAM)
    # The sources come from the archive: the build tree is gone.
    shutil.rmtree(tmp_path / "src")
    result = testkit.run(testkit.hidden_python_command([exe]), timeout=TIMEOUT)
    assert result.returncode == 6, result.stderr
    line = next(x for x in testkit.text_lines(result.stdout) if x.startswith("REPORT "))
    report = json.loads(line[len("REPORT "):])
    # The module's file lies inside the executable, as a zip's modules do.
    assert report["tb"][-4:] == [f'  File "{exe}/lib.py", line 2, in fail',
                                 "    return 1 / 0  # the failing line",
                                 "           ~~^~~",
                                 "ZeroDivisionError: division by zero"]
    assert report["source"] == EVERYDAY_PROGRAM["lib.py"]
    assert report["file"] == str(exe / "lib.py")
    assert report["quitters"] == ["Use exit() or Ctrl-D (i.e. EOF) to exit",
                                  "Use quit() or Ctrl-D (i.e. EOF) to exit"]


# --- pkg_resources ----------------------------------------------------------------------

PKG_RESOURCES_PROGRAM = {
    "main.py": REPORT + textwrap.dedent("""
        import os, stat
        import pkg_resources, six
        import mylib
        table = pkg_resources.resource_filename("mylib", "data/table.json")
        tree = pkg_resources.resource_filename("mylib", "data")
        # The data of a package with data files lie in the package's file
        # tree; a file only the archive holds is extracted for the run.
        source = pkg_resources.resource_filename("json", "decoder.py")
        private = os.path.dirname(os.path.dirname(source))
        if os.fork() == 0:
            os._exit(0)        # a child that ends leaves the parent's files alone
        os.wait()
        files = list(sys._zok["files"].values())
        report(table=open(table).read(), tree=sorted(os.listdir(tree)), private=private,
               mode=stat.S_IMODE(os.stat(private).st_mode),
               in_tree=table == os.path.join(files[0], "mylib/data/table.json"),
               source=open(source).read() == pkg_resources.resource_string("json", "decoder.py")
               .decode(),
               six=str(pkg_resources.get_distribution("six")),
               provider=type(pkg_resources.get_provider("mylib")).__name__,
               same=pkg_resources.resource_filename("mylib", "data/table.json") == table)
        """),
    "mylib/__init__.py": "",
    "mylib/data/table.json": '{"k": 1}',
    "mylib/data/more/notes.txt": "notes\n",
}


def test_pkg_resources_finds_data_in_the_file_tree_and_extracts_the_rest_privately(tmp_path):
    exe = packed(tmp_path, PKG_RESOURCES_PROGRAM)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {"PATH": "/usr/bin:/bin", "TMPDIR": str(temporary)}
    report = run_report(testkit.hidden_python_command([exe]), env=env)
    assert report["table"] == '{"k": 1}' and report["same"]
    assert report["tree"] == ["more", "table.json"]
    assert report["in_tree"] and report["source"]
    assert report["private"].startswith(str(temporary) + "/") and report["mode"] == 0o700
    assert report["six"] == "six 1.16.0" and report["provider"] == "ArchiveProvider"
    # The program has ended: its files went with it.
    assert list(temporary.iterdir()) == []
