"""End to end: the running stage (library, start-up, modules, archives, scripts, options)."""

import os
import re
import shutil
import subprocess

import pytest

import pkgwriter as pw
import testkit

LIB_NAME = "libpython3.11.so.1.0"


report = testkit.report


def reporting(expression: str) -> pw.Entry:
    """Return a script entry that prints REPORT and the value of `expression`."""
    return pw.script_entry("report", f"import os, sys\nprint('REPORT', repr({expression}), flush=True)\n")


def binaries_for(stage):
    return testkit.runtime_binaries() if stage != "single" else []


# --- sys.path and sys.argv -------------------------------------------------------

@pytest.mark.parametrize("stage, archives", [
    ("single", 0), ("single", 1), ("single", 2), ("home", 1), ("private", 2),
])
def test_sys_path_is_the_directories_then_one_entry_per_archive(box, stage, archives):
    if stage == "private":
        (box.home / "libexpat.so.1").mkdir()
    zs = [pw.archive_entry(f"out{i}.pyz", b"PYZ\0" + bytes([i]) * 40) for i in range(archives)]
    entries = zs + binaries_for(stage) + [reporting("(sys.path, os.environ.get('_ZOKPASS2'))")]
    box.write(entries)
    result = box.run()
    assert result.returncode == 0, result.stderr
    path, env_work = report(result)
    assert env_work is None                             # not handed on to the program
    dirs = [str(box.home)] if stage != "private" else [path[0], str(box.home)]
    if stage == "private":
        assert re.fullmatch(re.escape(f"{box.tmp}/_ZOK") + r"[^/]{6}/", path[0]), path
    archive_paths = [f"{box.program}?{box.offset(entries, i)}" for i in range(archives)]
    assert path == dirs + archive_paths


@pytest.mark.parametrize("stage", ["single", "private"])
def test_odd_characters_in_the_package_path_are_carried_unchanged(tmp_path, launcher, stage):
    box = testkit.PackageBox(tmp_path / os.fsdecode(b"user's \"caf\xe9\" files"), launcher)
    if stage == "private":
        (box.home / "libexpat.so.1").mkdir()
    entries = [pw.archive_entry("out1.pyz", b"PYZ\0")] + binaries_for(stage) + [
        reporting("(sys.path, sys.argv[0], os.environ.get('_ZOKPASS2'))")]
    box.write(entries)
    result = box.run()
    assert result.returncode == 0, result.stderr
    path, argv0, env_work = report(result)
    assert env_work is None
    dirs = [str(box.home)] if stage == "single" else [path[0], str(box.home)]
    assert path == dirs + [f"{box.program}?{box.offset(entries, 0)}"]
    assert argv0 == str(box.program)


ARGS = ["plain", "with space", 'double"quote', "it's", "", "--flag=1", b"\xff\xfe not utf-8"]


@pytest.mark.parametrize("stage", ["single", "home"])
@pytest.mark.parametrize("invoke", ["absolute", "relative"])
def test_argv_is_the_package_path_and_the_arguments_unchanged(box, stage, invoke):
    box.write(binaries_for(stage) + [reporting("[os.fsencode(a) for a in sys.argv]")])
    command = [str(box.program) if invoke == "absolute" else "./" + box.program.name, *ARGS]
    result = testkit.run(command, env=box.env, cwd=box.home)
    assert result.returncode == 0, result.stderr
    expected = [os.fsencode(a) for a in [str(box.program), *ARGS]]
    assert report(result) == expected


# --- module entries ----------------------------------------------------------------

ALPHA = "import sys\nsys.order = getattr(sys, 'order', []) + [__name__]\nVALUE = 40\n"
BETA = "import sys, alpha\nsys.order.append(__name__)\nVALUE = alpha.VALUE + 2\n"


