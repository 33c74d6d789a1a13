"""Property tests of single transfers: a scripted peer with random faults (losses,
duplicates, strays, garbage, errors) against a real connection on loopback.

Every socket call of the connection under test is logged (the socket is still
a real UDP socket), so that the properties can be checked on what it did, not
only on what the peer happened to see:

- no exception escapes a transfer, and none ends it as a server failure;
- a read the peer finished delivers exactly the file's bytes (netascii: the
  line-end translation, which the peer undoes to get the file back), an upload
  the peer finished holds exactly what was sent;
- nothing is sent after the client's ERROR, and a stranger's ERROR gets no answer;
- no storm: one event (a packet, a wait that ran out) is followed by at most a
  window of packets, and waits that run out are at least a timeout apart;
- every transfer ends, closing its socket and its file, and gives back its
  thread at the listener, which never runs more than its limit.

The run's size comes from TFTP_PROPS_EXAMPLES (`make fuzz-long` raises it).
"""

import contextlib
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

from hypothesis import HealthCheck, event, given, settings, strategies as st
from hypothesis.stateful import Bundle, RuleBasedStateMachine, invariant, multiple, rule

import configserver
import tftp
from serverkit import LOCAL, Client, Recorder, Sink, connection_kind, rrq, running_server

ACK_WAIT = 0.1   # the connection's wait for its peer
RETRY = 5
EXAMPLES = int(os.environ.get("TFTP_PROPS_EXAMPLES", "60"))
PROFILE = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=EXAMPLES <= 60,
                   suppress_health_check=[HealthCheck.function_scoped_fixture,
                                          HealthCheck.too_slow, HealthCheck.data_too_large])

DATA, ACK, ERR, OACK = 3, 4, 5, 6
U16 = struct.Struct("!H")

# What the peer does with one step of a transfer.  Benign faults leave a
# correct server able to finish; hostile ones may end the transfer early.
BENIGN = ["ok", "ok", "ok", "drop", "dup", "stranger", "stale", "wrongdir"]
HOSTILE = ["error", "garbage", "lie", "request"]


def netascii(raw):
    return raw.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")


def from_netascii(text):
    return text.replace(b"\r\n", b"\n").replace(b"\r\0", b"\r")


# --- the connection under test -------------------------------------------------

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
                if base is tftp.TFTPConnection:
                    return io.BytesIO(content)
                return base.readRequest(self, filename, mode)

            def writeRequest(self, filename, mode):
                base.writeRequest(self, filename, mode)
                return run.upload

            def reportFailure(self, exc):
                run.failures.append(exc)
                base.reportFailure(self, exc)

        self.conn = Conn()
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

    def finish(self):
        """Wait for the transfer to end and check what holds for every transfer."""
        self.thread.join(RETRY * (ACK_WAIT + 0.5) + 10)
        try:
            assert not self.thread.is_alive(), "the transfer never ended"
            assert not self.escaped, f"connect() raised {self.escaped!r}"
            assert not self.failures, f"the transfer failed: {self.failures!r}"
            assert self.conn.sock._sock.fileno() == -1, "the socket was left open"
            for f in self.files:
                assert getattr(f, "closed", True), "the file was left open"
            self._check_log()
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
        quiet_since = self.started   # the start of the current wait for the client
        client_error = False
        stranger_error = None
        for kind, when, pkt, addr in self.log:
            if kind == "send":
                assert not client_error, f"{pkt[:8]!r} sent after the client's ERROR"
                assert addr != stranger_error, "a stranger's ERROR was answered"
                if addr == peer:
                    quiet_since = when
                    sends += 1
                    assert sends <= window, f"{sends} packets for one event, window {window}"
                continue
            stranger_error = None
            if kind == "timeout":
                # Only progress restarts a wait, and progress from the
                # client is always answered, or taken within the window
                # since the last ACK sent.
                assert when - quiet_since >= ACK_WAIT * 0.8, \
                    f"a wait ran out after {when - quiet_since:.3f} s"
                quiet_since = when
            elif addr == peer:
                client_error = pkt[:2] == b"\0\5"
            elif pkt[:2] == b"\0\5":
                stranger_error = addr
                continue  # a stranger's packet is not an event of the transfer
            else:
                continue
            sends = 0


def _lie(rng, block):
    return (block + rng.randrange(1, 65535)) & 0xFFFF


def _fault(run, fault, rng, block, garbage):
    # Send what a hostile or odd step sends; returns True when it ends the
    # peer's part (after an ERROR nothing more is sent).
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
    elif fault == "wrongdir":
        run.send(U16.pack(DATA) + U16.pack(block) + b"stray")
    return False


