#!/usr/bin/python3
"""A mutational fuzzer for the running TFTP server, over loopback only.

It starts the server on 127.0.0.1 with a root of known files, then replays
sessions recorded from real clients (tftp-hpa, atftp, curl, busybox), each
datagram mutated at random: bit flips, truncation, splicing with other
sessions, option fields, opcodes, block numbers, names and modes.  Each
session's outcome is judged against what the server must do (`judge`): what
it must drop, which ERROR it must answer, that a read's blocks carry the
file's bytes in order, that an upload is acknowledged only as far as it was
sent.  After every batch of sessions it checks that the server still serves
a known file byte for byte and that its processes hold no more threads and
descriptors than they did after a warm-up (workers start some threads when
they first serve).  It stops by itself after --seconds or --sessions.

    wirefuzz.py [--server CMD] [--seconds S] [--sessions N] [--seed N]
    wirefuzz.py --replay FILE...     send recorded sessions as they are, then check
    wirefuzz.py --capture DIR        record new seed sessions from the real clients

Exit status 0 when nothing was found, 1 after a finding (the sessions that
showed it, or the batch that left the server holding more, are saved under
--findings as session files that --replay sends again), 2 for a usage
error.
"""

import argparse
import concurrent.futures
import contextlib
import io
import itertools
import os
import random
import shlex
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

APP = Path(__file__).resolve().parent
SEEDS = APP / "fuzz_seeds"
LOCAL = "127.0.0.1"

# The files of the fuzzed server's root; the seeds were recorded against the
# same ones, so that their block numbers fit.
BINARY = bytes((i * 7 + i // 256) & 0xFF for i in range(3000))
TEXT = b"hostname=device1\r\nntp=pool.ntp.org\nbanner=\rwelcome\n" * 20
UPLOAD = bytes(range(256)) * 6
FILES = {"fw.bin": BINARY, "cfg.txt": TEXT}

_LEN = struct.Struct("!H")


# --- session files ------------------------------------------------------------

def load_session(path):
    """Return the datagrams of a session file: each one a 2-byte length, then its bytes."""
    raw = Path(path).read_bytes()
    out, at = [], 0
    while at + 2 <= len(raw):
        (n,) = _LEN.unpack_from(raw, at)
        out.append(raw[at + 2:at + 2 + n])
        at += 2 + n
    return out


def save_session(path, datagrams):
    Path(path).write_bytes(b"".join(_LEN.pack(len(d)) + d for d in datagrams))


# --- mutations ------------------------------------------------------------------

OPTION_NAMES = [b"blksize", b"windowsize", b"timeout", b"tsize", b"BLKSIZE", b"multicast",
                b"", b"blksize\xff"]
OPTION_VALUES = [b"0", b"1", b"7", b"8", b"512", b"1468", b"65464", b"65465", b"65535",
                 b"65536", b"255", b"256", b"-1", b"", b"x", b"9" * 30, b"1" * 19, b" 8"]
NAMES = [b"fw.bin", b"cfg.txt", b"/fw.bin", b"../fw.bin", b"..", b"", b".", b"fw.bin/",
         b"missing", b"a" * 600, b"\x1b[2J", b"\xff\xfe", b"fw.bin\0x", b"//etc/passwd"]
MODES = [b"octet", b"netascii", b"NETASCII", b"mail", b"", b"octet\xff", b"binary"]
BLOCKS = [0, 1, 2, 3, 5, 6, 7, 255, 256, 32767, 32768, 65534, 65535]


def _flip(rng, d, _):
    if not d:
        return bytes([rng.randrange(256)])
    b = bytearray(d)
    for _ in range(rng.randint(1, 8)):
        i = rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
    return bytes(b)


def _byte(rng, d, _):
    if not d:
        return d
    b = bytearray(d)
    b[rng.randrange(len(b))] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, 0x0D, 0x0A])
    return bytes(b)


def _truncate(rng, d, _):
    return d[:rng.randrange(len(d) + 1)]


def _extend(rng, d, _):
    return d + bytes(rng.randrange(256) for _ in range(rng.choice([1, 2, 5, 60, 600])))


def _splice(rng, d, pool):
    other = rng.choice(pool)
    return d[:rng.randrange(len(d) + 1)] + other[rng.randrange(len(other) + 1):]


