"""Property tests of single transfers: a live client over a faulty network
against a real connection on loopback.

The client behaves as an RFC 7440 client does (it acknowledges each window,
reports a gap once, acknowledges a repeated last block again) and repeats
its last packet on a timer of its own, faster or slower than the server's.
Its network loses, duplicates, reorders and delays packets in both
directions, beside strangers, stale and stray packets, and in some runs
hostile ones (errors, garbage, lies, requests).

Every socket call of the connection under test is logged (the socket is still
a real UDP socket), so that the properties are checked on what it did, not
only on what the client happened to see:

- safety: no exception escapes a transfer, and none ends it as a server
  failure; every DATA carries exactly its block's bytes (netascii: the
  line-end translation), new blocks go out in order and never beyond a
  window past the last block acknowledged; an ACK of an upload names only a
  block that arrived, with all before it; an upload holds exactly what was
  sent; nothing is sent after the client's ERROR, and a stranger's ERROR
  gets no answer; one event (a packet, a wait that ran out) is followed by
  at most a window of packets, and no wait runs out before its time;
- liveness: a transfer whose faults its retries can absorb finishes within
  a bound, whatever the client repeats;
- every transfer ends, closing its socket and its file, and gives back its
  thread at the listener, which never runs more than its limit.

Every test makes its connection through `connection_kinds()`, so that
another implementation of the connection runs the same properties:
TFTP_CONNECTION and TFTP_SERVED_CONNECTION ("module:Class") name it.  The
run's size comes from TFTP_PROPS_EXAMPLES (`make fuzz-long` raises it);
TFTP_PROPS_SHRINK=0 reports a failing example as found, unshrunk.
"""

import contextlib
import importlib
import io
import os
import random
import socket
import struct
import tempfile
import threading
import time

import pytest

# Hypothesis keeps what it caches outside the tree.
os.environ.setdefault("HYPOTHESIS_STORAGE_DIRECTORY",
                      os.path.join(tempfile.gettempdir(), "hypothesis-storage"))

from hypothesis import HealthCheck, Phase, event, given, settings, strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, invariant, multiple, rule

import configserver
import tftp
from serverkit import LOCAL, Client, Recorder, Sink, connection_kind, rrq, running_server

ACK_WAIT = 0.1   # the connection's wait for its peer
RETRY = 5
EXAMPLES = int(os.environ.get("TFTP_PROPS_EXAMPLES", "60"))
PHASES = [Phase.explicit, Phase.reuse, Phase.generate]
if os.environ.get("TFTP_PROPS_SHRINK", "1") != "0":
    PHASES.append(Phase.shrink)
PROFILE = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=EXAMPLES <= 60,
                   phases=PHASES,
                   suppress_health_check=[HealthCheck.function_scoped_fixture,
                                          HealthCheck.too_slow, HealthCheck.data_too_large])

RRQ, WRQ, DATA, ACK, ERR, OACK = 1, 2, 3, 4, 5, 6
U16 = struct.Struct("!H")

# What the client's network does with one packet, or what the client does
# beside it.  Benign faults leave a correct server able to finish; the
# costly ones among them may each cost it a wait; hostile ones may end the
# transfer early.
COSTLY = ["lose", "hold", "ackloss", "late", "swap"]
BENIGN = ["ok", "ok", "ok", "dup", "echo", "stale", "stranger", "wrongdir", "lose"] + COSTLY
HOSTILE = ["error", "garbage", "lie", "request"]
# How late a late packet comes, in waits of the server.
LATE = (0.3, 1.5)
# The client's own timer, in waits of the server (None: it never repeats).
REPEATS = [None, 0.3, 0.6, 1.5]
# Which of them a run draws: a client faster than the server most often.
REPEAT_DRAWS = [None, 0.3, 0.3, 0.6, 1.5]
# Costly faults that the server's retries always absorb (a late packet may
# cost two waits).
ABSORBED = (RETRY - 1) // 2


def netascii(raw):
    return raw.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")


def from_netascii(text):
    return text.replace(b"\r\n", b"\n").replace(b"\r\0", b"\r")


# --- the connection under test -------------------------------------------------

def _named(variable, default):
    name = os.environ.get(variable)
    if not name:
        return default
    module, _, attr = name.partition(":")
    return getattr(importlib.import_module(module), attr)


