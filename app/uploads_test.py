"""Uploads: discarded, refused or stored, and a stored one whole or not at all
(interrupted, concurrent to one name, over an existing file, into a full
file system), over loopback with the server in process."""

import os
import subprocess
import threading

import pytest

import configserver
import testkit
import uploads
from names import Names, OwnFiles
from serverkit import (ACK, ERR, LOCAL, OACK, WAIT, Client, data, decode, options, parse_oack,
                       running_server, wrq)

MB = 1 << 20


@pytest.fixture(params=["unnamed", "hidden"])
def store(tmp_path, monkeypatch, request):
    """Uploads stored below a directory of their own; with files made
    without a name first (O_TMPFILE), or hidden beside the target."""
    into = tmp_path / "uploads"
    (into / "sub").mkdir(parents=True)
    monkeypatch.setattr(uploads, "_UNNAMED", request.param == "unnamed")
    configure(monkeypatch, configserver.STORE, into)
    return into


def configure(monkeypatch, mode, into=None, replace=False, timeout=WAIT):
    monkeypatch.setattr(configserver, "upload_mode", mode)
    monkeypatch.setattr(configserver, "upload_dir", None if into is None else str(into))
    monkeypatch.setattr(configserver, "upload_replace", replace)
    monkeypatch.setattr(configserver, "names", Names())


@pytest.fixture
def server():
    kind = lambda host, port=0: configserver.MyTFTP(host, port, timeout=WAIT)  # noqa: E731
    with running_server(kind) as srv:
        yield srv


def blocks(content, size=512):
    chunks = [content[i:i + size] for i in range(0, len(content), size)]
    return chunks + [b""] if len(content) % size == 0 else chunks


def upload(client, port, name, content, stop_after=None, **opts):
    """Upload `content`; returns "done" or the (number, text) of the ERROR
    that ended it.  With stop_after, the client falls silent after that many
    blocks."""
    client.send(wrq(name, tail=options(**opts)), (LOCAL, port))
    size = int(opts.get("blksize", 512))
    pkt, _ = client.recv()
    opcode, number, rest = decode(pkt)
    if opcode == ERR:
        return number, rest.rstrip(b"\0").decode()
    if opts:
        assert opcode == OACK, parse_oack(pkt)
    else:
        assert (opcode, number) == (ACK, 0)
    for block, chunk in enumerate(blocks(content, size), 1):
        if block == stop_after:
            return "stopped"
        client.send(data(block, chunk))
        pkt, _ = client.recv()
        opcode, number, rest = decode(pkt)
        if opcode == ERR:
            return number, rest.rstrip(b"\0").decode()
        assert (opcode, number) == (ACK, block & 0xFFFF)
    return "done"


def listing(directory):
    """Every file below `directory`, hidden ones included, with its size."""
    return sorted((str(p.relative_to(directory)), p.stat().st_size)
                  for p in directory.rglob("*") if p.is_file())


# --- the three modes -------------------------------------------------------------

@pytest.mark.parametrize("mode, answer", [
    (configserver.DISCARD, "done"),
    (configserver.REFUSE, (2, "Access violation")),
])
def test_discarded_and_refused_uploads_store_nothing(client, server, tmp_path, monkeypatch,
                                                     mode, answer):
    configure(monkeypatch, mode)
    assert upload(client, server.port, b"up.bin", os.urandom(5000)) == answer
    assert listing(tmp_path) == []


@pytest.mark.parametrize("size", [0, 1, 511, 512, 513, 100000])
def test_a_stored_upload_arrives_byte_for_byte(client, server, store, size):
    content = os.urandom(size)
    assert upload(client, server.port, b"sub/up.bin", content) == "done"
    assert (store / "sub/up.bin").read_bytes() == content
    assert (store / "sub/up.bin").stat().st_mode & 0o777 == uploads.MODE
    assert listing(store) == [("sub/up.bin", size)]


def test_a_stored_upload_with_options(client, server, store):
    content = os.urandom(3 * MB + 7)
    assert upload(client, server.port, b"big.bin", content, blksize=1468, windowsize=1,
                  tsize=len(content)) == "done"
    assert (store / "big.bin").read_bytes() == content


@pytest.mark.parametrize("name, setup, answer", [
    (b"../escape", None, (2, "Access violation")),
    (b"sub/../../escape", None, (2, "Access violation")),
    (b"no-such-dir/up", None, (1, "File not found")),
    (b"sub", None, (1, "File not found")),
    (b"sub/", None, (1, "File not found")),
    (b"there", "file", (6, "File already exists")),
    (b"fifo", "fifo", (2, "Access violation")),
])
def test_uploads_that_are_refused_at_once(client, server, store, name, setup, answer):
    if setup == "file":
        (store / "there").write_bytes(b"kept")
    elif setup == "fifo":
        os.mkfifo(store / "fifo")
    before = listing(store)
    assert upload(client, server.port, name, b"x" * 600) == answer
    assert listing(store) == before
    assert not (store.parent / "escape").exists()


