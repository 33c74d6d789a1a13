"""A packed program is python3 in every way a program or its user can tell.

One program is packed for all of it.  Started by its own name it is the
program, whatever its arguments look like; with --python it hands the rest
of its command line to sys.executable, the interpreter entry only the
program can reach, by exec.  Each case of the table runs once under
/usr/bin/python3 and once packed with the system's Python hidden, in
directories holding the same files, and the two must give the same standard
output, standard error (paths made alike) and status.
"""

import os
import re
import select
import signal
import subprocess
import sys
import termios
import fcntl
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
import pack  # noqa: E402
import testkit  # noqa: E402

TIMEOUT = 60

PROGRAM = """\
import os, sys
if sys.argv[1:2] == ["--python"]:
    os.execv(sys.executable, [sys.executable, *sys.argv[2:]])
if sys.argv[1:2] == ["--restart"]:
    os.execv(sys.executable, [sys.executable, sys.argv[0], "restarted", *sys.argv[2:]])
if sys.argv[1:2] == ["--fail"]:
    import helper; helper.fail()  # the program's failing line
if sys.argv[1:2] == ["--warn"]:
    import helper; helper.old()  # the program's warning line
if sys.argv[1:2] == ["--thread"]:
    import helper, threading; t = threading.Thread(target=helper.fail, name="T"); t.start(); t.join()
if sys.argv[1:2] == ["--c-warning"]:
    open(os.devnull, "rb", buffering=1).close()  # the line a warning from C names
print("program", sys.argv[1:])
"""

# What the cases import beyond what the program does.
ADD = ["json", "json.tool", "unittest", "unittest.__main__", "pydoc", "helper"]

HELPER = """\
import warnings
def old():
    warnings.warn("old() is deprecated", DeprecationWarning, stacklevel=2)
def fail():
    return 1 / 0  # the helper's failing line
if __name__ == "__main__":
    import sys
    print("helper as main", sys.argv[1:], __name__)
"""

# Files in the current directory of both runs.
FILES = {
    "script.py": "import sys\nprint('script', sys.argv, __name__)\n",
    "failing.py": "def f():\n    raise ValueError('from a file')  # its line\nf()\n",
    "warns.py": "import helper\nhelper.old()  # the caller's line\n",
    "test_here.py": ("import unittest\nclass T(unittest.TestCase):\n"
                     "    def test_it(self):\n        self.assertEqual(1, 1)\n"),
    # python3 finds it here; the packed interpreter too, the current directory
    # coming first on sys.path, as for python3.
    "helper.py": HELPER,
}

NAMES = "print(sorted(n for n in dir() if not n.startswith('__')))"

