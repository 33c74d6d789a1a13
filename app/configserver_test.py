"""The configuration server: console reports and confinement to the root
(in process, over loopback), and its command line as a running program."""

import contextlib
import os
import signal
import socket
import subprocess

import pytest

import configserver
import mapfile
from names import Names
from serverkit import (WAIT, ACK, DATA, ERR, LOCAL, Client, ack, console, data, decode, free_port,
                      rrq, running_server, server_command, server_process, is_packed,
                      wait_serving, wrq)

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


# --- console reports -----------------------------------------------------------

@pytest.mark.parametrize("name, mode, expected", [
    (b"f1000", b"octet", "Read file: 'f1000' mode: octet, " + "     512" + BS + " read done\n"),
    (b"f100", b"netascii", "Read file: 'f100' mode: netascii,  read done\n"),
    (b"empty", b"octet", "Read file: 'empty' mode: octet,  read done\n"),
    (b"missing", b"octet", "Read file: 'missing' mode: octet, File not found\n"),
    (b"../secret", b"octet", "Read file: '../secret' mode: octet, Access violation\n"),
    (b"\x1b[2Jx", b"oc\x07tet", "Read file: '\\x1b[2Jx' mode: oc\\x07tet, File not found\n"),
    (b"caf\xc3\xa9", b"octet", "Read file: 'caf\xe9' mode: octet, File not found\n"),
    (b"caf\xe9\xc3", b"octet", "Read file: 'caf\\xe9\\xc3' mode: octet, File not found\n"),
    (b"a\xe2\x80\xaeb\xc2\x9b", b"octet",
     "Read file: 'a\\u202eb\\x9b' mode: octet, File not found\n"),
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
    ("f100/", ("error", 1, "File not found")),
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


def rules(text):
    return mapfile.MapFile("map", mapfile.parse(text))


@pytest.mark.parametrize("settings, name, expected", [
    # Backslashes are separators, unless kept; the check after them is as strict.
    ({}, "sub\\cfg", b"sub-config"),
    ({}, "sub/..\\f100", b"a" * 100),
    ({}, "..\\secret", ("error", 2, "Access violation")),
    ({}, "sub\\..\\..\\secret", ("error", 2, "Access violation")),
    ({"backslash": False}, "sub\\cfg", ("error", 1, "File not found")),
    # A leading "/": inside the root as it stands, else refused or root-relative.
    ({}, "/sub/cfg", ("error", 2, "Access violation")),
    ({"root_relative": True}, "/sub/cfg", b"sub-config"),
    ({"root_relative": True}, "\\sub\\cfg", b"sub-config"),
    ({"root_relative": True}, "{root}/sub/cfg", b"sub-config"),
    ({"root_relative": True}, "/", ("error", 2, "Access violation")),
    ({"root_relative": True}, "/../secret", ("error", 2, "Access violation")),
    ({"root_relative": True}, "/sub/../../secret", ("error", 2, "Access violation")),
    # Map rules apply first; what they make is confined like any name.
    ({"rules": r"r ^.*$ \L\0"}, "SUB/CFG", b"sub-config"),
    ({"rules": r"r ^ ../"}, "secret", ("error", 2, "Access violation")),
    ({"rules": r"r ^ sub/../../"}, "secret", ("error", 2, "Access violation")),
    ({"rules": r"r ^ {root}/../"}, "secret", ("error", 2, "Access violation")),
    ({"rules": r"r ^ /etc/", "root_relative": True}, "passwd", ("error", 1, "File not found")),
    ({"rules": r"r ^ \\..\\"}, "secret", ("error", 2, "Access violation")),
    ({"rules": r"a ^sub/ not\ for\ you"}, "sub/cfg", ("error", 2, "not for you")),
    ({"rules": r"rg a a"}, "a.cfg", ("error", 2, "Access violation")),
])
def test_name_rules(client, app_server, root, monkeypatch, settings, name, expected):
    if "rules" in settings:
        settings["rules"] = rules(settings["rules"].format(root=root))
    monkeypatch.setattr(configserver, "names", Names(**settings))
    assert fetch(client, app_server, name.format(root=root).encode()) == expected


@pytest.mark.parametrize("rule, line", [
    (r"a ^sub/", "Access violation (by the map file)"),
    (r"a ^sub/ not\ for\ you", "not for you (by the map file)"),
    (r"rs ^ x", "Access violation (the map file's rules do not end)"),
])
def test_the_console_says_a_map_file_refused(client, app_server, monkeypatch, capsys,
                                             rule, line):
    monkeypatch.setattr(configserver, "names", Names(rules=rules(rule)))
    fetch(client, app_server, b"sub/cfg")
    expected = "Read file: 'sub/cfg' mode: octet, %s\n" % line
    assert console(capsys, expected) == expected


@pytest.fixture
def specials(root):
    """Files that are no regular files, directly and through links."""
    os.mkfifo(root / "fifo")
    (root / "link-fifo").symlink_to(root / "fifo")
    (root / "link-dev").symlink_to("/dev/zero")
    (root / "link-dir").symlink_to(root / "sub")
    (root / "loop").symlink_to(root / "loop")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(root / "sock"))
    yield root
    sock.close()


@pytest.mark.parametrize("name, number, text, why", [
    (b"fifo", 2, "Access violation", "a FIFO"),             # open() hung for ever
    (b"link-fifo", 2, "Access violation", "a FIFO"),
    (b"link-dev", 2, "Access violation", "a character device"),  # endless data
    (b"sock", 2, "Access violation", "No such device or address"),
    (b"sub", 1, "File not found", "a directory"),
    (b"link-dir", 1, "File not found", "a directory"),
    (b"f100/", 1, "File not found", "Not a directory"),      # was served as f100
    (b"f100/x", 1, "File not found", "Not a directory"),
    (b"loop", 1, "File not found", "Too many levels of symbolic links"),
])
def test_only_regular_files_are_served(client, app_server, specials, capsys,
                                       name, number, text, why):
    assert fetch(client, app_server, name) == ("error", number, text)
    line = "Read file: '%s' mode: octet, %s (%s)\n" % (name.decode(), text, why)
    assert console(capsys, line) == line


def test_out_of_descriptors_drops_the_request_for_a_retry(root):
    # Answering "File not found" made clients give up on files that exist.
    resource = pytest.importorskip("resource")
    refused = []

    def refuse(answer, why):
        refused.append((answer, why))
        raise configserver.Dropped()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    held = []
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
        with contextlib.suppress(OSError):
            while len(held) < 64:
                held.append(os.open("/dev/null", os.O_RDONLY))
        with pytest.raises(configserver.Dropped):
            configserver._open_regular(str(root / "f100"), refuse)
    finally:
        for fd in held:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert refused == [(None, "Too many open files")]


def test_an_ack_during_an_upload_is_ignored(client, app_server, capsys):
    # It ran the read path on the upload's sink: an AttributeError traceback.
    client.send(wrq(b"up"), (LOCAL, app_server.port))
    client.expect(ACK, 0)
    client.send(ack(0))
    client.send(data(1, b"end"))
    client.expect(ACK, 1)
    line = "Write file: 'up' mode: octet, " + "     512" + BS + " Write done\n"
    assert console(capsys, line) == line
    assert capsys.readouterr().err == ""


def test_a_client_that_falls_silent_ends_its_line(client, root, capsys):
    # The line stayed open, and the next transfer's report ran into it.
    kind = lambda host, port=0: configserver.MyTFTP(host, port, timeout=0.05)  # noqa: E731
    with running_server(kind) as srv:
        client.send(rrq(b"f1000"), (LOCAL, srv.port))
        line = "Read file: 'f1000' mode: octet,  timed out\n"
        assert console(capsys, line) == line


def test_text_mode_sends_netascii_and_octet_the_bytes_unchanged(client, app_server, root):
    text = b"line 1\nline 2\r\nline 3\r\x00\n"
    (root / "t.txt").write_bytes(text)
    assert fetch(client, app_server, b"t.txt", b"octet") == text
    assert fetch(client, app_server, b"t.txt", b"netascii") == (
        b"line 1\r\nline 2\r\0\r\nline 3\r\0\0\r\n")


# --- the program ---------------------------------------------------------------

def run_program(args, cwd, timeout=30):
    return subprocess.run(server_command() + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def failure_status():
    # An uncaught exception: the launcher reports 255, the bare interpreter 1.
    return 255 if is_packed(server_command()) else 1


def start_lines(port, root):
    return (f"Velodan Configuration Server (TFTP) running on port {port}.\n"
            f"Press 'Ctrl-C' to stop.\nroot path: {root}\n").encode()


def user_line():
    # Said once the port is bound, by a server started as root without --user.
    if os.geteuid() != 0:
        return b""
    return b"Running as root; --user NAME drops privileges once the port is bound.\n"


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
        srv.output_with(b"'f' mode: octet,  read done\n")
        assert srv.interrupt() == 0
        out = srv.output()
    assert out == (start_lines(port, tmp_path) + user_line()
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


@pytest.mark.parametrize("args, message", [
    (["sixty-nine"], "argument PORT: not a port number: 'sixty-nine'"),
    (["70000"], "argument PORT: port out of range 0 to 65535: 70000"),
    (["--port-range", "9000"], "argument --port-range: not a range LOW:HIGH"),
    (["--port-range", "9:8"], "argument --port-range: not a range LOW:HIGH"),
    (["--address", "localhost"], "argument --address: not an IPv4 or IPv6 address"),
    (["--address", "192.0.2.1"], "argument --address: not an address of this machine: "
                                 "'192.0.2.1'"),
    (["--address", "::ffff:127.0.0.1"], "argument --address: not an address of this "
                                        "machine: '::ffff:127.0.0.1' (an IPv4 address in "
                                        "IPv6 form: give it as 127.0.0.1)"),
    (["--workers", "0"], "argument --workers: workers out of range 1 to 1024: 0"),
    (["--workers", "two"], "argument --workers: not a number of workers: 'two'"),
    (["--user", "no-such-user-here"], "argument --user: no such user: 'no-such-user-here'"),
    (["--blksize", "8"], "unrecognized arguments: --blksize 8"),
    (["--log", "xml"], "argument --log: invalid choice: 'xml'"),
    (["--quiet"], "argument --quiet: needs --log lines, json, journal or syslog"),
    (["--uploads-replace"], "argument --uploads-replace: needs --uploads DIR"),
    (["--no-uploads", "--uploads", "x"], "argument --uploads: not allowed with argument "
                                         "--no-uploads"),
])
def test_bad_command_line_values_give_one_line_and_status_2(tmp_path, args, message):
    # A port that was no number gave a traceback and status 255.
    result = run_program([str(tmp_path), *args] if args[0][0] != "-" or args[0] == "--blksize"
                         else [*args, str(tmp_path)], tmp_path)
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1, lines  # the usage came first
    assert lines[0].startswith("configserver: error: " + message), lines
    assert b"Traceback" not in result.stderr
    assert result.returncode == 2


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help(tmp_path, flag):
    result = run_program([flag], tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith(b"usage: configserver [-h] [--address ADDR]")
    for option in (b"--port-range", b"--user", b"--no-options", b"[ROOT] [PORT]"):
        assert option in result.stdout


def server_pids(proc):
    # The packed server runs Python in a child of the launcher.
    pids, todo = [], [proc.pid]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        with contextlib.suppress(OSError):
            todo += map(int, open(f"/proc/{pid}/task/{pid}/children").read().split())
    return pids


def test_soft_descriptor_limit_is_raised_to_the_hard_one(tmp_path):
    resource = pytest.importorskip("resource")
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard <= 256:
        pytest.skip("the hard descriptor limit is too low to tell")
    port = free_port()
    argv = ["prlimit", f"--nofile=256:{hard}", *server_command(), str(tmp_path), str(port)]
    with server_process(argv, port, tmp_path / "log") as srv:
        limits = [open(f"/proc/{pid}/limits").read() for pid in server_pids(srv.proc)]
    rows = [line.split()[3:5] for text in limits for line in text.splitlines()
            if line.startswith("Max open files")]
    assert [str(hard), str(hard)] in rows, rows


def test_a_console_that_nobody_reads_does_not_stop_the_server(tmp_path):
    # With standard output a pipe that is not read, every request blocked on
    # its request line once the pipe was full: about 1,500 requests.
    (tmp_path / "f").write_bytes(b"served")
    port = free_port()
    proc = subprocess.Popen(server_command() + [str(tmp_path), str(port)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_serving(port, proc)
        c = Client()
        try:
            for i in range(3000):
                c.send(rrq(b"missing-%04d" % i), (LOCAL, port))
                c.expect(ERR, 1, timeout=15)
            c.send(rrq(b"f"), (LOCAL, port))
            c.expect(DATA, 1, b"served")
            c.send(ack(1))
        finally:
            c.close()
        os.killpg(proc.pid, signal.SIGINT)
        out = proc.communicate(timeout=20)[0]
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    lines = out.decode().splitlines()
    first = lines.index("Read file: 'missing-0000' mode: octet, File not found")
    assert any(line.startswith("(console output was not read: ") for line in lines)
    # Whatever was dropped, the lines that were written are whole.
    assert all(line.startswith(("Read file: 'missing-", "(console", "Read file: 'f'"))
               for line in lines[first:] if line), lines


@pytest.mark.parametrize("make, problem", [
    (lambda p: None, "does not exist"),
    (lambda p: p.write_bytes(b"a file"), "is not a directory"),
])
def test_a_root_that_cannot_be_served_is_warned_of_and_served_on(tmp_path, make, problem):
    # It started silently and answered "File not found" to everything.
    root = tmp_path / "root"
    make(root)
    port = free_port()
    with server_process(server_command() + ["--workers", "1", str(root), str(port)], port,
                        tmp_path / "log") as srv:
        if problem == "does not exist":
            # Mounted later: served from then on.
            root.mkdir()
            (root / "f").write_bytes(b"late")
            c = Client()
            try:
                c.send(rrq(b"f"), (LOCAL, port))
                c.expect(DATA, 1, b"late")
                c.send(ack(1))
            finally:
                c.close()
        out = srv.output()
    line = (f"Warning: root path {root} {problem}; the server goes on and uses it once it "
            "can.\n").encode()
    assert out.startswith(start_lines(port, root) + user_line() + line), out


@pytest.mark.parametrize("content, message", [
    (b"r ^a b\nr ( x\n", "map file {path}: line 2: bad regular expression '(': "),
    (None, "map file {path}: cannot read it: No such file or directory"),
])
def test_a_map_file_that_cannot_be_used_stops_the_start(tmp_path, content, message):
    path = tmp_path / "rules.map"
    if content is not None:
        path.write_bytes(content)
    result = run_program(["--map-file", str(path), str(tmp_path), str(free_port())], tmp_path)
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        "configserver: error: " + message.format(path=path)), lines
    assert result.returncode == 2


@pytest.mark.parametrize("workers", [1, 3])
def test_sighup_reads_the_map_file_again_and_never_ends_the_server(tmp_path, workers):
    (tmp_path / "old").write_bytes(b"old rules")
    (tmp_path / "new").write_bytes(b"new rules")
    rules = tmp_path / "rules.map"
    rules.write_bytes(b"r ^fw$ old\n")
    port = free_port()
    argv = server_command() + ["--workers", str(workers), "--map-file", str(rules),
                               str(tmp_path), str(port)]

    def fetched():
        c = Client()
        try:
            c.send(rrq(b"fw"), (LOCAL, port))
            got = c.expect(DATA, 1)
            c.send(ack(1))
            return got
        finally:
            c.close()

    with server_process(argv, port, tmp_path / "log") as srv:
        assert {fetched() for _ in range(6)} == {b"old rules"}
        rules.write_bytes(b"r ^fw$ new\n")
        srv.proc.send_signal(signal.SIGHUP)
        srv.output_with(b"read again: 1 rules.")
        assert {fetched() for _ in range(6)} == {b"new rules"}
        # A bad file leaves the rules as they were.
        rules.write_bytes(b"r ^fw$ old\nr ( x\n")
        srv.proc.send_signal(signal.SIGHUP)
        out = srv.output_with(b"the rules read before stay").decode()
        assert {fetched() for _ in range(6)} == {b"new rules"}
        assert srv.proc.poll() is None
        assert srv.interrupt() == 0
    assert f"Map file {rules} read again: 1 rules.\n" in out
    assert (f"Map file {rules}: line 2: bad regular expression '(': missing ), unterminated "
            "subpattern at position 0; the rules read before stay.\n") in out
