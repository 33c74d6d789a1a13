"""The configuration server: console reports and confinement to the root
(in process, over loopback), and its command line as a running program."""

import os
import signal
import socket
import subprocess
import time

import pytest

import configserver
from conftest import (WAIT, ACK, DATA, LOCAL, Client, ack, data, decode, free_port, rrq,
                      running_server, server_command, server_process, is_packed, wrq)

BS = "\b" * 8


@pytest.fixture
def root(tmp_path, monkeypatch):
    """A served root with a file, a subdirectory, and a neighbour it must not serve."""
    base = tmp_path / "srv"
    fw = base / "fw"
    (fw / "sub").mkdir(parents=True)
    (fw / "f1000").write_bytes(bytes(1000))
    (fw / "f100").write_bytes(b"a" * 100)
    (fw / "empty").write_bytes(b"")
    (fw / "sub" / "cfg").write_bytes(b"sub-config")
    (fw / "link-in").symlink_to(fw / "sub" / "cfg")
    (base / "fw2").mkdir()
    (base / "fw2" / "x").write_bytes(b"neighbour")
    (base / "secret").write_bytes(b"outside")
    (fw / "link-out").symlink_to(base / "secret")
    monkeypatch.setattr(configserver, "root_path", str(fw) + "/")
    return fw


@pytest.fixture
def app_server(root):
    kind = lambda host, port=0: configserver.MyTFTP(host, port, timeout=WAIT)  # noqa: E731
    with running_server(kind) as srv:
        yield srv


def fetch(client, server, name, mode=b"octet"):
    """Read `name`; returns its bytes, or ("error", number, text)."""
    client.send(rrq(name, mode), (LOCAL, server.port))
    got = b""
    while True:
        pkt, _ = client.recv()
        opcode, number, payload = decode(pkt)
        if opcode != DATA:
            return ("error", number, payload.rstrip(b"\0").decode())
        got += payload
        client.send(ack(number))
        if len(payload) < 512:
            return got


def upload(client, server, name, content):
    client.send(wrq(name), (LOCAL, server.port))
    client.expect(ACK, 0)
    chunks = [content[i:i + 512] for i in range(0, len(content), 512)]
    if len(content) % 512 == 0:
        chunks.append(b"")
    for number, chunk in enumerate(chunks, 1):
        client.send(data(number, chunk))
        client.expect(ACK, number)


def console(capsys, expected, timeout=5.0):
    """Return the console output once it is as long as `expected` (or at the timeout).

    The end report is written just after the last packet goes out; a loaded
    machine may take a while to run that thread again.
    """
    out = ""
    deadline = time.monotonic() + timeout
    while True:
        out += capsys.readouterr().out
        if len(out) >= len(expected) or time.monotonic() > deadline:
            return out
        time.sleep(0.005)


# --- console reports -----------------------------------------------------------

@pytest.mark.parametrize("name, mode, expected", [
    (b"f1000", b"octet", "Read file: 'f1000' mode: octet, " + "     512" + BS + " read done\n"),
    (b"f100", b"netascii", "Read file: 'f100' mode: netascii,  read done\n"),
    (b"empty", b"octet", "Read file: 'empty' mode: octet,  read done\n"),
    (b"missing", b"octet", "Read file: 'missing' mode: octet, File not found\n"),
    (b"../secret", b"octet", "Read file: '../secret' mode: octet, Access violation\n"),
    (b"\x1b[2Jx", b"oc\x07tet", "Read file: '\\x1b[2Jx' mode: oc\\x07tet, File not found\n"),
    (b"caf\xc3\xa9", b"octet", "Read file: 'caf\\xc3\\xa9' mode: octet, File not found\n"),
])
def test_read_reports(client, app_server, capsys, name, mode, expected):
    fetch(client, app_server, name, mode)
    assert console(capsys, expected) == expected


@pytest.mark.parametrize("size, counts", [(1000, [512, 1024]), (512, [512, 1024]), (0, [512])])
def test_write_reports_and_stores_nothing(client, app_server, root, capsys, size, counts):
    before = sorted(os.listdir(root))
    upload(client, app_server, b"f1000", b"u" * size)
    upload(client, app_server, b"new-file", b"u" * size)
    line = "Write file: '%s' mode: octet, " + "".join("%8d%s" % (c, BS) for c in counts)
    expected = line % "f1000" + " Write done\n" + line % "new-file" + " Write done\n"
    assert console(capsys, expected) == expected
    assert sorted(os.listdir(root)) == before
    assert (root / "f1000").read_bytes() == bytes(1000)


