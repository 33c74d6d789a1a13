"""TFTP (RFC 1350) transfers over UDP: one connection per request, one thread each.

`TFTPConnection` runs one transfer with one client from a UDP socket of its
own: lock-step in 512-byte blocks as RFC 1350 has it, or with the block size,
timeout, transfer size and window (RFC 2347, 2348, 2349, 7440) that the client
asks for and the server accepts in its OACK.  What is read or written comes
from two hooks (`readRequest`, `writeRequest`) that an application overrides.  `TFTPServer`
listens on the well-known port and hands every datagram to a new connection
running in a thread of its own.  Protocol errors travel as `TFTPError` and are
turned into one ERROR packet in one place, `TFTPConnection.connect`.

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
- error number 5 is sent for a request packet that arrives during a transfer.
"""

import _thread
import errno
import io
import os
import socket
import struct
import time

from console import CONSOLE

TFTP_PORT = 69

# Transfers that may run at once; datagrams beyond them are dropped unanswered.
# Each holds a thread and a socket: the bound keeps a flood of datagrams from
# taking all memory and descriptors.
MAX_TRANSFERS = 2000

# A received request is never read beyond a full plain DATA packet.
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

# What the blocks of one window may hold: they are kept until acknowledged.
_WINDOW_BYTES = 1 << 20

# Bytes of IP and UDP headers ahead of a datagram's payload, by family, and
# the socket options that tell the path MTU towards a peer.
_IP_MTU = 14
_IPV6_MTU = 24
_UDP_OVERHEAD = {socket.AF_INET: 28, socket.AF_INET6: 48}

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
        self._unacked = []      # a read's DATA packets sent and not yet acknowledged
        self._received = 0      # an upload's blocks taken since the last ACK
        self._oack = False      # an OACK waits for the client's answer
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
        """Wait for the client's next packet.

        Returns its packet record, or None once the retry budget has run out
        (the last packet having been sent again `retry` times).  A datagram
        from any other address or port is answered with ERROR 5 and neither
        ends the transfer nor counts as the client being heard.  Raises
        TFTPError for an unknown opcode and _Malformed for a short packet.
        """
        budget = self.retry
        recvfrom = self.sock.recvfrom
        size = self.blocksize + self.HDRSIZE
        client = self.client_addr
        deadline = None
        started = time.monotonic()  # of the current wait
        while budget > 0:
            try:
                data, addr = recvfrom(size)
            except BlockingIOError:
                # The socket's receive timeout ran out: nothing from the client.
                if deadline is not None:
                    deadline = None
                    self._setWait(self.timeout)
                budget -= 1
                self.retransmit()
                started = time.monotonic()
                continue
            if addr == client:
                if deadline is not None:
                    self._setWait(self.timeout)
                return self.parse(data)
            deadline = self._refuseStranger(addr, data, deadline or started + self.timeout)
        return None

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
            fields = data[2:].split(b"\0")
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
            return {"opcode": opcode, "errnum": errnum, "errtxt": data[4:-1]}
        raise TFTPError(4, "Unknown packet type")

    def retransmit(self):
        """Send the last DATA or ACK packet to the client again (a read's whole window)."""
        if self._unacked:
            for pkt in self._unacked:
                self.sock.sendto(pkt, self.client_addr)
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
        """Act on an ACK of a read.

        The ACK of a block in the window moves it on (the blocks after it
        that the client did not take are sent again); any other ACK, a
        repeated one included, is ignored.  ACK 0 answers an OACK.
        """
        block = pkt["block"]
        if self._oack:
            if block == 0:
                self._oack = False
                self._unacked = []
                self.handleACK(pkt)
            return
        first = (self.blockNumber - len(self._unacked) + 1) & 0xFFFF
        taken = ((block - first) & 0xFFFF) + 1
        if taken > len(self._unacked):
            return
        del self._unacked[:taken]
        self.acked += taken
        if self._unacked:
            # The client stopped at a gap: it drops what follows, so send it again.
            for again in self._unacked:
                self.sock.sendto(again, self.client_addr)
        self.handleACK(pkt)

    def recvData(self, pkt):
        """Act on a DATA packet of an upload.

        Only the expected block is taken.  One further ahead inside the
        window shows that blocks were lost: the last block taken is
        acknowledged again at once, so that the client goes on from there.
        """
        block = pkt["block"]
        self._oack = False
        if block == self.blockNumber:
            self.active = len(pkt["data"]) == self.blocksize
            self.handleDATA(pkt)
        elif 0 < ((block - self.blockNumber) & 0xFFFF) < self.windowsize:
            self._received = 0
            self.send(_HEADER.pack(self.ACK, (self.blockNumber - 1) & 0xFFFF))

    def recvErr(self, pkt):
        """Report the client's ERROR; it ends the transfer."""
        if self._oack and pkt["errnum"] == 8:
            # The client only wanted to learn what the options give (a file's
            # size, say) and asks again: the usual end of such a request.
            self.report(" options declined by the client\n")
        else:
            self.handleERR(pkt)
        self.active = 0

    def sendData(self, data):
        """Send `data` as the next DATA block; a short block ends the transfer."""
        self.blockNumber = (self.blockNumber + 1) & 0xFFFF
        pkt = _HEADER.pack(self.DATA, self.blockNumber) + data
        self.send(pkt)
        self._unacked.append(pkt)
        self.active = len(data) == self.blocksize

    def sendAck(self):
        """Acknowledge block `blockNumber`, then expect the one after it.

        With a window, only its last block and the last block of the upload
        are acknowledged; the others are taken without a reply.
        """
        self._received += 1
        pkt = _HEADER.pack(self.ACK, self.blockNumber)
        if self._received >= self.windowsize or not self.active:
            self._received = 0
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
        self._oack = True
        self.send(pkt)

    def handleRRQ(self, pkt):
        """Open the file through readRequest; send the OACK or the first block."""
        self.file = self.readRequest(pkt["filename"], pkt["mode"])
        if pkt["mode"].lower() == b"netascii":
            self.file = Netascii(self.file)
        if self.negotiate and pkt["options"]:
            self._negotiate(pkt["options"], True, _size_of(self.file))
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
            self.blockNumber = (self.blockNumber + 1) & 0xFFFF
            self._setBuffer()
        else:
            self.send(_HEADER.pack(self.ACK, self.blockNumber))
            self.blockNumber = (self.blockNumber + 1) & 0xFFFF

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
        """Return the object whose read(n) gives the blocks to send (default: empty)."""
        return io.BytesIO()

    def writeRequest(self, filename, mode):
        """Return the object whose write(bytes) takes the received blocks."""
        return io.BytesIO()

    # --- private helpers -------------------------------------------------------

    def _transfer(self, data):
        # Steps of one transfer; TFTPError and _Malformed leave it to connect().
        pkt = self.parse(data)
        opcode = pkt["opcode"]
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
        # A read lasts until its last block is acknowledged, an upload until
        # its last block has come.
        while self.active or (reading and self._unacked):
            pkt = self.recv()
            if pkt is None:
                self.handleTimeout()
                return
            opcode = pkt["opcode"]
            if opcode == expected:
                receive(pkt)
            elif opcode == ERR:
                self.recvErr(pkt)
                return
            elif opcode != other:
                raise TFTPError(5, "Invalid opcode")

    def _fillWindow(self):
        # Send blocks until a window's worth waits for its ACK or the last
        # block has gone.
        while self.active and len(self._unacked) < self.windowsize:
            self.sendData(self.file.read(self.blocksize))

    def _negotiate(self, requested, reading, size):
        # Given a request's options, its direction and the size of the file
        # to send (None when it is not known), set what is accepted in
        # self.options and apply it.  A value out of range, or not a
        # number, is left out as if the client had not sent the option.
        accepted = {}
        value = _number(requested.get(b"blksize"), 8, 65464)
        if value is not None:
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
        if value is not None:
            # The window is kept for resending: bound what it holds.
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

    def _refuseStranger(self, addr, data, deadline):
        # Given a datagram from a foreign sender and the current wait's
        # deadline, answer it with ERROR 5 and return the deadline the wait
        # keeps: strays never stretch a wait, so they cannot keep a dead
        # transfer alive.  An ERROR is never answered, or two peers could loop.
        if data[:2] != b"\0\5":
            try:
                self.sock.sendto(_ERRHDR.pack(self.ERR, 5) + b"Unknown transfer ID\0", addr)
            except OSError:
                pass
        self._setWait(max(deadline - time.monotonic(), 1e-6))
        return deadline

    def _setWait(self, seconds):
        # The socket's own receive timeout: one system call per receive, and a
        # wait that runs out shows as BlockingIOError.
        whole = int(seconds)
        micro = max(int((seconds - whole) * 1e6), 0 if whole else 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, _TIMEVAL.pack(whole, micro))

    def _close(self):
        # The socket and the file belong to this transfer alone.
        try:
            self.sock.close()
        finally:
            if self.file is not None and hasattr(self.file, "close"):
                self.file.close()


