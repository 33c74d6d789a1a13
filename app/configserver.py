"""Velodan Configuration Server: hands out firmware and configuration files by TFTP.

Usage: configserver [--address ADDR] [--port-range LOW:HIGH] [--user NAME]
                    [--no-options] [--workers N] [--keep-backslash]
                    [--root-relative] [--map-file FILE]
                    [--no-uploads | --uploads DIR [--uploads-replace]]
                    [ROOT [PORT]]

Serves the files below ROOT (default ../vesk/firmware/) on UDP port PORT
(default 69, which needs root).  Requested names go through the rules of
`names` (a map file, backslashes, leading "/") and never leave the root.
Uploads are acknowledged and thrown away unless --uploads stores them (see
`uploads`) or --no-uploads refuses them.  Every transfer is reported on
standard output; Ctrl-C stops the server.  Worker processes, one per CPU
unless --workers says otherwise, share the port and serve the transfers.
"""

import argparse
import errno
import os
import pwd
import signal
import socket
import stat
import sys
import threading
import time

import uploads
from console import CONSOLE
from log import (DEBUG, ERR, FORMATS, INFO, LOG, NORMAL, NOTICE, QUIET, VERBOSE, WARNING,
                 host_of, peer, quoted, rate)
from mapfile import MapError, MapFile
from names import ACCESS_VIOLATION, Names, OwnFiles, Refusal
from tftp import (LISTEN_BUFFER, TFTP_PORT, Dropped, TFTPConnection, TFTPError, TFTPServer,
                  printable)
from version import VERSION
from workers import Workers

DESCRIPTION = """\
Serve the files below ROOT by TFTP on UDP port PORT.  Uploads are acknowledged
and discarded unless --uploads stores them.  Each transfer is reported on
standard output; Ctrl-C stops the server, SIGHUP reads the map file again."""

EPILOG = """\
Clients may ask for larger blocks, a window of blocks per acknowledgement, the
file's size and their own timeout (RFC 2347-2349, 7440), for example
  atftp --option "blksize 1468" --option "windowsize 8" -g -r fw.bin HOST
  curl --tftp-blksize 8192 -o fw.bin tftp://HOST/fw.bin"""

# Worker processes that one --workers may ask for.
MAX_WORKERS = 1024

# The root of the served files; the command line sets it before serving starts.
root_path = "../vesk/firmware/"

# How requested names become paths (see names.py); the command line sets it.
names = Names()

# What becomes of uploads: discarded (acknowledged and dropped), refused, or
# stored below upload_dir.
DISCARD, REFUSE, STORE = "discard", "refuse", "store"
upload_mode = DISCARD
upload_dir = None
upload_replace = False

_BACKSPACES = "\b" * 8

# What an open() failure means to the client: an ERROR, or (None) a drop
# without a reply, so that the client's retry can succeed once the server
# has descriptors or memory again.
_OPEN_ERRORS = {
    errno.ENOENT: (1, "File not found"),
    errno.ENOTDIR: (1, "File not found"),
    errno.EISDIR: (1, "File not found"),
    errno.ENAMETOOLONG: (1, "File not found"),
    errno.ELOOP: (1, "File not found"),
    errno.EACCES: (2, "Access violation"),
    errno.EPERM: (2, "Access violation"),
    errno.ENXIO: (2, "Access violation"),    # a socket, or a device without its driver
    errno.EMFILE: None,
    errno.ENFILE: None,
    errno.ENOMEM: None,
}

# Kinds of file that are never served, as the console names them.
_NOT_REGULAR = [
    (stat.S_ISDIR, "a directory", (1, "File not found")),
    (stat.S_ISFIFO, "a FIFO", (2, "Access violation")),
    (stat.S_ISCHR, "a character device", (2, "Access violation")),
    (stat.S_ISBLK, "a block device", (2, "Access violation")),
    (stat.S_ISSOCK, "a socket", (2, "Access violation")),
]


