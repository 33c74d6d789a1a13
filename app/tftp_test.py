"""Protocol tests: a scripted UDP client against TFTPServer and TFTPConnection
running in this process on loopback, with a short wait instead of 2 s."""

import socket
import threading
import time

import pytest

from serverkit import (ACK, DATA, LOCAL, RRQ, WAIT, Client, ack, connection_kind, console,
                      data, decode, error, free_port, options, parse_oack, rrq, running_server,
                      wrq)
PAYLOAD = bytes(range(256)) * 400  # 102400 bytes to cut files from


def start_read(client, server, recorder, content, name=b"f"):
    recorder.files[name] = content
    client.send(rrq(name), (LOCAL, server.port))


def upload_of(recorder, size, timeout=5.0):
    """Return the first upload once it holds `size` bytes (or at the timeout).

    The connection acknowledges a block before it stores it, so the client can
    see the final ACK a moment before the data is in place.
    """
    deadline = time.monotonic() + timeout
    while (not recorder.uploads or len(recorder.uploads[0].getvalue()) < size) \
            and time.monotonic() < deadline:
        time.sleep(0.01)
    return recorder.uploads[0].getvalue()


def read_all(client, first_ack_from=1):
    """ACK every block until the short one; returns the blocks' data and numbers."""
    blocks, numbers = [], []
    while True:
        pkt, _ = client.recv()
        opcode, number, payload = decode(pkt)
        assert opcode == DATA
        blocks.append(payload)
        numbers.append(number)
        client.send(ack(number))
        if len(payload) < 512:
            return b"".join(blocks), numbers


# --- block numbering and the end of a transfer ---------------------------------

