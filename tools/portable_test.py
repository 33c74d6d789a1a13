"""End-to-end tests of the portable build: dist/configserver on Debian 11, 12 and 13.

The executable `make` builds on Debian 11 is copied into minimal systems of
three releases (no Python in any) and serves a file that a TFTP client on this
machine fetches; the broad standard-library program of the runtime tests,
packed with the interpreter built on Debian 11, runs on Debian 11.  Also
tests the pieces of the build that can go wrong quietly: the apt sources the
Python source comes from, and the cache's locking.
"""

import contextlib
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import buildenv
import glibcfloor
import testkit

sys.path.insert(0, str(testkit.REPO / "runtime"))
from packaged_test import BROAD  # noqa: E402  (the runtime tests' broad program)

PACKED = testkit.REPO / "dist/configserver"
SUITES = ["bullseye", "bookworm", "trixie"]
LOCAL = "127.0.0.1"
CHROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}


def require_packed() -> Path:
    if not PACKED.is_file():
        testkit.unavailable(f"{PACKED} is missing: run `make` first")
    return PACKED


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LOCAL, 0))
        return s.getsockname()[1]


def wait_serving(port, proc, timeout=30.0):
    # A read request for a missing file gets an ERROR packet once the server listens.
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                pytest.fail(f"the server ended with status {proc.returncode}: "
                            f"{proc.stdout.read().decode(errors='replace')}")
            s.sendto(b"\0\x01probe-missing\0octet\0", (LOCAL, port))
            with contextlib.suppress(OSError):
                s.recvfrom(600)
                return
    pytest.fail(f"nothing serves on port {port}")


# --- the executable on three releases --------------------------------------------

@pytest.mark.parametrize("suite", SUITES)
def test_configserver_serves_from_a_minimal_debian(suite, tmp_path):
    exe = require_packed()
    root = testkit.minimal_debian(suite)
    served = tmp_path / "served"
    served.mkdir(mode=0o755)
    payload = random.Random(suite).randbytes(70_000)
    (served / "firmware.bin").write_bytes(payload)
    port = free_port()
    with testkit.copied_into(root, exe) as inner_exe, testkit.copied_into(root, served) as inner:
        proc = subprocess.Popen(testkit.chroot_command(root, [inner_exe, inner, str(port)]),
                                env=CHROOT_ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_serving(port, proc)
            got = tmp_path / "got"
            result = testkit.run(["tftp", "-m", "binary", LOCAL, str(port), "-c", "get",
                                  "firmware.bin", str(got)], timeout=60)
            assert result.returncode == 0, result.stderr
            assert got.read_bytes() == payload
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, 2)
            out = proc.communicate(timeout=30)[0]
    assert proc.returncode == 0, out
    assert b"Read file: 'firmware.bin' mode: octet, " in out and out.endswith(b" read done\n")


def pack_portable(tmp_path, source: str, name: str, *pack_args) -> Path:
    """Pack the program `source` as `make` packs the server; return the executable.

    It is packed by the interpreter built on Debian 11, onto the launcher
    built there, and must keep to glibc 2.31.
    """
    try:
        install = buildenv.python_install()
    except buildenv.BuildError as err:
        testkit.unavailable(f"the Debian 11 interpreter cannot be built: {err}")
    if not (testkit.REPO / "build/portable/launcher").is_file():
        testkit.unavailable("build/portable/launcher is missing: run `make` first")
    work = tmp_path / "work"
    work.mkdir(mode=0o755)
    (work / "main.py").write_text(source)
    pack = buildenv.python_command(
        install, ["tools/pack.py", "/work/main.py", *pack_args, "-o", f"/work/{name}",
                  "--launcher", "build/portable/launcher", "--glibc-floor", "2.31"],
        binds=[(work, "/work")])
    packed = testkit.run(pack, timeout=300)
    assert packed.returncode == 0, packed.stderr.decode(errors="replace")
    said = testkit.text_lines(packed.stdout)
    assert any(line.startswith("pack: needs glibc >= 2.") for line in said), said
    return work / name


def test_broad_program_runs_on_debian_11(tmp_path):
    # Packed under the interpreter built on Debian 11, so ssl is OpenSSL 1.1.1 (bundled).
    exe = pack_portable(tmp_path, BROAD + "print('OPENSSL', ssl.OPENSSL_VERSION)\n", "broad",
                        "--add", "csv")
    root = testkit.minimal_debian("bullseye")
    with testkit.copied_into(root, exe) as inner:
        result = testkit.run(testkit.chroot_command(root, [inner]), env=CHROOT_ENV, timeout=120)
    lines = testkit.text_lines(result.stdout)
    report = next((json.loads(line[len("REPORT "):]) for line in lines
                   if line.startswith("REPORT ")), None)
    assert report, (result.returncode, result.stderr)
    assert report["checks"] and all(report["checks"].values()), report["checks"]
    assert lines[-1].startswith("OPENSSL OpenSSL 1.1.1"), lines[-1]


