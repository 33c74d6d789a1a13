"""TFTP (RFC 1350) transfers over UDP: one connection per request, one thread each.

`TFTPConnection` runs one lock-step transfer with one client from a UDP socket
of its own, in 512-byte blocks; what is read or written comes from two hooks
(`readRequest`, `writeRequest`) that an application overrides.  `TFTPServer`
listens on the well-known port and hands every datagram to a new connection
running in a thread of its own.  Protocol errors travel as `TFTPError` and are
turned into one ERROR packet in one place, `TFTPConnection.connect`.

Where this server departs from RFC 1350, it does so on purpose:

- 16-bit opcodes and error numbers are read as signed numbers; block numbers are
  unsigned and roll over from 65535 to 0, so files of any size transfer;
- option fields after the mode (RFC 2347) are ignored, never negotiated: there
  is no OACK and blocks are always 512 bytes;
- the mode is not interpreted: every file is sent byte for byte;
- packets that do not belong to the transfer's direction (an ACK during an
  upload, a DATA during a read) are ignored like stray blocks;
- the receiver of the last block of an upload ends right after its final ACK;
- error number 5 is sent for a request packet that arrives during a transfer.
"""

import _thread
import io
import socket
import struct
import time

from console import CONSOLE

TFTP_PORT = 69

# Transfers that may run at once; datagrams beyond them are dropped unanswered.
# Each holds a thread and a socket: the bound keeps a flood of datagrams from
# taking all memory and descriptors.
MAX_TRANSFERS = 2000

# A received datagram is never read beyond a full DATA packet.
_MAXPKT = 512 + 4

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
    HDRSIZE = 4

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
        self.bind(host, port)

    def bind(self, host="", port=0):
        """Create the connection's UDP socket; bind it only to a named host or port.

        Raises OSError when the socket cannot be made or bound.
        """
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if host or port:
            self.sock.bind((host, port))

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
        kind.  Raises TFTPError 4 "Unknown packet type" for an opcode outside
        1 to 5, _Malformed for a packet too short for its fields or a request
        whose name or mode lacks its NUL.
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
            # Name and mode, each ended by its NUL; options after them are ignored.
            fields = data[2:].split(b"\0", 2)
            if len(fields) < 3:
                raise _Malformed()
            return {"opcode": opcode, "filename": fields[0], "mode": fields[1]}
        if opcode == self.ERR:
            errnum = _ERRHDR.unpack_from(data)[1]
            return {"opcode": opcode, "errnum": errnum, "errtxt": data[4:-1]}
        raise TFTPError(4, "Unknown packet type")

    def retransmit(self):
        """Send the last DATA or ACK packet to the client again."""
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
                CONSOLE.end(self, " malformed packet\n")
            except Exception as exc:
                self.reportFailure(exc)
                self.sendError(0, "Server error")
        except Exception:
            pass  # the reply itself failed: the socket is gone
        finally:
            CONSOLE.end(self, "\n")
            self._close()

    def recvAck(self, pkt):
        """Act on an ACK: the one for the block just sent leads to the next block."""
        if pkt["block"] == self.blockNumber:
            self.handleACK(pkt)

    def recvData(self, pkt):
        """Act on a DATA packet: only the expected block is taken, the rest ignored."""
        if pkt["block"] == self.blockNumber:
            self.active = len(pkt["data"]) == self.blocksize
            self.handleDATA(pkt)

    def recvErr(self, pkt):
        """Report the client's ERROR; it ends the transfer."""
        self.handleERR(pkt)
        self.active = 0

    def sendData(self, data):
        """Send `data` as the next DATA block; a short block ends the transfer."""
        self.blockNumber = (self.blockNumber + 1) & 0xFFFF
        self.send(_HEADER.pack(self.DATA, self.blockNumber) + data)
        self.active = len(data) == self.blocksize

    def sendAck(self):
        """Acknowledge block `blockNumber`, then expect the one after it."""
        self.send(_HEADER.pack(self.ACK, self.blockNumber))
        self.blockNumber = (self.blockNumber + 1) & 0xFFFF

    def sendError(self, errnum, errtext):
        """Send an ERROR packet to the client; it is never retransmitted."""
        if isinstance(errtext, str):
            errtext = errtext.encode("ascii", "replace")
        self.sock.sendto(_ERRHDR.pack(self.ERR, errnum) + errtext + b"\0", self.client_addr)

    def handleRRQ(self, pkt):
        """Open the file through readRequest and send its first block."""
        self.file = self.readRequest(pkt["filename"], pkt["mode"])
        self.sendData(self.file.read(self.blocksize))

    def handleWRQ(self, pkt):
        """Open the file through writeRequest and send ACK 0."""
        self.file = self.writeRequest(pkt["filename"], pkt["mode"])
        self.sendAck()

    def handleACK(self, pkt):
        """The block just sent was acknowledged: send the next one."""
        if self.active:
            self.sendData(self.file.read(self.blocksize))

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
        while self.active:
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
        if reading:
            self._awaitFinalAck()

    def _awaitFinalAck(self):
        # The last block of a read is resent like any other until its ACK comes.
        while 1:
            pkt = self.recv()
            if pkt is None:
                self.handleTimeout()
                return
            opcode = pkt["opcode"]
            if opcode == self.ACK:
                if pkt["block"] == self.blockNumber:
                    return
            elif opcode == self.ERR:
                self.recvErr(pkt)
                return
            elif opcode != self.DATA:
                raise TFTPError(5, "Invalid opcode")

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


# --- the listener ------------------------------------------------------------

class TFTPServer:
    """The listener on the TFTP port: every datagram gets a connection and a thread."""

    def __init__(self, host="", port=TFTP_PORT, conn=TFTPConnection, srcports=None,
                 limit=MAX_TRANSFERS):
        self.host = host
        self.port = port
        self.conn = conn
        self.srcports = [] if srcports is None else srcports
        self.limit = limit
        self.sock = None
        self._running = 0           # transfers whose thread has not ended
        self._lock = _thread.allocate_lock()
        self._full = False          # the limit was reached and said so
        self.bind(host, port)

    def bind(self, host, port):
        """Create the listening UDP socket and bind it; raises OSError when it cannot."""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.bind((host, port))
        except OSError:
            self.sock.close()
            raise

    def forever(self):
        """Serve datagrams until an exception (KeyboardInterrupt, a socket failure) leaves."""
        recvfrom = self.sock.recvfrom
        handle = self.handle
        while 1:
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