class MyTFTP(TFTPConnection):
    """A connection that serves files from below `root_path` and discards,
    refuses or stores uploads."""

    byte_count = 0
    announced = None    # the size an upload's tsize option announced

    # What the log's line of the transfer tells, gathered as it goes.
    _request = None     # ("read" or "write", name, mode), once it has begun
    _path = None        # the path served or written
    _size = 0           # the bytes of the file served
    _sent_all = False   # a read's last block has gone
    _stored = False     # an upload's last block has been taken
    _timed_out = False
    _client_error = None
    _error_sent = None
    _failure = None
    _malformed = False
    _logged = False

    def readRequest(self, filename, mode):
        """Return the requested file below `root_path`, opened for reading raw bytes.

        Only regular files are served, and opening never waits (a FIFO).
        Raises TFTPError 2 "Access violation" for a name that leaves the root
        or that the map file refuses, a file that may not be read, one that
        is no regular file or one of the server's own, 1 "File not found" for
        a name that names no file (a directory included), and Dropped when
        the server is short of descriptors or memory; the console's request
        line ends with the reason either way.
        """
        self._begin("read", filename, mode)
        self.report("Read file: '%s' mode: %s, " % (printable(filename), printable(mode)))
        path = self._path = self._resolve(filename, root_path, True)
        self.file = _open_regular(path, self._refuse)
        try:
            names.check_own(self.file.fileno(), path)
            self._size = os.fstat(self.file.fileno()).st_size
        except Refusal as refusal:
            self.file.close()
            self.file = None
            self._refuse(*refusal.args)
        self.byte_count = 0
        self.file = self._tracked = _Tracked(self.file)
        return self.file

    def writeRequest(self, filename, mode):
        """Return what the upload's blocks are written into.

        Discarded uploads go to a sink that keeps nothing (block numbers roll
        over, so such an upload has no size limit).  Stored ones go to an
        `uploads.Upload` below `upload_dir`, named as reads are; raises
        TFTPError for a name or file that cannot be written (the same
        refusals as reads, 6 "File already exists" unless replacing is
        allowed, 3 "Disk full" for an announced size beyond the free space),
        and 2 "Access violation" for every upload when they are refused.
        """
        self._begin("write", filename, mode)
        self.report("Write file: '%s' mode: %s, " % (printable(filename), printable(mode)))
        self.byte_count = 0
        if upload_mode == REFUSE:
            self._refuse(ACCESS_VIOLATION, "uploads are refused")
        if upload_mode == DISCARD:
            return _Tracked(_Discard())
        path = self._path = self._resolve(filename, upload_dir, False)
        _check_target(path, self._refuse)
        if self.announced is not None:
            free = uploads.free_space(os.path.dirname(path))
            if free is not None and self.announced > free:
                self._refuse(uploads.DISK_FULL, "%d bytes announced, %d free"
                             % (self.announced, free))
        try:
            return _Tracked(uploads.Upload(path, upload_replace))
        except OSError as exc:
            answer = _OPEN_ERRORS.get(exc.errno, (0, "Cannot write the file"))
            if exc.errno in (errno.ENOSPC, errno.EDQUOT):
                answer = uploads.DISK_FULL
            why = "no such directory" if exc.errno == errno.ENOENT else exc.strerror or ""
            self._refuse(answer, why)

    def handleRRQ(self, pkt):
        """Send the first block; a file of under one block is done right there."""
        TFTPConnection.handleRRQ(self, pkt)
        self._negotiated(pkt)
        if not self.active:
            self._readDone()

    def handleWRQ(self, pkt):
        """Take note of the upload's announced size, then accept it."""
        if self.negotiate:
            self.announced = _size_option(pkt["options"].get(b"tsize"))
        TFTPConnection.handleWRQ(self, pkt)
        self._negotiated(pkt)

    def handleACK(self, pkt):
        """Send the next blocks and show how many bytes the client has acknowledged."""
        if not self.active:
            return  # the last block has gone: its ACK only ends the transfer
        TFTPConnection.handleACK(self, pkt)
        if self.acked:
            self.byte_count = self.acked * self.blocksize
            self.report("%8d%s" % (self.byte_count, _BACKSPACES), progress=True)
        if not self.active:
            self._readDone()

    def handleDATA(self, pkt):
        """Store (or drop) the block, show the bytes received, then acknowledge it.

        The block is written before its ACK goes out, and a stored upload
        takes its name before the last ACK: the client learns of a full disk
        or a name taken meanwhile by the ERROR that replaces the ACK.
        """
        try:
            self.file.write(pkt["data"])
            if not self.active:
                self.file.finish()
        except TFTPError as err:
            self.report(" %s\n" % err.args[1])
            raise
        self.byte_count += self.blocksize
        self.report("%8d%s" % (self.byte_count, _BACKSPACES), progress=True)
        if not self.active:
            # Said before the last ACK goes, so that the client's next
            # request never reaches the console first.
            self._stored = True
            self.report(" Write done\n")
        self.sendAck()

    # --- what the log is told ----------------------------------------------------

    def connect(self, addr, data):
        """Carry out the transfer; its line is written when it has ended, however."""
        try:
            TFTPConnection.connect(self, addr, data)
        finally:
            self._ended()

    def report(self, text, progress=False):
        """Add `text` to the console line; a log of whole lines has none."""
        if LOG.console:
            CONSOLE.write(self, text, progress)

    def handleTimeout(self):
        """The client fell silent: the transfer ends."""
        self._timed_out = True
        TFTPConnection.handleTimeout(self)

    def handleMalformed(self):
        """A packet too short for its fields ended the transfer."""
        self._malformed = True
        TFTPConnection.handleMalformed(self)

    def handleERR(self, pkt):
        """The client's ERROR ended the transfer; the console shows its text."""
        self._client_error = pkt
        TFTPConnection.handleERR(self, pkt)

    def recvErr(self, pkt):
        """Any ERROR from the client ends the transfer (options declined ones too)."""
        if self._client_error is None:
            self._client_error = dict(pkt, declined=True)
        TFTPConnection.recvErr(self, pkt)

    def sendError(self, errnum, errtext):
        """Send the ERROR that ends the transfer, taking note of it for the log."""
        self._error_sent = (errnum, errtext)
        TFTPConnection.sendError(self, errnum, errtext)

    def reportFailure(self, exc):
        """A failure in the server ended the transfer."""
        self._failure = exc
        TFTPConnection.reportFailure(self, exc)

    def retransmit(self):
        """The client was silent for a wait: send the last packet again."""
        if LOG.wants(DEBUG) and not LOG.console and self._request is not None:
            LOG.transfer(DEBUG, "%s %s %s: sent again after %g s of silence"
                         % (peer(self.client_addr), self._request[0],
                            quoted(self._request[1]), self.timeout),
                         self._fields("retransmission", None), "retransmission")
        TFTPConnection.retransmit(self)

    # --- private helpers -------------------------------------------------------

    def _begin(self, op, filename, mode):
        # A request has come: the log's line of it is owed from now on.
        self._request = (op, filename, mode)
        self._started = time.monotonic()
        with _live_lock:
            _live.add(self)

    def _negotiated(self, pkt):
        # In a verbose log, the options the client asked for and those accepted.
        if not self.options or not LOG.wants(DEBUG) or LOG.console:
            return
        asked = " ".join("%s=%s" % (printable(k), printable(v))
                         for k, v in pkt["options"].items())
        LOG.transfer(DEBUG, "%s %s %s: options %s accepted, asked %s"
                     % (peer(self.client_addr), self._request[0], quoted(self._request[1]),
                        _options_text(self.options), asked),
                     self._fields("options", None), "options")

    def _ended(self, outcome=None):
        # The transfer is over (or the server stops: outcome "stopped"): write
        # its line, once.  The line is queued under the lock, so that a stop
        # that took the lock after this began finds it queued.
        with _live_lock:
            if self._logged or self._request is None:
                return
            self._logged = True
            _live.discard(self)
            if not LOG.console:
                self._writeLine(outcome or self._outcome())

    def _writeLine(self, outcome):
        priority, outcome, reason = outcome
        op, name, mode = self._request
        fields = self._fields(outcome, reason)
        line = "%s %s %s as %s mode %s options %s: %s%s, %d bytes in %.3f s (%s)" % (
            peer(self.client_addr), op, quoted(name),
            quoted(self._path) if self._path else "-", printable(mode),
            _options_text(self.options) or "none", outcome,
            " (%s)" % reason if reason else "", fields["bytes"], fields["duration"],
            rate(fields["bytes"], fields["duration"]))
        LOG.transfer(priority, line, fields)

    def _outcome(self):
        # Given what the hooks saw, return (priority, outcome, reason).
        reading = self._request[0] == "read"
        if self._failure is not None:
            return ERR, "failed", _describe_failure(self._failure)
        if self._error_sent is not None:
            number, text = self._error_sent
            priority = ERR if number in (0, 3) else WARNING
            return priority, "ended", "ERROR %d %s" % (number, _text(text))
        if self._client_error is not None:
            if self._client_error.get("declined"):
                return INFO, "options declined", "by the client"
            return INFO, "ended by the client", "ERROR %d %s" % (
                self._client_error["errnum"], printable(self._client_error["errtxt"]))
        if self._malformed:
            return WARNING, "ended", "a malformed packet"
        if self._timed_out:
            return INFO, "timed out", "after the last block" if self._sent_all else ""
        if reading and self._sent_all:
            return INFO, "done", ""
        if not reading and self._stored:
            return INFO, "discarded" if upload_mode == DISCARD else "done", ""
        return INFO, "ended", ""

    def _fields(self, outcome, reason):
        # The fields of the transfer's line in a JSON log.
        op, name, mode = self._request
        if op == "read":
            size = self._size if self._sent_all else min(self._size, self.acked * self.blocksize)
        else:
            size = getattr(self.file, "size", 0) if self.file is not None else 0
        duration = round(time.monotonic() - self._started, 6)
        return {"client": host_of(self.client_addr), "port": self.client_addr[1],
                "request": op, "name": printable(name),
                "path": printable(os.fsencode(self._path)) if self._path else None,
                "mode": printable(mode),
                "options": {printable(k): printable(v) for k, v in self.options.items()},
                "bytes": size, "duration": duration,
                "rate": round(size / duration, 1) if duration > 0 else None,
                "outcome": outcome, "reason": reason or None}

    def _resolve(self, filename, root, reading):
        # Given a requested name, return its path below root, or refuse it.
        try:
            return names.resolve(filename, root, reading, self.client_addr)
        except Refusal as refusal:
            self._refuse(*refusal.args)

    def _readDone(self):
        # The file stays open until the transfer ends: a lost block is read again.
        self._sent_all = True
        self.report(" read done\n")

    def _refuse(self, answer, why="", shown=True):
        # Given an entry of _OPEN_ERRORS and the reason (which the console
        # adds when shown), end the request line, write the log's line and
        # raise what the client gets.
        if answer is None:
            self.report("Busy (%s): dropped, the client may retry\n" % why)
            self._ended((WARNING, "dropped", "busy: %s" % why))
            raise Dropped()
        self.report(answer[1] + (" (%s)" % why if why and shown else "") + "\n")
        self._ended((WARNING, "refused", answer[1] + (", %s" % why if why else "")))
        raise TFTPError(*answer)