def connection_kinds():
    """The connection kinds under test: (the protocol's, the application's)."""
    return (_named("TFTP_CONNECTION", tftp.TFTPConnection),
            _named("TFTP_SERVED_CONNECTION", configserver.MyTFTP))


PLAIN, SERVED = connection_kinds()


class Logged:
    """A real socket whose sends and receives are written to a shared log."""

    def __init__(self, sock, log):
        self._sock = sock
        self._log = log

    def sendto(self, pkt, addr):
        self._log.append(("send", time.monotonic(), bytes(pkt), addr))
        return self._sock.sendto(pkt, addr)

    def recvfrom(self, size):
        try:
            got = self._sock.recvfrom(size)
        except BlockingIOError:
            self._log.append(("timeout", time.monotonic(), None, None))
            raise
        self._log.append(("recv", time.monotonic(), got[0], got[1]))
        return got

    def recvfrom_into(self, buffer, nbytes=0, flags=0):
        try:
            n, addr = self._sock.recvfrom_into(buffer, nbytes, flags)
        except BlockingIOError:
            self._log.append(("timeout", time.monotonic(), None, None))
            raise
        if not flags & socket.MSG_PEEK:
            self._log.append(("recv", time.monotonic(), bytes(buffer[:n]), addr))
        return n, addr

    def __getattr__(self, name):
        return getattr(self._sock, name)


class Run:
    """One connection of kind `base` in a thread, and the peer's sockets."""

    def __init__(self, base, content, first_block=0):
        self.log = []
        self.failures = []
        self.files = []
        self.upload = Sink()
        run = self

        class Conn(base):
            def __init__(self):
                base.__init__(self, LOCAL, 0, timeout=ACK_WAIT, retry=RETRY)
                self.sock = Logged(self.sock, run.log)

            def handleRRQ(self, pkt):
                self.blockNumber = first_block
                base.handleRRQ(self, pkt)
                run.files.append(self.file)

            def handleWRQ(self, pkt):
                self.blockNumber = first_block
                base.handleWRQ(self, pkt)

            def readRequest(self, filename, mode):
                if base is PLAIN:
                    return io.BytesIO(content)
                return base.readRequest(self, filename, mode)

            def writeRequest(self, filename, mode):
                base.writeRequest(self, filename, mode)
                return run.upload

            def reportFailure(self, exc):
                run.failures.append(exc)
                base.reportFailure(self, exc)

        self.conn = Conn()
        self.first = first_block
        self.addr = self.conn.sock.getsockname()
        self.peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.peer.bind((LOCAL, 0))
        self.stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.stranger.bind((LOCAL, 0))
        self.escaped = []

    def start(self, request):
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._connect, args=(request,), daemon=True)
        self.thread.start()

    def _connect(self, request):
        try:
            self.conn.connect(self.peer.getsockname(), request)
        except BaseException as exc:  # what must never happen
            self.escaped.append(exc)
        finally:
            self.took = time.monotonic() - self.started

    def recv(self, wait=0.02):
        """The next packet from the transfer, or None after `wait` seconds.

        Packets from any other sender are passed over: the port may have
        served a transfer of another test run before, whose peer resends.
        """
        deadline = time.monotonic() + wait
        while True:
            self.peer.settimeout(max(deadline - time.monotonic(), 1e-4))
            try:
                pkt, addr = self.peer.recvfrom(70000)
            except socket.timeout:
                return None
            if addr == self.addr:
                return pkt

    def send(self, pkt):
        self.peer.sendto(pkt, self.addr)

    def finish(self, check):
        """Wait for the transfer to end and check what holds for every
        transfer, then what `check` (the direction's checks of the log) says."""
        self.thread.join(RETRY * (ACK_WAIT + 0.5) + 10)
        try:
            assert not self.thread.is_alive(), "the transfer never ended"
            assert not self.escaped, f"connect() raised {self.escaped!r}"
            assert not self.failures, f"the transfer failed: {self.failures!r}"
            assert self.conn.sock._sock.fileno() == -1, "the socket was left open"
            for f in self.files:
                assert getattr(f, "closed", True), "the file was left open"
            self._check_log()
            check([e for e in self.log if e[3] in (None, self.peer.getsockname())])
            # The stranger is answered with ERROR 5, never with data.
            self.stranger.setblocking(False)
            while True:
                try:
                    pkt, addr = self.stranger.recvfrom(70000)
                except BlockingIOError:
                    break
                if addr != self.addr:
                    continue
                assert pkt[:4] == b"\0\5\0\5", pkt[:8]
        finally:
            self.peer.close()
            self.stranger.close()

    def _check_log(self):
        peer = self.peer.getsockname()
        window = max(1, int(self.conn.windowsize))
        sends = 0
        since = self.started   # the last send to the peer, or the last wait that ran out
        client_error = False
        stranger_error = None
        for kind, when, pkt, addr in self.log:
            if kind == "send":
                assert not client_error, f"{pkt[:8]!r} sent after the client's ERROR"
                assert addr != stranger_error, "a stranger's ERROR was answered"
                if addr == peer:
                    since = when
                    sends += 1
                    assert sends <= window, f"{sends} packets for one event, window {window}"
                continue
            stranger_error = None
            if kind == "timeout":
                # A wait starts afresh only on progress, which is answered
                # (or taken within a window), or with a resend.
                assert when - since >= ACK_WAIT * 0.8, \
                    f"a wait ran out {when - since:.3f} s after the last packet sent"
                since = when
            elif addr == peer:
                client_error = pkt[:2] == b"\0\5"
            elif pkt[:2] == b"\0\5":
                stranger_error = addr
                continue  # a stranger's packet is not an event of the transfer
            else:
                continue
            sends = 0


