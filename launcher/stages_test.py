"""End to end: the first stage (extraction, child, exit status, clean-up) around real packages."""

import contextlib
import os
import re
import selectors
import signal
import subprocess
import time

import pytest

import pkgwriter as pw
import testkit

REPORT = """
import os, sys, stat
# Where the interpreter library was loaded from is the work directory.
maps = open("/proc/self/maps").read().split()
work = next((os.path.dirname(w) + "/" for w in maps if w.endswith("/libpython3.11.so.1.0")), None)
print("REPORT", repr({
    "env_zok": os.environ.get("_ZOKPASS2"),
    "pid": os.getpid(),
    "ppid": os.getppid(),
    "zok": work,
    "path": sys.path,
    "work_mode": stat.S_IMODE(os.stat(work).st_mode) if work else None,
    "work_files": sorted(os.listdir(work)) if work else None,
}), flush=True)
"""

RUNTIME_NAMES = ["libexpat.so.1", "libpython3.11.so.1.0", "python311.zip"]


report = testkit.report


def package(box, stage, *scripts):
    """Write a package of `scripts`, single-stage or carrying the runtime binaries."""
    binaries = testkit.runtime_binaries() if stage == "two" else []
    return box.write(binaries + [pw.script_entry(f"s{i}", s) for i, s in enumerate(scripts)])


def test_bare_launcher_has_no_package(launcher):
    result = testkit.run([launcher])
    assert (result.returncode, result.stdout) == (255, b"")
    assert result.stderr == b"Fatal Error!: Archive has bad magic - quitting!\n"


@pytest.mark.parametrize("stage", ["single", "two"])
@pytest.mark.parametrize("script, single_status, two_status", [
    ("pass", 0, 0),
    ("import sys; sys.exit(3)", 3, 3),
    ("import sys; sys.exit(-1)", 255, 255),
    ("raise RuntimeError('last script fails')", 255, 255),   # no runner: -1
    # The first stage ends by the signal that ended its child.
    ("import os; os.kill(os.getpid(), 9)", -9, -9),
    ("import os; os.kill(os.getpid(), 11)", -11, -11),
])
def test_exit_status_is_passed_on(box, stage, script, single_status, two_status):
    package(box, stage, script)
    result = box.run()
    assert result.returncode == (single_status if stage == "single" else two_status), result.stderr
    assert box.leftovers() == []


def test_binaries_go_to_the_home_directory(box):
    package(box, "two", REPORT)
    result = box.run()
    assert result.returncode == 0, result.stderr
    seen = report(result)
    assert seen["zok"] == f"{box.home}/"
    assert seen["env_zok"] is None                      # not handed on to the program
    assert seen["path"] == [str(box.home)]
    assert set(RUNTIME_NAMES) <= set(seen["work_files"])
    assert box.leftovers() == []


def test_runs_at_once_from_one_directory_share_the_extracted_files(box):
    # Each run imports a codec from python311.zip after a pause, so an early
    # finisher that removed the shared files would break the later ones.
    package(box, "two", "import time, codecs; time.sleep(0.5); codecs.lookup('cp1252'); print('ok')")
    runs = [subprocess.Popen(box.command(), env=box.env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE) for _ in range(12)]
    results = [(r.wait(timeout=60), r.stdout.read(), r.stderr.read()) for r in runs]
    for r in runs:
        r.stdout.close()
        r.stderr.close()
    assert [status for status, _, _ in results] == [0] * 12, results
    assert all(out == b"ok\n" for _, out, _ in results)
    assert box.leftovers() == []