# The transfers whose line is not yet written, for the stop of the server.
_live = set()
_live_lock = threading.RLock()


def stop_transfers():
    """Write the line of every transfer still running: the server stops.

    Returns once every line is queued, those that transfers were writing
    as it began included.
    """
    with _live_lock:
        running = list(_live)
    for conn in running:
        conn._ended((INFO, "stopped", "by the server"))


class _Tracked:
    """The file of a transfer, as the log sees it: its size is what an upload
    wrote.  Whatever else the transfer asks of it (seeking back to send a lost
    block again, reading into a buffer) is the file's own."""

    def __init__(self, file):
        self.file = file
        # Bound methods: a block costs no call more than before.
        self.read = getattr(file, "read", None)
        self.write = getattr(file, "write", None)

    def __getattr__(self, name):
        return getattr(self.file, name)

    @property
    def size(self):
        return getattr(self.file, "size", 0)

    def fileno(self):
        return self.file.fileno()

    def finish(self):
        self.file.finish()

    def close(self):
        self.file.close()


def _options_text(options):
    return ",".join("%s=%s" % (printable(k), printable(v)) for k, v in options.items())


def _text(text):
    return printable(text) if isinstance(text, bytes) else text


def _describe_failure(exc):
    text = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
    return "%s: %s" % (type(exc).__name__, text) if text else type(exc).__name__