def _opcode(rng, d, _):
    return struct.pack("!h", rng.choice([-1, 0, 1, 2, 3, 4, 5, 6, 7, 256, -32768])) + d[2:]


def _block(rng, d, _):
    return d[:2] + struct.pack("!H", rng.choice(BLOCKS + [rng.randrange(65536)])) + d[4:]


def _request(rng, d, _):
    # A request rebuilt from its parts, some of them replaced.
    fields = d[2:].split(b"\0")
    name = fields[0] if fields and rng.random() < 0.5 else rng.choice(NAMES)
    mode = fields[1] if len(fields) > 1 and rng.random() < 0.5 else rng.choice(MODES)
    pairs = [(fields[i], fields[i + 1]) for i in range(2, len(fields) - 1, 2)]
    for _ in range(rng.randint(0, 3)):
        pairs.append((rng.choice(OPTION_NAMES), rng.choice(OPTION_VALUES)))
    rng.shuffle(pairs)
    tail = b"".join(n + b"\0" + v + b"\0" for n, v in pairs)
    if rng.random() < 0.2:
        tail = tail[:-1]  # the last NUL missing
    return d[:2] + name + b"\0" + mode + b"\0" + tail


MUTATORS = [_flip, _byte, _truncate, _extend, _splice, _opcode, _block, _request]


def mutate(rng, datagram, pool):
    """Return `datagram` changed by one to three mutations; pool feeds splices."""
    for _ in range(rng.randint(1, 3)):
        mutator = rng.choice(MUTATORS)
        if mutator is _request and datagram[:2] not in (b"\0\1", b"\0\2"):
            mutator = _block
        datagram = mutator(rng, datagram, pool)
    return datagram[:70000]


# --- talking to the server ------------------------------------------------------

# Every socket that talks to the server gets a loopback address of its own
# (all of 127.0.0.0/8 is this machine's), so that a transfer still sending
# to a socket that has closed never reaches a later one that took over its
# port: what a socket receives belongs to its own exchange.
_sources = itertools.count(random.randrange(254 ** 3))
_sources_lock = threading.Lock()


def source():
    """Return a loopback address, 127.a.b.c, that no socket of this run had."""
    with _sources_lock:
        n = next(_sources) % 254 ** 3
    return "127.%d.%d.%d" % (n // 254 ** 2 + 1, n // 254 % 254 + 1, n % 254 + 1)


class Conversation:
    """One socket's exchange with the server: the datagram it sent to the
    listening port, then what it sent to the transfer that answered and what
    came back, in order, as ("sent", datagram) and ("got", packet)."""

    def __init__(self, request, port):
        self.request = request
        self.events = []
        self.peer = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source(), 0))
        # Room for a whole window, so that nothing sent is lost here.
        with contextlib.suppress(OSError):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.room = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
        self.sock.sendto(request, (LOCAL, port))

    def send(self, datagram):
        self.sock.sendto(datagram, self.peer)
        self.events.append(("sent", datagram))

    def collect(self, wait):
        """Take what the transfer answers, for `wait` seconds or until it
        pauses after answering; returns how many packets came."""
        got = 0
        while True:
            self.sock.settimeout(wait)
            try:
                pkt, addr = self.sock.recvfrom(70000)
            except (socket.timeout, OSError):
                return got
            if self.peer is None:
                self.peer = addr
            if addr == self.peer:
                self.events.append(("got", pkt))
                got += 1
            wait = 0.002

    def close(self):
        if self.peer is not None:
            with contextlib.suppress(OSError):
                self.sock.sendto(b"\0\5\0\0session over\0", self.peer)
        self.sock.close()