@pytest.mark.parametrize("tmpdir", ["private", "relative", "unset"])
def test_home_refusing_the_first_file_moves_everything_to_a_private_dir(box, tmpdir):
    (box.home / RUNTIME_NAMES[0]).mkdir()
    package(box, "two", REPORT)
    env = dict(box.env)
    if tmpdir == "relative":
        env["TMPDIR"] = "relative/tmp"       # only an absolute TMPDIR counts
    elif tmpdir == "unset":
        del env["TMPDIR"]
    result = box.run(env=env)
    assert result.returncode == 0, result.stderr
    seen = report(result)
    parent = str(box.tmp) if tmpdir == "private" else "/tmp"
    assert re.fullmatch(re.escape(f"{parent}/_ZOK") + r"[^/]+/", seen["zok"]), seen["zok"]
    assert not os.path.exists(seen["zok"])
    assert seen["work_mode"] == 0o700
    # The binaries and the executable's interpreter entry.
    assert [n for n in seen["work_files"] if not n.startswith(".python3-")] == RUNTIME_NAMES
    assert seen["path"] == [seen["zok"], str(box.home)]
    assert box.leftovers() == [RUNTIME_NAMES[0]]       # the private dir is gone too


def test_extraction_failing_at_the_third_binary_says_why_and_leaves_nothing(box):
    (box.home / RUNTIME_NAMES[2]).mkdir()
    package(box, "two", "print('must not run')")
    result = box.run()
    assert result.returncode == 255
    assert result.stdout == b""
    assert testkit.text_lines(result.stderr) == [
        f"Fatal Error!: Cannot write {box.home}/{RUNTIME_NAMES[2]}: Is a directory"]
    assert box.leftovers() == [RUNTIME_NAMES[2]]          # only the blocking dir


def test_child_that_cannot_be_started_still_cleans_up(box):
    # A binary entry named like the program replaces it with something not executable.
    box.write([pw.binary_entry("data.bin", b"x"), pw.binary_entry(box.program.name, b"not a program"),
               pw.script_entry("s", "print('must not run')")])
    result = box.run()
    assert (result.returncode, result.stdout) == (255, b"Error creating child process!\n")
    assert not box.program.exists()
    assert box.leftovers() == []


def test_child_inherits_stdin_cwd_and_environment(box, tmp_path):
    package(box, "two", "import os, sys\nprint(os.getcwd(), os.environ['E2E_MARK'], sys.stdin.read())")
    result = box.run(env=dict(box.env, E2E_MARK="mark"), cwd=tmp_path, input=b"from stdin")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{tmp_path} mark from stdin\n".encode()


def test_existing_file_is_overwritten_and_removed(box):
    (box.home / "libexpat.so.1").write_bytes(b"stale")
    package(box, "two", REPORT)
    result = box.run()
    assert result.returncode == 0, result.stderr
    assert box.leftovers() == []