def _index(number, first):
    # The 0-based block index of a block number, the transfer's first block
    # being first + 1; before it (ACK first) gives a high index.
    return (number - first - 1) & 0xFFFF


def _check_read(run, expected):
    # What a read sent: each block's bytes, in order, within the window.
    def check(log):
        size, window = run.conn.blocksize, max(1, int(run.conn.windowsize))
        top = acked = 0  # one past the highest block sent; past the highest acknowledged
        for kind, _, pkt, _ in log:
            if kind == "send" and pkt[:2] == U16.pack(DATA):
                i = _index(U16.unpack_from(pkt, 2)[0], run.first)
                assert pkt[4:] == expected[i * size:(i + 1) * size], \
                    f"block {i} carried the wrong bytes"
                assert i <= top, f"block {i} went out before block {top}"
                assert i < acked + window, \
                    f"block {i} went out, {window} blocks past block {acked - 1} acknowledged"
                top = max(top, i + 1)
            elif kind == "recv" and pkt[:2] == U16.pack(ACK) and len(pkt) >= 4 and top:
                i = _index(U16.unpack_from(pkt, 2)[0], run.first)
                if i < top:
                    acked = max(acked, i + 1)
    return check


def _check_upload(run):
    # What an upload acknowledged: only blocks that arrived, all before them too.
    def check(log):
        arrived, whole = set(), 0  # blocks that came; how many from the first on
        for kind, _, pkt, _ in log:
            if kind == "recv" and pkt[:2] == U16.pack(DATA) and len(pkt) >= 4:
                arrived.add(_index(U16.unpack_from(pkt, 2)[0], run.first))
                while whole in arrived:
                    whole += 1
            elif kind == "send" and pkt[:2] == U16.pack(ACK):
                number = U16.unpack_from(pkt, 2)[0]
                if number != run.first & 0xFFFF:
                    assert _index(number, run.first) < whole, \
                        f"ACK {number} with {whole} blocks from the first one arrived"
    return check


# --- the client's network ----------------------------------------------------------

class Wire:
    """The client's side of the network: a packet it sends goes at once, or
    twice, late, after its next packet, or never."""

    def __init__(self, run, rng):
        self.run = run
        self.rng = rng
        self.later = []     # (when, packet) that go late
        self.held = None    # what goes after the next packet

    def send(self, pkt, fault="ok"):
        if fault in ("lose", "ackloss"):
            return
        if fault == "late":
            self.later.append((time.monotonic() + ACK_WAIT * self.rng.uniform(*LATE), pkt))
            return
        held, self.held = self.held, None
        if fault == "swap":
            self.held = pkt
        else:
            self.run.send(pkt)
            if fault == "dup":
                self.run.send(pkt)
        if held is not None:
            self.run.send(held)

    def pump(self):
        """Send what is due of the late packets; returns the seconds to the next."""
        now = time.monotonic()
        due = [p for p in self.later if p[0] <= now]
        for item in due:
            self.later.remove(item)
            self.run.send(item[1])
        return min((w - now for w, _ in self.later if w > now), default=1.0)


def _lie(rng, block):
    return (block + rng.randrange(1, 65535)) & 0xFFFF


