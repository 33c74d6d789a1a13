"""Shared pieces of the server's tests: a scripted UDP client, in-process
servers on loopback, and the server executable that end-to-end tests run."""

import contextlib
import io
import os
import random
import shlex
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

APP = Path(__file__).resolve().parent
REPO = APP.parent
sys.path.insert(0, str(APP))
sys.path.insert(0, str(REPO / "tools"))

import tftp  # noqa: E402
from console import CONSOLE  # noqa: E402

PACKED = REPO / "dist/configserver"
LOCAL = "127.0.0.1"
RRQ, WRQ, DATA, ACK, ERR = 1, 2, 3, 4, 5


# --- packets -------------------------------------------------------------------

def rrq(name, mode=b"octet", tail=b""):
    return struct.pack("!h", RRQ) + name + b"\0" + mode + b"\0" + tail


def wrq(name, mode=b"octet", tail=b""):
    return struct.pack("!h", WRQ) + name + b"\0" + mode + b"\0" + tail


def data(block, payload):
    return struct.pack("!hH", DATA, block & 0xFFFF) + payload


def ack(block):
    return struct.pack("!hH", ACK, block & 0xFFFF)


def error(num, text):
    return struct.pack("!hh", ERR, num) + text


OACK = 6


def options(**values):
    """The option fields of a request: name NUL value NUL, in the order given."""
    return b"".join(b"%s\0%s\0" % (k.encode(), str(v).encode()) for k, v in values.items())


def parse_oack(pkt):
    """Return the options of an OACK packet as {name: value} (texts)."""
    assert pkt[:2] == b"\0\6", pkt[:4]
    fields = pkt[2:].split(b"\0")[:-1]
    return {fields[i].decode(): fields[i + 1].decode() for i in range(0, len(fields), 2)}


def decode(pkt):
    """Return (opcode, number, rest) of a received packet."""
    opcode, number = struct.unpack("!hH", pkt[:4])
    return opcode, number, pkt[4:]


class Client:
    """A scripted TFTP peer: one UDP socket on 127.0.0.1."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOCAL, 0))
        self.peer = None  # the transfer's address, learnt from its first packet

    def send(self, pkt, addr=None):
        """Send to the transfer, or to addr (a new request: its transfer is learnt anew)."""
        if addr is not None:
            self.peer = None
        self.sock.sendto(pkt, addr or self.peer)

    def recv(self, timeout=2.0):
        """Return (packet, sender); the first sender becomes `peer`. Fails on silence."""
        self.sock.settimeout(timeout)
        try:
            pkt, addr = self.sock.recvfrom(70000)
        except socket.timeout:
            pytest.fail(f"nothing arrived within {timeout} s")
        if self.peer is None:
            self.peer = addr
        return pkt, addr

    def expect(self, opcode, number=None, payload=None, timeout=2.0):
        """Receive one packet from the transfer and check it; returns its payload."""
        pkt, addr = self.recv(timeout)
        assert addr == self.peer
        got = decode(pkt)
        assert got[0] == opcode, f"expected opcode {opcode}, got {got}"
        if number is not None:
            assert got[1] == number & 0xFFFF
        if payload is not None:
            assert got[2] == payload
        return got[2]

    def expect_error(self, number, text, timeout=2.0):
        self.expect(ERR, number, text.encode() + b"\0", timeout)

    def silent(self, seconds):
        """Return True when nothing arrives for `seconds`."""
        self.sock.settimeout(seconds)
        try:
            self.sock.recvfrom(70000)
        except socket.timeout:
            return True
        return False

    def drained(self):
        """Return True when nothing is waiting to be received, without waiting.

        On loopback a datagram is queued at the receiver before sendto
        returns, so once the sending transfer has ended this is its last word.
        """
        self.sock.setblocking(False)
        try:
            self.sock.recvfrom(70000)
        except BlockingIOError:
            return True
        finally:
            self.sock.setblocking(True)
        return False

    def close(self):
        self.sock.close()


def console(capsys, expected, timeout=5.0):
    """Return the console output once it is as long as `expected` (or at the timeout).

    The console's own thread writes what the transfers report, a moment after
    they report it; a loaded machine may take a while to run that thread.
    """
    out = ""
    deadline = time.monotonic() + timeout
    while True:
        out += capsys.readouterr().out
        if len(out) >= len(expected) or time.monotonic() > deadline:
            return out
        time.sleep(0.005)


# --- in-process servers ------------------------------------------------------

class Generated:
    """A read-only stream of `size` bytes that is never held in memory."""

    def __init__(self, size):
        self.left = size
        self.block = bytes(range(256)) * 2

    def read(self, n):
        n = min(n, self.left)
        self.left -= n
        return (self.block * (n // 512 + 1))[:n]


class Sink(io.BytesIO):
    """An upload's data, kept when the connection closes its file."""

    kept = None

    def close(self):
        self.kept = self.getvalue()
        super().close()

    def getvalue(self):
        return self.kept if self.closed else super().getvalue()


class Recorder:
    """What the served connections saw: requests, the data of uploads, and how
    many connections have ended."""

    def __init__(self):
        self.requests = []
        self.uploads = []
        self.files = {}
        self.ended = 0
        self._cond = threading.Condition()

    def end(self):
        with self._cond:
            self.ended += 1
            self._cond.notify_all()

    def wait_ended(self, count=1, timeout=10.0):
        """Wait until `count` connections have returned from connect(); fails otherwise."""
        with self._cond:
            if not self._cond.wait_for(lambda: self.ended >= count, timeout):
                pytest.fail(f"{self.ended} of {count} transfers ended within {timeout} s")


