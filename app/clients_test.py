"""Real TFTP clients against the server program, on loopback.

Debian's tftp-hpa, atftp, busybox tftp and curl (with and without its TFTP
options) fetch files of many sizes byte for byte, in text mode where they have
one, and upload files that the server must accept and never store.  The same
suite runs with the server on this machine and, for the packed executable,
inside a minimal Debian system without Python.  Each client fetches one file
just past 65,535 blocks, through the block-number rollover, from the server
on this machine (that each client handles the rollover with tftpd-hpa too is
shown by `bench/throughput --clients`).
"""

import contextlib
import os
import random
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

import testkit
from conftest import LOCAL, free_port, is_packed, server_command, server_process, wait_serving

MB = 1 << 20
SIZES = [0, 1, 511, 512, 513, 100000]
# 65,538 blocks of 512 bytes: the block number passes 32,767 and rolls over.
ROLLOVER = 32 * MB + 513
FETCH_TIMEOUT = 180


def size_id(size):
    return f"{size // MB}MB" if size >= MB else f"{size}B"


# --- the clients ---------------------------------------------------------------

def tftp_hpa(port, op, remote, local, text=False):
    mode = "netascii" if text else "octet"
    args = ["get", remote, local] if op == "get" else ["put", local, remote]
    return ["tftp", "-m", mode, LOCAL, str(port), "-c", *args], None


def atftp(port, op, remote, local, text=False):
    if text:  # the mode is an interactive command only
        script = f"connect {LOCAL} {port}\nmode netascii\nget {remote} {local}\nquit\n"
        return ["atftp"], script.encode()
    flag = "-g" if op == "get" else "-p"
    return ["atftp", flag, "-r", remote, "-l", local, LOCAL, str(port)], None


def busybox(port, op, remote, local, text=False):
    flag = "-g" if op == "get" else "-p"
    return ["busybox", "tftp", flag, "-r", remote, "-l", local, LOCAL, str(port)], None


def curl(*extra):
    def command(port, op, remote, local, text=False):
        url = f"tftp://{LOCAL}:{port}/{remote}" + (";mode=netascii" if text else "")
        where = ["-o", local] if op == "get" else ["-T", local]
        return ["curl", "-sS", "--max-time", str(FETCH_TIMEOUT), *extra, *where, url], None
    return command


CLIENTS = {
    "tftp-hpa": (tftp_hpa, True),
    "atftp": (atftp, True),
    "busybox": (busybox, False),
    "curl": (curl(), True),
    "curl-no-options": (curl("--tftp-no-options"), True),
}


def run_client(name, port, op, remote, local, text=False):
    """Run one client transfer; fails the test when the client reports a failure."""
    make, _ = CLIENTS[name]
    argv, script = make(port, op, remote, str(local), text)
    if shutil.which(argv[0]) is None:
        testkit.unavailable(f"{argv[0]} is not installed (scripts/install-deps)")
    result = subprocess.run(argv, input=script, stdin=None if script else subprocess.DEVNULL,
                            capture_output=True, timeout=FETCH_TIMEOUT + 20)
    said = (result.stdout + result.stderr).decode(errors="replace")
    # tftp-hpa exits 0 after an ERROR reply, so its words count too.
    assert result.returncode == 0 and "rror" not in said, f"{name} failed: {said.strip()}"


# --- what is served ------------------------------------------------------------

def text_content():
    return b"".join(b"option-%05d = value %d\n" % (i, i * 7) for i in range(5000))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The served directory: one file per size and a text file; world-readable."""
    root = tmp_path_factory.mktemp("served")
    rng = random.Random(69)
    for size in SIZES + [ROLLOVER]:
        (root / f"s{size}").write_bytes(rng.randbytes(size))
    (root / "text.txt").write_bytes(text_content())
    for path in [root, *root.iterdir()]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    return root


def snapshot(directory):
    return sorted((p.name, p.stat().st_size, p.stat().st_mtime_ns) for p in directory.iterdir())


class HostRunner:
    """Runs the server program on this machine."""

    name = "host"

    def __init__(self, files):
        self.files = files

    def start(self, port, log):
        return server_process(server_command() + [str(self.files), str(port)], port, log)


class ChrootRunner:
    """Runs the packed executable in a minimal Debian system without Python."""

    name = "chroot"

    def __init__(self, files, stack):
        self.root = testkit.minimal_debian()
        self.exe = stack.enter_context(testkit.copied_into(self.root, Path(server_command()[0])))
        inner = stack.enter_context(testkit.copied_into(self.root, files))
        self.inner_files = inner
        self.files = self.root / inner.lstrip("/")

    def start(self, port, log):
        argv = testkit.chroot_command(self.root, [self.exe, self.inner_files, str(port)])
        return server_process(argv, port, log)


@pytest.fixture(scope="module", params=["host", "chroot"])
def runner(request, files):
    with contextlib.ExitStack() as stack:
        if request.param == "host":
            yield HostRunner(files)
            return
        if not is_packed(server_command()):
            pytest.skip("the run without Python needs the packed dist/configserver")
        yield ChrootRunner(files, stack)


@pytest.fixture(scope="module")
def served(runner, tmp_path_factory):
    """One server for the module's fetches; yields (runner, server process)."""
    port = free_port()
    log = tmp_path_factory.mktemp("log") / f"{runner.name}.log"
    with runner.start(port, log) as srv:
        yield runner, srv
        assert srv.proc.poll() is None, "the server ended while serving"


