"""TFTP (RFC 1350) transfers over UDP: one connection per request, one thread each.

`TFTPConnection` runs one transfer with one client from a UDP socket of its
own: lock-step in 512-byte blocks as RFC 1350 has it, or with the block size,
timeout, transfer size and window (RFC 2347, 2348, 2349, 7440) that the client
asks for and the server accepts in its OACK.  What is read or written comes
from two hooks (`readRequest`, `writeRequest`) that an application overrides.  `TFTPServer`
listens on the well-known port and hands every datagram to a new connection
running in a thread of its own.  Protocol errors travel as `TFTPError` and are
turned into one ERROR packet in one place, `TFTPConnection.connect`.

The steady part of a transfer follows two small sets of rules, `SendWindow`
(a read: what goes out, and when) and `ReceiveWindow` (an upload: what is
taken and acknowledged, and when), both timed by `Retries`.  Memory that a
peer could make the server hold is bounded: a read keeps no copy of its
window (a block sent again is read again from the file), a transfer holds a
block larger than an Ethernet frame's worth only while it sends or takes it,
borrowed from its listener's `Budget`, and the listener runs a bounded number
of transfers.

Where this server departs from RFC 1350, it does so on purpose:

- 16-bit opcodes and error numbers are read as signed numbers; block numbers are
  unsigned and roll over from 65535 to 0, so files of any size transfer;
- an option whose value is out of range or no number is left out of the OACK,
  as if it had not been asked for; a block size beyond the path's MTU is cut
  to what fits, and a window to what 1 MiB holds;
- "netascii" reads send LF as CR LF and CR as CR NUL; uploads are taken as
  they come, whatever the mode;
- packets that do not belong to the transfer's direction (an ACK during an
  upload, a DATA during a read) are ignored like stray blocks;
- the receiver of the last block of an upload ends right after its final ACK;
- error number 5 is sent for a request packet that arrives during a transfer;
- an ERROR packet is never answered, not even as the first packet.
"""

import _thread
import errno
import io
import os
import socket
import struct
import threading
import time

from console import CONSOLE

TFTP_PORT = 69

# Transfers that may run at once, in all and in each listener (worker) that
# shares the port: datagrams beyond them are dropped unanswered.  Each
# transfer holds a thread, a socket and about 30 KiB, whatever its peer does:
# the bound keeps a flood of datagrams from taking all memory and descriptors.
MAX_TRANSFERS = 12000
MAX_TRANSFERS_EACH = 2000

# Memory for blocks larger than an Ethernet frame's worth while they are sent
# or taken, in all; shared evenly by the listeners on the port.
BLOCK_MEMORY = 64 << 20

# Blocks of up to this many bytes (a 1500-byte Ethernet frame's worth) have a
# buffer of their transfer's own; larger ones borrow theirs from the budget.
_OWN_BLOCK = 1468

# A received request, and what a read's peer sends (ACK, ERROR), is never read
# beyond a full plain DATA packet.
_MAXPKT = 512 + 4

# What the listening socket's receive queue may hold.  The devices of a boot
# storm send their requests within a few milliseconds; the system's default
# (about 200 KiB) holds some 250 of them, and the kernel drops the rest, whose
# clients then wait for their retry.  A request takes about 1 KiB of the
# queue on loopback and up to 4 KiB from a network card: 8 MiB holds the
# requests of thousands of devices.
LISTEN_BUFFER = 8 << 20
# Linux's setting that passes the system's limit (net.core.rmem_max), for a
# process with CAP_NET_ADMIN; Python's socket module does not name it.
_SO_RCVBUFFORCE = 33

# What one window may hold: a lost one is sent again whole.
_WINDOW_BYTES = 1 << 20

# Bytes of IP and UDP headers ahead of a datagram's payload, by family, and
# the socket options that tell the path MTU towards a peer.
_IP_MTU = 14
_IPV6_MTU = 24
_UDP_OVERHEAD = {socket.AF_INET: 28, socket.AF_INET6: 48}

# How long a wait may run past its deadline before the socket's timeout is
# set again: the work between two receives, not worth a system call.
_SLACK = 0.005
# How early the system may end a socket's receive timeout: a clock tick.
_TICK = 0.02

# How often the console may say that every port of the range is in use.
_RANGE_NOTE_EVERY = 10.0

# Opcodes and error numbers are signed; block numbers are unsigned.
_OPCODE = struct.Struct("!h")
_HEADER = struct.Struct("!hH")
_ERRHDR = struct.Struct("!hh")
# struct timeval, for the socket's own receive timeout (SO_RCVTIMEO).
_TIMEVAL = struct.Struct("@ll")


class TFTPError(Exception):
    """A protocol error: args are (error number, text), sent as one ERROR packet."""


class _Malformed(Exception):
    """A datagram too short for its fields, or a request without its NULs: dropped."""


class Dropped(Exception):
    """A request that is dropped without a reply, so that the client's retry may
    succeed (the server is short of descriptors or memory)."""


# --- the rules of a transfer's waits and windows ---------------------------------