def play(session, port, rng=None, pool=None, reply_wait=0.05, root=None):
    """Send one session to the server: the request to `port`, then each further
    datagram to the transfer that answered, once its answers have come.

    With rng, datagrams are mutated at random.  A datagram that goes to the
    listening port (the request, each one while no transfer has answered,
    and now and then a stray) goes from a socket of its own, so that every
    answer is known to belong to it.  Every transfer that answered is told
    ERROR 0 at the end, as a client that gives up would.  Returns the
    datagrams as sent, the number of answers, and with `root` (the served
    directory) what the server did wrong, as one line each.
    """
    sent, answers, talks = [], 0, []
    current = None      # the conversation whose transfer answered
    try:
        for i, datagram in enumerate(session):
            if rng is not None and rng.random() < (0.6 if i == 0 else 0.25):
                datagram = mutate(rng, datagram, pool)
            stray = rng is not None and i and rng.random() < 0.03
            if current is None or stray:
                talk = Conversation(datagram, port)
                talks.append(talk)
                answers += talk.collect(reply_wait)
                if current is None and talk.peer is not None:
                    current = talk
            else:
                current.send(datagram)
                answers += current.collect(reply_wait)
            sent.append(datagram)
        for talk in talks:
            answers += talk.collect(0.005)  # what came late
    finally:
        for talk in talks:
            talk.close()
    problems = []
    if root is not None:
        for talk in talks:
            problems += judge(talk, root)
    return sent, answers, problems


# --- what the server must do ---------------------------------------------------------

def judge(talk, root):
    """Return what the server did wrong in one conversation, as lines of text.

    The server must drop a datagram too short for its fields, a request
    without its NULs and an ERROR; answer a DATA or ACK with ERROR 4 "Bad
    request" and an unknown opcode with ERROR 4 "Unknown packet type"; answer
    a read of a known file with an OACK of acceptable options or DATA 1, of
    any other name with ERROR 1 or 2; answer an upload with an OACK or ACK 0.
    A read's blocks carry the file's bytes (netascii: translated) and go out
    in order; an upload is acknowledged only as far as its blocks were sent.
    Nothing follows an ERROR of the server's, and ERROR 0 (a failure in the
    server) is always wrong.  Silence is never wrong here: the batch's
    check that a known file still arrives catches a server that stops.

    ERROR 5 "Unknown transfer ID" is passed over: once a transfer has ended
    the system may give its port to a new one, which answers this socket so.
    """
    talk.events = [e for e in talk.events if e[1] != _STRANGER]
    got = [e[1] for e in talk.events if e[0] == "got"]
    request = talk.request[:_REQUEST_SIZE]  # what the listener reads of it
    what = _show(request)
    if not got:
        return []
    first = got[0]
    if len(first) < 4 and first[:2] != b"\0\6":
        return ["%s was answered with a runt %r" % (what, first)]
    want = expected_answer(request)
    if want is None:
        return ["%s was answered (it must be dropped): %s" % (what, _show(first))]
    problems = []
    ends = [i for i, pkt in enumerate(got) if pkt[:2] == b"\0\5"]
    if ends and ends[0] < len(got) - 1:
        problems.append("%s: %s came after the server's ERROR"
                        % (what, _show(got[ends[0] + 1])))
    for pkt in got:
        if pkt[:4] == b"\0\5\0\0":
            problems.append("%s: the server failed: %s" % (what, _show(pkt)))
    if isinstance(want, bytes):
        if first != want:
            problems.append("%s was answered with %s, not %s" % (what, _show(first), _show(want)))
        return problems
    opcode, name, mode, asked = want
    if opcode == 2:
        return problems + _judge_upload(talk, what, asked)
    return problems + _judge_read(talk, what, root, name, mode, asked)


# The listener reads at most a full plain DATA packet of a request.
_REQUEST_SIZE = 516
# What a transfer answers a datagram from anyone but its client.
_STRANGER = b"\0\5\0\5Unknown transfer ID\0"


def expected_answer(request):
    """What the server must do with the first datagram of a transfer: None
    (drop it), the ERROR packet it must answer with, or a request as
    (opcode, name, mode, {option: value})."""
    if len(request) < 2:
        return None
    opcode = struct.unpack_from("!h", request)[0]
    if opcode == 5:
        return None
    if opcode in (3, 4):
        return b"\0\5\0\4Bad request\0" if len(request) >= 4 else None
    if opcode not in (1, 2):
        return b"\0\5\0\4Unknown packet type\0"
    fields = request[2:].split(b"\0")
    if len(fields) < 3:
        return None
    asked = {}
    pairs = fields[2:-1]
    for i in range(0, len(pairs) - 1, 2):
        asked.setdefault(pairs[i].lower(), pairs[i + 1])
    return opcode, fields[0], fields[1], asked


# Option ranges the server accepts; a value outside, or no number, is not answered.
_RANGES = {b"blksize": (8, 65464), b"windowsize": (1, 65535), b"timeout": (1, 255),
           b"tsize": (0, 1 << 63)}