@pytest.mark.parametrize("size", [0, 1, 511, 512, 1000, 1024, 5000])
def test_read_sends_numbered_blocks_until_a_short_one(client, server, recorder, size):
    start_read(client, server, recorder, PAYLOAD[:size])
    got, numbers = read_all(client)
    assert got == PAYLOAD[:size]
    assert numbers == list(range(1, size // 512 + 2))
    recorder.wait_ended()
    assert client.drained(), "the acknowledged last block was sent again"


@pytest.mark.parametrize("size", [0, 100, 512, 1000, 1024])
def test_write_acks_each_block_and_ends_after_the_last(client, server, recorder, size):
    client.send(wrq(b"up"), (LOCAL, server.port))
    client.expect(ACK, 0)
    content = PAYLOAD[:size]
    chunks = [content[i:i + 512] for i in range(0, size, 512)]
    if size % 512 == 0:
        chunks.append(b"")
    for number, chunk in enumerate(chunks, 1):
        client.send(data(number, chunk))
        client.expect(ACK, number)
    recorder.wait_ended()
    assert client.drained(), "the final ACK was sent again"
    assert recorder.uploads[0].getvalue() == PAYLOAD[:size]


@pytest.mark.parametrize("first", [32760, 65530], ids=["past-32767", "past-65535"])
@pytest.mark.parametrize("direction", ["read", "write"])
def test_block_numbers_pass_32767_and_roll_over_past_65535(direction, first, client, recorder):
    # The transfer starts numbering at `first`, as if that many blocks had
    # gone; the real clients fetch one file past 65,535 blocks in full.
    blocks = 20
    size = blocks * 512 + 100
    with running_server(connection_kind(recorder, first_block=first)) as server:
        if direction == "read":
            start_read(client, server, recorder, size)
            expected = first + 1
            total = 0
            while True:
                pkt, _ = client.recv()
                opcode, number, payload = decode(pkt)
                assert (opcode, number) == (DATA, expected & 0xFFFF)
                total += len(payload)
                client.send(ack(number))
                if len(payload) < 512:
                    break
                expected += 1
            assert (expected, total) == (first + blocks + 1, size)
        else:
            client.send(wrq(b"up"), (LOCAL, server.port))
            client.expect(ACK, first)
            block = bytes(512)
            for number in range(first + 1, first + blocks + 1):
                client.send(data(number, block))
                client.expect(ACK, number)
            client.send(data(first + blocks + 1, b"x" * 100))
            client.expect(ACK, first + blocks + 1)
            assert len(upload_of(recorder, size)) == size
        recorder.wait_ended()
        assert client.drained()


# --- ignored packets, retransmission -------------------------------------------

@pytest.mark.parametrize("last", [False, True], ids=["middle-block", "last-block"])
@pytest.mark.parametrize("stray", [0, 1, 7], ids=["ack0", "repeated-ack1", "ack7"])
def test_read_ignores_other_acks_and_keeps_its_wait(client, server, recorder, stray, last):
    # A repeated ACK restarted the wait: a client that repeats its ACK sooner
    # than the server's timeout never got the lost block again.
    content = PAYLOAD[:1000 if last else 2000]
    start_read(client, server, recorder, content)
    client.expect(DATA, 1)
    client.send(ack(1))
    client.expect(DATA, 2)
    sent = time.monotonic()
    time.sleep(WAIT * 0.8)
    client.send(ack(stray))
    # Nothing answers the stray; the resend falls due a wait after DATA 2
    # (what is left of that wait, on a machine that slept longer than asked).
    quiet = min(WAIT * 0.1, sent + WAIT * 0.95 - time.monotonic())
    assert quiet <= 0 or client.silent(quiet)
    client.expect(DATA, 2, content[512:1024], timeout=WAIT)
    assert time.monotonic() - sent < WAIT * 1.5, "the stray ACK restarted the wait"
    client.send(ack(2))
    if not last:
        rest, numbers = read_all(client)
        assert numbers[0] == 3 and rest == content[1024:]


@pytest.mark.parametrize("stray", [data(1, bytes(512)), data(0, b"x"), data(9, b"x"), ack(1)],
                         ids=["repeated-data1", "data0", "data9", "ack"])
def test_write_ignores_other_blocks(client, server, recorder, stray):
    client.send(wrq(b"up"), (LOCAL, server.port))
    client.expect(ACK, 0)
    client.send(data(1, bytes(512)))
    client.expect(ACK, 1)
    client.send(stray)
    assert client.silent(WAIT * 0.8), "a stray block was acknowledged"
    client.expect(ACK, 1, timeout=WAIT)
    client.send(data(2, b"end"))
    client.expect(ACK, 2)
    assert upload_of(recorder, 515) == bytes(512) + b"end"


@pytest.mark.parametrize("request_pkt, resent", [
    (rrq(b"f"), (DATA, 1)),
    (wrq(b"f"), (ACK, 0)),
    (rrq(b"short"), (DATA, 1)),  # the last block of a read is resent too
], ids=["read", "write", "lost-last-block"])
def test_silence_gets_five_resends_at_each_timeout_then_nothing(client, server, recorder,
                                                                request_pkt, resent):
    recorder.files[b"f"] = PAYLOAD[:2000]
    recorder.files[b"short"] = b"tiny"
    client.send(request_pkt, (LOCAL, server.port))
    first = client.recv()[0]
    start = time.monotonic()
    arrivals = []
    for _ in range(5):
        pkt, _ = client.recv(timeout=WAIT * 3)
        assert pkt == first
        arrivals.append(time.monotonic() - start)
    assert decode(first)[:2] == resent
    recorder.wait_ended()
    assert client.drained(), "more than five resends, or an ERROR at the end"
    # Each resend comes one wait after the one before (a loaded machine may
    # add to a gap, never take from it).
    gaps = [b - a for a, b in zip([0.0] + arrivals, arrivals)]
    assert all(WAIT * 0.8 < gap < WAIT * 2 for gap in gaps), gaps


def test_lost_last_block_is_resent_until_acknowledged(client, server, recorder):
    start_read(client, server, recorder, PAYLOAD[:700])
    client.expect(DATA, 1)
    client.send(ack(1))
    last = client.expect(DATA, 2)
    # The client "lost" DATA 2 twice; the third copy is acknowledged.
    client.expect(DATA, 2, last, timeout=WAIT * 2)
    client.expect(DATA, 2, last, timeout=WAIT * 2)
    client.send(ack(2))
    recorder.wait_ended()
    assert client.drained()


@pytest.mark.parametrize("packet, shown", [
    (error(0, b"disk full\0"), "disk full"),
    (error(0, b"no nul"), "no nu"),
    (error(3, b""), ""),
    (error(5, b"Unknown transfer ID\0"), "Unknown transfer ID"),
])
@pytest.mark.parametrize("when", ["read", "last-block", "write"])
def test_error_from_client_ends_the_transfer_and_prints_its_text(client, server, recorder,
                                                                 capsys, packet, shown, when):
    # Answering an ERROR with the last packet again lets two peers that both
    # follow RFC 1350 bounce packets for ever.
    if when == "write":
        client.send(wrq(b"up"), (LOCAL, server.port))
        client.expect(ACK, 0)
    else:
        start_read(client, server, recorder, PAYLOAD[:1000 if when == "read" else 100])
        client.expect(DATA, 1)
    client.send(packet)
    recorder.wait_ended()
    assert client.drained(), "the ERROR was answered"
    assert console(capsys, shown + "\n") == shown + "\n"


@pytest.mark.parametrize("direction", ["read", "write"])
def test_packets_of_the_other_direction_are_ignored(client, server, recorder, direction):
    if direction == "read":
        start_read(client, server, recorder, PAYLOAD[:1000])
        client.expect(DATA, 1)
        client.send(data(1, b"stray"))  # was acknowledged, and the read ended
        client.send(ack(1))
        client.expect(DATA, 2, PAYLOAD[512:1000])
        client.send(ack(2))
    else:
        client.send(wrq(b"up"), (LOCAL, server.port))
        client.expect(ACK, 0)
        client.send(ack(0))  # was answered with a DATA block
        client.send(data(1, b"end"))
        client.expect(ACK, 1)
        assert upload_of(recorder, 3) == b"end"
    recorder.wait_ended()
    assert client.drained()


class Broken(Exception):
    pass


@pytest.mark.parametrize("hook", ["readRequest", "writeRequest", "handleACK", "handleDATA"])
def test_a_failing_hook_gets_error_0_and_one_console_line(client, recorder, capsys, hook):
    base = connection_kind(recorder)

    def fail(self, *args):
        raise Broken("hook broke")

    kind = type("Failing", (base,), {hook: fail})
    recorder.files[b"f"] = PAYLOAD[:1000]
    with running_server(kind) as server:
        if hook in ("readRequest", "handleACK"):
            client.send(rrq(b"f"), (LOCAL, server.port))
            if hook == "handleACK":
                client.expect(DATA, 1)
                client.send(ack(1))
        else:
            client.send(wrq(b"up"), (LOCAL, server.port))
            if hook == "handleDATA":
                client.expect(ACK, 0)
                client.send(data(1, b"x"))
        client.expect_error(0, "Server error")
        recorder.wait_ended()
    line = "Transfer with %s:%d failed: Broken: hook broke\n" % client.sock.getsockname()
    assert console(capsys, line) == line
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("stray, answered", [
    (ack(1), True),
    (data(1, b"x"), True),
    (b"\x00", True),
    (error(0, b"go away\0"), False),  # never answer an ERROR: two peers could loop
], ids=["ack", "data", "runt", "error"])
def test_foreign_port_gets_unknown_transfer_id_and_the_transfer_goes_on(client, server,
                                                                        recorder, stray,
                                                                        answered):
    start_read(client, server, recorder, PAYLOAD[:2000])
    client.expect(DATA, 1)
    stranger = Client()
    try:
        stranger.send(stray, client.peer)
        if answered:
            pkt, addr = stranger.recv()
            assert (addr, pkt) == (client.peer, error(5, b"Unknown transfer ID\0"))
        else:
            assert stranger.silent(WAIT * 0.2)
    finally:
        stranger.close()
    # Well before the resend of DATA 1 falls due.
    assert client.silent(WAIT * 0.2), "the stray moved the transfer on"
    client.send(ack(1))
    rest, numbers = read_all(client)
    assert numbers[0] == 2 and rest == PAYLOAD[512:2000]


def test_a_late_stray_does_not_restart_the_wait(client, server, recorder):
    start_read(client, server, recorder, PAYLOAD[:2000])
    client.expect(DATA, 1)
    start = time.monotonic()
    stranger = Client()
    try:
        time.sleep(WAIT * 0.7)
        stranger.send(ack(1), client.peer)
        pkt, _ = client.recv(timeout=WAIT * 2)
        # The resend falls due a wait after DATA 1, not a wait after the stray.
        assert decode(pkt)[:2] == (DATA, 1)
        assert time.monotonic() - start < WAIT * 1.6
    finally:
        stranger.close()
    client.send(ack(1))


def test_strays_do_not_stretch_a_wait(client, server, recorder):
    start_read(client, server, recorder, PAYLOAD[:2000])
    client.expect(DATA, 1)
    stranger = Client()
    peer = client.peer

    def pester():
        for _ in range(12):
            stranger.send(ack(1), peer)
            time.sleep(WAIT / 4)

    thread = threading.Thread(target=pester)
    start = time.monotonic()
    thread.start()
    try:
        pkt, _ = client.recv()
        assert decode(pkt)[:2] == (DATA, 1)
        assert time.monotonic() - start < WAIT * 1.5
    finally:
        thread.join()
        stranger.close()
    client.send(ack(1))


@pytest.mark.parametrize("intruder", [rrq(b"f"), wrq(b"f")], ids=["rrq", "wrq"])
@pytest.mark.parametrize("start", ["read", "write"])
def test_request_during_transfer_gets_invalid_opcode_and_ends_it(client, server, recorder,
                                                                  intruder, start):
    recorder.files[b"f"] = PAYLOAD[:2000]
    client.send(rrq(b"f") if start == "read" else wrq(b"f"), (LOCAL, server.port))
    client.recv()
    client.send(intruder)
    client.expect_error(5, "Invalid opcode")
    recorder.wait_ended()
    assert client.drained()


# --- the first packet ----------------------------------------------------------

@pytest.mark.parametrize("first, number, text", [
    (ack(0), 4, "Bad request"),
    (data(1, b"x"), 4, "Bad request"),
    (b"\x00\x00\x00\x00", 4, "Unknown packet type"),
    (b"\x00\x06xyz", 4, "Unknown packet type"),
    (b"\xff\xff", 4, "Unknown packet type"),
])
def test_a_first_packet_that_is_no_request_gets_an_error_from_a_new_port(client, server,
                                                                          first, number, text):
    client.send(first, (LOCAL, server.port))
    client.expect_error(number, text)
    assert client.peer[1] != server.port


@pytest.mark.parametrize("packet", [
    b"", b"\x00", b"\x00\x01", b"\x00\x01name", b"\x00\x01name\0octet",
    b"\x00\x02name\0", b"\x00\x03\x00", b"\x00\x04\x00",
], ids=["empty", "one-byte", "bare-rrq", "name-no-nul", "mode-no-nul", "wrq-no-mode",
        "short-data", "short-ack"])
def test_malformed_first_packets_are_dropped_without_reply(client, server, recorder, packet):
    client.send(packet, (LOCAL, server.port))
    recorder.wait_ended()
    assert client.drained()
    assert recorder.requests == []


@pytest.mark.parametrize("packet", [error(1, b"x\0"), error(0, b""), b"\x00\x05\x00",
                                    b"\x00\x05"], ids=["error", "empty-text", "short", "bare"])
def test_an_error_at_the_listening_port_is_never_answered(client, server, recorder, packet):
    # It was answered with ERROR 4: two servers that answer each other's
    # ERRORs bounce packets between them for ever.
    client.send(packet, (LOCAL, server.port))
    assert client.silent(WAIT * 0.4)
    assert server.running == 0 and recorder.ended == 0, "the ERROR got a transfer"
    # As the first packet of a connection made for it anyway, too.
    conn = connection_kind(recorder)(LOCAL)
    conn.connect(client.sock.getsockname(), packet)
    assert client.drained()


@pytest.mark.parametrize("tail", [
    b"tsize\x000\x00blksize\x001428\x00",
    b"timeout\x001\x00",
    b"trailing bytes without a NUL",
], ids=["tsize-blksize", "timeout", "no-nul"])
def test_without_negotiation_fields_after_the_mode_are_ignored(client, recorder, tail):
    plain = type("Plain", (connection_kind(recorder),), {"negotiate": False})
    recorder.files[b"f"] = PAYLOAD[:600]
    with running_server(plain) as server:
        client.send(rrq(b"f", b"octet", tail), (LOCAL, server.port))
        client.expect(DATA, 1, PAYLOAD[:512])  # no OACK, and 512-byte blocks
        client.send(ack(1))
        client.expect(DATA, 2, PAYLOAD[512:600])
        client.send(ack(2))
    assert recorder.requests == [(RRQ, b"f", b"octet")]


@pytest.mark.parametrize("mode", [b"netascii", b"NetASCII"])
def test_netascii_sends_line_ends_as_cr_lf_and_cr_as_cr_nul(client, server, recorder, mode):
    text = b"one\ntwo\r\nthree\rfour\n" * 40  # the conversion crosses block ends
    recorder.files[b"t"] = text
    client.send(rrq(b"t", mode), (LOCAL, server.port))
    got, _ = read_all(client)
    assert got == text.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")


def test_octet_is_sent_byte_for_byte(client, server, recorder):
    text = b"one\ntwo\r\nthree\rfour\n"
    start_read(client, server, recorder, text)
    assert read_all(client)[0] == text


# --- the listener --------------------------------------------------------------

def test_datagrams_are_read_as_at_most_516_bytes(client, server, recorder):
    recorder.files[b"f"] = b"ok"
    client.send(rrq(b"f", b"octet", b"x" * 600)[:600], (LOCAL, server.port))
    client.expect(DATA, 1, b"ok")
    client.send(ack(1))
    upload = Client()
    try:
        upload.send(wrq(b"up"), (LOCAL, server.port))
        upload.expect(ACK, 0)
        upload.send(data(1, PAYLOAD[:596]))  # a 600-byte DATA: taken as a full block
        upload.expect(ACK, 1)
        upload.send(data(2, b""))
        upload.expect(ACK, 2)
    finally:
        upload.close()
    assert upload_of(recorder, 512) == PAYLOAD[:512]


def test_srcports_rotate_over_the_list(recorder):
    ports = [free_port(), free_port()]
    recorder.files[b"f"] = b"x"
    with running_server(connection_kind(recorder), list(ports)) as srv:
        seen = []
        for count in range(1, 4):
            c = Client()
            try:
                c.send(rrq(b"f"), (LOCAL, srv.port))
                c.expect(DATA, 1)
                c.send(ack(1))
                seen.append(c.peer[1])
            finally:
                c.close()
            recorder.wait_ended(count)  # the port is free again once its transfer ended
    assert seen == [ports[0], ports[1], ports[0]]


def test_each_request_gets_its_own_transfer_and_port(client, server, recorder):
    recorder.files[b"f"] = b"x"
    client.send(rrq(b"f"), (LOCAL, server.port))
    client.send(rrq(b"f"), (LOCAL, server.port))
    senders = set()
    for _ in range(2):
        pkt, addr = client.sock.recvfrom(600)
        assert decode(pkt)[:2] == (DATA, 1)
        senders.add(addr)
        client.sock.sendto(ack(1), addr)
    assert len(senders) == 2 and server.port not in {p for _, p in senders}


def test_a_busy_rotation_port_drops_only_that_datagram(recorder):
    busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    busy.bind((LOCAL, 0))
    free = free_port()
    recorder.files[b"f"] = b"x"
    try:
        with running_server(connection_kind(recorder), [busy.getsockname()[1], free]) as srv:
            c = Client()
            try:
                c.send(rrq(b"f"), (LOCAL, srv.port))
                assert c.silent(WAIT)
                c.send(rrq(b"f"), (LOCAL, srv.port))
                c.expect(DATA, 1, b"x")
                assert c.peer[1] == free
                c.send(ack(1))
            finally:
                c.close()
    finally:
        busy.close()


def test_transfers_beyond_the_limit_are_dropped(recorder, capsys):
    recorder.files[b"f"] = b"x"
    clients = [Client() for _ in range(4)]
    try:
        with running_server(connection_kind(recorder), limit=2) as srv:
            first, second, third, fourth = clients
            for c in (first, second):
                c.send(rrq(b"f"), (LOCAL, srv.port))
                c.expect(DATA, 1)
            third.send(rrq(b"f"), (LOCAL, srv.port))  # two are running: dropped
            line = "Busy: 2 transfers running, new requests are dropped\n"
            assert console(capsys, line) == line
            for c in (first, second):
                c.send(ack(1))
            recorder.wait_ended(2)
            deadline = time.monotonic() + 5
            while srv.running and time.monotonic() < deadline:
                time.sleep(0.001)
            fourth.send(rrq(b"f"), (LOCAL, srv.port))
            fourth.expect(DATA, 1)
            fourth.send(ack(1))
            recorder.wait_ended(3)
            assert third.drained() and len(recorder.requests) == 3
    finally:
        for c in clients:
            c.close()


def test_a_range_with_every_port_busy_says_so_once(recorder, capsys):
    # Requests were dropped with no word on the console.
    busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    busy.bind((LOCAL, 0))
    port = busy.getsockname()[1]
    recorder.files[b"f"] = b"x"
    c = Client()
    try:
        with running_server(connection_kind(recorder), portrange=(port, port)) as srv:
            for _ in range(5):
                c.send(rrq(b"f"), (LOCAL, srv.port))
            assert c.silent(WAIT)
            line = f"Busy: every port from {port} to {port} is in use, new requests are " \
                   "dropped (1 so far)\n"
            assert console(capsys, line) == line
            time.sleep(WAIT)
            assert capsys.readouterr().out == "", "the note was not rate-limited"
            busy.close()  # the port is free again: the client's retry is served
            c.send(rrq(b"f"), (LOCAL, srv.port))
            c.expect(DATA, 1, b"x")
            assert c.peer[1] == port
            c.send(ack(1))
    finally:
        c.close()
        busy.close()


# --- option negotiation --------------------------------------------------------

@pytest.fixture
def sized(tmp_path, recorder):
    """A 5000-byte file on disk, whose size a tsize answer can give."""
    path = tmp_path / "sized"
    path.write_bytes(PAYLOAD[:5000])
    recorder.files[b"f"] = path
    return PAYLOAD[:5000]


@pytest.mark.parametrize("asked, answered", [
    (options(blksize=1024), {"blksize": "1024"}),
    (options(BlkSize=8), {"blksize": "8"}),
    (options(blksize=65464), {"blksize": "65464"}),  # loopback's MTU allows it
    (options(tsize=0), {"tsize": "5000"}),
    (options(timeout=1), {"timeout": "1"}),
    (options(timeout=255), {"timeout": "255"}),
    (options(windowsize=4), {"windowsize": "4"}),
    (options(windowsize=65535), {"windowsize": "2048"}),  # what 1 MiB holds
    (options(blksize=1468, tsize=0, timeout=3, windowsize=8),
     {"blksize": "1468", "tsize": "5000", "timeout": "3", "windowsize": "8"}),
    (options(blksize=7), None),
    (options(blksize=65465), None),
    (options(blksize="1k"), None),
    (options(timeout=0), None),
    (options(timeout=256), None),
    (options(windowsize=0), None),
    (options(tsize=-1), None),
    (options(colour="blue"), None),
    (options(colour="blue", blksize=600), {"blksize": "600"}),
    (options(blksize=600, BLKSIZE=700), {"blksize": "600"}),
    (b"blksize\0", None),                       # a name without its value
    (options(blksize=600) + b"windowsize\x004", {"blksize": "600"}),
], ids=lambda v: v if isinstance(v, str) else None)
def test_options_are_answered_with_an_oack_of_what_was_accepted(client, server, sized,
                                                                asked, answered):
    client.send(rrq(b"f", b"octet", asked), (LOCAL, server.port))
    pkt, _ = client.recv()
    if answered is None:
        # Nothing accepted: plain RFC 1350, as if no option had been sent.
        assert decode(pkt)[:2] == (DATA, 1) and len(pkt) == 4 + 512
        client.send(ack(1))
        return
    assert parse_oack(pkt) == answered
    blksize = int(answered.get("blksize", 512))
    window = int(answered.get("windowsize", 1))
    client.send(ack(0))
    got = b""
    number = 0
    while True:
        for _ in range(window):
            pkt, _ = client.recv()
            opcode, number, payload = decode(pkt)
            assert opcode == DATA
            got += payload
            if len(payload) < blksize:
                break
        client.send(ack(number))
        if len(payload) < blksize:
            break
    assert got == sized


def test_an_upload_with_options(client, server, recorder):
    client.send(wrq(b"up", b"octet", options(blksize=1000, tsize=2500, windowsize=2)),
                (LOCAL, server.port))
    assert parse_oack(client.recv()[0]) == {"blksize": "1000", "tsize": "2500",
                                            "windowsize": "2"}
    client.send(data(1, PAYLOAD[:1000]))
    client.send(data(2, PAYLOAD[1000:2000]))
    client.expect(ACK, 2)  # one ACK per window
    client.send(data(3, PAYLOAD[2000:2500]))
    client.expect(ACK, 3)  # and one for the last block
    assert upload_of(recorder, 2500) == PAYLOAD[:2500]
    recorder.wait_ended()
    assert client.drained()


@pytest.mark.parametrize("direction", ["read", "write"])
def test_error_8_after_the_oack_ends_the_transfer_quietly(client, server, recorder, sized,
                                                          capsys, direction):
    # UEFI PXE asks for tsize, takes the OACK, aborts with ERROR 8, asks again.
    request = rrq if direction == "read" else wrq
    client.send(request(b"f", b"octet", options(tsize=0)), (LOCAL, server.port))
    assert client.recv()[0][:2] == b"\0\6"
    client.send(error(8, b"tsize only\0"))
    recorder.wait_ended()
    assert client.drained()
    line = " options declined by the client\n"
    assert console(capsys, line) == line


def test_a_lost_block_inside_a_read_window_is_sent_again(client, server, sized):
    client.send(rrq(b"f", b"octet", options(windowsize=4)), (LOCAL, server.port))
    client.recv()
    client.send(ack(0))
    for number in range(1, 5):
        client.expect(DATA, number)
    client.send(ack(2))  # blocks 3 and 4 were lost
    for number in range(3, 7):
        client.expect(DATA, number, sized[(number - 1) * 512:number * 512])


def test_a_gap_inside_an_upload_window_is_acknowledged_at_once(client, server, recorder):
    client.send(wrq(b"up", b"octet", options(windowsize=4)), (LOCAL, server.port))
    client.recv()
    client.send(data(1, PAYLOAD[:512]))
    client.send(data(3, PAYLOAD[1024:1536]))  # block 2 was lost
    client.expect(ACK, 1)
    for number in range(2, 6):
        client.send(data(number, PAYLOAD[(number - 1) * 512:number * 512]))
    client.expect(ACK, 5)
    client.send(data(6, b"end"))
    client.expect(ACK, 6)
    assert upload_of(recorder, 2563) == PAYLOAD[:2560] + b"end"


def test_silence_inside_an_upload_window_resends_the_ack_of_the_last_block(client, server):
    # Not the OACK: the client goes on after the blocks that arrived.
    client.send(wrq(b"up", b"octet", options(windowsize=4)), (LOCAL, server.port))
    client.recv()
    for number in range(1, 4):
        client.send(data(number, PAYLOAD[:512]))
    client.expect(ACK, 3, timeout=WAIT * 3)
    client.send(data(4, b"end"))
    client.expect(ACK, 4)


def test_after_its_timeout_resend_an_upload_window_counts_afresh(client, server, recorder):
    # The count of the window went on: the server acknowledged after the
    # first block of the next 3-block window.
    client.send(wrq(b"up", b"octet", options(windowsize=3)), (LOCAL, server.port))
    client.recv()
    client.send(data(1, PAYLOAD[:512]))
    client.send(data(2, PAYLOAD[512:1024]))  # block 3 was lost
    client.expect(ACK, 2, timeout=WAIT * 3)
    for number in (3, 4, 5):
        client.send(data(number, PAYLOAD[(number - 1) * 512:number * 512]))
    client.expect(ACK, 5)
    client.send(data(6, b"end"))
    client.expect(ACK, 6)
    assert upload_of(recorder, 2563) == PAYLOAD[:2560] + b"end"


@pytest.mark.parametrize("loss", ["gap", "silence"])
def test_a_netascii_window_goes_again_with_the_same_bytes(client, server, recorder, loss):
    # Its bytes on the wire are not the file's: a block sent again is
    # converted again from where the window starts.
    text = b"line\r\nbare\nlf\rcr" * 200  # pairs cut in two at block ends
    wire = text.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")
    recorder.files[b"t"] = text
    client.send(rrq(b"t", b"netascii", options(windowsize=4)), (LOCAL, server.port))
    client.recv()
    client.send(ack(0))
    window = [client.expect(DATA, n) for n in range(1, 5)]
    if loss == "gap":
        client.send(ack(2))  # blocks 3 and 4 were lost: the window starts at 3
        again = [client.expect(DATA, n) for n in range(3, 7)]
        assert again[:2] == window[2:]
        got, number = window[:2] + again, 6
    else:
        assert [client.expect(DATA, n, timeout=WAIT * 3) for n in range(1, 5)] == window
        got, number = window, 4
    while len(got[-1]) == 512:
        client.send(ack(number))
        for _ in range(4):
            number += 1
            got.append(client.expect(DATA, number))
            if len(got[-1]) < 512:
                break
    client.send(ack(number))
    assert b"".join(got) == wire


def test_a_file_that_cannot_seek_goes_in_plain_blocks_and_again_from_memory(client, recorder):
    class Stream:
        def __init__(self):
            self.left = PAYLOAD[:2000]

        def read(self, n):
            out, self.left = self.left[:n], self.left[n:]
            return out

    kind = type("Streamed", (connection_kind(recorder),), {"readRequest": lambda *_: Stream()})
    with running_server(kind) as srv:
        client.send(rrq(b"s", b"octet", options(blksize=1024, windowsize=4, timeout=1)),
                    (LOCAL, srv.port))
        assert parse_oack(client.recv()[0]) == {"timeout": "1"}
        client.send(ack(0))
        client.expect(DATA, 1, PAYLOAD[:512])
        client.expect(DATA, 1, PAYLOAD[:512], timeout=3)  # its resend, kept
        client.send(ack(1))
        client.expect(DATA, 2, PAYLOAD[512:1024])
        rest, _ = read_all(client)
        assert rest == PAYLOAD[512:2000]


def test_silence_resends_the_whole_window(client, server, sized):
    client.send(rrq(b"f", b"octet", options(windowsize=3)), (LOCAL, server.port))
    client.recv()
    client.send(ack(0))
    first = [client.recv()[0] for _ in range(3)]
    assert [client.recv(timeout=WAIT * 3)[0] for _ in range(3)] == first


@pytest.mark.parametrize("first", [32760, 65530], ids=["past-32767", "past-65535"])
@pytest.mark.parametrize("direction", ["read", "write"])
def test_rollover_with_large_blocks_and_windows(client, recorder, direction, first):
    blocks, size = 20, 20 * 1024 + 7
    recorder.files[b"f"] = size
    asked = options(blksize=1024, windowsize=4)
    with running_server(connection_kind(recorder, first_block=first)) as server:
        if direction == "read":
            client.send(rrq(b"f", b"octet", asked), (LOCAL, server.port))
            client.recv()
            client.send(ack(0))
            expected, total = first + 1, 0
            while True:
                pkt, _ = client.recv()
                opcode, number, payload = decode(pkt)
                assert (opcode, number) == (DATA, expected & 0xFFFF)
                total += len(payload)
                if len(payload) < 1024 or (expected - first) % 4 == 0:
                    client.send(ack(number))
                if len(payload) < 1024:
                    break
                expected += 1
            assert (expected, total) == (first + blocks + 1, size)
        else:
            client.send(wrq(b"up", b"octet", asked), (LOCAL, server.port))
            client.recv()
            for number in range(first + 1, first + blocks + 1):
                client.send(data(number, bytes(1024)))
                if (number - first) % 4 == 0:
                    client.expect(ACK, number)
            client.send(data(first + blocks + 1, b"x" * 7))
            client.expect(ACK, first + blocks + 1)
            assert len(upload_of(recorder, size)) == size
        recorder.wait_ended()
        assert client.drained()
