"""End-to-end tests of the packer: what it writes, in which order, and how it fails.

The packer runs as a command, exactly as users run it.  The package it
appends does not depend on the launcher, so these tests pack onto a small
stand-in file and read the package back; running packages is the business of
runtime/packaged_test.py.
"""

import concurrent.futures
import io
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import pkgformat
import testkit

PACK = Path(__file__).with_name("pack.py")
RUNTIME = testkit.REPO / "runtime"
FAKE_LAUNCHER = b"\x7fELF stand-in launcher\n"

MAIN = """\
import json, decimal, ssl
import helper
print(helper.greeting(), json.dumps([1]), decimal.Decimal(1) / 3, ssl.OPENSSL_VERSION)
"""
HELPER = """\
def greeting():
    return "hello"
"""


# --- helpers -------------------------------------------------------------------

def read_package(path):
    """Return the TOC of the package at the end of `path` as (code, flag, name, data) tuples."""
    package = pkgformat.read_package(Path(path).read_bytes())
    assert package.trailer.python_version == 311
    entries = []
    for record in package.records:
        data = package.data(record)
        assert len(data) == record.unpacked_length
        entries.append((record.typecode, record.flag, record.name.decode(), data))
    return entries


def open_archive(data, tmp_path):
    """Return the archive reader over a module archive's bytes."""
    if str(RUNTIME) not in sys.path:
        sys.path.insert(0, str(RUNTIME))
    import archive
    path = tmp_path / "out1.pyz"
    path.write_bytes(data)
    return archive.ZlibArchive(str(path))


def archive_names(data, tmp_path):
    """Return the module names listed in a module archive's bytes."""
    return set(open_archive(data, tmp_path).contents())