# Each case: id, arguments after the interpreter, standard input, environment.
CASES = [
    ("code", ["-c", "import sys; print(sys.argv)", "a", "-c"], None, {}),
    ("flags the library passes", ["-B", "-S", "-I", "-E", "-s", "-c", "print(1)"], None, {}),
    ("flags and code in one argument", ["-ISc", "print(2)"], None, {}),
    ("a clean main namespace", ["-c", NAMES], None, {}),
    ("main's attributes", ["-c", "print(__name__, __doc__, __package__, __spec__)"], None, {}),
    ("SystemExit code", ["-c", "exit(5)"], None, {}),
    ("SystemExit message", ["-c", "import sys; sys.exit('a message')"], None, {}),
    ("uncaught error", ["-c", "def f():\n    raise ValueError('boom')\nf()"], None, {}),
    ("error in a packed module", ["-c", "import helper; helper.fail()"], None, {}),
    ("error in a thread", ["-c", "import threading, helper\n"
                                 "t = threading.Thread(target=helper.fail, name='T')\n"
                                 "t.start(); t.join(); print('after')"], None, {}),
    ("syntax error", ["-c", "def ("], None, {}),
    ("-V", ["-V"], None, {}),
    ("--version", ["--version"], None, {}),
    ("unknown option", ["-Z", "-c", "pass"], None, {}),
    ("option without its argument", ["-c"], None, {}),
    ("module as main", ["-m", "helper", "a"], None, {}),
    ("module not packed", ["-m", "nosuch"], None, {}),
    ("json.tool", ["-m", "json.tool"], b'{"b": [1, 2]}', {}),
    ("unittest from the current directory", ["-m", "unittest", "test_here"], None, {}),
    ("pydoc", ["-m", "pydoc", "len"], None, {}),
    ("script", ["script.py", "x"], None, {}),
    ("script that fails", ["failing.py"], None, {}),
    ("missing script", ["nosuch.py"], None, {}),
    ("standard input", ["-", "arg"], b"import sys\nprint('stdin', sys.argv, __file__)\n", {}),
    ("nothing to run, input not a terminal", [], b"print('from stdin')\n", {}),
    ("-W takes effect", ["-W", "error::UserWarning", "-c",
                         "import warnings\ntry:\n warnings.warn('w')\nexcept UserWarning:\n"
                         " print('raised')"], None, {}),
    ("-X is recorded", ["-Xfrozen_modules=on", "-c", "import sys; print(sys._xoptions)"],
     None, {}),
    ("-X utf8", ["-X", "utf8", "-c", "import sys; print(sys.flags.utf8_mode)"], None, {}),
    ("-X dev", ["-X", "dev", "-c", "import sys; print(sys.flags.dev_mode)"], None, {}),
    ("-O", ["-O", "-c", "assert False; import sys; print(sys.flags.optimize, __debug__)"],
     None, {}),
    ("-OO", ["-OO", "-c", "def f():\n 'doc'\nprint(f.__doc__)"], None, {}),
    ("PYTHONOPTIMIZE", ["-c", "assert False; print('asserts off')"], None,
     {"PYTHONOPTIMIZE": "1"}),
    ("-E ignores PYTHONOPTIMIZE", ["-E", "-c", "assert False"], None, {"PYTHONOPTIMIZE": "1"}),
    ("-b", ["-b", "-c", "print(b'' == '')"], None, {}),
    ("-q and -d are accepted", ["-q", "-d", "-c", "print('ok')"], None, {}),
    ("-u", ["-u", "-c", "import sys; print(sys.stdout.write_through)"], None, {}),
    ("flags as sys.flags", ["-B", "-s", "-b", "-c",
                            "import sys; f = sys.flags; print(f.dont_write_bytecode, "
                            "f.no_user_site, f.bytes_warning, f.isolated)"], None, {}),
    ("-I", ["-I", "-c", "import sys; print(sys.flags.isolated, sys.flags.ignore_environment, "
                        "sys.path[0] != '')"], None, {}),
    ("main's DeprecationWarning is shown", ["-c", "import warnings\n"
                                                  "warnings.warn('dep', DeprecationWarning)"],
     None, {}),
    ("a warning names the caller's line", ["warns.py"], None, {}),
    ("help, copyright, credits, license", [
        "-c", "print(type(help).__name__, type(license).__name__); print(copyright); "
              "print(credits)"], None, {}),
    ("__cached__", ["-c", "import json; print(hasattr(json, '__cached__'))"], None, {}),
    ("UTF-8 under LANG=C, whatever PYTHONUTF8", ["-c", "print('\\u00fc')"], None,
     {"LANG": "C", "PYTHONUTF8": "0"}),
]


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    """The packed program, written with the helper module it packs."""
    out = tmp_path_factory.mktemp("python3")
    (out / "src").mkdir()
    (out / "src" / "prog.py").write_text(PROGRAM)
    (out / "src" / "helper.py").write_text(HELPER)
    exe = out / "bin" / "prog"
    exe.parent.mkdir()
    pack.pack(out / "src" / "prog.py", exe, testkit.require_launcher(), add=ADD)
    return exe


def workdir(root: Path) -> Path:
    root.mkdir()
    for name, text in FILES.items():
        (root / name).write_text(text)
    return root


def environment(extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "LC_")) and k not in ("LANG", "_ZOKPASS2")}
    env["LANG"] = "C.UTF-8"
    return dict(env, **extra)