class _Discard:
    """A file that takes whatever is written to it and keeps nothing."""

    size = 0

    def write(self, data):
        self.size += len(data)
        return len(data)

    def finish(self):
        pass

    def close(self):
        pass


def _check_target(path, refuse):
    # Given the path an upload would be stored as, call refuse(answer, why),
    # which raises, when it cannot be: a name taken (unless replacing), a
    # directory or another kind of file there, a directory missing, or one
    # of the server's own files.
    if path.endswith("/"):
        refuse((1, "File not found"), "a directory")
    if names.own and names.own.holds(os.path.realpath(path)):
        refuse(ACCESS_VIOLATION, "the server's own file")
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    except OSError as exc:
        refuse(_OPEN_ERRORS.get(exc.errno, (0, "Cannot write the file")), exc.strerror or "")
    if stat.S_ISREG(mode):
        if not upload_replace:
            refuse(uploads.EXISTS)
        return
    for test, kind, answer in _NOT_REGULAR:
        if test(mode):
            refuse(answer, kind)
    refuse(ACCESS_VIOLATION, "not a regular file")


def _size_option(value):
    # Given a tsize option's value (bytes or None), return it as a number
    # when it is one.
    if value is None or not value.isdigit() or len(value) > 20:
        return None
    return int(value)


def _open_regular(path, refuse):
    # Given a path, return it opened for reading raw bytes if it is a regular
    # file; otherwise call refuse(answer, why), which raises.  The open does
    # not block, so a FIFO cannot hang the transfer; the kind of file is
    # checked on the open descriptor, after any symbolic link.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as exc:
        answer = _OPEN_ERRORS.get(exc.errno, (0, "Cannot read the file"))
        why = "" if exc.errno == errno.ENOENT else exc.strerror or ""
        refuse(answer, why)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            for test, kind, answer in _NOT_REGULAR:
                if test(mode):
                    break
            else:
                kind, answer = "not a regular file", (2, "Access violation")
            refuse(answer, kind)
        os.set_blocking(fd, True)
        return open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _raise_descriptor_limit():
    # Every transfer holds a socket and a file: use all the descriptors that
    # the system allows this process, not just the soft limit.
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, OSError, ValueError):
        pass


