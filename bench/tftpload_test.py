"""The load generator of bench/throughput: it builds, fetches in every mode,
and does what a device's client does when packets go missing.

Figures from a client that counts a stalled, short or corrupted fetch as done,
or that never sends a packet again, would be worthless: the cases below hold
it to a scripted server that loses, repeats or spoils packets on purpose.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
sys.path.insert(0, str(REPO / "app"))

from serverkit import LOCAL, free_port, server_command, server_process  # noqa: E402

BUILD = REPO / "build"
LOADGEN = BUILD / "tftpload"

# The modes of bench/throughput: tftpload's options, and the block size and
# window the server grants.
MODES = {
    "lock-step": ([], 512, 1),
    "blksize 1468": (["--blksize", "1468"], 1468, 1),
    "blksize 1468 windowsize 8": (["--blksize", "1468", "--windowsize", "8"], 1468, 8),
}


@pytest.fixture(scope="module")
def loadgen():
    """build/tftpload, built as `make` builds it."""
    if not (BUILD / "CMakeCache.txt").is_file():
        subprocess.run(["cmake", "-S", str(REPO), "-B", str(BUILD)], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "tftpload"], check=True,
                   stdout=subprocess.DEVNULL)
    return LOADGEN


def fetch(loadgen, port, name, *options, timeout=60):
    """Run tftpload; returns (exit status, its figures)."""
    done = subprocess.run([str(loadgen), *options, LOCAL, str(port), name],
                          capture_output=True, text=True, timeout=timeout)
    assert done.stdout, done.stderr
    return done.returncode, json.loads(done.stdout)


# --- against the server ---------------------------------------------------------

@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The server program on a root with a file of 100 blocks and a bit."""
    root = tmp_path_factory.mktemp("root")
    (root / "f.bin").write_bytes(os.urandom(512 * 100 + 7))
    port = free_port()
    argv = server_command() + ["--workers", "2", "--address", LOCAL, str(root), str(port)]
    with server_process(argv, port, root / "log"):
        yield root, port


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("sessions", [1, 20])
def test_every_mode_fetches_intact_from_the_server(loadgen, served, mode, sessions):
    root, port = served
    options, blksize, window = MODES[mode]
    status, figures = fetch(loadgen, port, "f.bin", "-n", str(sessions), "--fetches",
                            str(2 * sessions), "--verify", str(root / "f.bin"), *options)
    assert status == 0, figures
    assert (figures["ok"], figures["failed"]) == (2 * sessions, 0)
    assert figures["bytes"] == 2 * sessions * (512 * 100 + 7)
    assert (figures["blksize"], figures["windowsize"]) == (blksize, window)
    assert figures["answered"] == 2 * sessions


def test_an_error_reply_fails_the_fetch(loadgen, served):
    _, port = served
    status, figures = fetch(loadgen, port, "missing.bin")
    assert status == 1
    assert figures["failed"] == 1 and figures["error"] == "ERROR 1 File not found"


