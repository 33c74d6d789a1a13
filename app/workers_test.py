"""Worker processes: many clients at once over several workers, a worker lost in
the middle of transfers, and the ways the server is stopped."""

import os
import re
import signal
import subprocess
import time

import pytest

from serverkit import free_port, is_packed, server_command, server_process

MB = 1 << 20


def workers_of(pid):
    """The server's worker processes: the processes at the bottom of its tree."""
    found = []
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        return found
    for child in map(int, children):
        below = workers_of(child)
        found += below or [child]
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(test, timeout=15.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


def fetch(port, name, local):
    return subprocess.Popen(["tftp", "127.0.0.1", str(port), "-m", "binary", "-c", "get",
                             name, str(local)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture
def files(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "one.bin").write_bytes(os.urandom(MB + 300))
    (root / "big.bin").write_bytes(os.urandom(8 * MB))
    return root


def start(files, tmp_path, workers):
    port = free_port()
    argv = server_command() + ["--workers", str(workers), str(files), str(port)]
    return server_process(argv, port, tmp_path / "log")


def test_several_workers_serve_many_clients_at_once(files, tmp_path):
    with start(files, tmp_path, 4) as srv:
        workers = workers_of(srv.proc.pid)
        assert len(workers) == 4
        cpus = [os.sched_getaffinity(pid) for pid in workers]
        assert all(len(c) == 1 for c in cpus)
        assert len(set().union(*cpus)) == min(4, len(os.sched_getaffinity(0)))
        got = [tmp_path / f"got{i}" for i in range(32)]
        clients = [fetch(srv.port, "one.bin", local) for local in got]
        assert [c.wait(60) for c in clients] == [0] * 32
        expected = (files / "one.bin").read_bytes()
        assert all(local.read_bytes() == expected for local in got)
        wait_for(lambda: srv.output().count(b" read done\n") == 32, what="32 reports")
        out = srv.output()
    # Every request line reached the one console, whole.
    assert out.count(b"Read file: 'one.bin' mode: octet, ") == 32


def test_a_lost_worker_is_reported_and_replaced_and_the_others_go_on(files, tmp_path):
    with start(files, tmp_path, 2) as srv:
        first = workers_of(srv.proc.pid)
        got = [tmp_path / f"got{i}" for i in range(6)]
        clients = [fetch(srv.port, "big.bin", local) for local in got]
        try:
            wait_for(lambda: srv.output().count(b"\b" * 8) > 50, what="transfers to run")
            os.kill(first[0], signal.SIGKILL)
            text = srv.output_with(b"lost: killed by SIGKILL").decode()
            assert re.search(r"Worker \d \(pid %d\) lost: killed by SIGKILL; its transfers "
                             r"end, a new worker takes its place" % first[0], text), text
            wait_for(lambda: len(workers_of(srv.proc.pid)) == 2 and
                     first[0] not in workers_of(srv.proc.pid), what="a new worker")
            # The transfers the worker held end on the console; the rest finish.
            cut = srv.output().count(b" worker lost\n")
            wait_for(lambda: sum(c.poll() == 0 for c in clients) >= 6 - cut, timeout=60,
                     what="the other transfers")
        finally:
            for c in clients:
                if c.poll() is None:
                    c.kill()
                c.wait()
        expected = (files / "big.bin").read_bytes()
        done = [local for c, local in zip(clients, got) if c.returncode == 0]
        assert len(done) >= 6 - cut and all(local.read_bytes() == expected for local in done)
        # The new worker serves as the old one did.
        again = fetch(srv.port, "one.bin", tmp_path / "again")
        assert again.wait(30) == 0
        assert (tmp_path / "again").read_bytes() == (files / "one.bin").read_bytes()


def exit_status(signum, packed):
    # The launcher ends the way its child did: by the same signal.
    return -signum


@pytest.mark.parametrize("how", ["ctrl-c", "sigterm", "sigkill"])
def test_stopping_the_server_mid_transfers_ends_every_worker(files, tmp_path, how):
    with start(files, tmp_path, 3) as srv:
        workers = workers_of(srv.proc.pid)
        clients = [fetch(srv.port, "big.bin", tmp_path / f"got{i}") for i in range(6)]
        try:
            wait_for(lambda: srv.output().count(b"\b" * 8) > 50, what="transfers to run")
            if how == "ctrl-c":
                assert srv.interrupt() == 0
            elif how == "sigterm":
                # What the launcher forwards, or a service manager sends.
                srv.proc.send_signal(signal.SIGTERM)
                assert srv.proc.wait(10) == exit_status(signal.SIGTERM,
                                                        is_packed(server_command()))
            else:
                # The server's first process dies at once: nothing may keep serving.
                srv.proc.kill()
                srv.proc.wait(10)
            wait_for(lambda: not any(alive(pid) for pid in workers), timeout=10,
                     what="every worker to end")
            if how == "sigkill" and is_packed(server_command()):
                # A killed first stage leaves its files to the next run.
                subprocess.run(server_command() + ["--help"], capture_output=True, timeout=60)
        finally:
            for c in clients:
                c.kill()
                c.wait()
    if how == "ctrl-c":
        assert b"Traceback" not in srv.output()
        # The workers Ctrl-C ended are not reported lost, nor replaced.
        assert b" lost: " not in srv.output()