def _keep_to_one_cpu():
    # Only one thread runs Python at a time anyway.  Transfer threads spread
    # over several CPUs hand the interpreter lock across CPUs after every
    # packet, and those wake-ups cost more than the work: concurrent
    # transfers together then run slower than one alone.  On one CPU they add
    # up.  The CPU is the one the process runs on now; failures are harmless.
    try:
        with open("/proc/self/stat", "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
        cpu = int(fields[36])
        if cpu in os.sched_getaffinity(0):
            os.sched_setaffinity(0, {cpu})
    except (OSError, ValueError, IndexError, AttributeError):
        pass


class _Parser(argparse.ArgumentParser):
    """A parser whose errors are one line, as a service's log should show
    them (--help gives the usage)."""

    def error(self, message):
        self.exit(2, "%s: error: %s\n" % (self.prog, message))


def parse_args(argv):
    """Return the command line's settings; a bad value ends the program with
    a one-line error and status 2."""
    parser = _Parser(
        prog="configserver", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root", nargs="?", default=root_path, metavar="ROOT",
                        help="the directory whose files are served (default: %(default)s)")
    parser.add_argument("port", nargs="?", default=TFTP_PORT, type=_port, metavar="PORT",
                        help="the UDP port to listen on (default: %(default)s, needs root)")
    parser.add_argument("--address", type=_address, metavar="ADDR",
                        help="listen on this IPv4 or IPv6 address only (default: every "
                             "address, IPv4 and IPv6)")
    parser.add_argument("--port-range", type=_port_range, metavar="LOW:HIGH",
                        help="take the ports of transfers from this range (for firewalls "
                             "and NAT; default: any port the system gives)")
    parser.add_argument("--user", type=_user, metavar="NAME",
                        help="once the port is bound, run as this user and its group, "
                             "with no supplementary groups")
    parser.add_argument("--no-options", action="store_true",
                        help="ignore the options of requests (blksize, tsize, timeout, "
                             "windowsize): plain RFC 1350, 512-byte blocks")
    parser.add_argument("--workers", type=_workers, default=_cpu_count(), metavar="N",
                        help="worker processes that serve the transfers, each on a CPU of "
                             "its own; 1 serves in this one process (default: one per "
                             "CPU, %(default)s here)")
    naming = parser.add_argument_group("requested names")
    naming.add_argument("--keep-backslash", action="store_true",
                       help="take a \\ in a name as part of the name (default: as a /, as "
                            "names from Windows-made PXE menus mean it)")
    naming.add_argument("--root-relative", action="store_true",
                       help="take a name that begins with / and lies outside ROOT as "
                            "relative to ROOT (default: refused)")
    naming.add_argument("--map-file", metavar="FILE",
                       help="rewrite or refuse names by the rules in FILE, in tftpd-hpa's "
                            "map-file format; SIGHUP reads it again")
    group = parser.add_argument_group("uploads (default: acknowledged and discarded)")
    choice = group.add_mutually_exclusive_group()
    choice.add_argument("--no-uploads", action="store_true",
                        help='refuse every upload with ERROR 2 "Access violation"')
    choice.add_argument("--uploads", metavar="DIR",
                        help="store uploads below DIR by their names (subdirectories only "
                             "where they exist), each whole once its last block arrived")
    group.add_argument("--uploads-replace", action="store_true",
                       help="let an upload replace a file of its name (default: refused "
                            "with ERROR 6)")
    logging = parser.add_argument_group("the log")
    logging.add_argument("--log", choices=FORMATS, default="console", metavar="FORMAT",
                         help="console (the default: request lines with progress counts), "
                              "lines (one line per event), json (one JSON object per event), "
                              "journal (lines with the priority prefix systemd's journal "
                              "reads) or syslog (messages to the system log)")
    logging.add_argument("--log-file", metavar="FILE",
                         help="append the log to FILE instead of standard output; SIGHUP "
                              "opens it again")
    logging.add_argument("--syslog-socket", default="/dev/log", metavar="PATH",
                         help="the system log's socket for --log syslog (default: "
                              "%(default)s)")
    parser.add_argument("--version", action="version",
                        version="configserver (Velodan Configuration Server) %s" % VERSION)
    verbosity = logging.add_mutually_exclusive_group()
    verbosity.add_argument("--quiet", action="store_true",
                           help="log only failures, and the start and stop")
    verbosity.add_argument("--verbose", action="store_true",
                           help="log option negotiation and retransmissions too")
    args = parser.parse_args(argv[1:])
    if args.uploads_replace and args.uploads is None:
        parser.error("argument --uploads-replace: needs --uploads DIR")
    if (args.quiet or args.verbose) and args.log == "console":
        parser.error("argument %s: needs --log lines, json, journal or syslog"
                     % ("--quiet" if args.quiet else "--verbose"))
    if args.log_file is not None and args.log == "syslog":
        parser.error("argument --log-file: not with --log syslog")
    return args


def configure(args):
    """Set the module's settings from the command line; a map file that
    cannot be used ends the program with a one-line error and status 2."""
    global root_path, names, upload_mode, upload_dir, upload_replace
    try:
        LOG.configure(args.log, QUIET if args.quiet else VERBOSE if args.verbose else NORMAL,
                      args.log_file, args.syslog_socket)
    except OSError as exc:
        _fail("cannot open the log file %s: %s" % (args.log_file, exc.strerror or exc))
    root_path = args.root
    MyTFTP.negotiate = not args.no_options
    rules = None
    if args.map_file is not None:
        try:
            rules = MapFile.read(args.map_file)
        except MapError as err:
            _fail("map file %s: %s" % (args.map_file, err))
    names = Names(backslash=not args.keep_backslash, root_relative=args.root_relative,
                  rules=rules, own=OwnFiles.of_this_run())
    if args.no_uploads:
        upload_mode = REFUSE
    elif args.uploads is not None:
        upload_mode, upload_dir, upload_replace = STORE, args.uploads, args.uploads_replace


def main(argv):
    """Run the server as the command line asks; returns when Ctrl-C stops it.

    Exceptions other than KeyboardInterrupt (a port that cannot be bound)
    are left to the interpreter's error report.
    """
    args = parse_args(argv)
    configure(args)
    try:
        # Names from the network are shown as UTF-8 even on a console that
        # cannot show them; what it cannot show is escaped, never an error.
        sys.stdout.reconfigure(errors="backslashreplace")
    except (AttributeError, ValueError):
        pass
    try:
        passed = _passed_socket()
        port = passed.getsockname()[1] if passed is not None else args.port
        LOG.say(NOTICE, "start", "Velodan Configuration Server (TFTP) %s running on port %d, "
                "root path %s, uploads %s" % (VERSION, port, os.path.abspath(root_path),
                                              _uploads_text()),
                console="Velodan Configuration Server (TFTP) running on port %d.\n"
                        "Press 'Ctrl-C' to stop.\n"
                        "root path: %s\n" % (port, os.path.abspath(root_path)))
        CONSOLE.drain(1.0)
        _raise_descriptor_limit()
        server = _listen(args, passed)
        _run_as(args.user)
        _check_paths()
        _say_receive_buffer(server)
        CONSOLE.drain(1.0)  # nothing of the console is half written when workers fork
        if args.workers > 1:
            workers = Workers(args.workers, lambda slot: _serve_in_worker(server, slot, workers),
                              reload=reload, stopping=_stopping)
            signum = workers.run()
        else:
            _keep_to_one_cpu()
            signum = _serve_alone(server)
    except KeyboardInterrupt:
        signum = signal.SIGINT
    finally:
        uploads.discard_all()
        # What transfers reported last, unless the console is not read.
        CONSOLE.drain(0.5)
    _stopped(signum)


def _stopping():
    # The server stops: every transfer still running gets its line, and
    # uploads not yet complete go.
    stop_transfers()
    uploads.discard_all()


def _stopped(signum):
    # The last line, then the end as the signal asks: quietly for Ctrl-C,
    # by the signal itself for SIGTERM.
    if signum is not None:
        LOG.say(NOTICE, "stop", "Stopped by %s" % signal.Signals(signum).name, console="")
    CONSOLE.drain(2.0)
    if signum is not None and signum != signal.SIGINT:
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signum})
        os.kill(os.getpid(), signum)