# The connections' wait in the in-process tests, instead of 2 s: short, yet long
# enough that a busy machine running other suites does not blur one wait into
# the next.
WAIT = 0.5


def connection_kind(recorder, timeout=WAIT, base=tftp.TFTPConnection, first_block=0):
    """Return a connection kind with a short wait that serves recorder.files.

    With first_block, a transfer numbers its blocks as if it had already
    passed that many: a rollover is reached in a few packets.
    """

    class Served(base):
        def __init__(self, host="", port=0):
            base.__init__(self, host, port, timeout=timeout)

        def connect(self, addr, data):
            try:
                base.connect(self, addr, data)
            finally:
                recorder.end()

        def handleRRQ(self, pkt):
            self.blockNumber = first_block
            base.handleRRQ(self, pkt)

        def handleWRQ(self, pkt):
            self.blockNumber = first_block
            base.handleWRQ(self, pkt)

        def readRequest(self, filename, mode):
            recorder.requests.append((RRQ, filename, mode))
            content = recorder.files.get(filename, b"")
            if isinstance(content, int):
                return Generated(content)
            if isinstance(content, Path):
                return open(content, "rb")
            return io.BytesIO(content)

        def writeRequest(self, filename, mode):
            recorder.requests.append((WRQ, filename, mode))
            sink = Sink()
            recorder.uploads.append(sink)
            return sink

    return Served


@contextlib.contextmanager
def running_server(conn, srcports=None, **options):
    """Run a TFTPServer on a free loopback port in a thread; yields the server."""
    server = tftp.TFTPServer(LOCAL, 0, conn, srcports, **options)
    server.port = server.sock.getsockname()[1]
    thread = threading.Thread(target=_serve, args=(server,), daemon=True)
    thread.start()
    try:
        yield server
    finally:
        # shutdown wakes the blocked receive; the closed socket then ends forever().
        with contextlib.suppress(OSError):
            server.sock.shutdown(socket.SHUT_RDWR)
        server.sock.close()
        thread.join(5)


def _serve(server):
    with contextlib.suppress(OSError):
        server.forever()


# --- the server executable -----------------------------------------------------

def server_command():
    """Return the argv prefix that runs the configuration server.

    $CONFIGSERVER_CMD, else dist/configserver when built, else Debian's
    interpreter on app/configserver.py.  Under CI the packed one must exist.
    """
    if os.environ.get("CONFIGSERVER_CMD"):
        return shlex.split(os.environ["CONFIGSERVER_CMD"])
    if PACKED.is_file():
        return [str(PACKED)]
    if os.environ.get("CI"):
        pytest.fail(f"{PACKED} is missing: CI tests the packed server (run `make`)")
    return ["/usr/bin/python3", str(APP / "configserver.py")]


def is_packed(cmd):
    return len(cmd) == 1


# Ports a test server is given: below the range the system hands out to
# sockets that bind no port of their own (net.ipv4.ip_local_port_range), so
# that no client or transfer socket of any process on the machine takes the
# port between its choice and the server's bind.
_PORTS = range(16384, 32768)


def free_port():
    """Return a UDP port that is free on every address, IPv4 and IPv6."""
    rng = random.SystemRandom()
    for _ in range(500):
        port = rng.choice(_PORTS)
        if _bindable(port):
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LOCAL, 0))
        return s.getsockname()[1]


def _bindable(port):
    # A dual-stack bind to "::" fails if any socket holds the port, as the
    # server's own default bind does.
    family, host = (socket.AF_INET6, "::") if socket.has_ipv6 else (socket.AF_INET, "")
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind((host, port))
        return True
    except OSError:
        return False


def wait_serving(port, proc=None, timeout=15.0):
    """Wait until something answers TFTP requests on the port; fails otherwise."""
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        while time.monotonic() < deadline:
            if proc is not None and proc.poll() is not None:
                pytest.fail(f"the server ended with status {proc.returncode}")
            s.sendto(rrq(b"probe-for-a-missing-file"), (LOCAL, port))
            with contextlib.suppress(OSError):
                s.recvfrom(600)
                return
    pytest.fail(f"nothing serves on port {port}")


class ServerProcess:
    """A running server process whose console output goes to a file."""

    def __init__(self, argv, port, log):
        self.port = port
        self.log = log
        with open(log, "wb") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        return self.log.read_bytes()

    def output_with(self, text, timeout=10.0):
        """Return the output once it holds `text` (or at the timeout): the
        console's thread writes a report a moment after the transfer made it."""
        deadline = time.monotonic() + timeout
        while text not in self.output() and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.output()

    def interrupt(self, timeout=10):
        """Send Ctrl-C to the server's process group; returns its exit status."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 2)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
            pytest.fail("the server did not end on Ctrl-C")

    def stop(self):
        with contextlib.suppress(ProcessLookupError):
            self.interrupt()


@contextlib.contextmanager
def server_process(argv, port, log):
    """Start a server process and wait until it serves on port; stops it afterwards."""
    srv = ServerProcess(argv, port, log)
    try:
        wait_serving(port, srv.proc)
        yield srv
    finally:
        srv.stop()
