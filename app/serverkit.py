"""Shared pieces of the server's tests: a scripted UDP client, in-process
servers on loopback, and the server executable that end-to-end tests run."""

import contextlib
import errno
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


# --- a client on a lossy network ------------------------------------------------

class Lost(Exception):
    """A LossyClient gave up, or was answered with an ERROR."""


# Loss and duplicate patterns: each one, given the window, names what is lost
# as LossyClient takes it (DATA packets and ACKs as (block number, copy), copy
# 0 being the first sending), for a file of LOSSY_BLOCKS blocks.
LOSSY_BLOCKS = 41
LOSS_PATTERNS = {
    "a lost block": lambda w: dict(lose={(7, 0)}),
    "a window's last block lost": lambda w: dict(lose={(2 * w, 0)}),
    "a block lost twice": lambda w: dict(lose={(7, 0), (7, 1)}),
    "three lost blocks": lambda w: dict(lose={(2, 0), (5, 0), (17, 0)}),
    "the last block lost": lambda w: dict(lose={(LOSSY_BLOCKS, 0)}),
    "a lost ACK": lambda w: dict(lose_acks={(2 * w, 0)}),
    "a lost block and a lost ACK": lambda w: dict(lose={(3, 0)}, lose_acks={(3 * w, 0)}),
    "every packet twice, a lost block": lambda w: dict(lose={(7, 0)}, duplicate=True),
}


def lossy_content():
    """A file of LOSSY_BLOCKS blocks of 512 bytes, the last one short."""
    return bytes(range(256)) * (2 * (LOSSY_BLOCKS - 1)) + b"tail"


class LossyClient:
    """A TFTP client whose network loses the packets a pattern names.

    It reads or uploads one file with a window of `window` blocks (asked for
    with windowsize when above 1) and 512-byte blocks, as an RFC 7440 client
    does: a reader acknowledges each window's last block, the last block of
    the file, the last block before a gap (once per gap) and a repeated last
    block; an uploader sends a window after each ACK.  While nothing new
    arrives it repeats its last packet (its last ACK, or the window) every
    `repeat` seconds, as iPXE-like clients do, and it gives up after
    `give_up` seconds.

    `lose` names the DATA packets that are lost, as (block number, copy):
    copy 0 is the block's first sending, 1 its first resend, and so on.
    `lose_acks` names the ACKs that are lost the same way.  `duplicate`
    sends every packet of the client twice.  `asked` adds option fields to
    the request.
    """

    def __init__(self, addr, window=1, repeat=None, lose=(), lose_acks=(), duplicate=False,
                 give_up=20.0, asked=b""):
        self.addr = addr
        self.window = window
        self.repeat = repeat
        self.lose = set(lose)
        self.lose_acks = set(lose_acks)
        self.duplicate = duplicate
        self.give_up = give_up
        self.asked = asked
        self.sent = {}          # how often each (opcode, number) went out
        self.seen = {}          # how often each (opcode, number) arrived
        self.sock = socket.socket(socket.AF_INET6 if ":" in addr[0] else socket.AF_INET,
                                  socket.SOCK_DGRAM)
        self.sock.bind((addr[0], 0))
        self.peer = None

    def read(self, name, mode=b"octet"):
        """Read `name`; returns (its bytes, the seconds it took)."""
        start = time.monotonic()
        self._request(rrq(name, mode, self._options()))
        blocks, expected, count, gapped = [], 1, 0, False
        last_ack = None
        while True:
            pkt = self._next(start, lambda: last_ack is not None and self._send(last_ack, ACK))
            opcode, number = struct.unpack_from("!hH", pkt)
            if opcode == OACK and not blocks:
                last_ack = 0
                self._send(0, ACK)
                continue
            if opcode != DATA or self._lost(DATA, number):
                continue
            payload = pkt[4:]
            if number == expected & 0xFFFF:
                blocks.append(payload)
                expected += 1
                count += 1
                gapped = False
                if count == self.window or len(payload) < 512:
                    count = 0
                    last_ack = number
                    self._send(number, ACK)
                if len(payload) < 512:
                    return b"".join(blocks), time.monotonic() - start
            elif 0 < (number - expected) & 0xFFFF < self.window and not gapped:
                gapped, count = True, 0
                last_ack = (expected - 1) & 0xFFFF
                self._send(last_ack, ACK)
            elif number == (expected - 1) & 0xFFFF and blocks:
                count = 0
                last_ack = number
                self._send(number, ACK)

    def upload(self, name, content, mode=b"octet"):
        """Upload `content` as `name`; returns the seconds it took."""
        start = time.monotonic()
        blocks = [content[i:i + 512] for i in range(0, len(content), 512)]
        if len(content) % 512 == 0:
            blocks.append(b"")
        self._request(wrq(name, mode, self._options()))
        at = None  # the first block not acknowledged, once the transfer answered

        def send_window():
            for i in range(at, min(at + self.window, len(blocks))):
                self._send(i + 1, DATA, blocks[i])

        while True:
            pkt = self._next(start, lambda: at is not None and send_window())
            opcode, number = struct.unpack_from("!hH", pkt)
            if at is None:
                if opcode == OACK or (opcode, number) == (ACK, 0):
                    at = 0
                    send_window()
                continue
            if opcode == ACK and not self._lost(ACK, number):
                taken = (number - 1 - at) & 0xFFFF
                if taken < self.window:
                    at += taken + 1
                if at == len(blocks):
                    return time.monotonic() - start
                send_window()  # the next window, or this one again on a repeated ACK
            elif opcode == OACK:
                send_window()  # the OACK again: the first window was lost

    def close(self):
        self.sock.close()

    def _options(self):
        return self.asked + (options(windowsize=self.window) if self.window > 1 else b"")

    def _request(self, pkt):
        self.sock.sendto(pkt, self.addr)

    def _next(self, start, again):
        # The next packet from the transfer; `again` repeats the client's last
        # packet whenever `repeat` seconds pass with nothing new.
        while True:
            left = start + self.give_up - time.monotonic()
            if left <= 0:
                raise Lost("gave up after %.1f s" % self.give_up)
            self.sock.settimeout(min(left, self.repeat or left))
            try:
                pkt, addr = self.sock.recvfrom(70000)
            except socket.timeout:
                if self.repeat:
                    again()
                continue
            if self.peer is None:
                self.peer = addr
            if addr != self.peer or len(pkt) < 4:
                continue
            if pkt[:2] == struct.pack("!h", ERR):
                raise Lost("answered with ERROR %d %r" % struct.unpack_from("!h", pkt, 2)
                           + (pkt[4:-1],))
            return pkt

    def _lost(self, opcode, number):
        # Whether this arrival of (opcode, number) is one the pattern loses.
        copy = self.seen.get((opcode, number), 0)
        self.seen[opcode, number] = copy + 1
        return (number, copy) in (self.lose if opcode == DATA else self.lose_acks)

    def _send(self, number, opcode, payload=b""):
        copy = self.sent.get((opcode, number), 0)
        self.sent[opcode, number] = copy + 1
        lost = self.lose_acks if opcode == ACK else self.lose
        if (number, copy) in lost:
            return
        pkt = struct.pack("!hH", opcode, number & 0xFFFF) + payload
        for _ in range(2 if self.duplicate else 1):
            self.sock.sendto(pkt, self.peer)