def _uploads_text():
    if upload_mode == STORE:
        return "stored below %s" % os.path.abspath(upload_dir)
    return "discarded" if upload_mode == DISCARD else "refused"


def reload(in_worker=False):
    """Read the map file again (SIGHUP); returns whether the new rules are in use.

    A file that cannot be used leaves the old rules in place, and the
    console says why; the workers' reloads say nothing when they succeed,
    as the first process has said it for all.
    """
    rules = names.rules
    if not in_worker:
        LOG.reopen()
    if rules is None:
        return True
    try:
        names.rules = MapFile.read(rules.path)
    except MapError as err:
        LOG.say(ERR, "reload", "Map file %s: %s; the rules read before stay." % (rules.path, err))
        return False
    if not in_worker:
        LOG.say(NOTICE, "reload", "Map file %s read again: %d rules."
                % (rules.path, len(names.rules.rules)))
    return True


def _serve_alone(server):
    # The one process serves in a thread; Ctrl-C, SIGTERM and SIGHUP are
    # blocked in every thread and taken by the main one, so that a stop
    # never waits for a receive to return.  Returns the signal that stops
    # the server.
    signals = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1}
    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    failed = []
    serving = threading.Thread(target=_serve_until_failure, args=(server, failed),
                               name="listener", daemon=True)
    serving.start()
    while True:
        signum = signal.sigwait(signals)
        if signum == signal.SIGHUP:
            reload()
        elif signum == signal.SIGUSR1 and failed:
            raise failed[0]
        elif signum != signal.SIGUSR1:
            _stopping()
            return signum


