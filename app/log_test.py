"""The log of whole lines (lines, json, journal, syslog): every event of
concurrent transfers on a line of its own with the right fields, nothing lost
on a stop, the verbosity, and what a service manager relies on (--version,
SIGHUP, a log file, socket activation)."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

import testkit
from serverkit import (ERR, LOCAL, OACK, ServerProcess, ack, data, decode, free_port, options,
                       rrq, server_command, server_process, wrq)

FORMATS = ["lines", "json", "journal"]
PRIORITY = {"err": 3, "warning": 4, "notice": 5, "info": 6, "debug": 7}
QUOTED = r"'(?:[^'\\]|\\.)*'"
LINE = re.compile(r"^(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) "
                  r"(?P<priority>[a-z]+) (?P<message>.*)$")
JOURNAL = re.compile(r"^<(?P<number>[0-7])>(?P<message>.*)$")
TRANSFER = re.compile(
    r"^(?P<client>[\d.]+|\[[0-9a-f:.]+\]):(?P<port>\d+) (?P<request>read|write) "
    rf"(?P<name>{QUOTED}) as (?P<path>{QUOTED}|-) mode (?P<mode>\S+) options (?P<options>\S+): "
    r"(?P<outcome>[a-z ]+?)(?: \((?P<reason>.*)\))?, (?P<bytes>\d+) bytes in "
    r"(?P<duration>\d+\.\d{3}) s \((?P<rate>[\d.]+ (?:MB|kB|B)/s)\)$")


def unquote(text):
    # A quote and a backslash are escaped; what is not printable stays an escape.
    return re.sub(r"\\(['\\])", r"\1", text[1:-1])


def parse(fmt, output):
    """Every line of a log as a dict: priority (number), event, message and,
    for a transfer, its fields; fails on any line that is not whole."""
    events = []
    for line in output.decode().split("\n")[:-1]:
        if fmt == "json":
            record = json.loads(line)
            record["priority"] = PRIORITY[record["priority"]]
        else:
            found = (LINE if fmt == "lines" else JOURNAL).match(line)
            assert found, line
            number = found.groupdict().get("number")
            record = {"priority": int(number) if number else PRIORITY[found["priority"]],
                      "message": found["message"]}
            transfer = TRANSFER.match(found["message"])
            if transfer:
                fields = transfer.groupdict()
                record.update(fields, event="transfer", name=unquote(fields["name"]),
                              port=int(fields["port"]), bytes=int(fields["bytes"]),
                              path=None if fields["path"] == "-" else unquote(fields["path"]))
        events.append(record)
    assert output.endswith(b"\n")
    return events


def transfers(events):
    return {e["port"]: e for e in events
            if e.get("event") == "transfer" and e["name"] != "probe-for-a-missing-file"}


# --- scripted clients ------------------------------------------------------------------

class Peer:
    """One scripted transfer from a socket of its own; `result` says how it went."""

    def __init__(self, port, name, upload=None, blksize=None, stall_after=None, abort=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOCAL, 0))
        self.sock.settimeout(10)
        self.port = self.sock.getsockname()[1]
        self.args = (port, name, upload, blksize, stall_after, abort)
        self.result = None
        self.started = threading.Event()

    def run(self):
        port, name, upload, blksize, stall_after, abort = self.args
        tail = options(blksize=blksize) if blksize else b""
        make = wrq if upload is not None else rrq
        self.sock.sendto(make(name, tail=tail), (LOCAL, port))
        size = blksize or 512
        pkt, addr = self.sock.recvfrom(70000)
        self.started.set()
        opcode, number, rest = decode(pkt)
        if opcode == ERR:
            self.result = ("error", number)
            return
        got, block = b"", 0
        if upload is not None:
            chunks = [upload[i:i + size] for i in range(0, len(upload), size)] + [b""]
            chunks = chunks[:len(upload) // size + 1]
            for block, chunk in enumerate(chunks, 1):
                self.sock.sendto(data(block, chunk), addr)
                self.sock.recvfrom(70000)
            self.result = ("done", len(upload))
            return
        if opcode == OACK:
            self.sock.sendto(ack(0), addr)
            pkt, addr = self.sock.recvfrom(70000)
            opcode, number, rest = decode(pkt)
        while True:
            got += rest
            if stall_after is not None and number >= stall_after:
                self.result = ("stalled", len(got))
                return
            if abort:
                self.sock.sendto(b"\0\5\0\0no room for it\0", addr)
                self.result = ("aborted", len(got))
                return
            self.sock.sendto(ack(number), addr)
            if len(rest) < size:
                self.result = ("done", got)
                return
            pkt, addr = self.sock.recvfrom(70000)
            opcode, number, rest = decode(pkt)

    def close(self):
        self.sock.close()


def run_all(peers):
    threads = [threading.Thread(target=p.run, daemon=True) for p in peers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return peers


@pytest.fixture
def served(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    sizes = {f"f{i}.bin": 1000 * i * i + 7 * i for i in range(6)}
    for name, size in sizes.items():
        (root / name).write_bytes(os.urandom(size))
    (root / "big.bin").write_bytes(os.urandom(4 << 20))
    (tmp_path / "uploads").mkdir()
    return root, sizes


def start(root, tmp_path, *args, log="log"):
    port = free_port()
    argv = server_command() + [*args, "--uploads", str(tmp_path / "uploads"), str(root),
                               str(port)]
    return server_process(argv, port, tmp_path / log), port


# --- one line per event ------------------------------------------------------------------

@pytest.mark.parametrize("fmt", FORMATS)
def test_concurrent_transfers_each_get_a_whole_line_with_their_fields(served, tmp_path, fmt):
    root, sizes = served
    context, port = start(root, tmp_path, "--workers", "3", "--log", fmt)
    forged = b"it's\n2026-01-01T00:00:00.000+00:00 info 10.0.0.1:1 read 'x'"
    with context as srv:
        peers = [Peer(port, name.encode(), blksize=1468 if i % 2 else None)
                 for i, name in enumerate(sizes)]
        peers += [Peer(port, b"missing.bin"), Peer(port, b"../outside"), Peer(port, forged),
                  Peer(port, b"big.bin", abort=True),
                  Peer(port, b"backup.cfg", upload=os.urandom(3000))]
        run_all(peers)
        # A read's line comes once its last ACK is in: wait for all of them.
        deadline = time.monotonic() + 20
        while len(transfers(parse(fmt, srv.output()))) < len(peers):
            assert time.monotonic() < deadline, srv.output()
            time.sleep(0.02)
        assert srv.interrupt() == 0
        out = srv.output()
    events = parse(fmt, out)
    lines = transfers(events)
    expected = {name: size for name, size in sizes.items()}
    for peer in peers:
        line = lines.pop(peer.port)
        name = peer.args[1]
        assert line["client"] == "127.0.0.1"
        assert line["name"] == name.decode().replace("\n", "\\x0a")
        if name.decode() in expected:
            assert peer.result[0] == "done"
            assert (line["request"], line["outcome"], line["bytes"]) == (
                "read", "done", expected[name.decode()])
            assert line["path"] == str(root / name.decode())
            assert line["priority"] == 6
            negotiated = line["options"]
            if isinstance(negotiated, str):
                negotiated = dict(o.split("=") for o in negotiated.split(",")
                                  if negotiated != "none")
            assert negotiated == ({"blksize": "1468"} if peer.args[3] else {})
        elif name == b"backup.cfg":
            assert (line["request"], line["outcome"], line["bytes"]) == ("write", "done", 3000)
            assert line["path"] == str(tmp_path / "uploads" / "backup.cfg")
        elif name == b"big.bin":
            assert line["outcome"] == "ended by the client"
            assert line["reason"] == "ERROR 0 no room for it" and line["priority"] == 6
        else:
            assert (line["outcome"], line["priority"]) == ("refused", 4)
            assert line["reason"].startswith("Access violation" if b".." in name
                                             else "File not found")
    assert lines == {}, "lines of transfers no client made"
    kinds = [(e.get("event"), e["priority"]) for e in events if e.get("event") != "transfer"]
    if fmt == "json":
        assert kinds[0] == ("start", 5) and kinds[-1] == ("stop", 5)
    assert out.count(b"\n") == len(events)
    print(out.decode())  # shown with -s: an example of each format


@pytest.mark.parametrize("fmt", FORMATS + ["console"])
@pytest.mark.parametrize("workers", [1, 3])
def test_sigterm_right_after_requests_loses_no_line(served, tmp_path, fmt, workers):
    # 0 of 3 lines were written: the console thread had not run yet.
    root, _ = served
    context, port = start(root, tmp_path, "--workers", str(workers), "--log", fmt)
    with context as srv:
        finished = [Peer(port, name) for name in (b"f1.bin", b"f2.bin", b"missing")]
        running = [Peer(port, b"big.bin", stall_after=1) for _ in range(3)]
        run_all(finished + running)
        srv.proc.send_signal(signal.SIGTERM)
        srv.proc.wait(20)
        out = srv.output()
        for p in finished + running:
            p.close()
    if fmt == "console":
        # Concurrent transfers share the console's lines: every piece is there.
        assert out.count(b"Read file: 'big.bin' mode: octet, ") == 3
        assert [out.count(b"Read file: '%s' mode: octet, " % n) for n in (b"f1.bin", b"f2.bin")]\
            == [1, 1]
        assert out.count(b" read done\n") == 2 and b"Read file: 'missing' mode: octet, " in out
        return
    lines = transfers(parse(fmt, out))
    missing = [(p.args[1], p.port, p.result) for p in finished + running if p.port not in lines]
    assert not missing, (missing, out.decode())
    # A last ACK may still be on its way: such a read is stopped, not lost.
    outcomes = [lines[p.port]["outcome"] for p in finished]
    assert outcomes[2] == "refused" and set(outcomes[:2]) <= {"done", "stopped"}, outcomes
    assert [lines[p.port]["outcome"] for p in running] == ["stopped"] * 3
    assert [lines[p.port]["bytes"] for p in running] == [0] * 3
    assert b"Stopped by SIGTERM" in out


def test_journal_priorities(served, tmp_path):
    # notice for the start and stop, info for transfers, warning for refusals,
    # err for failures (a worker lost).
    root, _ = served
    context, port = start(root, tmp_path, "--workers", "2", "--log", "journal")
    with context as srv:
        run_all([Peer(port, b"f1.bin"), Peer(port, b"nothing")])
        srv.output_with(b" read 'f1.bin' ")
        srv.output_with(b" read 'nothing' ")
        worker = int(open(f"/proc/{_python_pid(srv.proc.pid)}/task/"
                          f"{_python_pid(srv.proc.pid)}/children").read().split()[0])
        os.kill(worker, signal.SIGKILL)
        srv.output_with(b"lost: killed by SIGKILL")
        assert srv.interrupt() == 0
        out = srv.output().decode().splitlines()
    priorities = {}
    for line in out:
        priorities.setdefault(line[:3], []).append(line[3:])
    assert priorities["<5>"][0].startswith("Velodan Configuration Server (TFTP) ")
    assert priorities["<5>"][-1] == "Stopped by SIGINT"
    assert any(" read 'f1.bin' " in m for m in priorities["<6>"])
    assert any(" read 'nothing' " in m and "refused" in m for m in priorities["<4>"])
    assert any("lost: killed by SIGKILL" in m for m in priorities["<3>"])


def _python_pid(pid):
    # The packed server runs Python in a child of the launcher when it
    # extracted its binaries; the first process with workers is that one.
    try:
        children = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        return pid
    exe = os.readlink(f"/proc/{pid}/exe")
    for child in map(int, children):
        try:
            if os.readlink(f"/proc/{child}/exe") == exe and open(
                    f"/proc/{child}/task/{child}/children").read().split():
                return child
        except OSError:
            pass
    return pid


def test_syslog_messages_go_to_the_log_socket(served, tmp_path):
    root, _ = served
    path = str(tmp_path / "log.sock")
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind(path)
    receiver.settimeout(10)
    try:
        context, port = start(root, tmp_path, "--workers", "1", "--log", "syslog",
                              "--syslog-socket", path)
        with context as srv:
            run_all([Peer(port, b"f2.bin"), Peer(port, b"absent")])
            pids = _pids(srv.proc.pid)
            assert srv.interrupt() == 0
        got = []
        while not got or "Stopped by SIGINT" not in got[-1]:
            got.append(receiver.recv(70000).decode())
    finally:
        receiver.close()
    header = re.compile(r"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d configserver\[(\d+)\]: "
                        r"(.*)$")
    parsed = [header.match(m) for m in got]
    assert all(parsed), got
    assert {int(m[2]) for m in parsed} <= set(pids)
    by_text = {m[3].split(" (")[0]: int(m[1]) for m in parsed}
    assert by_text["Stopped by SIGINT"] == 3 * 8 + 5  # daemon, notice
    assert [int(m[1]) for m in parsed if " read 'f2.bin' " in m[3]] == [3 * 8 + 6]
    assert [int(m[1]) for m in parsed if " read 'absent' " in m[3]] == [3 * 8 + 4]


def _pids(pid):
    found = [pid]
    try:
        for child in open(f"/proc/{pid}/task/{pid}/children").read().split():
            found += _pids(int(child))
    except OSError:
        pass
    return found


@pytest.mark.parametrize("flag, seen, unseen", [
    ("--quiet", ["Stopped by SIGINT"], [" read 'f1.bin' ", " read 'absent' "]),
    ("--verbose", [": options blksize=1468,timeout=1 accepted", ": sent again after 1 s of silence",
                   " read 'f1.bin' "], []),
])
def test_verbosity(served, tmp_path, flag, seen, unseen):
    root, _ = served
    context, port = start(root, tmp_path, "--workers", "1", "--log", "lines", flag)
    with context as srv:
        run_all([Peer(port, b"f1.bin"), Peer(port, b"absent")])
        # A client that asks for a 1 s timeout and misses one block.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as c:
            c.settimeout(5)
            c.sendto(rrq(b"f3.bin", tail=options(blksize=1468, timeout=1)), (LOCAL, port))
            pkt, addr = c.recvfrom(70000)
            assert pkt[:2] == b"\0\6"
            c.sendto(ack(0), addr)
            first = c.recvfrom(70000)[0]
            again = c.recvfrom(70000)[0]   # after a second of silence
            assert again == first
            c.sendto(b"\0\5\0\0enough\0", addr)
        assert srv.interrupt() == 0
        out = srv.output().decode()
    assert [s for s in seen if s not in out] == []
    assert [s for s in unseen if s in out] == []
    if flag == "--quiet":
        assert all(" notice " in line for line in out.splitlines()), out


# --- a service's conventions -----------------------------------------------------------

def test_version_names_the_program_and_its_version(tmp_path):
    import version
    result = subprocess.run(server_command() + ["--version"], capture_output=True, timeout=30)
    assert result.returncode == 0
    assert result.stdout == f"configserver (Velodan Configuration Server) {version.VERSION}\n"\
        .encode()


def test_sighup_opens_the_log_file_again(served, tmp_path):
    root, _ = served
    logfile = tmp_path / "configserver.log"
    context, port = start(root, tmp_path, "--workers", "2", "--log", "lines",
                          "--log-file", str(logfile))
    with context as srv:
        run_all([Peer(port, b"f1.bin")])
        deadline = time.monotonic() + 10
        while b"'f1.bin'" not in logfile.read_bytes() and time.monotonic() < deadline:
            time.sleep(0.01)
        logfile.rename(tmp_path / "configserver.log.1")   # as logrotate does
        srv.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while not logfile.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        run_all([Peer(port, b"f2.bin")])
        assert srv.proc.poll() is None
        assert srv.interrupt() == 0
    old = (tmp_path / "configserver.log.1").read_text()
    new = logfile.read_text()
    assert "'f1.bin'" in old and "'f2.bin'" not in old
    assert "'f2.bin'" in new and new.rstrip().endswith("notice Stopped by SIGINT")
    assert srv.output() == b""


@pytest.mark.parametrize("workers", [1, 3])
def test_socket_activation_serves_on_the_passed_socket(served, tmp_path, workers):
    activate = shutil.which("systemd-socket-activate")
    if activate is None:
        testkit.unavailable("systemd-socket-activate is missing (package systemd)")
    root, sizes = served
    port = free_port()
    # The port argument is not bound: the socket systemd passes is served.
    argv = [activate, "--datagram", "-l", f"{LOCAL}:{port}", *server_command(),
            "--workers", str(workers), "--log", "lines", str(root), "1"]
    srv = ServerProcess(argv, port, tmp_path / "log")
    try:
        # systemd-socket-activate binds, then starts the server at the first datagram.
        assert b"Listening on" in srv.output_with(b"Listening on")
        peers = run_all([Peer(port, b"f3.bin") for _ in range(6)])
        assert [p.result[0] for p in peers] == ["done"] * 6
        out = srv.output_with(b" read 'f3.bin' ")
    finally:
        srv.stop()
    assert f"running on port {port}, root path {root}".encode() in out