def run_pack(*args, timeout=120):
    return subprocess.run([testkit.PYTHON, str(PACK), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.fixture
def program(tmp_path):
    """A script with a sibling module, and a stand-in launcher; returns (script, launcher)."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "main.py").write_text(MAIN)
    (src / "helper.py").write_text(HELPER)
    launcher = tmp_path / "launcher"
    launcher.write_bytes(FAKE_LAUNCHER)
    return src / "main.py", launcher


def pack_ok(program, tmp_path, *extra, name="out"):
    script, launcher = program
    out = tmp_path / name
    result = run_pack(script, "--output", out, "--launcher", launcher, *extra)
    assert result.returncode == 0, result.stderr
    return out, result


# --- what goes in, and where -----------------------------------------------------

@pytest.fixture(scope="module")
def main_pack(tmp_path_factory):
    """MAIN and HELPER packed with the defaults once for the module: (script, out, result)."""
    root = tmp_path_factory.mktemp("main")
    (root / "src").mkdir()
    (root / "src" / "main.py").write_text(MAIN)
    (root / "src" / "helper.py").write_text(HELPER)
    launcher = root / "launcher"
    launcher.write_bytes(FAKE_LAUNCHER)
    out = root / "out"
    result = run_pack(root / "src" / "main.py", "--output", out, "--launcher", launcher)
    assert result.returncode == 0, result.stderr
    return root / "src" / "main.py", out, result


def test_package_layout(main_pack, tmp_path):
    _, out, result = main_pack
    assert out.stat().st_mode & 0o777 == 0o755
    assert out.read_bytes().startswith(FAKE_LAUNCHER)
    assert "out1.pyz" in result.stdout and "wrote" in result.stdout

    entries = read_package(out)
    head = [(code, flag, name) for code, flag, name, _ in entries[:7]]
    # The archive and the binaries are compressed as a whole (zstd), the rest stored.
    assert head == [("z", 3, "out1.pyz"), ("m", 0, "iu"), ("m", 0, "archive"),
                    ("m", 0, "_pymain"), ("s", 2, "_mountzlib"), ("s", 2, "useUnicode"),
                    ("s", 2, "main")]
    binaries = entries[7:]
    assert binaries and all(code == "b" and flag == 3 for code, flag, _, _ in binaries)
    names = [name for _, _, name, _ in binaries]
    for needed in ["libpython3.11.so.1.0", "python311.zip", "libexpat.so.1", "libssl.so.3",
                   "libcrypto.so.3", "_ssl.cpython-311-x86_64-linux-gnu.so",
                   "_decimal.cpython-311-x86_64-linux-gnu.so"]:
        assert needed in names
    # Built into the interpreter library or part of the C library: never packed.
    for absent in ["libc.so.6", "libm.so.6", "_socket.cpython-311-x86_64-linux-gnu.so"]:
        assert absent not in names
    assert not [n for n in names if n.startswith("_test")]

    by_name = {name: data for _, _, name, data in entries}
    magic = by_name["iu"][:4]
    assert by_name["iu"][4:16] == bytes(12) and by_name["archive"][:16] == magic + bytes(12)
    assert by_name["main"] == MAIN.encode() + b"\0"

    members = archive_names(by_name["out1.pyz"], tmp_path)
    assert {"helper", "json", "json.decoder", "decimal", "ssl", "stringprep"} <= members
    # Served by the interpreter (frozen), python311.zip, the runtime's own entries,
    # or never needed (test tools reached only from standard modules' self-tests).
    assert not members & {"os", "codecs", "encodings", "encodings.idna", "iu", "archive",
                          "__main__", "main", "doctest", "unittest", "test"}

    with zipfile.ZipFile(io.BytesIO(by_name["python311.zip"])) as zf:
        zipped = set(zf.namelist())
    assert {"encodings/__init__.pyc", "encodings/utf_8.pyc", "encodings/idna.pyc"} <= zipped
    # and warnings, which the interpreter imports while it starts when given warning options
    assert all(n.startswith("encodings/") and n.endswith(".pyc") for n in zipped - {"warnings.pyc"})
    assert "warnings.pyc" in zipped


def _elf_needs(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def test_each_binary_follows_the_libraries_it_needs(main_pack, tmp_path):
    _, out, _ = main_pack
    binaries = [(name, data) for code, _, name, data in read_package(out) if code == "b"]
    names = [name for name, _ in binaries]
    libraries = {n for n in names if n.startswith("lib")}
    for index, (name, data) in enumerate(binaries):
        if not data.startswith(b"\x7fELF"):
            continue
        (tmp_path / "probe").write_bytes(data)
        for soname in _elf_needs(tmp_path / "probe"):
            if soname in libraries:
                assert names.index(soname) < index, f"{soname} comes after {name}"
            else:
                assert soname.startswith(("libc.so", "libm.so", "ld-linux")), \
                    f"{name} needs {soname}, which is not packed"


def test_same_input_gives_same_bytes_from_anywhere(main_pack, tmp_path):
    script, first, _ = main_pack
    launcher = script.parent.parent / "launcher"
    # The same sources in another checkout, packed from another directory, with
    # other files beside them that the program does not import.
    other = tmp_path / "elsewhere" / "deeper" / "src"
    other.mkdir(parents=True)
    for source in script.parent.iterdir():
        (other / source.name).write_bytes(source.read_bytes())
    (other / "helper2.py").write_text("import csv\n")
    (other / "main.py.bak").write_text("")
    (other / "tools").mkdir()
    (other / "tools" / "__init__.py").write_text("")
    second = tmp_path / "second"
    result = subprocess.run([testkit.PYTHON, str(PACK), str(other / "main.py"), "-o", str(second),
                             "--launcher", str(launcher)], capture_output=True, text=True,
                            cwd=tmp_path / "elsewhere", timeout=120)
    assert result.returncode == 0, result.stderr
    assert first.read_bytes() == second.read_bytes()


JP = ("b", "_codecs_jp.cpython-311-x86_64-linux-gnu.so")
DECIMAL = ("b", "_decimal.cpython-311-x86_64-linux-gnu.so")


def test_the_packed_launcher_is_stripped(tmp_path):
    # build/launcher carries debug information; the copy in the package must not.
    script = tmp_path / "hello.py"
    script.write_text("print('hello')\n")
    out = tmp_path / "hello"
    result = run_pack(script, "--output", out, "--launcher", testkit.LAUNCHER, "-q")
    assert result.returncode == 0, result.stderr
    blob = out.read_bytes()
    launcher_part = blob[:pkgformat.read_package(blob).start]
    assert b".debug_info" in testkit.LAUNCHER.read_bytes()
    assert launcher_part.startswith(b"\x7fELF") and b".debug_info" not in launcher_part
    assert subprocess.run([out], capture_output=True, text=True).stdout == "hello\n"


def test_check_names_the_files_read_from_this_machine(tmp_path):
    # What the program reads from its arguments, /etc or its own directory is the
    # user's and the system's; a file elsewhere on this machine is the package's fault.
    script = tmp_path / "reader.py"
    script.write_text("import sys\n"
                      "for path in [sys.argv[1], '/etc/hostname', '/usr/share/common-licenses/"
                      "GPL-3']:\n"
                      "    print(len(open(path, 'rb').read()) > 0)\n")
    (tmp_path / "input.txt").write_text("x")
    out = tmp_path / "reader"
    result = run_pack(script, "--output", out, "--launcher", testkit.require_launcher(), "-q",
                      "--check", f"--check-args={tmp_path / 'input.txt'}")
    assert result.returncode == 1
    assert result.stdout == "True\nTrue\nTrue\n"
    assert result.stderr.splitlines() == [
        "pack: check: read /usr/share/common-licenses/GPL-3, which the package does not hold "
        "(a place reader names)",
        f"pack: check: {out} read a file of this machine that another machine lacks; pack them "
        "with a rule's data and point the library at them (tools/hooks/rules.toml)"]


def test_rules_change_sources_and_point_at_package_files(tmp_path):
    # A rule undoes a distribution's patch in the packed source, and names the
    # directory of a package's files: set only where those files are on disk.
    src = tmp_path / "src"
    (src / "mypkg" / "data").mkdir(parents=True)
    (src / "mypkg" / "__init__.py").write_text("WHERE = '/usr/share/mypkg'\n")
    (src / "mypkg" / "data" / "x.txt").write_text("x")
    (src / "main.py").write_text("import os, mypkg\n"
                                 "print(mypkg.WHERE, os.environ.get('MYPKG_DATA'))\n")
    rules = tmp_path / "rules.toml"
    rules.write_text('["mypkg"]\n'
                     "replace = [[\"mypkg\", \"'/usr/share/mypkg'\", \"'beside'\"]]\n"
                     'environment = { MYPKG_DATA = "{package:mypkg}/data" }\n')
    out = tmp_path / "bin" / "prog"
    out.parent.mkdir()
    result = run_pack(src / "main.py", "--output", out, "--launcher", testkit.require_launcher(),
                      "-q", "--rules", rules)
    assert result.returncode == 0, result.stderr
    # The package's files are on disk beside its modules, so the variable names them.
    run = subprocess.run([out], capture_output=True, text=True, timeout=60)
    assert run.stdout.startswith("beside /") and run.stdout.endswith("/mypkg/data\n"), run.stderr
    shutil.copytree(src / "mypkg", out.parent / "mypkg")
    (out.parent / "mypkg").chmod(0o755)
    out.parent.chmod(0o755)
    run = subprocess.run([out], capture_output=True, text=True, timeout=60)
    assert run.stdout == f"/usr/share/mypkg {out.parent}/mypkg/data\n", run.stderr
    # Files that another user could have put there are never pointed at.
    (out.parent / "mypkg").chmod(0o777)
    run = subprocess.run([out], capture_output=True, text=True, timeout=60)
    assert run.stdout == "/usr/share/mypkg None\n", run.stderr
    (out.parent / "mypkg").chmod(0o755)
    run = subprocess.run([out], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "MYPKG_DATA": "mine"})
    assert run.stdout == "/usr/share/mypkg mine\n", run.stderr


# id: (args, check(toc as (code, name) pairs, archive member names, archive's level))
OPTIONS = {
    "add": (["--add", "csv"], lambda toc, members, level: "csv" in members),
    # Every codec is packed; what a codec imports, once it is named.
    "add-codec": (["--add", "encodings.bz2_codec"], lambda toc, members, level: "bz2" in members),
    "defaults": ([], lambda toc, members, level: JP in toc and "bz2" not in members
                 and level == 0),
    "exclude": (["--exclude", "decimal"],
                lambda toc, members, level: "decimal" not in members and DECIMAL not in toc),
    "level-9": (["--level", "9"], lambda toc, members, level: level == 9),
    "options": (["--option", "v", "--option", "W ignore"],
                lambda toc, members, level: toc[-2:] == [("o", "v"), ("o", "W ignore")]),
}


@pytest.fixture(scope="module")
def packed_options(tmp_path_factory):
    """The program packed once per case of OPTIONS, side by side: {case: (toc, members, level)}."""
    root = tmp_path_factory.mktemp("options")
    src = root / "src"
    src.mkdir()
    (src / "main.py").write_text(MAIN)
    (src / "helper.py").write_text(HELPER)
    launcher = root / "launcher"
    launcher.write_bytes(FAKE_LAUNCHER)

    def one(case):
        out = root / case
        result = run_pack(src / "main.py", "-o", out, "--launcher", launcher, *OPTIONS[case][0])
        assert result.returncode == 0, result.stderr
        entries = read_package(out)
        pyz = next(data for code, _, _, data in entries if code == "z")
        (root / f"{case}.d").mkdir()
        pyz = open_archive(pyz, root / f"{case}.d")
        return [(code, name) for code, _, name, _ in entries], set(pyz.contents()), pyz.LEVEL

    with concurrent.futures.ThreadPoolExecutor(len(OPTIONS)) as pool:
        return dict(zip(OPTIONS, pool.map(one, OPTIONS)))


@pytest.mark.parametrize("case", OPTIONS)
def test_options(packed_options, case):
    assert OPTIONS[case][1](*packed_options[case])


# Programs whose imports decide what goes in: source, extra arguments, members
# that must be in the archive, members that must not.
PROGRAMS = {
    # A tool module the program imports brings what it imports at its top level.
    "doctest": ("import doctest\n", [], {"doctest", "pdb", "bdb", "cmd"}, set()),
    "test-support": ("import test.support\n", [], {"test", "test.support"}, set()),
    # --add takes any module: tools, and modules a library makes at run time.
    "add-any": ("", ["--add", "lib2to3.pgen2.token", "--add", "test", "--add", "six.moves"],
                {"lib2to3", "lib2to3.pgen2.token", "test", "six"}, set()),
    # Standard modules' self-tests import doctest in a function: left out.
    "self-test": ("import heapq, pickle\n", [], {"heapq", "pickle"}, {"doctest", "pdb"}),
    # What no path of the program imports stays out: a hello world needs from
    # the archive only what shows tracebacks and warnings as python3 does; a
    # function's imports go in once the program names it.
    "hello": ("print('hello')\n", [], {"traceback", "warnings", "linecache"},
              {"inspect", "tarfile", "argparse", "zipfile", "subprocess", "stringprep"}),
    "traceback-only": ("", ["--add", "traceback", "--add", "warnings"], set(), set()),
    "named-function": ("import os\nos.popen('true').close()\n", [], {"subprocess"}, set()),
    "main-only": ("import tokenize\n", [], {"tokenize"}, {"argparse"}),
    "literal-names": ("import importlib\nimportlib.import_module('csv')\n__import__('wave')\n",
                      [], {"csv", "wave"}, set()),
    # A library's fallback for an import that succeeds is not followed.
    "fallback": ("import decimal\n", [], {"decimal"}, {"_pydecimal"}),
    "codec": ("print('x'.encode('euc_kr'))\n", [], set(), set()),
    # Data files and metadata of packed packages, and a whole package.
    "package-data": ("import email\n", [], {"/email/architecture.rst"}, set()),
    "metadata": ("import six\n", [], {"six", "/six-1.16.0.egg-info/PKG-INFO", "http.client"},
                 set()),
    "add-package": ("", ["--add-package", "json"], {"json", "json.tool"}, set()),
    "add-data": ("import mypkg\n", ["--add-data", "{src}/data:mypkg/extra"], set(), set()),
}


@pytest.fixture(scope="module")
def packed_programs(tmp_path_factory):
    """Every program of PROGRAMS packed, side by side; {case: (entries, member names)}."""
    root = tmp_path_factory.mktemp("programs")
    launcher = root / "launcher"
    launcher.write_bytes(FAKE_LAUNCHER)

    def one(case):
        source, args, _, _ = PROGRAMS[case]
        src = root / case
        (src / "mypkg").mkdir(parents=True)
        (src / "mypkg" / "__init__.py").write_text("")
        (src / "data" / "sub").mkdir(parents=True)
        (src / "data" / "sub" / "x.txt").write_text("x")
        (src / "main.py").write_text(source)
        out = root / (case + ".out")
        result = run_pack(src / "main.py", "-o", out, "--launcher", launcher,
                          *[a.format(src=src) for a in args])
        assert result.returncode == 0, result.stderr
        entries = read_package(out)
        pyz = next(data for code, _, _, data in entries if code == "z")
        # Data of packages lie in the file tree, named here as in the archive.
        tree = {"/" + name for code, _, _, data in entries if code == "d"
                for name, _, _ in pkgformat.read_tree(data)}
        return entries, archive_names(pyz, root / case) | tree

    with concurrent.futures.ThreadPoolExecutor(len(PROGRAMS)) as pool:
        return dict(zip(PROGRAMS, pool.map(one, PROGRAMS)))


@pytest.mark.parametrize("case", PROGRAMS)
def test_what_goes_in(packed_programs, case):
    _, _, wanted, unwanted = PROGRAMS[case]
    entries, members = packed_programs[case]
    assert wanted <= members and not unwanted & members
    if case == "codec":
        assert ("b", "_codecs_kr.cpython-311-x86_64-linux-gnu.so") in \
            [(code, name) for code, _, name, _ in entries]
    if case == "add-data":
        assert "/mypkg/extra/sub/x.txt" in members
    if case == "hello":
        assert members == {"?leftout"} | packed_programs["traceback-only"][1]


def test_reports_are_honest(program, tmp_path):
    script, launcher = program
    script.write_text(MAIN + "try:\n    import optional_xyz\nexcept ImportError:\n    pass\n"
                      "def later():\n    import notamodule_xyz\n"
                      "import importlib\nimportlib.import_module(input())\n")
    report = tmp_path / "report.tsv"
    out, result = pack_ok(program, tmp_path, "--list", "--report", report)
    assert result.stderr.splitlines() == [
        "pack: warning: module notamodule_xyz not found (imported by main.py:9)",
        "pack: warning: main.py:11: import_module() of a computed name: any module; pack the "
        "rest with --add or --add-package"]
    lines = [line.split("\t") for line in report.read_text().splitlines()]
    assert result.stdout.startswith(report.read_text())
    rows = {(kind, name): (int(size), why) for kind, name, size, why in lines}
    assert rows[("module", "helper")][1] == "imported by __main__, line 2"
    assert rows[("module", "json.decoder")][1] == "imported by json, line 106"
    assert rows[("extension", "_ssl.cpython-311-x86_64-linux-gnu.so")][1] == \
        "imported by ssl, line 100"
    assert rows[("not-found", "notamodule_xyz")][1] == "imported by main.py:9 (warning)"
    assert rows[("library", "libssl.so.3")][1].startswith("needed by _ssl.")
    assert rows[("script", "main")][1] == "the program"
    assert all(size > 0 for (kind, _), (size, _) in rows.items()
               if kind not in ("option", "left-out", "not-found", "lookup"))
    # Imports passed over are listed too, with the way to take them.
    assert rows[("left-out", "_pydecimal")][1] == (
        "a fallback for an import that succeeds in decimal; --add _pydecimal packs it")


def test_allow_missing_packs_without_a_needed_module(program, tmp_path):
    script, _ = program
    script.write_text(MAIN + "import notamodule_xyz, notamodule_abc\n")
    _, result = pack_ok(program, tmp_path, "--allow-missing", "notamodule_xyz",
                        "--allow-missing", "notamodule_abc")
    assert result.stderr.splitlines() == [
        f"pack: warning: module {name} not found (imported by main.py:4), packed without it "
        "as --allow-missing asks" for name in ("notamodule_abc", "notamodule_xyz")]


def test_a_missing_shared_library_is_an_error(program, tmp_path):
    # A copy of an extension module whose needed library name exists nowhere.
    script, launcher = program
    real = Path(sys.base_prefix, "lib/python3.11/lib-dynload/_bz2.cpython-311-x86_64-linux-gnu.so")
    data = real.read_bytes()
    assert b"libbz2.so.1.0" in data
    broken = script.parent / "brokenext.cpython-311-x86_64-linux-gnu.so"
    broken.write_bytes(data.replace(b"libbz2.so.1.0", b"libzz9.so.1.0"))
    script.write_text("import brokenext\n")
    result = run_pack(script, "--output", tmp_path / "out", "--launcher", launcher)
    assert result.returncode == 1
    assert result.stderr.startswith("pack: shared library libzz9.so.1.0, needed by "
                                    f"{broken}, not found"), result.stderr
    assert not (tmp_path / "out").exists()


# --- failures ----------------------------------------------------------------------

FAILURES = [
    ("missing-script", "pack: script {src}/absent.py not found", ""),
    ("script-syntax", "pack: syntax error in {src}/main.py, line 2", "Syntax error in {src}/main.py"),
    ("module-syntax", "pack: syntax error in {src}/helper.py, line 1",
     "Syntax error in {src}/helper.py"),
    ("missing-launcher", "pack: launcher {tmp}/absent not found", ""),
    ("missing-module", "pack: cannot find module no_such_module", ""),
    ("needed-module", "pack: module notamodule_xyz not found, imported at module level by "
     "main.py:4, which every run executes; install it, or --allow-missing notamodule_xyz", ""),
    ("bad-option", "pack: unknown runtime option 'x'", ""),
    ("data-outside-package", "pack: --add-data '{src}/x:helper': package helper is not "
     "packed", ""),
    ("data-missing", "pack: --add-data 'absent:helper': absent not found", ""),
    ("bad-rules", "pack: rules file {src}/rules.toml: [x] may hold only", ""),
    ("no-console-script", "pack: --console-script no-such-script: no installed distribution", ""),
]


@pytest.mark.parametrize("case, expect_stderr, expect_stdout", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_failures_are_one_line(program, tmp_path, case, expect_stderr, expect_stdout):
    script, launcher = program
    src = script.parent
    args = [script, "--output", tmp_path / "out", "--launcher", launcher]
    if case == "missing-script":
        args[0] = src / "absent.py"
    elif case == "script-syntax":
        script.write_text("import helper\nprint(\n")
    elif case == "module-syntax":
        (src / "helper.py").write_text("def greeting(:\n")
    elif case == "missing-launcher":
        args[4] = tmp_path / "absent"
    elif case == "missing-module":
        args += ["--add", "no_such_module"]
    elif case == "needed-module":
        script.write_text(MAIN + "import notamodule_xyz\n")
    elif case == "bad-option":
        args += ["--option", "x"]
    elif case == "data-outside-package":
        (src / "x").write_text("x")
        args += ["--add-data", f"{src}/x:helper"]
    elif case == "data-missing":
        args += ["--add-data", "absent:helper"]  # relative to the current directory
    elif case == "bad-rules":
        (src / "rules.toml").write_text('["x"]\nmodule = []\n')
        args += ["--rules", src / "rules.toml"]
    elif case == "no-console-script":
        args[:1] = ["--console-script", "no-such-script"]
    result = run_pack(*args)
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        expect_stderr.format(src=src, tmp=tmp_path)), result.stderr
    assert expect_stdout.format(src=src) in result.stdout
    assert not (tmp_path / "out").exists()


def test_help():
    result = run_pack("--help")
    assert result.returncode == 0 and "--output" in result.stdout and "--add" in result.stdout