def test_the_servers_own_files_are_never_written(client, server, store, monkeypatch):
    own = store / "sub"
    monkeypatch.setattr(configserver, "names", Names(own=OwnFiles([str(own)])))
    assert upload(client, server.port, b"sub/lib.so", b"x") == (2, "Access violation")
    assert listing(store) == []


def test_replacing_is_allowed_only_when_asked(client, server, store, monkeypatch):
    (store / "cfg").write_bytes(b"old")
    assert upload(client, server.port, b"cfg", b"new") == (6, "File already exists")
    monkeypatch.setattr(configserver, "upload_replace", True)
    assert upload(client, server.port, b"cfg", b"new" * 400) == "done"
    assert (store / "cfg").read_bytes() == b"new" * 400
    assert listing(store) == [("cfg", 1200)]


# --- whole or not at all ---------------------------------------------------------

@pytest.mark.parametrize("how", ["client error", "client silent", "server stops"])
def test_an_interrupted_upload_leaves_nothing(server, store, how):
    client = Client()
    try:
        client.send(wrq(b"part.bin"), (LOCAL, server.port))
        client.expect(ACK, 0)
        for block in range(1, 5):
            client.send(data(block, b"p" * 512))
            client.expect(ACK, block)
        if how == "client error":
            client.send(b"\0\5\0\0cancelled\0")
        elif how == "server stops":
            uploads.discard_all()
            client.send(data(5, b"p" * 512))
            assert decode(client.recv()[0])[:2] == (ERR, 0)
        else:
            pass  # the transfer times out after its retries
        deadline = WAIT * 7
        for _ in range(int(deadline / 0.05)):
            if not uploads._open:
                break
            client.silent(0.05)
    finally:
        client.close()
    assert not uploads._open
    assert listing(store) == []


@pytest.mark.parametrize("replace", [False, True])
def test_concurrent_uploads_to_one_name(store, server, monkeypatch, replace):
    # Block by block in turn: the first to finish gets the name; the other
    # replaces it, or is refused at its last block and leaves nothing.
    monkeypatch.setattr(configserver, "upload_replace", replace)
    contents = [os.urandom(512 * 20 + 100), os.urandom(512 * 20 + 300)]
    clients = [Client(), Client()]
    try:
        for c in clients:
            c.send(wrq(b"same.cfg"), (LOCAL, server.port))
            c.expect(ACK, 0)
        outcome = []
        for block in range(1, 22):
            for c, content in zip(clients, contents):
                c.send(data(block, blocks(content)[block - 1]))
                opcode, number, rest = decode(c.recv()[0])
                outcome.append((opcode, number) if block == 21 else None)
                assert opcode == ACK or block == 21
    finally:
        for c in clients:
            c.close()
    if replace:
        assert [o for o in outcome if o] == [(ACK, 21), (ACK, 21)]
        assert (store / "same.cfg").read_bytes() == contents[1]
    else:
        assert [o for o in outcome if o] == [(ACK, 21), (ERR, 6)]
        assert (store / "same.cfg").read_bytes() == contents[0]
    assert listing(store) == [("same.cfg", len((store / "same.cfg").read_bytes()))]


@pytest.fixture
def small_disk(tmp_path, monkeypatch):
    """An upload directory on a tmpfs of 1 MiB, mounted for the test."""
    into = tmp_path / "small"
    into.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                              str(into)], capture_output=True, text=True)
    if mounted.returncode != 0:
        testkit.unavailable("cannot mount a small tmpfs (needs root): "
                            + mounted.stderr.strip())
    configure(monkeypatch, configserver.STORE, into)
    yield into
    subprocess.run(["umount", "-l", str(into)], check=False)


def test_a_full_disk_ends_the_upload_and_frees_its_space(client, server, small_disk):
    free = uploads.free_space(str(small_disk))
    assert upload(client, server.port, b"big.bin", os.urandom(2 * MB)) == (3, "Disk full")
    for _ in range(100):
        if uploads.free_space(str(small_disk)) == free:
            break
        client.silent(0.02)
    assert listing(small_disk) == []
    assert uploads.free_space(str(small_disk)) == free
    # What fits still goes in.
    assert upload(client, server.port, b"small.bin", b"s" * 100000) == "done"
    assert listing(small_disk) == [("small.bin", 100000)]


def test_an_announced_size_beyond_the_free_space_is_refused_at_once(client, server,
                                                                    small_disk):
    client.send(wrq(b"big.bin", tail=options(tsize=2 * MB, blksize=1468)),
                (LOCAL, server.port))
    opcode, number, rest = decode(client.recv()[0])
    assert (opcode, number, rest) == (ERR, 3, b"Disk full\0")
    assert listing(small_disk) == []


def test_a_stop_of_the_server_discards_what_is_in_progress(store):
    made = [uploads.Upload(str(store / "a")), uploads.Upload(str(store / "sub" / "b"))]
    made[0].write(b"half")
    threads = [threading.Thread(target=uploads.discard_all) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert listing(store) == [] and not uploads._open
    made[1].close()  # a second close is harmless