def _aside(run, fault, rng, block, garbage):
    # Send what a step sends beside the transfer's own packet; returns True
    # when it ends the client's part (after an ERROR nothing more is sent).
    if fault == "error":
        run.send(struct.pack("!hh", ERR, rng.choice([0, 1, 3, 8])) + b"gone\0")
        return True
    if fault == "garbage":
        run.send(garbage)
    elif fault == "request":
        run.send(b"\0\1again\0octet\0")
    elif fault == "stranger":
        run.stranger.sendto(rng.choice([U16.pack(ACK) + U16.pack(block), b"\0\5\0\0x\0"]),
                            run.addr)
    return False


class Steps:
    """A script's steps, taken one by one; remembers which were taken."""

    def __init__(self, script):
        self._left = iter(script)
        self.taken = []

    def next(self):
        step = next(self._left, "ok")
        self.taken.append(step)
        return step


def _liveness(steps):
    # Given the steps a transfer took, the bound within which a live client
    # must have had its file, or None when its faults may be more than the
    # server's retries absorb.
    if any(step in HOSTILE for step in steps):
        return None
    costly = sum(step in COSTLY for step in steps)
    if costly > ABSORBED:
        return None
    return 2.0 + (costly + 1) * ACK_WAIT * (2 + LATE[1] + max(r or 0 for r in REPEATS))


# How long the client of a run without hostile steps keeps going.
GIVE_UP = _liveness([]) + ABSORBED * ACK_WAIT * (2 + LATE[1] + max(r or 0 for r in REPEATS))


# --- strategies -----------------------------------------------------------------

contents = st.one_of(
    st.binary(max_size=3000),
    st.lists(st.sampled_from([b"\r", b"\n", b"\r\n", b"\n\r", b"\0", b"a", b"line"]),
             max_size=400).map(b"".join),
)
block_sizes = st.sampled_from([None, b"8", b"9", b"100", b"511", b"512", b"513", b"1468",
                               b"1469", b"65464", b"7", b"65465", b"0", b"-1", b"12a", b"",
                               b" 512", b"99999999999999999999999"])
window_sizes = st.sampled_from([None, b"1", b"2", b"3", b"8", b"65535", b"0", b"65536",
                                b"x"])
# A valid timeout would make the waits seconds long: only bad ones are asked for.
timeouts = st.sampled_from([None, b"0", b"256", b"1.5", b"-1", b"abc"])
tsizes = st.sampled_from([None, b"0", b"1", b"12345", b"-5", b"nan"])
modes = st.sampled_from([b"octet", b"netascii", b"NetASCII", b"OCTET", b"mail", b"\xff"])
first_blocks = st.sampled_from([0, 0, 32760, 65530])
scripts = st.one_of(st.lists(st.sampled_from(BENIGN), max_size=30),
                    st.lists(st.sampled_from(BENIGN + HOSTILE), max_size=30))
repeats = st.sampled_from(REPEAT_DRAWS)


def _with_opcode(pair):
    return struct.pack("!h", pair[0]) + pair[1]


def _no_request(packet):
    return b"\0\4" + packet[2:] if packet[:2] in (b"\0\1", b"\0\2") else packet


garbage_packets = st.one_of(
    st.binary(max_size=24),
    st.tuples(st.integers(-32768, 32767), st.binary(max_size=12)).map(_with_opcode),
)


@st.composite
def option_fields(draw):
    """A request's option fields, with names in random case and repeats."""
    names = {b"blksize": block_sizes, b"windowsize": window_sizes, b"timeout": timeouts,
             b"tsize": tsizes}
    fields = []
    for name, values in names.items():
        value = draw(values)
        if value is not None:
            fields.append((draw(st.sampled_from([name, name.upper()])), value))
    if draw(st.booleans()):
        fields.append((b"unknown", b"1"))
    fields = draw(st.permutations(fields)) if fields else fields
    tail = b"".join(n + b"\0" + v + b"\0" for n, v in fields)
    if draw(st.integers(0, 9)) == 0:
        tail += b"blksize"  # an incomplete last pair
    return tail