class Retries:
    """The wait for the peer, and the retries a transfer has left.

    - `restart(now)`: the peer moved the transfer on (progress).  A full wait
      of `timeout` seconds begins and every retry is there again.
    - Nothing else moves the deadline: a repeated, stale or stray packet
      leaves `left(now)` running down.
    - `expire(now)`: the wait ran out.  One retry goes to sending again, and
      a new wait begins; the transfer ends with the resend that spends the
      last one (with 5 retries, 2 s apart, 10 s after the peer last moved it).
    """

    def __init__(self, timeout, retry, now):
        self.timeout = timeout
        self.retry = retry
        self.restart(now)

    def restart(self, now):
        self.deadline = now + self.timeout
        self.left_over = self.retry

    def left(self, now):
        """Seconds until the wait runs out (0 or less: it has)."""
        return self.deadline - now

    def expire(self, now):
        """Spend a retry on a resend; returns the retries left after it (0: end)."""
        self.left_over -= 1
        self.deadline = now + self.timeout
        return self.left_over


class SendWindow:
    """The rules of a read: which blocks go out, and when.

    Blocks are counted from 0, the transfer's first DATA; block i goes out
    numbered (first + 1 + i) mod 65536.  `base` is the first block not
    acknowledged yet, `top` one past the last block sent since the window
    last started, `end` the file's last block once it has been read.

    1. The window is the blocks from `base` on: at most `size` of them, none
       past `end`.  What of it has not gone out yet is `due()`.
    2. An ACK is progress when it names a block from `base` to `top` - 1, one
       that went out and was not yet acknowledged.  The window then starts
       after that block and goes out from there (the blocks the client
       dropped after a gap again), and the wait and the retries start afresh.
    3. Any other ACK (a repeat, a stale one, one of a block that never went
       out) changes nothing: nothing goes out, the wait keeps its deadline
       and the retries their count.
    4. A wait that runs out sends the window again from `base`, and costs
       one retry (`Retries`).
    5. The ACK of block `end` ends the transfer.

    A read that answered with an OACK starts `opening`: its ACK 0 is progress
    that makes the first window due, and a wait that runs out sends the OACK
    again.
    """

    def __init__(self, first, size, timeout, retry, now, opening=False):
        self.first = first
        self.size = size
        self.base = 0
        self.top = 0
        self.end = None
        self.done = False       # the ACK of block `end` came
        self.opening = opening
        self.wait = Retries(timeout, retry, now)

    def number(self, index):
        """The block number that block `index` carries on the wire."""
        return (self.first + 1 + index) & 0xFFFF

    def due(self):
        """The blocks of the window that are to go out now (a range)."""
        if self.opening:
            return range(0)
        limit = self.base + self.size
        if self.end is not None and limit > self.end + 1:
            limit = self.end + 1
        return range(self.top, limit)

    def sent(self, index, last):
        """Block `index` went out; `last` when it was the file's last block."""
        self.top = index + 1
        if last:
            self.end = index

    def ack(self, number, now):
        """Take an ACK of block `number`; returns True when it is progress."""
        if self.opening:
            if number != 0:
                return False
            self.opening = False
        else:
            taken = (number - self.first - 1 - self.base) & 0xFFFF
            if taken >= self.top - self.base:
                return False  # no block of the window: a repeat, or a lie
            self.base += taken + 1
            self.done = self.end is not None and self.base > self.end
        self.top = self.base
        self.wait.restart(now)
        return True

    def expire(self, now):
        """The wait ran out: the window is due again from `base`.  Returns the
        retries left after its resend (0: the transfer ends)."""
        self.top = self.base
        return self.wait.expire(now)


class ReceiveWindow:
    """The rules of an upload: which blocks are taken and acknowledged, and when.

    `next` is the number of the block expected, `count` the blocks taken
    since the last ACK went out.

    1. The expected block is progress: it is taken, `next` moves on, and the
       wait and the retries start afresh.  It is acknowledged when it
       completes a window (`size` blocks since the last ACK) or is the
       upload's last (shorter than a full block).
    2. A block further on inside the window shows a loss: the last block
       taken is acknowledged at once, once for each loss, and a new window
       starts after it.
    3. Any other DATA (a repeat, one outside the window) changes nothing.
    4. A wait that runs out sends the last ACK again (before the first block,
       the OACK or ACK 0), costs one retry (`Retries`), and a new window
       starts after that ACK, as the client's does.
    """

    IGNORE, TAKE, TAKE_AND_ACK, ACK_GAP = range(4)

    def __init__(self, expected, size, timeout, retry, now):
        self.next = expected
        self.size = size
        self.count = 0
        self.gap = False        # the loss since the last progress was acknowledged
        self.wait = Retries(timeout, retry, now)

    def data(self, number, full, now):
        """Take a DATA numbered `number`, `full` when it holds a whole block.
        Returns IGNORE, TAKE, TAKE_AND_ACK or ACK_GAP (acknowledge `next` - 1)."""
        if number == self.next:
            self.next = (number + 1) & 0xFFFF
            self.gap = False
            self.wait.restart(now)
            self.count += 1
            if self.count < self.size and full:
                return self.TAKE
            self.count = 0
            return self.TAKE_AND_ACK
        if self.gap or not 0 < ((number - self.next) & 0xFFFF) < self.size:
            return self.IGNORE
        self.gap = True
        self.count = 0
        return self.ACK_GAP

    def expire(self, now):
        """The wait ran out: the last ACK goes again and a new window starts.
        Returns the retries left after the resend (0: the transfer ends)."""
        self.count = 0
        self.gap = False
        return self.wait.expire(now)