def test_modules_run_in_toc_order_from_the_package(box):
    entries = [
        pw.archive_entry("out1.pyz", b"PYZ\0"),
        pw.script_entry("early", "import sys\nprint('script sees', sys.order, flush=True)\n"),
        pw.module_entry("alpha", ALPHA, "m"),
        pw.module_entry("beta", BETA, "M"),
        reporting("(sys.order, sys.modules['beta'].VALUE, sorted(os.listdir(%r)),"
                  " os.listdir(os.environ['TMPDIR']))" % str(box.home)),
    ]
    box.write(entries)
    result = box.run()
    assert result.returncode == 0, result.stderr
    assert testkit.text_lines(result.stdout)[0] == "script sees ['alpha', 'beta']"
    order, value, home_files, tmp_files = report(result)
    assert (order, value) == (["alpha", "beta"], 42)
    assert (home_files, tmp_files) == (["prog"], [])      # nothing written to disk
    assert box.leftovers() == []


@pytest.mark.parametrize("broken, trace", [
    (pw.module_entry("bad", "raise ValueError('boom')"), "ValueError: boom"),
    (pw.Entry("m", "bad", bytes(16) + b"\xffnot marshal data"), None),
])
def test_failing_module_is_reported_and_the_next_one_still_installed(box, broken, trace):
    box.write([broken, pw.module_entry("good", "OK = 1"),
               reporting("('bad' in sys.modules, sys.modules['good'].OK)")])
    result = box.run()
    assert result.returncode == 0, result.stderr
    assert report(result) == (False, 1)
    err = testkit.text_lines(result.stderr)
    index = err.index("Fatal Error!: mod is NULL - ")
    assert err[index + 1] == "Fatal Error!: bad"
    if trace:
        assert trace in err


def test_unusable_sys_path_gives_error_in_command(box):
    entries = [pw.module_entry("breaker", "import sys\nsys.path = ()\n"),
               pw.archive_entry("out1.pyz", b"PYZ\0"),
               pw.script_entry("after", "print('scripts still run')")]
    box.write(entries)
    result = box.run()
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"scripts still run\n"
    err = testkit.text_lines(result.stderr)
    index = err.index("Fatal Error!: Error in command.")
    assert err[index + 1] == f"Fatal Error!: {box.program}?{box.offset(entries, 1)}"


# --- scripts -----------------------------------------------------------------------

def test_scripts_share_the_main_namespace(box):
    box.write([pw.script_entry("one", "x = 41"),
               pw.script_entry("two", "print(x + 1, __name__, sys.argv[0] == %r)" % str(box.program))])
    result = box.run()
    assert (result.returncode, result.stdout) == (0, b"42 __main__ True\n"), result.stderr


@pytest.mark.parametrize("scripts, status, stdout", [
    ([], 0, b""),
    (["raise ValueError('first fails')", "print('second')"], 0, b"second\n"),
    (["print('first')", "raise ValueError('last fails')"], 255, b"first\n"),
    (["import sys; sys.exit(3)", "print('never')"], 3, b""),
    (["import sys; sys.exit('message')", "print('never')"], 1, b""),
])
def test_run_scripts_status(box, scripts, status, stdout):
    box.write([pw.script_entry(f"s{i}", s) for i, s in enumerate(scripts)])
    result = box.run()
    assert (result.returncode, result.stdout) == (status, stdout), result.stderr


@pytest.mark.parametrize("flag", [0, 1, 2, 200])
def test_script_compression_flags(box, flag):
    box.write([pw.script_entry("s", "print('flag ok')", flag=flag)])
    result = box.run()
    assert (result.returncode, result.stdout) == (0, b"flag ok\n"), result.stderr


# --- runtime options -----------------------------------------------------------------

OPTION_REPORT = ("{'no_site': sys.flags.no_site, 'site': 'site' in sys.modules,"
                 " 'verbose': sys.flags.verbose, 'warn': sys.warnoptions,"
                 " 'stdout': type(sys.stdout.buffer).__name__}")
DEFAULTS = {"no_site": 1, "site": False, "verbose": 0, "warn": [], "stdout": "BufferedWriter"}