# --- hostile clients ---------------------------------------------------------------

# What hostile clients ask for: the largest blocks and windows there are.
HOSTILE_OPTIONS = b"blksize\x0065464\x00windowsize\x0065535\x00tsize\x000\x00"
HOSTILE_KINDS = ("window", "oack", "upload")


def hostile_clients(kind, count, addr, name=b"big.bin", wait=20.0):
    """Start `count` hostile clients of `kind` against the server at `addr`,
    each on a UDP socket of its own; returns their sockets (keep them open)
    and how many got their transfer going within `wait` seconds.

    "window" asks for the largest blocks and window, answers the OACK with
    ACK 0 and falls silent, so that the server sends a whole window and
    waits; "oack" never answers the OACK; "upload" uploads with the same
    options, sends one full block and falls silent.  The requests go out in
    small bursts, and a client whose request was dropped (the listening
    socket's buffer overflows) asks again after a second, as a real client
    would.
    """
    import selectors
    socks = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((addr[0], 0))
        sock.setblocking(False)
        socks.append(sock)
    request = (wrq(b"up.bin") if kind == "upload" else rrq(name)) + HOSTILE_OPTIONS
    answer = {"window": ack(0), "upload": data(1, bytes(65464)), "oack": None}[kind]
    asked = {}           # socket -> when it last sent its request
    started = 0
    with selectors.DefaultSelector() as sel:
        todo = list(socks)
        deadline = time.monotonic() + wait
        while (todo or asked) and time.monotonic() < deadline:
            for sock in todo[:50]:
                try:
                    sock.sendto(request, addr)
                except BlockingIOError:
                    continue
                if sock not in asked:
                    sel.register(sock, selectors.EVENT_READ)
                asked[sock] = time.monotonic()
            del todo[:50]
            for key, _ in sel.select(0.005):
                sock = key.fileobj
                try:
                    pkt, peer = sock.recvfrom(70000)
                except BlockingIOError:
                    continue
                if pkt[:2] != b"\0\6":
                    continue
                if answer is not None:
                    sock.sendto(answer, peer)
                sel.unregister(sock)
                del asked[sock]
                started += 1
            now = time.monotonic()
            todo += [s for s, when in asked.items() if now - when > 1.0 and s not in todo]
    return socks, started


# --- in-process servers ------------------------------------------------------

class Generated:
    """A read-only stream of `size` bytes that is never held in memory: byte
    i is i mod 256, so that any block can be checked where it arrives."""

    def __init__(self, size):
        self.size = size
        self.at = 0
        self.block = bytes(range(256)) * 257

    def read(self, n):
        n = max(0, min(n, self.size - self.at))
        start = self.at % 256
        out = (self.block * (n // len(self.block) + 1))[start:start + n] if n else b""
        self.at += n
        return out

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        self.at = offset + (self.at if whence == 1 else self.size if whence == 2 else 0)
        return self.at

    def tell(self):
        return self.at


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


def free_port():
    """Return a UDP port that nothing uses, below the range from which the
    system gives ports to sockets that it binds itself: a server started on
    it a moment later does not find it taken by some transfer's socket (of
    this machine's other test runs, say) that went out in between."""
    low = _ephemeral_low()
    for _ in range(100):
        port = random.randrange(max(1024, low - 10000), low)
        if _unused(port):
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LOCAL, 0))
        return s.getsockname()[1]


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _unused(port):
    # Whether the port is free on every address, IPv4 and IPv6 alike.
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", port))
        return True
    except OSError as exc:
        if exc.errno == errno.EADDRINUSE:
            return False
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("", port))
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
        try:
            wait_serving(port, srv.proc)
        except pytest.fail.Exception as exc:
            pytest.fail(f"{exc}; its output:\n{srv.output()[-3000:].decode(errors='replace')}")
        yield srv
    finally:
        srv.stop()