def alike(text: bytes, cwd: Path, exe: Path) -> str:
    """Return output with the paths that must differ made alike."""
    out = text.decode("utf-8", "replace")
    out = out.replace(str(cwd), "CWD")
    # Modules: /usr/lib/python3.11/json/... for python3, <exe>/json/... packed.
    out = out.replace(f"{exe}/", "LIB/").replace("/usr/lib/python3.11/", "LIB/")
    # The interpreter: /usr/bin/python3, or the entry the program hands on.
    out = re.sub(r"/\S*/\.python3-[0-9a-f]{16}", "PYTHON", out)
    out = out.replace("/usr/bin/python3", "PYTHON")
    # unittest's timing.
    return re.sub(r"in \d+\.\d+s", "in T s", out)


def run(command, cwd, stdin, env):
    return subprocess.run(command, cwd=cwd, input=stdin or b"", env=env,
                          capture_output=True, timeout=TIMEOUT)


@pytest.mark.parametrize("args, stdin, extra", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_interpreter_entry_is_python3(program, tmp_path, args, stdin, extra):
    env = environment(extra)
    here, there = workdir(tmp_path / "python3"), workdir(tmp_path / "packed")
    expected = run(["/usr/bin/python3", *args], here, stdin, env)
    got = run(testkit.hidden_python_command([program, "--python", *args]), there, stdin, env)
    assert (got.returncode, alike(got.stdout, there, program), alike(got.stderr, there, program)) \
        == (expected.returncode, alike(expected.stdout, here, program),
            alike(expected.stderr, here, program))


# --- the program's own command line -------------------------------------------------

@pytest.mark.parametrize("args, expected", [
    (["-c", "site.ini", "show"], "program ['-c', 'site.ini', 'show']"),
    (["-m", "text.txt"], "program ['-m', 'text.txt']"),
    (["-V"], "program ['-V']"),
    (["-", "x"], "program ['-', 'x']"),
    (["--multiprocessing-fork", "pipe_handle=3"], "program ['--multiprocessing-fork', 'pipe_handle=3']"),
    # sys.executable given the program's own file runs the program again.
    (["--restart", "a"], "program ['restarted', 'a']"),
], ids=["-c FILE", "-m FILE", "-V", "-", "--multiprocessing-fork", "restart"])
def test_the_program_gets_its_own_command_line(program, args, expected):
    result = testkit.run(testkit.hidden_python_command([program, *args]), timeout=TIMEOUT)
    assert (result.returncode, testkit.text_lines(result.stdout)) == (0, [expected]), result.stderr


STRANGER = "# a stranger's file of the same name\n" * 12


@pytest.mark.parametrize("args, expected", [
    (["--fail"], ["Traceback (most recent call last):",
                  '  File "{bin}/prog.py", line 7, in <module>',
                  "    import helper; helper.fail()  # the program's failing line",
                  "                   ^^^^^^^^^^^^^",
                  '  File "{bin}/prog/helper.py", line 5, in fail',
                  "    return 1 / 0  # the helper's failing line",
                  "           ~~^~~",
                  "ZeroDivisionError: division by zero"]),
    (["--warn"], ["{bin}/prog.py:9: DeprecationWarning: old() is deprecated",
                  "  import helper; helper.old()  # the program's warning line"]),
    (["--thread"], ["Exception in thread T:",
                    "Traceback (most recent call last):",
                    '  File "{bin}/prog/threading.py", line 1038, in _bootstrap_inner',
                    "    self.run()",
                    '  File "{bin}/prog/threading.py", line 975, in run',
                    "    self._target(*self._args, **self._kwargs)",
                    '  File "{bin}/prog/helper.py", line 5, in fail',
                    "    return 1 / 0  # the helper's failing line",
                    "           ~~^~~",
                    "ZeroDivisionError: division by zero"]),
    # Issued by C code while nothing has imported warnings.
    (["--c-warning"], ["{bin}/prog.py:13: RuntimeWarning: line buffering (buffering=1) isn't "
                       "supported in binary mode, the default buffer size will be used",
                       '  open(os.devnull, "rb", buffering=1).close()  # the line a warning '
                       'from C names']),
], ids=["traceback", "warning", "thread", "warning from C"])
def test_source_lines_come_from_the_package(program, tmp_path, args, expected):
    # Files that merely share a name with the program's and a module's: in the
    # current directory, and the program's beside the executable (a module
    # there would be imported instead of the packed one, as it should).
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / "prog.py").write_text(STRANGER)
    (cwd / "helper.py").write_text(STRANGER)
    (program.parent / "prog.py").write_text(STRANGER)
    try:
        result = testkit.run(testkit.hidden_python_command([program, *args]), cwd=cwd,
                             timeout=TIMEOUT)
    finally:
        (program.parent / "prog.py").unlink()
    lines = [line.format(bin=program.parent) for line in expected]
    assert testkit.text_lines(result.stderr) == lines
    assert result.returncode == (1 if args == ["--fail"] else 0)
    if args == ["--thread"]:
        assert testkit.text_lines(result.stdout) == ["program ['--thread']"]