@pytest.mark.parametrize("options, changes", [
    ([], {}),
    (["s"], {"no_site": 0, "site": True}),
    (["v"], {"verbose": 1}),
    (["u"], {"stdout": "FileIO"}),
    (["W ignore::DeprecationWarning", "Wxerror"], {"warn": ["ignore::DeprecationWarning", "error"]}),
    (["S", "V", "U", "w error", "x"], {}),
    (["v", "s", "vv"], {"verbose": 1, "no_site": 0, "site": True}),
])
def test_runtime_options(box, options, changes):
    box.write([pw.option_entry(o) for o in options] + [reporting(OPTION_REPORT)])
    result = box.run()
    assert result.returncode == 0, result.stderr
    assert report(result) == dict(DEFAULTS, **changes)
    if "v" in options:
        assert b"import " in result.stderr      # the interpreter's import trace


# --- library loading and entry points --------------------------------------------------

# The interpreter names the host looks up, in the order it resolves them.
ENTRY_POINTS = [
    ("Py_NoSiteFlag", "var"), ("Py_VerboseFlag", "var"), ("Py_Initialize", "fn"),
    ("Py_Finalize", "fn"), ("Py_CompileString", "fn"), ("PyImport_ExecCodeModule", "fn"),
    ("PyRun_SimpleString", "fn"), ("PySys_SetArgv", "fn"), ("Py_SetProgramName", "fn"),
    ("PyImport_ImportModule", "fn"), ("PyObject_SetAttrString", "fn"), ("PyList_New", "fn"),
    ("PyList_Append", "fn"), ("Py_BuildValue", "fn"), ("PyMarshal_ReadObjectFromString", "fn"),
    ("PyObject_CallFunction", "fn"), ("PyModule_GetDict", "fn"), ("PyDict_GetItemString", "fn"),
    ("PyErr_Clear", "fn"), ("PyErr_Occurred", "fn"), ("PyErr_Print", "fn"),
    ("PyObject_CallObject", "fn"), ("PyObject_CallMethod", "fn"), ("PySys_AddWarnOption", "fn"),
    ("PyEval_InitThreads", "fn"), ("PyEval_AcquireThread", "fn"), ("PyEval_ReleaseThread", "fn"),
    ("PyThreadState_Swap", "fn"), ("PyThreadState_New", "fn"), ("PyThreadState_Clear", "fn"),
    ("PyThreadState_Delete", "fn"), ("PyInterpreterState_New", "fn"), ("Py_NewInterpreter", "fn"),
    ("Py_SetPath", "fn"), ("Py_DecodeLocale", "fn"), ("PyUnicode_DecodeFSDefault", "fn"),
    ("Py_UnbufferedStdioFlag", "var"), ("Py_UTF8Mode", "var"), ("PyImport_AddModule", "fn"),
    ("PyEval_EvalCode", "fn"), ("PyDict_New", "fn"), ("PyDict_SetItemString", "fn"),
    ("PyModule_New", "fn"), ("PyObject_GetAttrString", "fn"),
    ("PyMarshal_WriteObjectToString", "fn"), ("PyBytes_AsStringAndSize", "fn"), ("PyCode_Type", "var"),
    ("Py_IgnoreEnvironmentFlag", "var"), ("Py_IsolatedFlag", "var"), ("Py_NoUserSiteDirectory", "var"),
    ("Py_DontWriteBytecodeFlag", "var"), ("Py_OptimizeFlag", "var"), ("Py_QuietFlag", "var"),
    ("Py_BytesWarningFlag", "var"), ("Py_DebugFlag", "var"),
    ("PySys_AddXOption", "fn"), ("PyLong_AsLong", "fn"),
]


@pytest.fixture(scope="module")
def fake_library(tmp_path_factory):
    """Return a function that builds a fake interpreter library lacking the given names."""
    if not shutil.which("cc"):
        testkit.unavailable("no C compiler to build a fake interpreter library")
    made = {}

    def build(missing: tuple) -> bytes:
        if missing not in made:
            out = tmp_path_factory.mktemp("fakelib")
            source = out / "fake.c"
            source.write_text("".join(
                f"int {name};\n" if kind == "var" else f"void {name}(void) {{}}\n"
                for name, kind in ENTRY_POINTS if name not in missing))
            subprocess.run(["cc", "-shared", "-fPIC", "-o", out / LIB_NAME, source], check=True,
                           timeout=60)
            made[missing] = (out / LIB_NAME).read_bytes()
        return made[missing]
    return build