def _asked_number(asked, name):
    text = asked.get(name)
    if text is None or not text.isdigit() or len(text) > 20:
        return None
    low, high = _RANGES[name]
    value = int(text)
    return value if low <= value <= high else None


def _judge_oack(pkt, what, asked, size):
    # The options an OACK accepted, or a problem: every one asked for with a
    # value in range, and answered as the server must.  Returns (options, problems).
    fields = pkt[2:].split(b"\0")
    if fields[-1] != b"" or len(fields) % 2 == 0 or len(fields) < 3:
        return {}, ["%s: a malformed OACK %s" % (what, _show(pkt))]
    got = dict(zip(fields[:-1:2], fields[1:-1:2]))
    problems = []
    for name, text in got.items():
        value = int(text) if text.isdigit() else None
        wanted = _asked_number(asked, name) if name in _RANGES else None
        if value is None or wanted is None:
            problems.append("%s: the OACK holds %s=%s, not asked for so" % (what, name, text))
        elif name in (b"blksize", b"windowsize") and not 1 <= value <= wanted:
            problems.append("%s: the OACK gives %s=%d for %d" % (what, name, value, wanted))
        elif name == b"timeout" and value != wanted:
            problems.append("%s: the OACK gives timeout=%d for %d" % (what, value, wanted))
        elif name == b"tsize" and value != (wanted if size is None else size):
            problems.append("%s: the OACK gives tsize=%d" % (what, value))
        got[name] = value
    if not got:
        problems.append("%s: an OACK with no options" % what)
    return got, problems


def _known(root, name):
    # The content of the known file that a requested name names, or None.
    if name.endswith(b"/"):
        return None
    path = os.path.normpath(os.path.join(str(root), os.fsdecode(name)))
    for known, content in FILES.items():
        if path == os.path.join(str(root), known):
            return content
    return None


def _judge_read(talk, what, root, name, mode, asked):
    content = _known(root, name)
    events = talk.events
    got = [e[1] for e in events if e[0] == "got"]
    first = got[0]
    if content is None:
        if first[:4] not in (b"\0\5\0\1", b"\0\5\0\2"):
            return ["%s (no file to serve) was answered with %s" % (what, _show(first))]
        return []
    text = mode.lower() == b"netascii"
    wire = content.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n") if text else content
    size, window = 512, 1
    if first[:2] == b"\0\6":
        options, problems = _judge_oack(first, what, asked,
                                        None if text or not content else len(content))
        if problems:
            return problems
        size, window = options.get(b"blksize", 512), options.get(b"windowsize", 1)
    elif first[:4] != b"\0\3\0\1":
        return ["%s was answered with %s" % (what, _show(first))]
    # With a window that this socket holds whole, nothing can have been lost
    # on the way: new blocks must come in order.
    whole = window * 2 * (size + 1028) <= talk.room
    problems, top = [], 0
    for kind, pkt in events:
        if kind != "got" or pkt[:2] != b"\0\3" or len(pkt) < 4:
            continue
        number = struct.unpack_from("!H", pkt, 2)[0]
        block = wire[(number - 1) * size:number * size] if number else None
        if pkt[4:] != block:
            problems.append("%s: DATA %d carries %d bytes unlike the file's (%d)"
                            % (what, number, len(pkt) - 4, len(block or b"")))
        elif whole and number > top + 1:
            problems.append("%s: DATA %d came after DATA %d" % (what, number, top))
        top = max(top, number)
        if problems:
            break
    return problems


def _judge_upload(talk, what, asked):
    events = talk.events
    got = [e[1] for e in events if e[0] == "got"]
    first = got[0]
    if first[:2] == b"\0\6":
        problems = _judge_oack(first, what, asked, None)[1]
        if problems:
            return problems
    elif first[:4] != b"\0\4\0\0":
        return ["%s was answered with %s" % (what, _show(first))]
    sent, problems = set(), []
    for kind, pkt in events[1:] if events and events[0][0] == "got" else events:
        if kind == "sent" and pkt[:2] == b"\0\3" and len(pkt) >= 4:
            sent.add(struct.unpack_from("!H", pkt, 2)[0])
        elif kind == "got" and pkt[:2] == b"\0\4" and len(pkt) >= 4:
            number = struct.unpack_from("!H", pkt, 2)[0]
            missing = [n for n in range(1, number + 1) if n not in sent]
            if missing:
                problems.append("%s: ACK %d, but DATA %d was never sent" % (what, number,
                                                                           missing[0]))
                break
    return problems