def _serve_until_failure(server, failed):
    # The listener's thread; a failure of the listening socket is raised in
    # the main thread, which it wakes.
    try:
        server.forever()
    except BaseException as exc:
        failed.append(exc)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)


def _check_paths():
    # Warn of a root (and an upload directory) that cannot be served as it
    # is now; the server serves on, as the admin may mount it later.  Warn
    # also of the server's own files inside them: they are refused.
    places = [("root path", root_path)]
    if upload_mode == STORE:
        places.append(("upload directory", upload_dir))
    for what, path in places:
        problem = _unusable(path, writing=what != "root path")
        if problem:
            _warn("%s %s %s; the server goes on and uses it once it can."
                  % (what, os.path.abspath(path), problem))
        for own in names.own.inside(path):
            _warn("%s %s holds the server's own files (%s); they are refused."
                  % (what, os.path.abspath(path), own))


def _unusable(path, writing):
    # Given a directory, return why it cannot be served (or written), or "".
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return "does not exist"
    except OSError as exc:
        return "cannot be reached (%s)" % exc.strerror
    if not stat.S_ISDIR(mode):
        return "is not a directory"
    if not os.access(path, os.R_OK | os.X_OK | (os.W_OK if writing else 0)):
        return "cannot be %s (Permission denied)" % ("written" if writing else "read")
    return ""


def _listen(args, passed=None):
    # The listening server for the command line's address, port and range:
    # on the socket systemd passed, if any; by default IPv6 and IPv4 on one
    # socket, IPv4 alone where the system has no IPv6.  The workers share the
    # bounds on transfers and memory.
    options = {"portrange": args.port_range, "share": args.workers}
    if passed is not None:
        return _PassedServer(passed, MyTFTP, **options)
    if args.address is not None:
        return TFTPServer(args.address, args.port, MyTFTP, **options)
    if socket.has_ipv6:
        try:
            return TFTPServer("::", args.port, MyTFTP, **options)
        except OSError as exc:
            if exc.errno not in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL, errno.EPROTONOSUPPORT):
                raise
    return TFTPServer("", args.port, MyTFTP, **options)


class _PassedServer(TFTPServer):
    """A listener on a socket that systemd bound and passed (socket activation)."""

    def __init__(self, sock, conn, **options):
        self._passed = sock
        host, port = sock.getsockname()[:2]
        # Transfers answer from the passed socket's family and address.
        TFTPServer.__init__(self, "" if host == "0.0.0.0" else host, port, conn, **options)

    def bind(self, host, port):
        self.sock = self._passed


# The first descriptor systemd passes (sd_listen_fds).
_LISTEN_FDS_START = 3


def _passed_socket():
    # Given the environment of socket activation (LISTEN_FDS and LISTEN_PID
    # naming this process), return the UDP socket systemd passed, else None.
    # The packed server may run in a child of the process systemd started,
    # when its binaries were extracted for this run: that child is the
    # server too.  A passed socket that is no UDP socket ends the start.
    try:
        count = int(os.environ.get("LISTEN_FDS", "0"))
        pid = int(os.environ.get("LISTEN_PID", "0"))
    except ValueError:
        return None
    two_stage = (getattr(sys, "_zok", None) or {}).get("work_dir_kind") in ("home", "private")
    if count < 1 or not (pid == os.getpid() or (two_stage and pid == os.getppid())):
        return None
    for name in ("LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"):
        os.environ.pop(name, None)
    try:
        sock = socket.socket(fileno=_LISTEN_FDS_START)
    except OSError as exc:
        _fail("cannot use the socket systemd passed: %s" % (exc.strerror or exc))
    if sock.type != socket.SOCK_DGRAM or sock.family not in (socket.AF_INET, socket.AF_INET6):
        _fail("the socket systemd passed is no UDP socket (ListenDatagram= in the .socket unit)")
    if count > 1:
        _warn("systemd passed %d sockets; the server listens on the first" % count)
    return sock