def _accept_oack(pkt, requested, reading):
    # Check an OACK against the request; returns (blksize, windowsize).
    fields = pkt[2:].split(b"\0")
    assert fields[-1] == b"", pkt
    got = dict(zip(fields[:-1:2], fields[1:-1:2]))
    asked = {}
    parts = requested.split(b"\0")
    for i in range(0, len(parts) - 1, 2):
        asked.setdefault(parts[i].lower(), parts[i + 1])
    assert set(got) <= set(asked), (got, asked)
    for name, value in got.items():
        assert value.isdigit(), (name, value)
    blksize = int(got.get(b"blksize", 512))
    if b"blksize" in got:
        assert 8 <= blksize <= min(65464, int(asked[b"blksize"]))
    window = int(got.get(b"windowsize", 1))
    if b"windowsize" in got:
        assert 1 <= window <= min(65535, int(asked[b"windowsize"]))
    if b"timeout" in got:
        assert 1 <= int(got[b"timeout"]) <= 255
    if b"tsize" in got and not reading:
        assert got[b"tsize"] == asked[b"tsize"]
    return blksize, window


def _event(direction, done, ended, took, bound):
    if done:
        event(f"{direction} finished" + (" (within its bound)" if bound else ""))
    else:
        event(f"{direction} " + ("ended by the client" if ended else "ended early"))


# --- reads ------------------------------------------------------------------------

class Reader:
    """The client of a read: takes blocks in order, acknowledges each window,
    the last block, a gap (once) and a repeated last block, and repeats its
    last ACK when nothing new came for `repeat` seconds."""

    def __init__(self, run, script, seed, garbage, repeat, expected_len):
        self.run = run
        self.steps = Steps(script)
        self.rng = random.Random(seed)
        self.wire = Wire(run, self.rng)
        self.garbage = garbage
        self.repeat = repeat
        self.blksize, self.window = 512, 1
        self.got = []
        self.next = (run.first + 1) & 0xFFFF
        self.count = 0          # blocks taken since the last ACK
        self.gapped = False     # the current gap was reported
        self.last_ack = None    # what the client repeats
        self.held = None        # an arrived packet that the network delays behind the next
        self.done = self.ended = False
        self.quiet = time.monotonic()

    def take(self, pkt, tail):
        """Handle one packet that arrived from the transfer."""
        if self.done or self.ended:
            return
        opcode = U16.unpack_from(pkt)[0]
        if opcode == OACK and not self.got:
            self.blksize, self.window = _accept_oack(pkt, tail, True)
            step = self.steps.next()
            if step == "error":
                self.run.send(b"\0\5\0\x08declined\0")
                self.ended = True
            elif step not in ("lose", "ackloss"):
                self.last_ack = 0
                self.wire.send(U16.pack(ACK) + b"\0\0", step if step in COSTLY else "ok")
            return
        if opcode == ERR:
            self.ended = True
            return
        assert opcode == DATA, pkt[:8]
        step = self.steps.next()
        if step == "lose":
            return
        if step == "hold" and self.held is None:
            self.held = pkt  # it arrives after the next one
            return
        self._data(pkt, step)
        if self.held is not None and self.held is not pkt:
            self.release()

    def release(self):
        """A packet the network held back arrives."""
        held, self.held = self.held, None
        if held is not None and not (self.done or self.ended):
            self._data(held, "ok")

    def _data(self, pkt, step):
        block = U16.unpack_from(pkt, 2)[0]
        payload = pkt[4:]
        assert len(payload) <= self.blksize
        if block != self.next:
            ahead = (block - self.next) & 0xFFFF
            if 0 < ahead < self.window and not self.gapped:
                self.gapped, self.count = True, 0
                self._ack((self.next - 1) & 0xFFFF, "ok")
            elif block == (self.next - 1) & 0xFFFF and self.got:
                self.count = 0  # its ACK was lost: the window starts after it
                self._ack(block, "ok")
            return
        if step == "echo":
            self.run.send(U16.pack(DATA) + U16.pack(block) + b"stray")
        self.got.append(payload)
        self.next = (self.next + 1) & 0xFFFF
        self.count += 1
        self.gapped = False
        self.quiet = time.monotonic()
        if len(payload) < self.blksize:
            self.done = True
        if step == "lie":
            self.run.send(U16.pack(ACK) + U16.pack(_lie(self.rng, block)))
            return
        if step == "stale":
            self.run.send(U16.pack(ACK) + U16.pack((block - 1 - self.rng.randrange(3)) & 0xFFFF))
        if step == "wrongdir":
            self.run.send(U16.pack(DATA) + U16.pack(block) + b"stray")
        if _aside(self.run, step, self.rng, block, self.garbage):
            self.ended = True
            return
        if self.count >= self.window or self.done:
            self.count = 0
            self._ack(block, step if step in COSTLY or step == "dup" else "ok")

    def _ack(self, block, fault):
        self.last_ack = block
        self.wire.send(U16.pack(ACK) + U16.pack(block), fault)

    def idle(self):
        """Nothing arrived for a while: what was held back comes, and the
        client's own timer runs."""
        self.release()
        now = time.monotonic()
        if self.repeat and self.last_ack is not None and not (self.done or self.ended) \
                and now - self.quiet >= self.repeat:
            self.quiet = now
            self.wire.send(U16.pack(ACK) + U16.pack(self.last_ack))