def test_counts_show_acknowledged_bytes_of_a_long_read(client, app_server, root, capsys):
    (root / "long").write_bytes(os.urandom(512 * 3 + 7))
    assert fetch(client, app_server, b"long") == (root / "long").read_bytes()
    counts = "".join("%8d%s" % (c, BS) for c in (512, 1024, 1536))
    expected = "Read file: 'long' mode: octet, " + counts + " read done\n"
    assert console(capsys, expected) == expected


# --- confinement ---------------------------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("sub/cfg", b"sub-config"),
    ("sub/../f100", b"a" * 100),
    ("./sub//cfg", b"sub-config"),
    ("{root}/sub/cfg", b"sub-config"),
    ("link-in", b"sub-config"),
    ("", ("error", 2, "Access violation")),
    (".", ("error", 2, "Access violation")),
    ("..", ("error", 2, "Access violation")),
    ("../secret", ("error", 2, "Access violation")),
    ("sub/../../secret", ("error", 2, "Access violation")),
    ("../fw2/x", ("error", 2, "Access violation")),
    ("{root}2/x", ("error", 2, "Access violation")),
    ("/etc/passwd", ("error", 2, "Access violation")),
    ("link-out", b"outside"),  # the root's owner put the link there
    ("link-in/../../secret", ("error", 2, "Access violation")),
    ("sub", ("error", 1, "File not found")),
    ("nothing/here", ("error", 1, "File not found")),
])
def test_only_files_inside_the_root_are_served(client, app_server, root, name, expected):
    name = name.format(root=root).encode()
    assert fetch(client, app_server, name) == expected
    # The server goes on serving.
    other = Client()
    try:
        assert fetch(other, app_server, b"f100") == b"a" * 100
    finally:
        other.close()


def test_text_mode_gets_the_bytes_unchanged(client, app_server, root):
    text = b"line 1\nline 2\r\nline 3\r\x00\n"
    (root / "t.txt").write_bytes(text)
    assert fetch(client, app_server, b"t.txt", b"netascii") == text


# --- the program ---------------------------------------------------------------

def run_program(args, cwd, timeout=30):
    return subprocess.run(server_command() + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def failure_status():
    # An uncaught exception: the launcher reports 255, the bare interpreter 1.
    return 255 if is_packed(server_command()) else 1


def start_lines(port, root):
    return (f"Velodan Configuration Server (TFTP) running on port {port}.\n"
            f"Press 'Ctrl-Break' to stop.\nroot path: {root}\n").encode()


def test_serves_prints_start_lines_and_ends_quietly_on_ctrl_c(tmp_path):
    (tmp_path / "f").write_bytes(b"hello")
    port = free_port()
    exe_dir = server_command()[0].rsplit("/", 1)[0]
    before = sorted(os.listdir(exe_dir))
    with server_process(server_command() + [str(tmp_path) + "/./", str(port)], port,
                        tmp_path / "log") as srv:
        c = Client()
        try:
            c.send(rrq(b"f"), (LOCAL, port))
            c.expect(DATA, 1, b"hello")
            c.send(ack(1))
        finally:
            c.close()
        deadline = time.monotonic() + 10
        while not srv.output().endswith(b" read done\n") and time.monotonic() < deadline:
            time.sleep(0.01)
        assert srv.interrupt() == 0
        out = srv.output()
    assert out == (start_lines(port, tmp_path)
                   + b"Read file: 'probe-for-a-missing-file' mode: octet, File not found\n"
                   + b"Read file: 'f' mode: octet,  read done\n")
    assert sorted(os.listdir(exe_dir)) == before, "files were left beside the executable"


def test_without_arguments_port_69_and_the_default_root(tmp_path):
    proc = subprocess.Popen(server_command(), cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        lines = [proc.stdout.readline() for _ in range(3)]
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)
        proc.communicate(timeout=10)
    expected = start_lines(69, os.path.abspath(tmp_path / "../vesk/firmware"))
    assert b"".join(lines) == expected


def test_port_in_use_prints_start_lines_then_the_error_report(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("", 0))
        port = taken.getsockname()[1]
        result = run_program([str(tmp_path), str(port)], tmp_path)
    assert result.stdout == start_lines(port, tmp_path)
    assert b"Traceback" in result.stderr and b"Address already in use" in result.stderr
    assert result.returncode == failure_status()


def test_port_that_is_no_integer_gives_only_the_error_report(tmp_path):
    result = run_program([str(tmp_path), "sixty-nine"], tmp_path)
    assert result.stdout == b""
    assert b"ValueError" in result.stderr
    assert result.returncode == failure_status()


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help(tmp_path, flag):
    result = run_program([flag], tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith(b"usage: configserver [ROOT [PORT]]")