class Budget:
    """Buffers for the large blocks that one listener's transfers send or take.

    The budget holds up to `size` bytes of buffers, each big enough for the
    largest block, and hands them out again and again: what they cost stays
    what the most ever lent at once cost.  `borrow()` returns one as soon as
    one is free (it may wait), `give(buffer)` returns it.  A transfer
    borrows one while it sends a window or takes a block, and gives it back
    before it waits for its peer, so a borrower waits only for blocks that
    are on their way at that moment.
    """

    BUFFER = 65464 + 4

    def __init__(self, size):
        self.slots = max(1, size // self.BUFFER)
        self.lent = 0
        self._free = []
        self._room = threading.Condition(threading.Lock())

    def borrow(self):
        with self._room:
            while self.lent >= self.slots:
                self._room.wait()
            self.lent += 1
            if self._free:
                return self._free.pop()
        return bytearray(self.BUFFER)

    def give(self, buffer):
        with self._room:
            self._free.append(buffer)
            self.lent -= 1
            self._room.notify()


# --- one transfer ------------------------------------------------------------

class TFTPConnection:
    """One TFTP transfer with one client, from a UDP socket of its own."""

    RRQ = 1
    WRQ = 2
    DATA = 3
    ACK = 4
    ERR = 5
    OACK = 6
    HDRSIZE = 4

    # Whether the options of a request are negotiated (RFC 2347); without,
    # they are ignored and every transfer is plain RFC 1350.
    negotiate = True

    # Where large blocks borrow their buffers: the listener's, or this one
    # for connections made without a listener.
    budget = Budget(BLOCK_MEMORY)

    def __init__(self, host="", port=0, blocksize=512, timeout=2.0, retry=5):
        self.host = host
        self.port = port
        self.blocksize = blocksize
        self.timeout = timeout
        self.retry = retry
        self.client_addr = None
        self.sock = None
        self.active = 0
        self.blockNumber = 0
        self.lastpkt = b""
        self.file = None
        self.windowsize = 1
        self.options = {}       # what the OACK accepted, by option name
        self.acked = 0          # data blocks the client has acknowledged
        self._rules = None      # the transfer's SendWindow or ReceiveWindow
        self._blocks = None     # a read's blocks, read again for a resend
        self._lent = None       # a large block's buffer while it is taken
        self._ackDue = False    # whether sendAck sends the ACK or only keeps it
        self._oack = False      # an upload's OACK waits for its first block
        self._armed = timeout   # the socket's receive timeout
        self._recvSize = _MAXPKT  # what one receive takes: a block of an upload
        self._views = None      # a small block's buffer and its room, once one is sent
        self.bind(host, port)

    def bind(self, host="", port=0):
        """Create the connection's UDP socket; bind it only to a named host or port.

        A host with a ":" is IPv6 ("::" also takes IPv4 clients).  Raises
        OSError when the socket cannot be made or bound.
        """
        self.sock = _udp_socket(host)
        if host or port:
            try:
                self.sock.bind((host, port))
            except OSError:
                self.sock.close()
                raise

    def send(self, pkt):
        """Send pkt to the client and keep it as what a retransmission sends."""
        self.sock.sendto(pkt, self.client_addr)
        self.lastpkt = pkt

    def recv(self):
        """Wait for the client's next packet until the transfer's wait runs out.

        Returns its packet record, or None once the wait has run out.  Only
        progress (see `SendWindow`, `ReceiveWindow`) restarts the wait: a
        packet that is no progress leaves it running down.  A datagram from
        any other address or port is answered with ERROR 5 and does not count
        at all.  Raises TFTPError for an unknown opcode and _Malformed for a
        short packet.
        """
        wait = self._rules.wait
        client = self.client_addr
        size = self._recvSize
        large = size > _OWN_BLOCK + self.HDRSIZE
        while True:
            left = wait.deadline - time.monotonic()
            if left <= 0:
                return None
            if not -_SLACK < self._armed - left < _SLACK:
                self._setWait(left)
            try:
                if large:
                    pkt = self._takeLarge(client)
                    if pkt is not None:
                        return pkt
                    continue
                data, addr = self.sock.recvfrom(size)
            except BlockingIOError:
                # The wait ran out, up to a clock tick early.
                if wait.deadline - time.monotonic() < _TICK:
                    return None
                continue
            if addr == client:
                return self.parse(data)
            self._refuseStranger(addr, data)

    def parse(self, data):
        """Decode one datagram.

        Returns a packet record: a dict with "opcode" and the fields of its
        kind; a request's "options" maps each lower-case option name to its
        value (bytes), the first of a repeated name winning, and leaves out
        an incomplete last pair.  Raises TFTPError 4 "Unknown packet type" for
        an opcode outside 1 to 5, _Malformed for a packet too short for its
        fields or a request whose name or mode lacks its NUL.
        """
        if len(data) < 4:
            if len(data) < 2:
                raise _Malformed()
            opcode = _OPCODE.unpack_from(data)[0]
            if opcode in (self.DATA, self.ACK, self.ERR):
                raise _Malformed()
        else:
            opcode, block = _HEADER.unpack_from(data)
        if opcode == self.ACK:
            return {"opcode": opcode, "block": block}
        if opcode == self.DATA:
            return {"opcode": opcode, "block": block, "data": data[4:]}
        if opcode == self.RRQ or opcode == self.WRQ:
            # Name and mode, each ended by its NUL, then option name/value pairs.
            fields = bytes(data[2:]).split(b"\0")
            if len(fields) < 3:
                raise _Malformed()
            options = {}
            pairs = fields[2:-1]  # the last field is what follows the last NUL
            for i in range(0, len(pairs) - 1, 2):
                options.setdefault(pairs[i].lower(), pairs[i + 1])
            return {"opcode": opcode, "filename": fields[0], "mode": fields[1],
                    "options": options}
        if opcode == self.ERR:
            errnum = _ERRHDR.unpack_from(data)[1]
            return {"opcode": opcode, "errnum": errnum, "errtxt": bytes(data[4:-1])}
        raise TFTPError(4, "Unknown packet type")

    def retransmit(self):
        """Send again what the client did not answer: a read's window (its
        blocks read again), else the last ACK or OACK."""
        if self._reading() and not self._rules.opening:
            self._fillWindow()
        else:
            self.sock.sendto(self.lastpkt, self.client_addr)

    def connect(self, addr, data):
        """Carry out the whole transfer that the request datagram `data` from `addr` asks for.

        Returns when the transfer has ended, and never raises: whatever a peer
        sends ends at most this transfer.  A TFTPError becomes one ERROR packet
        to the client; a malformed packet ends the transfer without a reply;
        any other failure is reported by `reportFailure` and answered with
        ERROR 0 while the socket still works.
        """
        self.client_addr = addr
        try:
            try:
                self._setWait(self.timeout)
                self._transfer(data)
            except TFTPError as err:
                self.sendError(err.args[0], err.args[1])
            except Dropped:
                pass
            except _Malformed:
                self.handleMalformed()
            except Exception as exc:
                self.reportFailure(exc)
                self.sendError(0, "Server error")
        except Exception:
            pass  # the reply itself failed: the socket is gone
        finally:
            CONSOLE.end(self, "\n")
            self._close()

    def recvAck(self, pkt):
        """Act on an ACK of a read (see `SendWindow`).

        Progress moves the window on: what went out after the acknowledged
        block is sent again (the client drops what follows a gap), and
        `handleACK` sends what follows.  Any other ACK is ignored.
        """
        window = self._rules
        again = window.top
        if not window.ack(pkt["block"], time.monotonic()):
            return
        base = self.acked = window.base
        if window.done:
            return
        if not self._blocks.byteSeek:
            self._blocks.keep(base)
        if again > base:
            self._fillWindow(again)
        self.handleACK(pkt)

    def recvData(self, pkt):
        """Act on a DATA packet of an upload (see `ReceiveWindow`).

        The expected block goes to `handleDATA`; one further on inside the
        window gets the ACK of the last block taken at once; others are
        ignored.
        """
        rules = self._rules
        self._oack = False
        full = len(pkt["data"]) == self.blocksize
        verdict = rules.data(pkt["block"], full, time.monotonic())
        if verdict == ReceiveWindow.ACK_GAP:
            self.send(_HEADER.pack(self.ACK, (rules.next - 1) & 0xFFFF))
        elif verdict != ReceiveWindow.IGNORE:
            self.active = full
            self._ackDue = verdict == ReceiveWindow.TAKE_AND_ACK
            self.handleDATA(pkt)

    def recvErr(self, pkt):
        """Report the client's ERROR; it ends the transfer."""
        if self._oackWaits() and pkt["errnum"] == 8:
            # The client only wanted to learn what the options give (a file's
            # size, say) and asks again: the usual end of such a request.
            self.report(" options declined by the client\n")
        else:
            self.handleERR(pkt)
        self.active = 0

    def sendAck(self):
        """Acknowledge block `blockNumber`, then expect the one after it.

        With a window, only its last block and the last block of the upload
        are acknowledged; the others are taken without a reply, their ACK
        kept for a resend.
        """
        pkt = _HEADER.pack(self.ACK, self.blockNumber)
        if self._ackDue:
            self.send(pkt)
        else:
            self.lastpkt = pkt  # on silence, the client goes on after this block
        self.blockNumber = (self.blockNumber + 1) & 0xFFFF

    def sendError(self, errnum, errtext):
        """Send an ERROR packet to the client; it is never retransmitted."""
        if isinstance(errtext, str):
            errtext = errtext.encode("ascii", "replace")
        self.sock.sendto(_ERRHDR.pack(self.ERR, errnum) + errtext + b"\0", self.client_addr)

    def sendOack(self):
        """Send the accepted options; the client answers with ACK 0 or DATA 1."""
        pkt = _OPCODE.pack(self.OACK) + b"".join(
            b"%s\0%s\0" % (name, value) for name, value in self.options.items())
        self.send(pkt)

    def handleRRQ(self, pkt):
        """Open the file through readRequest; send the OACK or the first window."""
        self.file = self.readRequest(pkt["filename"], pkt["mode"])
        if pkt["mode"].lower() == b"netascii":
            self.file = Netascii(self.file)
        self._blocks = _Blocks(self.file)
        if self.negotiate and pkt["options"]:
            self._negotiate(pkt["options"], True, _size_of(self.file))
        self._blocks.size = self.blocksize
        self._rules = SendWindow(self.blockNumber, self.windowsize, self.timeout, self.retry,
                                 time.monotonic(), opening=bool(self.options))
        if self.options:
            self.sendOack()
        else:
            self._fillWindow()

    def handleWRQ(self, pkt):
        """Open the file through writeRequest and send the OACK or ACK 0."""
        self.file = self.writeRequest(pkt["filename"], pkt["mode"])
        if self.negotiate and pkt["options"]:
            self._negotiate(pkt["options"], False, None)
        if self.options:
            self.sendOack()  # DATA 1 is its answer
            self._oack = True
            self._setBuffer()
        else:
            self.send(_HEADER.pack(self.ACK, self.blockNumber))
        self.blockNumber = (self.blockNumber + 1) & 0xFFFF
        self._recvSize = self.blocksize + self.HDRSIZE
        self._rules = ReceiveWindow(self.blockNumber, self.windowsize, self.timeout,
                                    self.retry, time.monotonic())

    def handleACK(self, pkt):
        """Blocks were acknowledged: send the next ones, up to a window's worth."""
        self._fillWindow()

    def handleDATA(self, pkt):
        """Acknowledge the expected block, then store its data."""
        self.sendAck()
        self.file.write(pkt["data"])

    def handleERR(self, pkt):
        """Show the text of the client's ERROR packet on a line of its own."""
        self.report(printable(pkt["errtxt"]) + "\n")

    def handleTimeout(self):
        """The client fell silent and the retries ran out: end the console line."""
        CONSOLE.end(self, " timed out\n")

    def handleMalformed(self):
        """A packet too short for its fields ended the transfer: end the console line."""
        CONSOLE.end(self, " malformed packet\n")

    def report(self, text, progress=False):
        """Add `text` to this transfer's console line; never blocks, never raises."""
        CONSOLE.write(self, text, progress)

    def reportFailure(self, exc):
        """Show a failure that ended the transfer: it ends the transfer's line."""
        if not CONSOLE.end(self, " failed: %s\n" % _describe(exc)):
            self.report("Transfer with %s failed: %s\n" % (_peer(self.client_addr),
                                                           _describe(exc)))

    def readRequest(self, filename, mode):
        """Return the file object whose blocks a read sends (default: an empty one).

        It gives at most n bytes per read(n) (readinto is used where it has
        one), fewer only at its end.  With seek and tell a lost block is
        read again from it; an object without them is sent as RFC 1350 has
        it, in 512-byte blocks one at a time, whatever options the client
        asks for.
        """
        return io.BytesIO()

    def writeRequest(self, filename, mode):
        """Return the object whose write(bytes) takes the received blocks."""
        return io.BytesIO()

    # --- private helpers -------------------------------------------------------

    def _transfer(self, data):
        # Steps of one transfer; TFTPError and _Malformed leave it to connect().
        pkt = self.parse(data)
        opcode = pkt["opcode"]
        if opcode == self.ERR:
            return  # an ERROR is never answered
        if opcode != self.RRQ and opcode != self.WRQ:
            raise TFTPError(4, "Bad request")
        self.active = 1
        reading = opcode == self.RRQ
        if reading:
            self.handleRRQ(pkt)
            # The client answers a read with ACKs; its DATA packets are strays.
            expected, receive = self.ACK, self.recvAck
        else:
            self.handleWRQ(pkt)
            expected, receive = self.DATA, self.recvData
        ERR, other = self.ERR, self.ACK + self.DATA - expected
        rules = self._rules
        # A read lasts until its last block is acknowledged, an upload until
        # its last block has come.  A large block's buffer goes back once its
        # packet has been handled.
        try:
            while not rules.done if reading else self.active:
                pkt = self.recv()
                if pkt is None:
                    left = rules.expire(time.monotonic())
                    self.retransmit()
                    if left <= 0:
                        self.handleTimeout()
                        return
                    continue
                opcode = pkt["opcode"]
                if opcode == expected:
                    receive(pkt)
                elif opcode == ERR:
                    self.recvErr(pkt)
                    return
                elif opcode != other:
                    raise TFTPError(5, "Invalid opcode")
                if self._lent is not None:
                    self._giveBack()
        finally:
            if self._lent is not None:
                self._giveBack()

    def _giveBack(self):
        lent, self._lent = self._lent, None
        self.budget.give(lent)

    def _reading(self):
        return isinstance(self._rules, SendWindow)

    def _oackWaits(self):
        # Whether an OACK went out and the client has not answered it yet.
        return self._rules.opening if self._reading() else self._oack

    def _fillWindow(self, stop=None):
        # Send the blocks of the window that are due (up to block `stop`),
        # each read from the file into one buffer: the transfer's own for a
        # small block, else one borrowed for as long as the blocks go out.
        window = self._rules
        due = window.due()
        if stop is not None and stop < due.stop:
            due = range(due.start, stop)
        if not due:
            return
        size = self.blocksize
        borrowed = None
        if size > _OWN_BLOCK:
            borrowed = self.budget.borrow()
            view = memoryview(borrowed)[:size + self.HDRSIZE]
            room = view[self.HDRSIZE:]
        elif self._views is not None:
            view, room = self._views
        else:
            buf = bytearray(size + self.HDRSIZE)
            view, room = self._views = (memoryview(buf), memoryview(buf)[self.HDRSIZE:])
        try:
            readinto, first = self._blocks.readinto, window.first + 1
            for index in due:
                n = readinto(index, room)
                _HEADER.pack_into(view, 0, self.DATA, (first + index) & 0xFFFF)
                self.sock.sendto(view if n == size else view[:self.HDRSIZE + n],
                                 self.client_addr)
                if n < size:
                    break
            window.sent(index, n < size)
            self.blockNumber = (first + index) & 0xFFFF
            if n < size:
                self.active = 0
        finally:
            if borrowed is not None:
                room.release()
                view.release()
                self.budget.give(borrowed)

    def _takeLarge(self, client):
        # Receive for an upload of large blocks: the wait holds no buffer (the
        # next datagram's header is looked at in place); the expected block is
        # taken into a borrowed buffer, given back once it has been handled.
        # Returns a packet record, or None for a stranger's datagram.
        head = bytearray(4)
        n, addr = self.sock.recvfrom_into(head, 4, socket.MSG_PEEK)
        if addr != client:
            data, addr = self.sock.recvfrom(_MAXPKT)
            self._refuseStranger(addr, data)
            return None
        if n == 4 and _HEADER.unpack_from(head) == (self.DATA, self._rules.next):
            self._lent = self.budget.borrow()
            n, addr = self.sock.recvfrom_into(self._lent, self.blocksize + self.HDRSIZE)
            return self.parse(memoryview(self._lent)[:n])
        data, addr = self.sock.recvfrom(_MAXPKT)
        return self.parse(data)

    def _negotiate(self, requested, reading, size):
        # Given a request's options, its direction and the size of the file
        # to send (None when it is not known), set what is accepted in
        # self.options and apply it.  A value out of range, or not a
        # number, is left out as if the client had not sent the option.  A
        # file that cannot be read again takes no block size and no window.
        accepted = {}
        rereads = not reading or self._blocks.rereads
        value = _number(requested.get(b"blksize"), 8, 65464)
        if value is not None and rereads:
            value = min(value, _max_blocksize(self.sock, self.client_addr))
            accepted[b"blksize"] = value
            self.blocksize = value
        value = _number(requested.get(b"timeout"), 1, 255)
        if value is not None:
            accepted[b"timeout"] = value
            self.timeout = value
            self._setWait(value)
        value = _number(requested.get(b"tsize"), 0, 1 << 63)
        if value is not None:
            if not reading:
                accepted[b"tsize"] = value  # an upload announces its size
            elif size:
                # Not for an empty file: curl refuses a tsize of 0 in an OACK
                # and gives up (it does so with tftpd-hpa too).
                accepted[b"tsize"] = size
        value = _number(requested.get(b"windowsize"), 1, 65535)
        if value is not None and rereads:
            # A lost window is sent again whole: bound what it holds.
            value = max(1, min(value, _WINDOW_BYTES // self.blocksize))
            accepted[b"windowsize"] = value
            self.windowsize = value
        self.options = {name: b"%d" % value for name, value in accepted.items()}

    def _setBuffer(self):
        # An upload's window arrives at once: make room for all of it.
        want = self.windowsize * (self.blocksize + 32)
        if want > 65536:
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, want)
            except OSError:
                pass

    def _refuseStranger(self, addr, data):
        # Given a datagram from a foreign sender, answer it with ERROR 5.  It
        # does not touch the transfer's wait, so strays cannot keep a dead
        # transfer alive.  An ERROR is never answered, or two peers could loop.
        if data[:2] != b"\0\5":
            try:
                self.sock.sendto(_ERRHDR.pack(self.ERR, 5) + b"Unknown transfer ID\0", addr)
            except OSError:
                pass

    def _setWait(self, seconds):
        # The socket's own receive timeout: one system call per receive, and a
        # wait that runs out shows as BlockingIOError.
        whole = int(seconds)
        micro = max(int((seconds - whole) * 1e6), 0 if whole else 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, _TIMEVAL.pack(whole, micro))
        self._armed = seconds

    def _close(self):
        # The socket and the file belong to this transfer alone.
        try:
            self.sock.close()
        finally:
            if self.file is not None and hasattr(self.file, "close"):
                self.file.close()


class _Blocks:
    """A read's blocks as its file gives them, any block from the window's
    start on read again when asked for.

    Block i of a file that can seek starts i blocks after where the transfer
    began; netascii positions are no byte counts, so the position of the
    window's start is remembered (see `keep`) and a later block is found by
    reading from there.  A file that cannot seek keeps its last block, the
    only one that a window of one block sends again.
    """

    def __init__(self, file):
        self.file = file
        self.size = 512
        self.next = 0           # the block the file is positioned at
        self.mark = None        # where block `marked` starts
        self.marked = 0
        self.keepAt = 0         # the window's start: no block before it is read again
        try:
            seekable = file.seekable() if hasattr(file, "seekable") else hasattr(file, "seek")
            if seekable:
                self.mark = file.tell()
        except (AttributeError, OSError, ValueError):
            seekable = False
        self.rereads = seekable
        self.byteSeek = seekable and not isinstance(file, Netascii)
        self.held = b""         # a file that cannot seek: its last block
        self._readinto = getattr(file, "readinto", None)

    def readinto(self, index, view):
        """Read block `index` into `view` (a block's room); returns its length."""
        if index == self.next and self.byteSeek and self._readinto is not None:
            self.next = index + 1
            return self._readinto(view)
        if not self.rereads:
            if index != self.next:
                view[:len(self.held)] = self.held
                return len(self.held)
            n = self._read(view)
            self.held = bytes(view[:n])
        else:
            if index != self.next:
                self._seek(index, view)
            self._passing(index)
            n = self._read(view)
        self.next = index + 1
        return n

    def keep(self, index):
        """The window starts at block `index` now: no block before it is read again."""
        self.keepAt = index

    def _passing(self, at):
        # The file stands at block `at`: where it is, if the window starts there.
        if not self.byteSeek and at == self.keepAt != self.marked:
            self.mark, self.marked = self.file.tell(), at

    def _seek(self, index, view):
        # To block `index`, at or after the window's start; `view` takes the
        # blocks read on the way.
        if self.byteSeek:
            self.file.seek(self.mark + (index - self.marked) * self.size)
            return
        self.file.seek(self.mark)
        for at in range(self.marked, index):
            self._passing(at)
            self._read(view)

    def _read(self, view):
        if self._readinto is not None:
            return self._readinto(view)
        data = self.file.read(len(view))
        view[:len(data)] = data
        return len(data)


class Netascii:
    """A file read as RFC 1350's netascii: LF becomes CR LF, CR becomes CR NUL.

    Its positions (`tell`, `seek`) are those of the file and the second byte
    of a pair that a block boundary cut in two; it holds no more than that
    byte between reads.
    """

    def __init__(self, file):
        self.file = file
        self.carry = b""    # the second byte of a pair that the last read cut
        self.rest = b""     # a file that cannot seek: what it gave beyond a read
        self._seeks = self.seekable()

    def readinto(self, view):
        """Fill `view` with the next bytes of the text; returns how many (fewer
        only at its end)."""
        want = len(view)
        got = len(self.carry)
        view[:got] = self.carry
        self.carry = b""
        while got < want:
            raw = self.rest or self.file.read(want - got)  # each byte gives one or two
            self.rest = b""
            if not raw:
                break
            text = raw.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")
            room = want - got
            if len(text) > room:
                # Take `room` bytes; the file goes back to the first byte not
                # taken, and a pair cut in two leaves its second byte over.
                pairs = text.count(b"\r", 0, room)
                cut = text[room - 1] == 0x0D
                if cut:
                    self.carry = text[room:room + 1]
                taken = room - pairs + cut
                if self._seeks:
                    self.file.seek(taken - len(raw), os.SEEK_CUR)
                else:
                    self.rest = raw[taken:]
                text = text[:room]
            view[got:got + len(text)] = text
            got += len(text)
        return got

    def read(self, n):
        """Return the next n bytes of the text (fewer only at its end)."""
        buf = bytearray(n)
        return bytes(buf[:self.readinto(memoryview(buf))])

    def seekable(self):
        try:
            return bool(self.file.seekable())
        except (AttributeError, OSError, ValueError):
            return False

    def tell(self):
        return (self.file.tell(), self.carry)

    def seek(self, position):
        offset, self.carry = position
        self.file.seek(offset)

    def close(self):
        if hasattr(self.file, "close"):
            self.file.close()


# --- the listener ------------------------------------------------------------

class TFTPServer:
    """The listener on the TFTP port: every datagram gets a connection and a thread."""

    def __init__(self, host="", port=TFTP_PORT, conn=TFTPConnection, srcports=None,
                 limit=None, portrange=None, share=1):
        self.host = host
        self.port = port
        self.conn = conn
        self.srcports = [] if srcports is None else srcports
        # `share` listeners (worker processes) serve the port: each runs its
        # part of the transfers and of the block memory.
        if limit is None:
            limit = max(1, min(MAX_TRANSFERS_EACH, MAX_TRANSFERS // share))
        self.limit = limit
        self.budget = Budget(max(BLOCK_MEMORY // share, 1 << 20))
        self.portrange = portrange  # (low, high): transfer ports come from it
        self._nextPort = 0
        self.sock = None
        self.rcvbuf = 0             # what the listening socket's receive queue may hold
        self._running = 0           # transfers whose thread has not ended
        self._lock = _thread.allocate_lock()
        self._full = False          # the limit was reached and said so
        self._rangeDropped = 0      # requests dropped for want of a port of the range
        self._rangeNoted = None     # when the console last said so
        self.bind(host, port)

    def bind(self, host, port):
        """Create the listening UDP socket and bind it; raises OSError when it cannot.

        A host with a ":" is IPv6; "::" serves IPv4 clients too.  The socket's
        receive queue is made room for LISTEN_BUFFER bytes where the system
        allows it; `rcvbuf` tells what it got.
        """
        self.sock = _udp_socket(host)
        try:
            self.rcvbuf = grow_receive_buffer(self.sock, LISTEN_BUFFER)
            self.sock.bind((host, port))
        except OSError:
            self.sock.close()
            raise

    def forever(self, turn=None):
        """Serve datagrams until an exception (KeyboardInterrupt, a socket failure) leaves.

        `turn`, when given, is called before each receive: listeners that
        share one socket use it to let the least busy of them take the next
        request.
        """
        recvfrom = self.sock.recvfrom
        handle = self.handle
        while 1:
            if turn is not None:
                turn()
            data, addr = recvfrom(_MAXPKT)
            handle(addr, data)

    def handle(self, addr, data):
        """Start a connection for one datagram in a thread of its own; returns at once.

        An ERROR is dropped (it is never answered), and so is a datagram
        whose connection or thread cannot be made, one for which no port of
        the range is free, and every datagram while `limit` transfers are
        running.
        """
        if data[:2] == b"\0\5":
            return
        if self._running >= self.limit:
            if not self._full:
                self._full = True
                CONSOLE.write(self, "Busy: %d transfers running, new requests are dropped\n"
                              % self.limit)
            return
        self._full = False
        conn = None
        try:
            if self.srcports:
                port = self.srcports.pop(0)
                self.srcports.append(port)
                conn = self.conn(self.host, port)
            elif self.portrange:
                conn = self._fromRange()
                if conn is None:
                    self._noteRangeFull()
                    return
            else:
                conn = self.conn(self.host)
            conn.budget = self.budget
            with self._lock:
                self._running += 1
            try:
                _thread.start_new_thread(self._run, (conn, addr, data))
            except BaseException:
                with self._lock:
                    self._running -= 1
                raise
        except (OSError, RuntimeError, MemoryError):
            if conn is not None and conn.sock is not None:
                conn.sock.close()

    def _fromRange(self):
        # A connection on the next free port of the range, taken in turn, or
        # None when every port of it is in use.
        low, high = self.portrange
        count = high - low + 1
        for step in range(count):
            port = low + (self._nextPort + step) % count
            try:
                conn = self.conn(self.host, port)
            except OSError as exc:
                if exc.errno != errno.EADDRINUSE:
                    raise
                continue
            self._nextPort = (self._nextPort + step + 1) % count
            return conn
        return None

    def _noteRangeFull(self):
        # One console line when the range runs out, then at most one every
        # _RANGE_NOTE_EVERY seconds while it stays so.
        self._rangeDropped += 1
        now = time.monotonic()
        if self._rangeNoted is not None and now - self._rangeNoted < _RANGE_NOTE_EVERY:
            return
        self._rangeNoted = now
        CONSOLE.write(self, "Busy: every port from %d to %d is in use, new requests are "
                      "dropped (%d so far)\n" % (self.portrange + (self._rangeDropped,)))

    @property
    def running(self):
        """The number of transfers whose thread has not ended yet."""
        return self._running

    def _run(self, conn, addr, data):
        # A transfer's thread: the connection, then the count of running ones.
        try:
            conn.connect(addr, data)
        finally:
            with self._lock:
                self._running -= 1


# --- sockets and numbers -------------------------------------------------------

def _udp_socket(host):
    # Given a host text, return a new UDP socket of its family: IPv6 for a
    # host with a ":", where "::" takes IPv4 peers as well (dual stack).
    if ":" not in host:
        return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0 if host == "::" else 1)
    except OSError:
        pass
    return sock


def grow_receive_buffer(sock, size):
    """Make room for `size` bytes in the socket's receive queue; returns the room it has.

    SO_RCVBUFFORCE goes past the system's limit where the process may (root,
    before it drops to another user); otherwise SO_RCVBUF takes as much as
    net.core.rmem_max allows.  A queue already that large is left alone.
    Linux counts its own bookkeeping in the queue and so doubles what it is
    asked for, and reports the doubled figure.
    """
    have = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    if have >= size:
        return have
    for option in (_SO_RCVBUFFORCE, socket.SO_RCVBUF):
        try:
            sock.setsockopt(socket.SOL_SOCKET, option, size // 2)
            break
        except OSError:
            continue  # EPERM: no right to pass the limit
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)


def _max_blocksize(sock, addr):
    # Given the transfer's socket and the client's address, return the
    # largest block that fits the path's MTU as the system knows it, so that
    # no block is fragmented; 1468 (Ethernet) when it cannot tell.
    family = sock.family
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as probe:
            probe.connect(addr)
            if family == socket.AF_INET6:
                mtu = probe.getsockopt(socket.IPPROTO_IPV6, _IPV6_MTU)
            else:
                mtu = probe.getsockopt(socket.IPPROTO_IP, _IP_MTU)
    except OSError:
        mtu = 1500
    return max(8, min(65464, mtu - _UDP_OVERHEAD.get(family, 48) - 4))


def _number(text, low, high):
    # Given an option's value (bytes or None), return it as an int when it
    # is a decimal number from low to high, else None.
    if text is None or not text.isdigit() or len(text) > 20:
        return None
    value = int(text)
    return value if low <= value <= high else None


def _size_of(file):
    # Given the object a read sends from, return its size in bytes when it
    # is a plain file (netascii text changes size as it is sent), else None.
    try:
        return os.fstat(file.fileno()).st_size
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


# --- console text ------------------------------------------------------------

def printable(text):
    """Return bytes from the network as console text.

    UTF-8 is shown as itself; bytes that are not UTF-8, and characters that
    are not printable (controls, DEL, format characters such as a
    right-to-left override), are shown as \\xNN or \\uNNNN escapes, so that a
    peer cannot drive the terminal.
    """
    shown = text.decode("utf-8", "backslashreplace")
    if shown.isprintable():
        return shown
    return "".join(c if c.isprintable() else _escape(c) for c in shown)


def _escape(char):
    code = ord(char)
    if code < 0x100:
        return "\\x%02x" % code
    return "\\u%04x" % code if code < 0x10000 else "\\U%08x" % code


def _peer(addr):
    # Given a socket address, return "host:port" for the console.
    try:
        return "%s:%d" % (addr[0], addr[1])
    except (TypeError, IndexError):
        return "?"


def _describe(exc):
    # Given an exception, return its kind and text for one console line.
    text = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
    return "%s: %s" % (type(exc).__name__, text) if text else type(exc).__name__
