"""Real TFTP clients against the server program, on loopback.

Debian's tftp-hpa, atftp, busybox tftp and curl (with and without its TFTP
options) fetch files of many sizes byte for byte, in text mode where they have
one, and upload files that the server must accept and never store (or, with
--uploads, store byte for byte); they also send the names devices send
(backslashes, absolute names, a prefix a map file drops).  The same
suite runs with the server on this machine and, for the packed executable,
inside a minimal Debian system without Python.  Each client fetches one file
just past 65,535 blocks, through the block-number rollover, from the server
on this machine (that each client handles the rollover with tftpd-hpa too is
shown by `bench/throughput --clients`).  Clients that ask for options (block
size, window) fetch sizes up to 40 MB; IPv6, a transfer port range and the
drop to another user are run with the program on this machine.
"""

import contextlib
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import testkit
from serverkit import (LOCAL, ServerProcess, free_port, is_packed, server_command, server_process,
                      wait_serving)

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


# Each client's command, and what it does with netascii: "converts" it back
# to the local line ends, "keeps" the bytes as sent, or has no text mode (None).
CLIENTS = {
    "tftp-hpa": (tftp_hpa, "converts"),
    "atftp": (atftp, "converts"),
    "busybox": (busybox, None),
    "curl": (curl(), "keeps"),
    "curl-no-options": (curl("--tftp-no-options"), "keeps"),
}


def atftp_options(*pairs):
    def command(port, op, remote, local, text=False):
        flag = "-g" if op == "get" else "-p"
        extra = [arg for pair in pairs for arg in ("--option", pair)]
        return ["atftp", *extra, flag, "-r", remote, "-l", local, LOCAL, str(port)], None
    return command


def busybox_blksize(size):
    def command(port, op, remote, local, text=False):
        flag = "-g" if op == "get" else "-p"
        return ["busybox", "tftp", "-b", str(size), flag, "-r", remote, "-l", local,
                LOCAL, str(port)], None
    return command


# Clients that ask for options, as firmware does.
OPTION_CLIENTS = {
    "curl-blksize-1468": curl("--tftp-blksize", "1468"),
    "curl-blksize-8192": curl("--tftp-blksize", "8192"),
    "busybox-blksize-1468": busybox_blksize(1468),
    "busybox-blksize-8192": busybox_blksize(8192),
    "atftp-blksize-8192": atftp_options("blksize 8192"),
    "atftp-blksize-1468-windowsize-8": atftp_options("blksize 1468", "windowsize 8"),
}
OPTION_SIZES = [0, 1, 1467, 1468, 1469, 8192, 8193, 100000, 40 * MB]


def run_client(name, port, op, remote, local, text=False, host=LOCAL):
    """Run one client transfer; fails the test when the client reports a failure."""
    make = CLIENTS[name][0] if name in CLIENTS else OPTION_CLIENTS[name]
    argv, script = make(port, op, remote, str(local), text)
    if host != LOCAL:
        argv = [host if arg == LOCAL else arg.replace(f"//{LOCAL}:", f"//[{host}]:")
                for arg in argv]
    if shutil.which(argv[0]) is None:
        testkit.unavailable(f"{argv[0]} is not installed (scripts/install-deps)")
    result = subprocess.run(argv, input=script, stdin=None if script else subprocess.DEVNULL,
                            capture_output=True, timeout=FETCH_TIMEOUT + 20)
    said = (result.stdout + result.stderr).decode(errors="replace")
    # tftp-hpa exits 0 after an ERROR reply, so its words count too.
    assert result.returncode == 0 and "rror" not in said, f"{name} failed: {said.strip()}"


# --- what is served ------------------------------------------------------------