def _show(pkt):
    # A packet for a finding's line: its kind and its first bytes.
    kinds = {1: "RRQ", 2: "WRQ", 3: "DATA", 4: "ACK", 5: "ERROR", 6: "OACK"}
    if len(pkt) < 2:
        return "the runt %r" % pkt
    opcode = struct.unpack_from("!h", pkt)[0]
    return "%s %r" % (kinds.get(opcode, "opcode %d" % opcode), pkt[2:40])


def fetch(port, name, netascii=False, blksize=None, timeout=3.0):
    """Read a file from the server in lock-step; returns its bytes or raises RuntimeError."""
    tail = b"blksize\0%d\0" % blksize if blksize else b""
    mode = b"netascii" if netascii else b"octet"
    request = b"\0\1" + name.encode() + b"\0" + mode + b"\0" + tail
    size, expected, got = blksize or 512, 1, []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((source(), 0))
        sock.settimeout(timeout)
        sock.sendto(request, (LOCAL, port))
        while True:
            try:
                pkt, addr = sock.recvfrom(70000)
            except socket.timeout:
                raise RuntimeError("no answer to a read of %s" % name) from None
            opcode, number = struct.unpack("!hH", pkt[:4])
            if opcode == 6:
                size = int(dict(zip(*[iter(pkt[2:].split(b"\0"))] * 2)).get(b"blksize", 512))
                sock.sendto(b"\0\4\0\0", addr)
                continue
            if opcode != 3:
                raise RuntimeError("read of %s answered with %r" % (name, pkt[:40]))
            if number == expected & 0xFFFF:
                got.append(pkt[4:])
                expected += 1
            sock.sendto(b"\0\4" + pkt[2:4], addr)
            if number == (expected - 1) & 0xFFFF and len(pkt) - 4 < size:
                return b"".join(got)