def _read(base, content, mode, tail, first_block, script, seed, garbage, repeat):
    run = Run(base, content, first_block)
    expected = netascii(content) if mode.lower() == b"netascii" else content
    repeat = repeat and repeat * ACK_WAIT
    client = Reader(run, script, seed, garbage, repeat, len(expected))
    run.start(b"\0\1file\0" + mode + b"\0" + tail)
    took = None
    give_up = run.started + (20 if set(script) & set(HOSTILE) else GIVE_UP)
    try:
        while time.monotonic() < give_up:
            pkt = run.recv(min(0.02, client.wire.pump(), repeat or 1))
            if pkt is not None:
                client.take(pkt, tail)
            else:
                client.idle()
            if client.done and took is None:
                took = time.monotonic() - run.started
            # The transfer's last packets are queued before its thread ends:
            # only an empty queue after its end is the end.
            if pkt is None and not run.thread.is_alive():
                break
    finally:
        run.finish(_check_read(run, expected))
    received = b"".join(client.got)
    bound = _liveness(client.steps.taken)
    _event("read", client.done, client.ended, took, bound)
    if client.done:
        assert received == expected, "the file arrived changed"
        if mode.lower() == b"netascii":
            assert from_netascii(received) == content
    if bound is not None:
        assert client.done and took <= bound, \
            f"a read with a live client did not finish within {bound:.1f} s"
    assert expected.startswith(received)


@pytest.mark.parametrize("base", [PLAIN, SERVED], ids=["connection", "served-file"])
@PROFILE
@given(content=contents, mode=modes, tail=option_fields(), first_block=first_blocks,
       script=scripts, seed=st.integers(0, 1 << 30), garbage=garbage_packets, repeat=repeats)
def test_read_with_a_faulty_peer(base, served_root, content, mode, tail, first_block,
                                 script, seed, garbage, repeat):
    if base is SERVED:
        with open(os.path.join(served_root, "file"), "wb") as f:
            f.write(content)
    _read(base, content, mode, tail, first_block, script, seed, garbage, repeat)


@pytest.fixture(scope="module")
def served_root():
    with tempfile.TemporaryDirectory() as root:
        old, configserver.root_path = configserver.root_path, root
        try:
            yield root
        finally:
            configserver.root_path = old


# --- uploads -----------------------------------------------------------------------

class Uploader:
    """The client of an upload: sends a window after each ACK (the next one,
    or the same again for a repeated ACK), and again when nothing came for
    `repeat` seconds."""

    def __init__(self, run, content, script, seed, garbage, repeat):
        self.run = run
        self.content = content
        self.steps = Steps(script)
        self.rng = random.Random(seed)
        self.wire = Wire(run, self.rng)
        self.garbage = garbage
        self.repeat = repeat
        self.blocks = None
        self.window = 1
        self.at = None          # the first block not acknowledged, once answered
        self.lose_ack = False   # the next ACK is lost on its way
        self.done = self.ended = False
        self.quiet = time.monotonic()

    def answered(self, blksize, window):
        content = self.content
        self.blocks = [content[i:i + blksize] for i in range(0, len(content), blksize)]
        if len(content) % blksize == 0:
            self.blocks.append(b"")
        self.window, self.at = window, 0
        self.send_window()

    def send_window(self):
        self.quiet = time.monotonic()
        base = (self.run.first + 1) & 0xFFFF
        for i in range(self.at, min(self.at + self.window, len(self.blocks))):
            number = (base + i) & 0xFFFF
            step = self.steps.next()
            if step == "ackloss":
                self.lose_ack = True
            if step == "lie":
                step = "garbage"
            if step == "wrongdir":
                self.run.send(U16.pack(ACK) + U16.pack(number))
            elif step == "stale" and i:
                self.run.send(U16.pack(DATA) + U16.pack((number - 1) & 0xFFFF)
                              + self.blocks[i - 1])
            elif step == "echo":
                self.run.send(U16.pack(DATA) + U16.pack(number) + self.blocks[i])
            elif _aside(self.run, step, self.rng, number, self.garbage):
                self.ended = True
                return
            self.wire.send(U16.pack(DATA) + U16.pack(number) + self.blocks[i],
                           step if step in COSTLY or step == "dup" else "ok")

    def take(self, pkt, tail):
        if self.done or self.ended:
            return
        opcode = U16.unpack_from(pkt)[0]
        if opcode == ERR:
            self.ended = True
            return
        if self.at is None:
            if opcode == OACK:
                self.answered(*_accept_oack(pkt, tail, False))
            else:
                assert pkt == U16.pack(ACK) + U16.pack(self.run.first), pkt
                self.answered(512, 1)
            return
        if opcode == OACK and self.at == 0:
            self.send_window()  # the OACK again: the first window was lost
            return
        assert opcode == ACK, pkt[:8]
        if self.lose_ack:
            self.lose_ack = False
            return
        taken = (U16.unpack_from(pkt, 2)[0] - self.run.first - 1) & 0xFFFF
        if taken < len(self.blocks):
            self.at = max(self.at, taken + 1)
        if self.at == len(self.blocks):
            self.done = True
            return
        self.send_window()  # the next window, or this one again after a repeated ACK

    def idle(self):
        if self.repeat and self.at is not None and not (self.done or self.ended) \
                and time.monotonic() - self.quiet >= self.repeat:
            self.send_window()