def _serve_in_worker(server, slot, workers):
    # A worker serves from the shared socket, taking new requests while it
    # runs no more transfers than the least busy worker.  Workers take the
    # ports of a range from different starting points, so they seldom try
    # the same one.
    if server.portrange:
        low, high = server.portrange
        server._nextPort = slot * (high - low + 1) // workers.count
    server.forever(lambda: workers.wait_turn(slot, server.running))


def _run_as(user):
    # Given the --user account (or None), drop to it now that the port is
    # bound, and say on the console who the server runs as.
    if user is None:
        if os.geteuid() == 0:
            LOG.say(NOTICE, "start",
                    "Running as root; --user NAME drops privileges once the port is bound.")
        return
    try:
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    except OSError as exc:
        raise SystemExit("configserver: cannot run as user %s: %s" % (user.pw_name, exc.strerror))
    LOG.say(NOTICE, "start", "Running as user %s (uid %d, gid %d), no supplementary groups."
            % (user.pw_name, user.pw_uid, user.pw_gid))


def _say_receive_buffer(server):
    # Given the listening server, say when its socket's receive queue is
    # smaller than a boot storm needs, and how to raise the system's limit
    # (Linux doubles what is asked for, up to twice that limit).
    if server.rcvbuf >= LISTEN_BUFFER:
        return
    LOG.say(WARNING, "start", "Receive buffer of the listening port: %d KiB of the %d KiB a "
            "storm of requests needs; those beyond it wait for their retry. To raise it: "
            "sysctl -w net.core.rmem_max=%d, or start as root."
            % (server.rcvbuf // 1024, LISTEN_BUFFER // 1024, LISTEN_BUFFER // 2))


def _port(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError("not a port number: %r" % text) from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("port out of range 0 to 65535: %s" % text)
    return value


def _workers(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of workers: %r" % text) from None
    if not 1 <= value <= MAX_WORKERS:
        raise argparse.ArgumentTypeError("workers out of range 1 to %d: %s" % (MAX_WORKERS, text))
    return value


def _cpu_count():
    # The CPUs this process may run on.
    try:
        return max(1, min(len(os.sched_getaffinity(0)), MAX_WORKERS))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _port_range(text):
    low, sep, high = text.partition(":")
    try:
        low, high = int(low, 10), int(high, 10)
    except ValueError:
        low = high = -1
    if not sep or not 1 <= low <= high <= 65535:
        raise argparse.ArgumentTypeError(
            "not a range LOW:HIGH of ports from 1 to 65535: %r" % text)
    return low, high


def _address(text):
    # An address of this machine: one that a socket can be bound to.
    for family in (socket.AF_INET, socket.AF_INET6):
        try:
            socket.inet_pton(family, text)
        except (OSError, ValueError):
            continue
        with socket.socket(family, socket.SOCK_DGRAM) as probe:
            try:
                if family == socket.AF_INET6:
                    probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                probe.bind((text, 0))
            except OSError:
                mapped = text.lower().rpartition("::ffff:")[2]
                if family == socket.AF_INET6 and _is_ipv4(mapped):
                    raise argparse.ArgumentTypeError(
                        "not an address of this machine: %r (an IPv4 address in IPv6 "
                        "form: give it as %s)" % (text, mapped)) from None
                raise argparse.ArgumentTypeError(
                    "not an address of this machine: %r" % text) from None
        return text
    raise argparse.ArgumentTypeError("not an IPv4 or IPv6 address: %r" % text)


def _is_ipv4(text):
    try:
        socket.inet_pton(socket.AF_INET, text)
        return True
    except (OSError, ValueError):
        return False


def _user(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        raise argparse.ArgumentTypeError("no such user: %r" % name) from None


def _fail(message):
    # A setting that cannot be used: one line, status 2, as for a bad argument.
    sys.stderr.write("configserver: error: %s\n" % message)
    sys.exit(2)


def _warn(text):
    # A warning of the start: "Warning: " on the console, the priority elsewhere.
    LOG.say(WARNING, "warning", text, console="Warning: %s\n" % text)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Exception:
        # The interpreter's error report (with the lines of the packed
        # source), then the status the server has always ended with on a
        # failure (a port that cannot be bound): -1.
        import traceback
        traceback.print_exc()
        sys.exit(-1)