def tree_counts(pid):
    """Return (processes, threads, descriptors) of pid and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                ppid = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    procs = threads = fds = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            threads += len(os.listdir("/proc/%d/task" % p))
            fds += len(os.listdir("/proc/%d/fd" % p))
        except OSError:
            continue
        procs += 1
        todo.extend(children.get(p, []))
    return procs, threads, fds


class Finding(Exception):
    """What the checks found wrong with the server."""


class Target:
    """The fuzzed server: a process on a free loopback port serving the known files."""

    def __init__(self, command, workdir):
        self.root = Path(workdir) / "root"
        self.root.mkdir()
        for name, content in FILES.items():
            (self.root / name).write_bytes(content)
        self.log = Path(workdir) / "server.log"
        self.port = _free_port()
        argv = shlex.split(command) + ["--address", LOCAL, str(self.root), str(self.port)]
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        self.baseline = None

    def start(self, settle, sessions, warmup):
        """Wait until the server serves, then take the counts that later batches
        may not exceed.

        Worker processes start some threads only when they first serve (their
        console writer), and which worker serves a datagram depends on its
        source port: the recorded sessions are replayed, side by side, until
        `warmup` sessions in a row have left the counts where they were.
        """
        deadline = time.monotonic() + 20
        while True:
            self.alive()
            try:
                fetch(self.port, "fw.bin", timeout=0.3)
                break
            except (RuntimeError, OSError):
                if time.monotonic() > deadline:
                    raise Finding("the server does not serve on port %d" % self.port)
        self.baseline = self._steady(settle)
        quiet, played = 0, 0
        deadline = time.monotonic() + max(30.0, settle)
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            while quiet < warmup and played < 4 * warmup + 64 \
                    and time.monotonic() < deadline:
                wave = [sessions[(played + i) % len(sessions)] for i in range(32)]
                list(pool.map(lambda s: play(s, self.port), wave))
                played += len(wave)
                now = self._steady(settle)
                if all(n <= b for n, b in zip(now, self.baseline)):
                    quiet += len(wave)
                else:
                    self.baseline = tuple(map(max, now, self.baseline))
                    quiet = 0
        self.alive()

    def _steady(self, settle):
        # The counts once they hold still for a moment (transfers ending).
        last, deadline = None, time.monotonic() + settle
        while time.monotonic() < deadline:
            now = tree_counts(self.proc.pid)
            if now == last:
                break
            last = now
            time.sleep(0.1)
        return last

    def alive(self):
        if self.proc.poll() is not None:
            raise Finding("the server ended with status %d" % self.proc.returncode)

    def check(self, settle, rng):
        """Raise Finding unless the server serves a known file and freed what the batch took."""
        self.alive()
        name = rng.choice(sorted(FILES))
        netascii = name == "cfg.txt" and rng.random() < 0.5
        blksize = rng.choice([None, 8, 1024, 1468])
        try:
            got = fetch(self.port, name, netascii, blksize)
        except (RuntimeError, OSError) as exc:
            raise Finding("a read of a known file failed: %s" % exc) from None
        want = FILES[name]
        if netascii:
            want = want.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")
        if got != want:
            raise Finding("%s came back changed (%d bytes, %d expected)"
                          % (name, len(got), len(want)))
        deadline = time.monotonic() + settle
        while True:
            now = tree_counts(self.proc.pid)
            if all(n <= b for n, b in zip(now, self.baseline)):
                return now
            if time.monotonic() > deadline:
                raise Finding("the server holds %d processes, %d threads, %d descriptors "
                              "(%d, %d, %d after the warm-up)" % (now + self.baseline))
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 2)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()

    def tail(self, lines=8):
        text = self.log.read_bytes().decode("utf-8", "backslashreplace")
        return "\n".join(text.splitlines()[-lines:])


def _free_port():
    # A free port below the range the system gives to sockets it binds
    # itself, so that no transfer's socket takes it before the server starts.
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(100):
        port = random.randrange(max(1024, low - 10000), low)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind((LOCAL, port))
                return port
            except OSError:
                continue
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((LOCAL, 0))
        return s.getsockname()[1]


def _default_server():
    packed = APP.parent / "dist" / "configserver"
    if packed.is_file():
        return shlex.quote(str(packed))
    return "/usr/bin/python3 " + shlex.quote(str(APP / "configserver.py"))


# --- the fuzzing run --------------------------------------------------------------

def fuzz(args, out):
    seeds = sorted(Path(args.seeds).glob("*.seed"))
    sessions = [load_session(p) for p in seeds]
    sessions = [s for s in sessions if s]
    if not sessions:
        raise SystemExit("wirefuzz: error: no seed sessions in %s" % args.seeds)
    pool = [d for s in sessions for d in s]
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    rng = random.Random(seed)
    out.write("wirefuzz: %d seed sessions, random seed %d, server %s\n"
              % (len(sessions), seed, args.server))
    with tempfile.TemporaryDirectory(prefix="wirefuzz-") as work:
        target = Target(args.server, work)
        try:
            return _batches(args, out, target, sessions, pool, rng)
        except Finding as finding:
            out.write("wirefuzz: FINDING: %s\n" % finding)
            out.write("wirefuzz: the server's last lines:\n%s\n" % target.tail())
            return 1
        finally:
            target.stop()


def _batches(args, out, target, sessions, pool, rng):
    target.start(args.settle, sessions, args.warmup)
    out.write("wirefuzz: serving on port %d; after the warm-up %d processes, %d threads, "
              "%d descriptors\n" % ((target.port,) + target.baseline))
    started = time.monotonic()
    done = datagrams = answers = batches = 0
    first = True
    while done < args.sessions and time.monotonic() - started < args.seconds:
        batch, wrong = [], []
        if first:
            # The seeds as they are: the recorded transfers and past findings.
            for s in sessions:
                sent, _, problems = play(s, target.port, root=target.root)
                batch.append(sent)
                wrong += [(sent, problem) for problem in problems]
            first = False
        # Sessions run side by side, each with a random generator of its own
        # drawn from the run's, so that a seed repeats the same datagrams.
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool_of_threads:
            while len(batch) < args.batch and done + len(batch) < args.sessions \
                    and time.monotonic() - started < args.seconds and not wrong:
                wave = min(args.parallel, args.batch - len(batch), args.sessions - done - len(batch))
                jobs = [pool_of_threads.submit(play, rng.choice(sessions), target.port,
                                               random.Random(rng.getrandbits(64)), pool,
                                               root=target.root)
                        for _ in range(wave)]
                for job in jobs:
                    sent, got, problems = job.result()
                    batch.append(sent)
                    datagrams += len(sent)
                    answers += got
                    wrong += [(sent, problem) for problem in problems]
        if wrong:
            _keep(args.findings, [sent for sent, _ in wrong], out)
            raise Finding("session %d of the run: %s" % (done + batch.index(wrong[0][0]) + 1,
                                                          wrong[0][1]))
        try:
            counts = target.check(args.settle, rng)
        except Finding:
            _keep(args.findings, batch, out)
            raise
        done += len(batch)
        batches += 1
        out.write("wirefuzz: batch %d: %d sessions, %d datagrams, %d answers; "
                  "%d processes, %d threads, %d descriptors\n"
                  % ((batches, done, datagrams, answers) + counts))
        out.flush()
    out.write("wirefuzz: %d sessions (%d datagrams) in %.1f s, no findings\n"
              % (done, datagrams, time.monotonic() - started))
    return 0


def _keep(where, batch, out):
    path = Path(where)
    path.mkdir(parents=True, exist_ok=True)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for i, sent in enumerate(batch):
        save_session(path / ("finding-%s-%03d.seed" % (stamp, i)), sent)
    out.write("wirefuzz: the finding's %d sessions are in %s (finding-%s-*.seed)\n"
              % (len(batch), path, stamp))


def replay(args, out):
    with tempfile.TemporaryDirectory(prefix="wirefuzz-") as work:
        target = Target(args.server, work)
        try:
            target.start(args.settle, [load_session(p) for p in sorted(
                Path(args.seeds).glob("*.seed"))] or [[b"\0\1fw.bin\0octet\0"]], args.warmup)
            for name in args.replay:
                problems = play(load_session(name), target.port, root=target.root)[2]
                if problems:
                    raise Finding("%s: %s" % (name, problems[0]))
            target.check(args.settle, random.Random(0))
        except Finding as finding:
            out.write("wirefuzz: FINDING: %s\n%s\n" % (finding, target.tail()))
            return 1
        finally:
            target.stop()
    out.write("wirefuzz: %d sessions replayed, no findings\n" % len(args.replay))
    return 0


# --- recording seeds from real clients ------------------------------------------------

def capture(where, out):
    """Record the datagrams that each real client sends to an in-process server."""
    sys.path.insert(0, str(APP))
    import tftp

    sessions = {}

    class Recording(tftp.TFTPConnection):
        def __init__(self, host="", port=0):
            tftp.TFTPConnection.__init__(self, host, port, timeout=1.0)
            self.seen = []
            real = self.sock.recvfrom

            def recvfrom(size):
                got = real(size)
                self.seen.append(got[0])
                return got
            self.sock = _Wrapped(self.sock, recvfrom)

        def connect(self, addr, data):
            self.seen.insert(0, data)
            try:
                tftp.TFTPConnection.connect(self, addr, data)
            finally:
                sessions.setdefault(current[0], []).append(self.seen)

        def readRequest(self, filename, mode):
            return io.BytesIO(FILES.get(os.fsdecode(filename).lstrip("/"), b""))

    current = [None]
    server = tftp.TFTPServer(LOCAL, 0, Recording)
    port = server.sock.getsockname()[1]
    threading.Thread(target=_serve_quietly, args=(server,), daemon=True).start()
    where = Path(where)
    where.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="wirefuzz-") as tmp:
        up = Path(tmp) / "up.bin"
        up.write_bytes(UPLOAD)
        local = str(Path(tmp) / "got")
        url = "tftp://%s:%d/" % (LOCAL, port)
        hpa = ["tftp", LOCAL, str(port), "-m"]
        runs = {
            "tftp-hpa-get": (hpa + ["octet", "-c", "get", "fw.bin", local], None),
            "tftp-hpa-get-netascii": (hpa + ["netascii", "-c", "get", "cfg.txt", local], None),
            "tftp-hpa-put": (hpa + ["octet", "-c", "put", str(up), "up.bin"], None),
            "atftp-get": (["atftp", "-g", "-r", "fw.bin", "-l", local, LOCAL, str(port)], None),
            "atftp-get-options": (["atftp", "--option", "blksize 1024", "--option",
                                   "windowsize 4", "--option", "tsize 0", "-g", "-r", "fw.bin",
                                   "-l", local, LOCAL, str(port)], None),
            "atftp-put": (["atftp", "-p", "-r", "up.bin", "-l", str(up), LOCAL, str(port)],
                          None),
            "curl-get": (["curl", "-sS", "-o", local, url + "fw.bin"], None),
            "curl-get-blksize": (["curl", "-sS", "--tftp-blksize", "1468", "-o", local,
                                  url + "fw.bin"], None),
            "curl-put": (["curl", "-sS", "-T", str(up), url + "up.bin"], None),
            "busybox-get": (["busybox", "tftp", "-g", "-r", "fw.bin", "-l", local, LOCAL,
                             str(port)], None),
            "busybox-get-blksize": (["busybox", "tftp", "-b", "1024", "-g", "-r", "fw.bin",
                                     "-l", local, LOCAL, str(port)], None),
            "busybox-put": (["busybox", "tftp", "-p", "-r", "up.bin", "-l", str(up), LOCAL,
                             str(port)], None),
        }
        for name, (argv, stdin) in runs.items():
            if shutil.which(argv[0]) is None:
                out.write("wirefuzz: %s: %s is not installed, skipped\n" % (name, argv[0]))
                continue
            current[0] = name
            before = len(sessions.get(name, []))
            subprocess.run(argv, input=stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
            deadline = time.monotonic() + 5
            while len(sessions.get(name, [])) == before and time.monotonic() < deadline:
                time.sleep(0.01)
            for i, seen in enumerate(sessions.get(name, [])):
                path = where / ("%s%s.seed" % (name, "-%d" % i if i else ""))
                save_session(path, seen)
                out.write("wirefuzz: %s: %d datagrams\n" % (path.name, len(seen)))
    server.sock.close()
    return 0


class _Wrapped:
    def __init__(self, sock, recvfrom):
        self._sock = sock
        self.recvfrom = recvfrom

    def __getattr__(self, name):
        return getattr(self._sock, name)


def _serve_quietly(server):
    with contextlib.suppress(OSError):
        server.forever()


# --- the command line ------------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="wirefuzz",
        description="Fuzz a running TFTP server over loopback with mutated sessions of "
                    "real clients; judge each session's outcome, and check after each "
                    "batch that it still serves a known file and frees its threads and "
                    "descriptors.")
    parser.add_argument("--server", default=_default_server(), metavar="CMD",
                        help="the server command; --address, ROOT and PORT are appended "
                             "(default: %(default)s)")
    parser.add_argument("--seeds", default=str(SEEDS), metavar="DIR",
                        help="the seed sessions (*.seed; default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=30.0, metavar="S",
                        help="stop after this long (default: %(default)s)")
    parser.add_argument("--sessions", type=int, default=1 << 40, metavar="N",
                        help="stop after this many sessions (default: no limit)")
    parser.add_argument("--batch", type=int, default=200, metavar="N",
                        help="sessions between checks (default: %(default)s)")
    parser.add_argument("--parallel", type=int, default=16, metavar="N",
                        help="sessions sent side by side (default: %(default)s)")
    parser.add_argument("--seed", type=int, metavar="N",
                        help="the random seed, to repeat a run (default: a new one)")
    parser.add_argument("--settle", type=float, default=20.0, metavar="S",
                        help="how long the server may take to free a batch's transfers "
                             "(default: %(default)s)")
    parser.add_argument("--warmup", type=int, default=160, metavar="N",
                        help="replay the seeds until N sessions in a row leave the counts "
                             "unchanged, before counting (default: %(default)s)")
    parser.add_argument("--findings", default="wirefuzz-findings", metavar="DIR",
                        help="where a finding's batch is saved (default: %(default)s)")
    parser.add_argument("--replay", nargs="+", metavar="FILE",
                        help="send these sessions unchanged, then check")
    parser.add_argument("--capture", metavar="DIR",
                        help="record seed sessions from the real clients into DIR")
    args = parser.parse_args(argv)
    if min(args.seconds, args.sessions, args.batch, args.settle, args.parallel) <= 0:
        parser.error("--seconds, --sessions, --batch, --parallel and --settle must be positive")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.capture:
        return capture(args.capture, sys.stdout)
    if args.replay:
        return replay(args, sys.stdout)
    return fuzz(args, sys.stdout)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