# --- fetches and uploads -------------------------------------------------------

@pytest.mark.parametrize("size", SIZES, ids=size_id)
@pytest.mark.parametrize("client", CLIENTS)
def test_fetch_byte_for_byte(served, tmp_path, client, size):
    runner, srv = served
    local = tmp_path / "got"
    run_client(client, srv.port, "get", f"s{size}", local)
    assert local.read_bytes() == (runner.files / f"s{size}").read_bytes()


@pytest.mark.parametrize("client", CLIENTS)
def test_fetch_past_65535_blocks(served, tmp_path, client):
    runner, srv = served
    if runner.name != "host":
        pytest.skip("one large fetch per client, by the server on this machine")
    local = tmp_path / "got"
    run_client(client, srv.port, "get", f"s{ROLLOVER}", local)
    assert local.read_bytes() == (runner.files / f"s{ROLLOVER}").read_bytes()


@pytest.mark.parametrize("client", [c for c, (_, text) in CLIENTS.items() if text])
def test_fetch_in_text_mode(served, tmp_path, client):
    _, srv = served
    local = tmp_path / "got.txt"
    run_client(client, srv.port, "get", "text.txt", local, text=True)
    assert local.read_bytes() == text_content()


@pytest.mark.parametrize("client", CLIENTS)
def test_upload_is_accepted_and_stored_nowhere(served, tmp_path, client):
    runner, srv = served
    source = tmp_path / "upload.bin"
    source.write_bytes(os.urandom(100000))
    remote = f"up-{client}"
    before = snapshot(runner.files)
    run_client(client, srv.port, "put", remote, source)
    assert snapshot(runner.files) == before
    log = srv.output_with(f"Write file: '{remote}' mode: ".encode())
    start = log.index(f"Write file: '{remote}' mode: ".encode())
    deadline = time.monotonic() + 10
    while b" Write done\n" not in log[start:] and time.monotonic() < deadline:
        time.sleep(0.01)
        log = srv.output()
    assert b" Write done\n" in log[start:]


# --- the server as a whole -----------------------------------------------------

def test_two_servers_on_two_ports_at_once(served, tmp_path):
    runner, first = served
    port = free_port()
    with runner.start(port, tmp_path / "second.log") as second:
        procs = [subprocess.Popen(["tftp", "-m", "octet", LOCAL, str(p), "-c", "get", "s100000",
                                   str(tmp_path / f"got{p}")], stdin=subprocess.DEVNULL)
                 for p in (first.port, second.port)]
        for p in procs:
            assert p.wait(60) == 0
        expected = (runner.files / "s100000").read_bytes()
        for p in (first.port, second.port):
            assert (tmp_path / f"got{p}").read_bytes() == expected
        assert b"Read file: 's100000'" in second.output()


def test_keeps_serving_after_a_burst_of_random_datagrams(served, tmp_path):
    runner, srv = served
    rng = random.Random(4)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as noise:
        for _ in range(3000):
            noise.sendto(rng.randbytes(rng.randrange(0, 700)), (LOCAL, srv.port))
    # A request sent while the burst is still queued may be dropped, and
    # tftp-hpa would resend it only after 5 s: wait until the server answers.
    wait_serving(srv.port, srv.proc, timeout=60)
    local = tmp_path / "got"
    run_client("tftp-hpa", srv.port, "get", "s100000", local)
    assert local.read_bytes() == (runner.files / "s100000").read_bytes()
    assert srv.proc.poll() is None