def test_a_link_of_the_right_name_elsewhere_is_no_entry(program, tmp_path):
    # Only the entry the launcher made, in a directory only its user can
    # change, reads python3's command line.
    open_dir = tmp_path / "open"
    open_dir.mkdir()
    open_dir.chmod(0o777)
    marker = subprocess.run([program, "--python", "-c", "import sys; print(sys.executable)"],
                            capture_output=True, timeout=TIMEOUT, check=True)
    name = Path(marker.stdout.decode().strip()).name
    (open_dir / name).symlink_to(program)
    result = testkit.run([open_dir / name, "-c", "print('code ran')"], timeout=TIMEOUT)
    assert testkit.text_lines(result.stdout) == ["program ['-c', \"print('code ran')\"]"]


# --- signals, in a terminal ----------------------------------------------------------

# Short sleeps: a signal that comes just before a long one starts would wait
# for its end.
WAIT = "import time; print('ready', flush=True); [time.sleep(0.05) for _ in iter(int, 1)]"


def run_in_terminal(command, env, keys=b"\x03"):
    """Run `command` on a new pseudo-terminal, type `keys` once it prints "ready".

    Returns (status as subprocess gives it, everything the terminal showed).
    """
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)

    def own_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env,
                            preexec_fn=own_terminal)
    os.close(slave)
    shown = b""
    typed = False
    deadline = time.monotonic() + TIMEOUT
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break                   # the terminal's other side is gone
                if not chunk:
                    break
                shown += chunk
            if not typed and b"ready" in shown:
                os.write(master, keys)
                typed = True
            if proc.poll() is not None and not ready:
                break
        return proc.wait(TIMEOUT), shown.replace(b"\r\n", b"\n")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


@pytest.mark.parametrize("cache", ["off", "on"])
def test_ctrl_c_gives_the_traceback_and_death_by_sigint(program, tmp_path, cache):
    env = environment({"ZOK_CACHE": cache, "XDG_CACHE_HOME": str(tmp_path / "cache")})
    expected = run_in_terminal(["/usr/bin/python3", "-c", WAIT], env)
    got = run_in_terminal(testkit.hidden_python_command([program, "--python", "-c", WAIT]), env)
    # Where the interrupt lands varies from run to run, and so do the frames
    # between the two lines.
    for status, shown in (expected, got):
        lines = alike(shown, tmp_path, program).splitlines()
        assert status == -signal.SIGINT, shown
        assert lines[:2] == ["ready", "Traceback (most recent call last):"], shown
        assert lines[-1] == "KeyboardInterrupt", shown


@pytest.mark.parametrize("how", ["sigint", "sigterm", "sighup"])
def test_a_signal_to_the_first_stage_reaches_the_running_stage(program, tmp_path, how):
    # Sent to the first process only, not to its group: passed on, and the
    # first stage ends the way the running stage did.
    sig = {"sigint": signal.SIGINT, "sigterm": signal.SIGTERM, "sighup": signal.SIGHUP}[how]
    env = environment({"ZOK_CACHE": "off"})
    proc = subprocess.Popen([program, "--python", "-c", WAIT], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        assert proc.stdout.readline() == b"ready\n"
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == -sig, err
    if sig == signal.SIGINT:
        assert err.decode().splitlines()[-1] == "KeyboardInterrupt"
    assert sorted(p.name for p in program.parent.iterdir()) == ["prog"]