def test_a_bad_command_line_is_one_line_and_status_2(loadgen):
    done = subprocess.run([str(loadgen), "--blksize", "7", LOCAL, "69", "f"],
                          capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and "--blksize" in done.stderr


# --- against a scripted server -----------------------------------------------------

class ScriptedServer:
    """A TFTP sender that loses, repeats or spoils chosen packets.

    It answers one read request from a transfer port of its own, with an OACK
    when options were asked for, and sends windows as RFC 7440 has it: after
    an ACK, the blocks that follow it; on silence (`wait` seconds), the window
    again.  `lose` and `spoil` are sets of (block, nth sending of it, from 1);
    `deaf` holds blocks whose first ACK it does not hear; `ignore_requests`
    is how many requests it drops before it answers; `silent_after` a block
    after which it sends nothing more.  It gives up after `retries` waits in a
    row that bring nothing.  `acks` records the ACKs it received.
    """

    def __init__(self, data, lose=(), spoil=(), deaf=(), ignore_requests=0, silent_after=None,
                 wait=0.3, retries=5):
        self.data = data
        self.lose, self.spoil, self.deaf = set(lose), set(spoil), set(deaf)
        self.ignore_requests = ignore_requests
        self.silent_after = silent_after
        self.wait = wait
        self.retries = retries
        self.acks = []
        self.listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listen.bind((LOCAL, 0))
        self.port = self.listen.getsockname()[1]
        self._sent = {}
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._thread.join(10)
        self.listen.close()

    def _serve(self):
        self.listen.settimeout(10)
        for _ in range(self.ignore_requests + 1):
            request, client = self.listen.recvfrom(600)
        fields = request[2:].split(b"\0")
        options = dict(zip(fields[2:-1:2], fields[3:-1:2]))
        blksize = int(options.get(b"blksize", 512))
        window = int(options.get(b"windowsize", 1))
        blocks = [self.data[i:i + blksize] for i in range(0, len(self.data) + 1, blksize)]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((LOCAL, 0))
            sock.settimeout(self.wait)
            if options:
                oack = b"\0\6" + b"".join(k + b"\0" + v + b"\0" for k, v in options.items())
                sock.sendto(oack, client)
                self._await(sock, 0)
            acked, waits = 0, 0
            while acked < len(blocks) and waits < self.retries:
                if self.silent_after is not None and acked >= self.silent_after:
                    return
                for number in range(acked + 1, min(acked + window, len(blocks)) + 1):
                    self._send(sock, client, number, blocks[number - 1])
                moved = self._await(sock, acked)
                waits = 0 if moved > acked else waits + 1
                acked = moved

    def _send(self, sock, client, number, block):
        nth = self._sent[number] = self._sent.get(number, 0) + 1
        if (number, nth) in self.lose:
            return
        if (number, nth) in self.spoil:
            block = bytes(b ^ 0xFF for b in block)
        sock.sendto(struct.pack("!hH", 3, number) + block, client)

    def _await(self, sock, acked):
        # The number the next ACK moves the window to (acked again on silence).
        try:
            pkt = sock.recv(100)
        except socket.timeout:
            return acked
        number = struct.unpack("!hH", pkt[:4])[1]
        if number in self.deaf:
            self.deaf.discard(number)
            return acked
        self.acks.append(number)
        return max(acked, number)


DATA = bytes(range(256)) * 14  # 3584 bytes: 7 full blocks of 512 and an empty one

# (case, tftpload options, ScriptedServer settings, whether the fetch is intact,
#  the ACKs the server must have heard (a repeated one counted once), and how
#  many packets the client must have sent again on its timer: 0 for none, else
#  at least that many).  Where the client must recover without its timer, the
#  timer is long enough (5 s) that only a fault makes it run out.
SCRIPTED = [
    ("nothing lost, lock-step", [], {}, True, [1, 2, 3, 4, 5, 6, 7, 8], 0),
    ("nothing lost, window of 4", ["--windowsize", "4"], {}, True, [0, 4, 8], 0),
    # A block lost from a window: the client acknowledges the last in sequence
    # at once, and the server goes on from there.
    ("block 2 of a window lost", ["--windowsize", "4"], {"lose": {(2, 1)}, "wait": 30},
     True, [0, 1, 5, 8], 0),
    # A lost ACK: the server sends the block again and the client repeats its ACK.
    ("ACK 3 lost in lock-step", [], {"deaf": {3}, "wait": 30}, True,
     [1, 2, 3, 4, 5, 6, 7, 8], 0),
    # A request that goes unanswered is sent again after the client's timeout.
    ("the first request lost", ["--timeout", "0.5"], {"ignore_requests": 1}, True,
     [1, 2, 3, 4, 5, 6, 7, 8], 1),
    # A server that falls silent gets the last ACK again, `retries` times.
    ("silent after block 3", ["--timeout", "0.5", "--retries", "2"],
     {"silent_after": 3}, False, [1, 2, 3], 2),
    # Damaged data is a failed fetch, not a fast one.
    ("block 5 damaged", [], {"spoil": {(5, 1)}}, False, [1, 2, 3, 4], 0),
]


@pytest.mark.parametrize("options, settings, intact, acks, resent",
                         [case[1:] for case in SCRIPTED], ids=[case[0] for case in SCRIPTED])
def test_the_client_recovers_as_a_device_does(loadgen, tmp_path, options, settings, intact,
                                              acks, resent):
    reference = tmp_path / "data"
    reference.write_bytes(DATA)
    server = ScriptedServer(DATA, **settings)
    try:
        status, figures = fetch(loadgen, server.port, "f", "--verify", str(reference),
                                "--timeout", "5", *options, timeout=60)
    finally:
        server.close()
    assert (status == 0, figures["ok"]) == (intact, int(intact)), figures
    heard = [a for i, a in enumerate(server.acks) if i == 0 or server.acks[i - 1] != a]
    assert heard[:len(acks)] == acks
    if resent:
        assert figures["resent"] >= resent
    else:
        assert figures["resent"] == 0
    if intact:
        assert figures["bytes"] == len(DATA)