def test_zokpass2_goes_straight_to_the_running_stage(box, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    for entry in testkit.runtime_binaries():
        (work / entry.name).write_bytes(entry.data)
    package(box, "two", REPORT)
    env = dict(box.env, _ZOKPASS2=f"{work}/")
    proc = subprocess.Popen(box.command(), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    seen = report(subprocess.CompletedProcess([], 0, out, err))
    assert seen["pid"] == proc.pid                       # no child: the interpreter runs here
    assert seen["zok"] == f"{work}/"
    assert seen["path"] == [f"{work}/", str(box.home)]
    assert box.leftovers() == []                         # nothing extracted
    assert sorted(os.listdir(work)) == RUNTIME_NAMES     # and nothing removed


def test_two_stage_child_is_a_separate_process(box):
    package(box, "two", REPORT)
    proc = subprocess.Popen(box.command(), env=box.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out, err = proc.communicate(timeout=60)
    seen = report(subprocess.CompletedProcess([], 0, out, err))
    assert (seen["ppid"], proc.returncode) == (proc.pid, 0)
    assert seen["pid"] != proc.pid


# --- interrupts ----------------------------------------------------------------

WAIT_FOR_INTERRUPT = """
import sys, time
try:
    print("ready", flush=True)  # inside: Ctrl-C may come as soon as it is out
    for _ in range(600):        # short sleeps, which an interrupt never waits out
        time.sleep(0.05)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(7)
print("slept", flush=True)
"""


def wait_for_line(proc, text: bytes, timeout=30):
    """Read proc's stdout until a line equal to `text`; fail after `timeout` seconds."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    buffered = b""
    while time.monotonic() < deadline:
        if not sel.select(deadline - time.monotonic()):
            break
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        buffered += chunk
        if text in buffered.splitlines():
            return buffered
    raise AssertionError(f"never saw {text!r}; got {buffered!r}")


@pytest.mark.parametrize("where", ["single", "home", "private"])
@pytest.mark.parametrize("how, status, output", [
    ("ctrl-c", 7, b"interrupted"),                   # SIGINT to the whole process group
    ("sigint", 7, b"interrupted"),                   # to the first process only, passed on
    ("sigterm", -signal.SIGTERM, None),              # ended by it, as the child was
    ("sighup", -signal.SIGHUP, None),
])
def test_interrupts_end_the_run_and_clean_up(box, where, how, status, output):
    if where == "private":
        (box.home / RUNTIME_NAMES[0]).mkdir()
    package(box, "single" if where == "single" else "two", WAIT_FOR_INTERRUPT)
    proc = subprocess.Popen(box.command(), env=box.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        seen = wait_for_line(proc, b"ready")
        if how == "ctrl-c":
            os.killpg(proc.pid, signal.SIGINT)
        else:
            proc.send_signal({"sigint": signal.SIGINT, "sigterm": signal.SIGTERM,
                              "sighup": signal.SIGHUP}[how])
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == status, err
    if output:
        assert output in (seen + out).splitlines()
    assert b"slept" not in out
    assert box.leftovers() == ([RUNTIME_NAMES[0]] if where == "private" else [])


# Forks as many children as its first argument says, which live on after
# the program, as a server's workers may for a moment after it was killed,
# then waits; without an argument it ends at once.
WITH_WORKERS = """
import os, sys, time
if len(sys.argv) < 2:
    sys.exit(0)
workers = []
for _ in range(int(sys.argv[1])):
    pid = os.fork()
    if pid == 0:
        time.sleep(30)
        os._exit(0)
    workers.append(pid)
print("ready", os.getpid(), *workers, flush=True)
# Short sleeps: a signal that comes just before a long one starts would wait
# for its end.
while True:
    time.sleep(0.05)
"""


def start_with_workers(box, workers):
    """Start the package with `workers`; return (process, running stage's pid, workers' pids)."""
    proc = subprocess.Popen(box.command(str(workers)), env=box.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    line = proc.stdout.readline().split()
    assert line[:1] == [b"ready"], proc.stderr.read()
    return proc, int(line[1]), [int(p) for p in line[2:]]


def end_all(proc, pids):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    proc.stdout.close()
    proc.stderr.close()


@pytest.mark.parametrize("workers", [0, 3])
@pytest.mark.parametrize("target", ["first", "running"])
@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGKILL],
                         ids=["sighup", "sigterm", "sigint", "sigkill"])
@pytest.mark.parametrize("where", ["home", "private"])
def test_nothing_is_left_after_a_signal_to_either_stage(box, where, sig, target, workers):
    if sig == signal.SIGKILL and target == "first":
        pytest.skip("a killed first stage leaves its files to the next run (the test below)")
    if where == "private":
        (box.home / RUNTIME_NAMES[0]).mkdir()
    package(box, "two", WITH_WORKERS)
    proc, running, forked = start_with_workers(box, workers)
    try:
        os.kill(proc.pid if target == "first" else running, sig)
        proc.wait(30)
    finally:
        end_all(proc, forked)
    # A KeyboardInterrupt the script does not catch is a failed last script.
    assert proc.returncode == (255 if sig == signal.SIGINT else -sig)
    assert box.leftovers() == ([RUNTIME_NAMES[0]] if where == "private" else [])


def test_files_of_a_killed_first_stage_go_with_the_next_run(box):
    package(box, "two", WITH_WORKERS)
    proc, running, forked = start_with_workers(box, 2)
    try:
        proc.kill()
        proc.wait()
    finally:
        end_all(proc, forked)
    assert set(RUNTIME_NAMES) <= set(box.leftovers())
    # The running stage ends with the first one, a moment later.
    deadline = time.monotonic() + 10
    while os.path.exists(f"/proc/{running}") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert testkit.run(box.command(), env=box.env).returncode == 0
    assert box.leftovers() == []