# --- strategies -----------------------------------------------------------------

contents = st.one_of(
    st.binary(max_size=3000),
    st.lists(st.sampled_from([b"\r", b"\n", b"\r\n", b"\n\r", b"\0", b"a", b"line"]),
             max_size=400).map(b"".join),
)
block_sizes = st.sampled_from([None, b"8", b"9", b"100", b"511", b"512", b"513", b"1468",
                               b"65464", b"7", b"65465", b"0", b"-1", b"12a", b"", b" 512",
                               b"99999999999999999999999"])
window_sizes = st.sampled_from([None, b"1", b"2", b"3", b"8", b"65535", b"0", b"65536",
                                b"x"])
# A valid timeout would make the waits seconds long: only bad ones are asked for.
timeouts = st.sampled_from([None, b"0", b"256", b"1.5", b"-1", b"abc"])
tsizes = st.sampled_from([None, b"0", b"1", b"12345", b"-5", b"nan"])
modes = st.sampled_from([b"octet", b"netascii", b"NetASCII", b"OCTET", b"mail", b"\xff"])
first_blocks = st.sampled_from([0, 0, 32760, 65530])
scripts = st.lists(st.sampled_from(BENIGN + HOSTILE), max_size=30)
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


def _completes(script):
    # Whether a correct server must finish with this script: no hostile step,
    # and never so many losses in a row that its retries run out.
    if any(step in HOSTILE for step in script):
        return False
    run = 0
    for step in script:
        run = run + 1 if step == "drop" else 0
        if run > 2:
            return False
    return True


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


# --- reads ------------------------------------------------------------------------

def _read(base, content, mode, tail, first_block, script, seed, garbage):
    run = Run(base, content, first_block)
    request = b"\0\1file\0" + mode + b"\0" + tail
    run.start(request)
    rng = random.Random(seed)
    steps = iter(script)
    expected = netascii(content) if mode.lower() == b"netascii" else content
    blksize, window = 512, 1
    got = []
    nxt = (first_block + 1) & 0xFFFF
    count = 0       # blocks taken since the last ACK
    gap = None      # the block whose loss was last reported
    done = ended = False
    deadline = time.monotonic() + 20
    try:
        while time.monotonic() < deadline:
            pkt = run.recv()
            if pkt is None:
                if not run.thread.is_alive():
                    break
                continue
            if ended or done:
                continue
            opcode = U16.unpack_from(pkt)[0]
            if opcode == OACK and not got:
                blksize, window = _accept_oack(pkt, tail, True)
                step = next(steps, "ok")
                if step == "error":
                    run.send(b"\0\5\0\x08declined\0")
                    ended = True
                elif step != "drop":
                    run.send(U16.pack(ACK) + b"\0\0")
                continue
            if opcode == ERR:
                ended = True
                continue
            assert opcode == DATA, pkt[:8]
            block = U16.unpack_from(pkt, 2)[0]
            payload = pkt[4:]
            if block != nxt:
                # A resent block, or one after a gap: the gap is reported once
                # by acknowledging the last block in order.
                if 0 < ((block - nxt) & 0xFFFF) < window and gap != nxt:
                    gap = nxt
                    run.send(U16.pack(ACK) + U16.pack((nxt - 1) & 0xFFFF))
                continue
            assert len(payload) <= blksize
            step = next(steps, "ok")
            if step == "drop":
                continue
            got.append(payload)
            nxt = (nxt + 1) & 0xFFFF
            count += 1
            if len(payload) < blksize:
                done = True
            if step == "lie":
                run.send(U16.pack(ACK) + U16.pack(_lie(rng, block)))
                continue
            if step == "stale":
                run.send(U16.pack(ACK) + U16.pack((block - 1 - rng.randrange(3)) & 0xFFFF))
            if _fault(run, step, rng, block, garbage):
                ended = True
                continue
            if count >= window or done:
                count = 0
                run.send(U16.pack(ACK) + U16.pack(block))
                if step == "dup":
                    run.send(U16.pack(ACK) + U16.pack(block))
    finally:
        run.finish()
    received = b"".join(got)
    event("read " + ("finished" if done else "ended by the peer" if ended else "ended early"))
    if done:
        assert received == expected, "the file arrived changed"
        if mode.lower() == b"netascii":
            assert from_netascii(received) == content
    if _completes(script):
        assert done, "a transfer with only benign faults did not finish"
    assert expected.startswith(received)


@pytest.mark.parametrize("base", [tftp.TFTPConnection, configserver.MyTFTP],
                         ids=["connection", "served-file"])