@pytest.mark.parametrize("missing, reported", [
    (tuple(name for name, _ in ENTRY_POINTS), "Py_NoSiteFlag"),
    (("Py_Initialize",), "Py_Initialize"),
    (("Py_NewInterpreter", "PyEval_InitThreads"), "PyEval_InitThreads"),   # first in table order
    (("PySys_AddWarnOption",), "PySys_AddWarnOption"),
    (("PyMarshal_ReadObjectFromString",), "PyMarshal_ReadObjectFromString"),
    (("PyCode_Type",), "PyCode_Type"),
    (("Py_UTF8Mode",), "Py_UTF8Mode"),
])
def test_missing_entry_point(box, fake_library, missing, reported):
    box.write([pw.binary_entry(LIB_NAME, fake_library(missing)), pw.script_entry("s", "pass")])
    result = box.run()
    assert result.returncode == 255
    assert testkit.text_lines(result.stderr) == [f"Fatal Error!: Cannot GetProcAddress for {reported}"]
    assert box.leftovers() == []


def test_missing_library_in_the_home_directory(box):
    box.write([pw.binary_entry("data.bin", b"not a library"), pw.script_entry("s", "pass")])
    result = box.run()
    assert result.returncode == 255
    assert testkit.text_lines(result.stderr) == [
        "Fatal Error!: Error loading Python DLL.", f"Fatal Error!: {box.home}/{LIB_NAME}"]
    assert box.leftovers() == []


def test_missing_library_in_the_private_directory_names_that_path(box):
    (box.home / "data.bin").mkdir()
    box.write([pw.binary_entry("data.bin", b"not a library"), pw.script_entry("s", "pass")])
    result = box.run()
    assert result.returncode == 255
    first, second = testkit.text_lines(result.stderr)
    assert first == "Fatal Error!: Error loading Python DLL."
    assert re.fullmatch(re.escape(f"Fatal Error!: {box.tmp}/_ZOK") + r"[^/]+/" + re.escape(LIB_NAME),
                        second), second
    assert box.leftovers() == ["data.bin"]


def test_missing_system_library(box):
    box.write([pw.script_entry("s", "print('must not run')")])
    result = testkit.run(testkit.hidden_python_command(box.command()), env=box.env)
    assert (result.returncode, result.stdout) == (255, b"")
    first, second = testkit.text_lines(result.stderr)
    # The loader's own reason follows.
    assert first.startswith("Fatal Error!: Error loading Python DLL. ") and LIB_NAME in first
    assert second.startswith("Fatal Error!: ") and second.endswith(LIB_NAME)


def test_library_from_home_wins_over_the_system_one(box, fake_library):
    # A broken interpreter beside the program proves it is the one loaded, not the system's.
    box.write([pw.binary_entry("data.bin", b"x"), pw.script_entry("s", "pass")])
    (box.home / LIB_NAME).write_bytes(fake_library(("Py_Initialize",)))
    result = box.run()
    assert testkit.text_lines(result.stderr) == ["Fatal Error!: Cannot GetProcAddress for Py_Initialize"]


def test_failure_while_setting_argv_is_reported_as_start_up_error(box):
    # With site enabled, a sitecustomize beside the program runs during start-up;
    # one that replaces `sys` makes setting sys.argv fail.
    (box.home / "sitecustomize.py").write_text("import sys\nsys.modules['sys'] = 42\n")
    box.write([pw.option_entry("s"), pw.script_entry("s", "print('must not run')")])
    result = box.run()
    assert (result.returncode, result.stdout) == (255, b"")
    assert "Fatal Error!: Error detected starting Python VM." in testkit.text_lines(result.stderr)