# Every start method, each with a pool, an executor, a manager and the
# semaphore-based locks and queues.
MULTIPROCESSING = """\
import concurrent.futures
import json
import multiprocessing


def square(x):
    return x * x


def fill(queue, lock, shared):
    with lock:
        shared["child"] = multiprocessing.current_process().name
    queue.put(sum(range(10)))


def run(method):
    context = multiprocessing.get_context(method)
    with context.Pool(2) as pool:
        pooled = pool.map(square, range(8))
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as executor:
        executed = list(executor.map(square, range(8)))
    with context.Manager() as manager:
        shared = manager.dict()
        queue, lock = context.Queue(), context.Lock()
        child = context.Process(target=fill, args=(queue, lock, shared), name="filler")
        child.start()
        queued = queue.get(timeout=60)
        child.join(60)
        queue.put(1)
        waiting = queue.qsize()
        return {"pool": pooled, "executor": executed, "queue": queued,
                "qsize": waiting, "manager": dict(shared), "status": child.exitcode}


if __name__ == "__main__":
    print("RESULT", json.dumps({m: run(m) for m in ("fork", "spawn", "forkserver")}))
"""


def test_multiprocessing_runs_on_debian_11_and_13(tmp_path):
    exe = pack_portable(tmp_path, MULTIPROCESSING, "workers")
    squares = [x * x for x in range(8)]
    expected = {"pool": squares, "executor": squares, "queue": 45, "qsize": 1,
                "manager": {"child": "filler"}, "status": 0}
    for suite in ("bullseye", "trixie"):
        root = testkit.minimal_debian(suite)
        with testkit.copied_into(root, exe) as inner:
            # As a booted system has it: /dev/shm, where POSIX semaphores live.
            command = buildenv.chroot_argv(root, [inner], env={"ZOK_CACHE": "off"})
            result = testkit.run(command, timeout=180)
        lines = testkit.text_lines(result.stdout)
        assert result.returncode == 0 and lines, (suite, result.returncode, result.stderr)
        assert lines[-1].startswith("RESULT "), (suite, lines)
        results = json.loads(lines[-1][len("RESULT "):])
        assert results == {m: expected for m in ("fork", "spawn", "forkserver")}, suite


def test_packed_binaries_keep_to_the_floor():
    # The launcher and the interpreter library as packed, read back from the build.
    require_packed()
    launcher = testkit.REPO / "build/portable/launcher"
    library = buildenv.python_path() / "lib/libpython3.11.so.1.0"
    if not library.is_file():
        testkit.unavailable(f"{library} is missing: run `make` first")
    floor = glibcfloor.floor_of([(p.name, p.read_bytes()) for p in (launcher, library)])
    assert floor.version <= (2, 31) and not floor.unreadable, floor


# --- the build's own pieces ----------------------------------------------------------

SOURCES_CASES = [
    # (one-line file, deb822 file, expected deb-src text)
    ("deb [signed-by=/k.gpg] http://m.example/debian bookworm main contrib\n"
     "deb http://m.example/debian bullseye main\n# deb http://old.example/ bookworm main\n",
     "", "Types: deb-src\nURIs: http://m.example/debian\nSuites: bookworm\nComponents: main\n"
         "Signed-By: /k.gpg\n"),
    ("", "Types: deb\nURIs: http://m.example/debian\nSuites: bookworm bookworm-updates\n"
         "Components: main\nSigned-By: /k.gpg\n\n"
         "Types: deb\nURIs: http://other.example/node\nSuites: nodistro\nComponents: main\n\n"
         "Types: deb\nEnabled: no\nURIs: http://off.example/\nSuites: bookworm\nComponents: main\n",
     "Types: deb-src\nURIs: http://m.example/debian\nSuites: bookworm bookworm-updates\n"
     "Components: main\nSigned-By: /k.gpg\n"),
]


@pytest.mark.parametrize("one_line, deb822, expected", SOURCES_CASES)
def test_source_entries_follow_the_hosts_own(tmp_path, one_line, deb822, expected):
    (tmp_path / "sources.list.d").mkdir()
    (tmp_path / "sources.list").write_text(one_line)
    (tmp_path / "sources.list.d/debian.sources").write_text(deb822)
    assert buildenv.deb_src_list("bookworm", tmp_path) == expected


def test_no_source_entry_is_a_clear_error(tmp_path):
    (tmp_path / "sources.list").write_text("deb http://m.example/debian bullseye main\n")
    with pytest.raises(buildenv.BuildError, match="no apt source for Debian bookworm"):
        buildenv.deb_src_list("bookworm", tmp_path)


def test_cached_item_is_made_once_and_never_half(tmp_path):
    item = tmp_path / "item"
    calls = []

    def fail(partial):
        (partial / "half").write_text("x")
        raise buildenv.BuildError("stopped")

    with pytest.raises(buildenv.BuildError):
        buildenv.cached(item, fail, "a test item")
    assert not item.exists() and sorted(p.name for p in tmp_path.iterdir()) == ["item.lock"]

    def make(partial):
        calls.append(threading.get_ident())
        (partial / "done").write_text("ok")

    threads = [threading.Thread(target=buildenv.cached, args=(item, make, "a test item"))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 1 and (item / "done").read_text() == "ok"