@PROFILE
@given(content=contents, mode=modes, tail=option_fields(), first_block=first_blocks,
       script=scripts, seed=st.integers(0, 1 << 30), garbage=garbage_packets)
def test_read_with_a_faulty_peer(base, served_root, content, mode, tail, first_block,
                                 script, seed, garbage):
    if base is configserver.MyTFTP:
        with open(os.path.join(served_root, "file"), "wb") as f:
            f.write(content)
    _read(base, content, mode, tail, first_block, script, seed, garbage)


@pytest.fixture(scope="module")
def served_root():
    with tempfile.TemporaryDirectory() as root:
        old, configserver.root_path = configserver.root_path, root
        try:
            yield root
        finally:
            configserver.root_path = old


# --- uploads -----------------------------------------------------------------------

def _write(content, mode, tail, first_block, script, seed, garbage):
    run = Run(tftp.TFTPConnection, b"", first_block)
    run.start(b"\0\2up\0" + mode + b"\0" + tail)
    rng = random.Random(seed)
    steps = iter(script)
    blksize, window = 512, 1
    pkt = run.recv(2.0)
    assert pkt is not None, "no answer to the upload request"
    if pkt[:2] == U16.pack(OACK):
        blksize, window = _accept_oack(pkt, tail, False)
    else:
        assert pkt == U16.pack(ACK) + U16.pack(first_block), pkt
    blocks = [content[i:i + blksize] for i in range(0, len(content), blksize)]
    if len(content) % blksize == 0:
        blocks.append(b"")
    base = (first_block + 1) & 0xFFFF
    at = 0          # the first block not acknowledged
    done = ended = False
    deadline = time.monotonic() + 20
    try:
        while not (done or ended) and time.monotonic() < deadline:
            for i in range(at, min(at + window, len(blocks))):
                number = (base + i) & 0xFFFF
                step = next(steps, "ok")
                if step == "drop":
                    continue
                if step == "lie":
                    step = "garbage"
                if step == "wrongdir":
                    run.send(U16.pack(ACK) + U16.pack(number))
                elif _fault(run, step, rng, number, garbage):
                    ended = True
                    break
                packet = U16.pack(DATA) + U16.pack(number) + blocks[i]
                run.send(packet)
                if step == "dup":
                    run.send(packet)
            if ended:
                break
            # Take the ACKs that come, until a wait of a few timeouts is quiet.
            while True:
                pkt = run.recv(ACK_WAIT * 3)
                if pkt is None:
                    break
                if pkt[:2] == U16.pack(ERR):
                    ended = True
                    break
                if pkt[:2] == U16.pack(OACK) and at == 0:
                    break  # the OACK again: DATA 1 was lost
                assert pkt[:2] == U16.pack(ACK), pkt[:8]
                taken = (U16.unpack_from(pkt, 2)[0] - base) & 0xFFFF
                if taken < len(blocks):
                    at = max(at, taken + 1)
                if at == len(blocks):
                    done = True
                break  # a repeated ACK asks for what follows it again
            if not run.thread.is_alive():
                break
    finally:
        run.finish()
    event("upload " + ("finished" if done else "ended by the peer" if ended else "ended early"))
    if done:
        assert run.upload.getvalue() == content, "the upload arrived changed"
    if _completes(script):
        assert done, "an upload with only benign faults did not finish"


@PROFILE
@given(content=contents, mode=modes, tail=option_fields(), first_block=first_blocks,
       script=scripts, seed=st.integers(0, 1 << 30), garbage=garbage_packets)
def test_upload_with_a_faulty_peer(content, mode, tail, first_block, script, seed, garbage):
    _write(content, mode, tail, first_block, script, seed, garbage)


# --- a request that is no request -----------------------------------------------------

@PROFILE
@given(request=st.one_of(
    garbage_packets,
    st.tuples(st.sampled_from([b"\0\1", b"\0\2"]), st.binary(max_size=40)).map(b"".join)))
def test_any_first_datagram_ends_quietly(request):
    # Whatever the first datagram holds, the transfer ends at once with at most
    # one ERROR or starts a transfer that the silent peer lets run out.
    run = Run(tftp.TFTPConnection, b"x" * 100)
    run.start(request)
    run.finish()
    first = [e for e in run.log if e[0] == "send"][:1]
    if first and first[0][2][:2] == b"\0\5":
        assert len([e for e in run.log if e[0] == "send"]) == 1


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
        self._server = running_server(connection_kind(self.recorder, timeout=2.0),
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
        # No request: at most one ERROR comes back, and the transfer ends at once.
        ended = self.recorder.ended
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((LOCAL, 0))
            sock.sendto(payload, (LOCAL, self.server.port))
            if len(self.live) >= LIMIT:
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