def text_content(line_end=b"\n"):
    return b"".join(b"option-%05d = value %d%s" % (i, i * 7, line_end) for i in range(5000))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The served directory: one file per size and a text file; world-readable."""
    root = tmp_path_factory.mktemp("served")
    rng = random.Random(69)
    for size in sorted(set(SIZES + [ROLLOVER] + OPTION_SIZES)):
        (root / f"s{size}").write_bytes(rng.randbytes(size))
    (root / "text.txt").write_bytes(text_content())
    (root / "crlf.txt").write_bytes(text_content(b"\r\n"))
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


@pytest.mark.parametrize("name", ["text.txt", "crlf.txt"])
@pytest.mark.parametrize("client", [c for c, (_, text) in CLIENTS.items() if text])
def test_fetch_in_text_mode(served, tmp_path, client, name):
    # Sent as netascii, a text arrives as it is at a client that converts it
    # back: a file with CR LF line ends keeps its CRs.
    runner, srv = served
    local = tmp_path / "got.txt"
    run_client(client, srv.port, "get", name, local, text=True)
    content = (runner.files / name).read_bytes()
    if CLIENTS[client][1] == "keeps":
        content = content.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")
    assert local.read_bytes() == content


@pytest.mark.parametrize("size", OPTION_SIZES, ids=size_id)
@pytest.mark.parametrize("client", OPTION_CLIENTS)
def test_fetch_with_options_byte_for_byte(served, tmp_path, client, size):
    runner, srv = served
    if runner.name != "host":
        pytest.skip("options are the same protocol code on this machine and without Python")
    local = tmp_path / "got"
    run_client(client, srv.port, "get", f"s{size}", local)
    assert local.read_bytes() == (runner.files / f"s{size}").read_bytes()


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
        assert b"Read file: 's100000'" in second.output_with(b"Read file: 's100000'")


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


# --- addresses, ports and privileges ---------------------------------------------

def start_host_server(files, tmp_path, *options):
    port = free_port()
    argv = server_command() + [*options, str(files), str(port)]
    return server_process(argv, port, tmp_path / "log"), port


def test_ipv6_and_ipv4_on_one_socket_by_default(files, tmp_path):
    if not socket.has_ipv6:
        pytest.skip("no IPv6 on this machine")
    context, port = start_host_server(files, tmp_path)
    with context:
        for host in ("127.0.0.1", "::1"):
            local = tmp_path / f"got-{host}"
            run_client("tftp-hpa", port, "get", "s100000", local, host=host)
            assert local.read_bytes() == (files / "s100000").read_bytes()
            run_client("curl-blksize-1468", port, "get", "s513", local, host=host)
            assert local.read_bytes() == (files / "s513").read_bytes()


def test_address_binds_one_address_only(files, tmp_path):
    if not socket.has_ipv6:
        pytest.skip("no IPv6 on this machine")
    port = free_port()
    srv = ServerProcess(server_command() + ["--address", "::1", str(files), str(port)],
                        port, tmp_path / "log")
    try:
        local = tmp_path / "got"
        deadline = time.monotonic() + 15
        while not srv.output_with(b"Running as", timeout=0.1).count(b"\n") >= 3:
            assert time.monotonic() < deadline and srv.proc.poll() is None
        run_client("atftp", port, "get", "s513", local, host="::1")
        assert local.read_bytes() == (files / "s513").read_bytes()
        # IPv4 127.0.0.1 at that port is not the server's.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as v4:
            v4.bind((LOCAL, port))
    finally:
        srv.stop()


def test_port_range_gives_the_transfer_ports(files, tmp_path):
    low = free_port()
    high = low + 3 if low + 3 <= 65535 else low
    context, port = start_host_server(files, tmp_path, "--port-range", f"{low}:{high}")
    seen = set()
    with context:
        for _ in range(6):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
                c.settimeout(5)
                c.sendto(b"\0\1s513\0octet\0", (LOCAL, port))
                pkt, addr = c.recvfrom(600)
                assert pkt[:4] == b"\0\3\0\1"
                c.sendto(b"\0\4\0\1", addr)
                pkt, addr = c.recvfrom(600)
                c.sendto(b"\0\4\0\2", addr)
                seen.add(addr[1])
    assert seen and all(low <= p <= high for p in seen), seen


def test_user_drops_privileges_once_the_port_is_bound(files, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("only root can change its user")
    # A root that nobody may read, beside the test's private directories.
    served = Path(tempfile.mkdtemp(prefix="configserver-user-"))
    stack = contextlib.ExitStack()
    stack.callback(shutil.rmtree, served, True)
    served.chmod(0o755)
    (served / "f").write_bytes(b"for nobody")
    (served / "f").chmod(0o644)
    (served / "root-only").write_bytes(b"secret")
    (served / "root-only").chmod(0o600)
    context, port = start_host_server(served, tmp_path, "--user", "nobody")
    with stack, context as srv:
        local = tmp_path / "got"
        run_client("tftp-hpa", port, "get", "f", local)
        assert local.read_bytes() == b"for nobody"
        # A file the user may not read is refused as what it is.
        said = subprocess.run(["tftp", "-m", "octet", LOCAL, str(port), "-c", "get", "root-only",
                               str(tmp_path / "no")], capture_output=True, timeout=30).stdout
        assert said.strip() == b"Error code 2: Access violation"
        # The process that serves (the packed launcher's child) is nobody's.
        status = [open(f"/proc/{pid}/status").read() for pid in _pids(srv.proc.pid)]
        serving = [text for text in status if "\nUid:\t65534\t65534\t65534\t65534\n" in text]
        assert serving, status
        groups = [line.split()[1:] for text in serving for line in text.splitlines()
                  if line.startswith("Groups:")]
        assert groups and all(g == [] for g in groups), groups
        assert b"Running as user nobody (uid 65534, gid 65534)" in srv.output()
        line = b"Read file: 'root-only' mode: octet, Access violation (Permission denied)\n"
        assert line in srv.output_with(line)


def _pids(pid):
    found = [pid]
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        return found
    for child in map(int, children):
        found += _pids(child)
    return found


def test_no_options_serves_plain_rfc_1350(files, tmp_path):
    context, port = start_host_server(files, tmp_path, "--no-options")
    with context:
        for client in ("curl-blksize-8192", "atftp-blksize-1468-windowsize-8"):
            local = tmp_path / "got"
            run_client(client, port, "get", "s100000", local)
            assert local.read_bytes() == (files / "s100000").read_bytes()
        # What the clients got, seen by a scripted one: DATA 1 of 512 bytes, no OACK.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
            c.settimeout(5)
            c.sendto(b"\0\1s100000\0octet\0blksize\x008192\0", (LOCAL, port))
            pkt, addr = c.recvfrom(70000)
            assert pkt[:4] == b"\0\3\0\1" and len(pkt) == 516
            c.sendto(b"\0\5\0\0done\0", addr)


# --- names and uploads as devices send them ---------------------------------------

@pytest.fixture
def boot_root(tmp_path):
    root = tmp_path / "srv"
    (root / "boot").mkdir(parents=True)
    (root / "boot" / "pxelinux.0").write_bytes(os.urandom(26579))
    (tmp_path / "map").write_text("# the prefix some PXE menus add\nri ^/?tftpboot/ /\n")
    return root


@pytest.mark.parametrize("client, name", [
    ("tftp-hpa", "boot\\pxelinux.0"),              # as Windows-made PXE menus send it
    ("curl", "boot%5Cpxelinux.0"),
    ("atftp", "/boot/pxelinux.0"),                  # absolute, as PXE configurations say
    ("busybox", "/TFTPBOOT/boot\\pxelinux.0"),      # the map file drops the prefix
])
def test_names_that_real_clients_send(boot_root, tmp_path, client, name):
    context, port = start_host_server(boot_root, tmp_path, "--root-relative",
                                      "--map-file", str(tmp_path / "map"))
    with context:
        local = tmp_path / "got"
        run_client(client, port, "get", name, local)
        assert local.read_bytes() == (boot_root / "boot" / "pxelinux.0").read_bytes()
        said = subprocess.run(["tftp", "-m", "octet", LOCAL, str(port), "-c", "get",
                               "..\\..\\" + name, str(tmp_path / "no")],
                              capture_output=True, timeout=30).stdout
        assert said.strip() == b"Error code 2: Access violation"


@pytest.mark.parametrize("client", CLIENTS)
def test_uploads_stored_byte_for_byte(files, tmp_path, client):
    into = tmp_path / "uploads"
    into.mkdir()
    source = tmp_path / "backup.cfg"
    source.write_bytes(os.urandom(100000))
    context, port = start_host_server(files, tmp_path, "--uploads", str(into))
    with context:
        run_client(client, port, "put", "switch1.cfg", source)
        assert (into / "switch1.cfg").read_bytes() == source.read_bytes()
        # The name is taken now: a second upload is refused and changes nothing.
        other = tmp_path / "other.cfg"
        other.write_bytes(b"other")
        said = subprocess.run(["tftp", "-m", "octet", LOCAL, str(port), "-c", "put",
                               str(other), "switch1.cfg"], capture_output=True, timeout=30)
    assert said.stdout.strip() == b"Error code 6: File already exists"
    assert (into / "switch1.cfg").read_bytes() == source.read_bytes()
    assert sorted(p.name for p in into.iterdir()) == ["switch1.cfg"]


def test_no_uploads_refuses_them(files, tmp_path):
    source = tmp_path / "up"
    source.write_bytes(b"x" * 1000)
    context, port = start_host_server(files, tmp_path, "--no-uploads")
    before = snapshot(files)
    with context:
        said = subprocess.run(["tftp", "-m", "octet", LOCAL, str(port), "-c", "put",
                               str(source), "up"], capture_output=True, timeout=30).stdout
    assert said.strip() == b"Error code 2: Access violation"
    assert snapshot(files) == before