def _write(content, mode, tail, first_block, script, seed, garbage, repeat):
    run = Run(PLAIN, b"", first_block)
    repeat = repeat and repeat * ACK_WAIT
    client = Uploader(run, content, script, seed, garbage, repeat)
    run.start(b"\0\2up\0" + mode + b"\0" + tail)
    took = None
    give_up = run.started + (20 if set(script) & set(HOSTILE) else GIVE_UP)
    try:
        while time.monotonic() < give_up:
            pkt = run.recv(min(0.02, client.wire.pump(), repeat or 1))
            if pkt is not None:
                client.take(pkt, tail)
            else:
                client.idle()
            if client.done and took is None:
                took = time.monotonic() - run.started
            # The transfer's last packets are queued before its thread ends:
            # only an empty queue after its end is the end.
            if pkt is None and not run.thread.is_alive():
                break
    finally:
        run.finish(_check_upload(run))
    stored = run.upload.getvalue()
    bound = _liveness(client.steps.taken)
    _event("upload", stored == content, client.ended, took, bound)
    if client.done:
        assert stored == content, "the upload arrived changed"
    if bound is not None:
        # The server ends right after its last ACK, which may be lost: the
        # upload is done when the server has it all.
        assert stored == content and run.took <= bound, \
            f"an upload with a live client did not finish within {bound:.1f} s"
    assert content.startswith(stored)


@PROFILE
@given(content=contents, mode=modes, tail=option_fields(), first_block=first_blocks,
       script=scripts, seed=st.integers(0, 1 << 30), garbage=garbage_packets, repeat=repeats)
def test_upload_with_a_faulty_peer(content, mode, tail, first_block, script, seed, garbage,
                                   repeat):
    _write(content, mode, tail, first_block, script, seed, garbage, repeat)


# --- a request that is no request -----------------------------------------------------

def answer_to(first):
    """What the server must do with the first datagram of a transfer: None (no
    reply at all), the one ERROR it must answer with, or "transfer"."""
    if len(first) < 2:
        return None
    opcode = struct.unpack_from("!h", first)[0]
    if opcode == ERR:
        return None  # an ERROR is never answered
    if opcode in (DATA, ACK):
        return struct.pack("!hh", ERR, 4) + b"Bad request\0" if len(first) >= 4 else None
    if opcode in (RRQ, WRQ):
        # A name and a mode, each ended by its NUL, or it is dropped.
        return "transfer" if first[2:].count(b"\0") >= 2 else None
    return struct.pack("!hh", ERR, 4) + b"Unknown packet type\0"


@PROFILE
@given(request=st.one_of(
    garbage_packets,
    st.tuples(st.sampled_from([b"\0\1", b"\0\2"]), st.binary(max_size=40)).map(b"".join)))
