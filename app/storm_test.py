"""The listening socket in a boot storm: thousands of read requests at once.

The kernel queues what arrives at the listening port while the server is busy;
once the queue is full it drops the rest without a word, and those devices
wait for their retry.  The listener therefore asks for a queue that holds
thousands of requests, past the system's limit while it still runs as root,
and says on the console when it got less.
"""

import os
import selectors
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import tftp
from serverkit import LOCAL, free_port, rrq, server_command, server_process, wait_serving

NOBODY = 65534
STORM = 2000


def rmem_max():
    return int(Path("/proc/sys/net/core/rmem_max").read_text())


def _grown_as(uid, size):
    # The receive queue a new socket gets from grow_receive_buffer(sock, size)
    # in a process of that user.
    code = ("import socket, sys; sys.path.insert(0, %r); import tftp; "
            "print(tftp.grow_receive_buffer(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), %d))"
            % (str(Path(tftp.__file__).parent), size))
    done = subprocess.run([sys.executable, "-c", code], user=uid, capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, and another user")
@pytest.mark.parametrize("uid, asked, expected", [
    # Root passes the system's limit.
    (0, lambda: 4 * rmem_max(), lambda: 4 * rmem_max()),
    # Anyone else gets what the limit allows (Linux reports twice the limit).
    (NOBODY, lambda: 4 * rmem_max(), lambda: 2 * rmem_max()),
    # A queue that is already larger is not cut down.
    (NOBODY, lambda: 4096, lambda: _grown_as(NOBODY, 0)),
], ids=["root past the limit", "a user up to the limit", "never smaller"])
def test_the_receive_queue_grows_as_far_as_the_process_may(uid, asked, expected):
    if not _readable_by_all(Path(tftp.__file__)):
        pytest.skip(f"{tftp.__file__} is out of other users' reach")
    assert _grown_as(uid, asked()) == expected()


def test_a_storm_waits_in_the_queue_while_the_server_is_busy(tmp_path):
    # The server is stopped while every request of the storm arrives, each
    # from a socket of its own; once it runs again, every one is answered
    # without being sent twice.
    port = free_port()
    sockets = []
    argv = server_command() + ["--address", LOCAL, str(tmp_path), str(port)]
    with server_process(argv, port, tmp_path / "log") as srv, selectors.DefaultSelector() as sel:
        try:
            for _ in range(STORM):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sockets.append(s)
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ)
            os.killpg(srv.proc.pid, signal.SIGSTOP)
            try:
                for s in sockets:
                    s.sendto(rrq(b"missing"), (LOCAL, port))
            finally:
                os.killpg(srv.proc.pid, signal.SIGCONT)
            answered = 0
            deadline = time.monotonic() + 60
            while answered < STORM and time.monotonic() < deadline:
                for key, _ in sel.select(1.0):
                    reply = key.fileobj.recv(600)
                    assert reply[:4] == b"\0\5\0\1", reply
                    sel.unregister(key.fileobj)
                    answered += 1
        finally:
            for s in sockets:
                s.close()
    assert answered == STORM


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to start the server as another user")
def test_the_console_says_when_the_queue_is_short(tmp_path):
    # Started as a user (no right to pass the limit), the server gets what
    # net.core.rmem_max allows: a line after the start lines says so when
    # that is less than it asked for, and how to raise it.
    cmd = server_command()
    if not _readable_by_all(Path(cmd[-1])):
        pytest.skip(f"{cmd[-1]} is out of other users' reach")
    port = free_port()
    log = tmp_path / "log"
    # A root the user can read, or the server warns of it at start.
    root = Path(tempfile.mkdtemp(prefix="storm-root."))
    root.chmod(0o755)
    with open(log, "wb") as out:
        proc = subprocess.Popen(cmd + ["--workers", "1", str(root), str(port)], user=NOBODY,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
    try:
        wait_serving(port, proc)
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(10)
        shutil.rmtree(root)
    lines = log.read_text().splitlines()
    # What comes before the first request: the start lines and what the
    # server says about where it runs.
    lines = lines[:next(i for i, line in enumerate(lines) if line.startswith("Read file"))]
    assert lines[:3] == [f"Velodan Configuration Server (TFTP) running on port {port}.",
                         "Press 'Ctrl-C' to stop.", f"root path: {root}"]
    if 2 * rmem_max() < tftp.LISTEN_BUFFER:
        assert lines[3:] == [
            f"Receive buffer of the listening port: {2 * rmem_max() // 1024} KiB of the "
            f"{tftp.LISTEN_BUFFER // 1024} KiB a storm of requests needs; those beyond it wait "
            f"for their retry. To raise it: sysctl -w net.core.rmem_max="
            f"{tftp.LISTEN_BUFFER // 2}, or start as root."]
    else:
        assert lines[3:] == []


def _readable_by_all(path):
    # Whether any user may read the file and reach it through its directories.
    if not path.stat().st_mode & 0o004:
        return False
    return all(parent.stat().st_mode & 0o001 for parent in path.resolve().parents)
