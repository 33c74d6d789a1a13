"""End to end: runs that are killed, and extraction that cannot finish."""

import os
import signal
import subprocess
import time

import pytest

import pkgwriter as pw
import testkit

RUNTIME_NAMES = ["libexpat.so.1", "libpython3.11.so.1.0", "python311.zip"]

SERVE = "import os, time\nprint('REPORT', os.getpid(), flush=True)\ntime.sleep(60)\n"


def package(box, text):
    return box.write(testkit.runtime_binaries() + [pw.script_entry("main", text)])


def wait_until(condition, timeout=30):
    """Probe `condition` until it holds; fail after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.02)


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


# --- the running stage ends with the first one ----------------------------------------

@pytest.mark.parametrize("where", ["home", "private"])
def test_killing_the_first_stage_ends_the_server_and_a_later_run_cleans_up(box, where):
    if where == "private":
        (box.home / RUNTIME_NAMES[0]).mkdir()
    package(box, SERVE)
    proc = subprocess.Popen(box.command(), env=box.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = proc.stdout.readline()
        assert line.startswith(b"REPORT "), proc.stderr.read()
        child = int(line.split()[1])
        proc.kill()
        proc.wait()
        wait_until(lambda: not alive(child))
    finally:
        proc.kill()
        proc.stdout.close()
        proc.stderr.close()
    # A killed first stage removes nothing.
    left = box.leftovers()
    if where == "home":
        # The binaries, and the executable's interpreter entry beside them.
        assert [n for n in left if not n.startswith(".python3-")] == RUNTIME_NAMES
        assert len(left) == len(RUNTIME_NAMES) + 1
    else:
        assert left[0] == RUNTIME_NAMES[0] and len(left) == 2 and left[1].startswith("tmp/_ZOK")
    # The next run finds them unused and removes them.
    package(box, "print('next run')")
    result = box.run()
    assert (result.returncode, result.stdout) == (0, b"next run\n"), result.stderr
    assert box.leftovers() == ([RUNTIME_NAMES[0]] if where == "private" else [])


def test_a_private_directory_in_use_is_left_alone(box):
    (box.home / RUNTIME_NAMES[0]).mkdir()
    package(box, SERVE)
    proc = subprocess.Popen(box.command(), env=box.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        assert proc.stdout.readline().startswith(b"REPORT ")
        in_use = [name for name in box.leftovers() if name.startswith("tmp/_ZOK")]
        assert len(in_use) == 1
        other = testkit.PackageBox(box.home.parent / "other", box.launcher)
        (other.home / RUNTIME_NAMES[0]).mkdir()
        package(other, "print('other run')")
        result = other.run(env=dict(other.env, TMPDIR=str(box.tmp)))
        assert result.returncode == 0, result.stderr
        assert [n for n in box.leftovers() if n.startswith("tmp/")] == in_use
    finally:
        proc.kill()
        proc.communicate()


# --- extraction failures say why and leave nothing ---------------------------------------

IN_TMPFS = r"""
mount -t tmpfs -o "$1" tmpfs "$TMPDIR" || exit 99
shift
"$@"
status=$?
ls -A "$TMPDIR" >&2
exit $status
"""


def in_tmpfs(box, options, command):
    """Return a command running `command` with TMPDIR a fresh tmpfs mounted with `options`
    (in a private mount namespace); what is left in it is listed on stderr at the end."""
    return ["unshare", "--mount", "--propagation", "private",
            "sh", "-c", IN_TMPFS, "sh", options, *command]


@pytest.mark.parametrize("case, options, message", [
    ("disk full", "size=512k", "Fatal Error!: Cannot write {tmp}/_ZOK??????/libpython3.11.so.1.0: "
                               "No space left on device"),
    ("noexec", "noexec", "Fatal Error!: Error loading Python DLL. {tmp}/_ZOK??????/libpython3.11.so.1.0: "
                         "failed to map segment from shared object"),
])
def test_a_temporary_directory_that_cannot_serve(box, case, options, message):
    (box.home / RUNTIME_NAMES[0]).mkdir()
    package(box, "print('must not run')")
    result = testkit.run(in_tmpfs(box, options, box.command()), env=box.env)
    assert result.returncode == 255, result.stderr
    assert result.stdout == b""
    lines = testkit.text_lines(result.stderr)
    assert len(lines[0]) == len(message.format(tmp=box.tmp)), lines
    prefix, _, rest = message.format(tmp=box.tmp).partition("??????")
    assert lines[0].startswith(prefix) and lines[0].endswith(rest), lines
    # Nothing of the run is left in the temporary directory (listed last).
    assert not any(l.startswith(("_ZOK", ".zok")) for l in lines), lines


def test_a_missing_temporary_directory(box):
    (box.home / RUNTIME_NAMES[0]).mkdir()
    package(box, "print('must not run')")
    missing = box.tmp / "missing"
    result = box.run(env=dict(box.env, TMPDIR=str(missing)))
    assert (result.returncode, result.stdout) == (255, b"")
    assert testkit.text_lines(result.stderr) == [
        f"Fatal Error!: Cannot create a private directory in {missing}/: No such file or directory"]
    assert box.leftovers() == [RUNTIME_NAMES[0]]