class Netascii:
    """A file read as RFC 1350's netascii: LF becomes CR LF, CR becomes CR NUL."""

    def __init__(self, file):
        self.file = file
        self.pending = b""

    def read(self, n):
        """Return the next n bytes of the converted text (fewer only at its end)."""
        while len(self.pending) < n:
            raw = self.file.read(max(n, 8192))
            if not raw:
                break
            self.pending += raw.replace(b"\r", b"\r\0").replace(b"\n", b"\r\n")
        block, self.pending = self.pending[:n], self.pending[n:]
        return block

    def close(self):
        if hasattr(self.file, "close"):
            self.file.close()


# --- the listener ------------------------------------------------------------

class TFTPServer:
    """The listener on the TFTP port: every datagram gets a connection and a thread."""

    def __init__(self, host="", port=TFTP_PORT, conn=TFTPConnection, srcports=None,
                 limit=MAX_TRANSFERS, portrange=None):
        self.host = host
        self.port = port
        self.conn = conn
        self.srcports = [] if srcports is None else srcports
        self.limit = limit
        self.portrange = portrange  # (low, high): transfer ports come from it
        self._nextPort = 0
        self.sock = None
        self.rcvbuf = 0             # what the listening socket's receive queue may hold
        self._running = 0           # transfers whose thread has not ended
        self._lock = _thread.allocate_lock()
        self._full = False          # the limit was reached and said so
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

        A datagram whose connection or thread cannot be made is dropped, and
        so is every datagram while `limit` transfers are running.
        """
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
            else:
                conn = self.conn(self.host)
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
        # A connection on the next free port of the range, taken in turn;
        # raises OSError when every port of it is in use.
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
        raise OSError(errno.EADDRINUSE, "every port of the range is in use")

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