def test_any_first_datagram_gets_what_the_protocol_says(request):
    # A malformed request and an ERROR get nothing, a packet that is no
    # request exactly one ERROR, a request a transfer that the silent peer
    # lets run out.
    run = Run(PLAIN, b"x" * 100)
    run.start(request)
    run.finish(lambda log: None)
    sent = [e[2] for e in run.log if e[0] == "send"]
    want = answer_to(request)
    if want is None:
        assert sent == [], f"{request!r} was answered with {sent[:1]!r}"
    elif want == "transfer":
        reading = request[:2] == b"\0\1"
        assert sent and sent[0][:2] in ((b"\0\6", b"\0\3") if reading else (b"\0\6", b"\0\4"))
    else:
        assert sent == [want], f"{request!r} was answered with {sent!r}"


# --- the listener, stateful ------------------------------------------------------------

LIMIT = 3


class ListenerMachine(RuleBasedStateMachine):
    """Reads that start, advance and are aborted in any order, beside garbage at the
    listening port, against a server that runs at most LIMIT transfers.

    After every step the server runs exactly the transfers that its peers have
    not finished or aborted: each one that ended has given back its thread.
    """

    transfers = Bundle("transfers")

    def __init__(self):
        super().__init__()
        self.recorder = Recorder()
        self._server = running_server(connection_kind(self.recorder, timeout=2.0, base=PLAIN),
                                      limit=LIMIT)
        self.server = self._server.__enter__()
        self.live = []

    @rule(target=transfers, size=st.sampled_from([0, 1, 511, 512, 513, 1100]),
          text=st.booleans())
    def request(self, size, text):
        content = (b"ab\r\ncd\ne\rf" * 200)[:size]
        name = b"f%d" % size
        self.recorder.files[name] = content
        client = Client()
        client.send(rrq(name, b"netascii" if text else b"octet"), (LOCAL, self.server.port))
        if len(self.live) >= LIMIT:
            assert client.silent(0.2), "a request beyond the limit was answered"
            client.close()
            return multiple()
        # The first block tells the transfer's address; it is acknowledged later.
        peer = {"client": client, "want": netascii(content) if text else content,
                "got": b"", "next": 1, "held": client.expect(DATA, 1)}
        self.live.append(peer)
        return peer

    @rule(peer=transfers)
    def advance(self, peer):
        if peer not in self.live:
            return
        client, payload = peer["client"], peer["held"]
        peer["got"] += payload
        client.send(ack_of(peer["next"]))
        peer["next"] += 1
        if len(payload) < 512:
            assert peer["got"] == peer["want"]
            self._end(peer)
        else:
            peer["held"] = client.expect(DATA, peer["next"])

    @rule(peer=transfers, errnum=st.integers(0, 8))
    def abort(self, peer, errnum):
        if peer not in self.live:
            return
        peer["client"].send(struct.pack("!hh", ERR, errnum) + b"bye\0")
        self._end(peer)

    @rule(payload=st.binary(max_size=30).map(_no_request))
    def garbage(self, payload):
        # No request: at most one ERROR comes back, and the transfer ends at
        # once; an ERROR gets no transfer at all.
        ended = self.recorder.ended
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((LOCAL, 0))
            sock.sendto(payload, (LOCAL, self.server.port))
            if len(self.live) >= LIMIT:
                return
            if payload[:2] == b"\0\5":
                sock.settimeout(0.05)
                with pytest.raises(socket.timeout):
                    sock.recv(70000)
                return
            self.recorder.wait_ended(ended + 1, 5.0)
            replies = []
            sock.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                while True:
                    replies.append(sock.recv(70000))
        assert len(replies) <= 1 and all(r[:2] == b"\0\5" for r in replies), replies

    @invariant()
    def every_ended_transfer_gave_back_its_thread(self):
        deadline = time.monotonic() + 5
        while self.server.running != len(self.live):
            assert time.monotonic() < deadline, \
                f"{self.server.running} transfers run, {len(self.live)} expected"
            time.sleep(0.002)

    def _end(self, peer):
        self.live.remove(peer)
        peer["client"].close()

    def teardown(self):
        try:
            for peer in list(self.live):
                self.abort(peer, 0)
            self.every_ended_transfer_gave_back_its_thread()
        finally:
            self._server.__exit__(None, None, None)


def ack_of(block):
    return struct.pack("!hH", ACK, block & 0xFFFF)


ListenerMachine.TestCase.settings = settings(
    PROFILE, max_examples=max(10, EXAMPLES // 4), stateful_step_count=15)
test_listener_with_many_peers = ListenerMachine.TestCase
