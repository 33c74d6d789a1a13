"""The server's log: the console, or one whole line per event in a format of choice.

`console` is the console of old: request lines, progress counts and end
reports as the transfers make them.  The other formats write one line per
event (the start, each finished or refused transfer, each worker event, the
stop), each with a priority:

    lines    2026-05-04T10:15:02.114+02:00 info 192.0.2.7:41712 read 'fw.bin' ...
    json     {"time": "...", "priority": "info", "event": "transfer", ...}
    journal  <6>192.0.2.7:41712 read 'fw.bin' ...     (systemd reads the prefix)
    syslog   the journal line as a message to the system log (/dev/log)

Lines are formatted where the event happens and written by the console's
thread (in the first process, for all workers), so they never merge or split.
A name in a line is quoted: a quote, a backslash or a line end in it is
escaped, so no name can forge a line.
"""

import json
import os
import socket
import sys
import threading
import time

from console import CONSOLE
from tftp import printable

FORMATS = ("console", "lines", "json", "journal", "syslog")

# Priorities as syslog numbers them.
ERR, WARNING, NOTICE, INFO, DEBUG = 3, 4, 5, 6, 7
_NAMES = {ERR: "err", WARNING: "warning", NOTICE: "notice", INFO: "info", DEBUG: "debug"}

# The facility of the messages sent to the system log.
_DAEMON = 3
SYSLOG_SOCKET = "/dev/log"

QUIET, NORMAL, VERBOSE = -1, 0, 1


class Log:
    """Where events go, in which format, and how many of them."""

    def __init__(self):
        self.format = "console"
        self.console = True     # the console of old: transfers write their own pieces
        self.verbosity = NORMAL
        self.sink = None

    def configure(self, format, verbosity=NORMAL, path=None, syslog_socket=SYSLOG_SOCKET):
        """Choose the format, the verbosity and the output: standard output,
        the file at `path` (appended to), or the system log.  Raises OSError
        when the file cannot be opened."""
        self.format = format
        self.console = format == "console"
        self.verbosity = verbosity
        if format == "syslog":
            self.sink = SyslogSink(syslog_socket)
        elif path is not None:
            self.sink = FileSink(path)
        CONSOLE.sink = self.sink
        CONSOLE.lines = None if self.console else self._foreign

    def reopen(self):
        """Open the log file again (SIGHUP: it may have been rotated)."""
        if isinstance(self.sink, FileSink):
            self.sink.reopen()

    def wants(self, priority, transfer=False):
        """Return whether an event of this priority is written at all.

        Quiet keeps failures and the server's own events (start, stop,
        workers); verbose adds what is logged at debug priority.
        """
        if priority == DEBUG:
            return self.verbosity == VERBOSE
        if transfer and self.verbosity == QUIET:
            return priority <= ERR
        return True

    def say(self, priority, event, text, console=None, **fields):
        """Write one event of the server's own.

        `text` is the line in whole-line formats; `console` is what the
        console writes (default: `text` and a line end; "" writes nothing).
        """
        if not self.wants(priority):
            return
        if self.console:
            shown = text + "\n" if console is None else console
            if shown:
                CONSOLE.write(None, shown)
            return
        CONSOLE.write(None, self.line(priority, event, text, fields))

    def transfer(self, priority, text, fields, event="transfer"):
        """Write the line of a transfer, or of an event in one (whole-line
        formats only)."""
        if self.console or not self.wants(priority, transfer=True):
            return
        CONSOLE.write(None, self.line(priority, event, text, fields))

    def line(self, priority, event, text, fields):
        """Return an event as a line of the chosen format."""
        fmt = self.format
        if fmt == "json":
            record = {"time": _timestamp(), "priority": _NAMES[priority], "event": event}
            record.update(fields)
            record["message"] = text
            return json.dumps(record, ensure_ascii=False) + "\n"
        if fmt == "lines":
            return "%s %s %s\n" % (_timestamp(), _NAMES[priority], text)
        return "<%d>%s\n" % (priority, text)

    def _foreign(self, text):
        # A line that does not come from the log itself (a listener's or the
        # console's own word): a warning in the log's format.
        text = text.rstrip("\n")
        return self.line(WARNING, "warning", text, {})


LOG = Log()


# --- outputs ---------------------------------------------------------------------

class FileSink:
    """A log file, appended to; reopen() opens it anew after a rotation."""

    def __init__(self, path):
        self.path = path
        self._file = self._open()
        self._lock = threading.Lock()

    def put(self, text):
        with self._lock:
            try:
                self._file.write(text)
                self._file.flush()
            except (OSError, ValueError):
                pass

    def reopen(self):
        try:
            new = self._open()
        except OSError as exc:
            sys.stderr.write("configserver: cannot open the log file again: %s\n"
                             % (exc.strerror or exc))
            return
        with self._lock:
            old, self._file = self._file, new
        old.close()

    def _open(self):
        return open(self.path, "a", encoding="utf-8", errors="backslashreplace")


class SyslogSink:
    """The system log: each line a message as syslog(3) sends it (RFC 3164),
    with the program's name and process id; what cannot be sent goes to
    standard error instead."""

    def __init__(self, path, ident="configserver"):
        self.path = path
        self.ident = ident
        self._sock = None

    def put(self, text):
        for line in text.splitlines():
            priority, message = _split_priority(line)
            stamp = time.strftime("%b %d %H:%M:%S", time.localtime())
            if stamp[4] == "0":
                stamp = stamp[:4] + " " + stamp[5:]  # "May  4", as syslog(3) writes it
            datagram = "<%d>%s %s[%d]: %s" % (_DAEMON * 8 + priority, stamp, self.ident,
                                              os.getpid(), message)
            if not self._send(datagram.encode("utf-8", "backslashreplace")):
                try:
                    sys.stderr.write(line + "\n")
                except (OSError, ValueError):
                    pass

    def _send(self, data):
        for _ in range(2):
            try:
                if self._sock is None:
                    self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                    self._sock.connect(self.path)
                self._sock.send(data)
                return True
            except OSError:
                if self._sock is not None:
                    self._sock.close()
                self._sock = None  # the log daemon restarted: connect anew once
        return False


def _split_priority(line):
    # Given a line with a "<N>" prefix, return N and the rest.
    if line.startswith("<"):
        end = line.find(">", 1, 4)
        if end > 0 and line[1:end].isdigit():
            return int(line[1:end]), line[end + 1:]
    return NOTICE, line


def _timestamp():
    # The local time in ISO 8601 with milliseconds and the offset from UTC.
    now = time.time()
    local = time.localtime(now)
    offset = time.strftime("%z", local)
    return "%s.%03d%s:%s" % (time.strftime("%Y-%m-%dT%H:%M:%S", local),
                             int(now % 1 * 1000), offset[:3], offset[3:])


# --- what a line shows -------------------------------------------------------------

def quoted(text):
    """Return a name (bytes, or str for a path) in single quotes, escaped
    so that it cannot end the quotes or the line: a quote or a backslash
    gets a backslash, and what is not printable (controls, bytes that are
    not UTF-8, a right-to-left override) is shown as an escape."""
    if isinstance(text, str):
        text = os.fsencode(text)
    shown = text.decode("utf-8", "surrogateescape")
    out = []
    for char in shown:
        if char == "\\" or char == "'":
            out.append("\\" + char)
        elif "\udc80" <= char <= "\udcff":
            out.append("\\x%02x" % (ord(char) - 0xDC00))
        elif char.isprintable():
            out.append(char)
        else:
            out.append(printable(char.encode("utf-8")))
    return "'" + "".join(out) + "'"


def peer(addr):
    """Return a client's address and port as one word: 192.0.2.7:41712 or
    [2001:db8::1]:41712 (an IPv4 client on the dual-stack socket as IPv4)."""
    host, port = addr[0], addr[1]
    if host.startswith("::ffff:") and "." in host:
        host = host[7:]
    return "[%s]:%d" % (host, port) if ":" in host else "%s:%d" % (host, port)


def host_of(addr):
    host = addr[0]
    return host[7:] if host.startswith("::ffff:") and "." in host else host


def rate(size, seconds):
    """Return a transfer rate for a line: 8.3 MB/s, 512 kB/s, 12 B/s."""
    if seconds <= 0:
        seconds = 1e-6
    per = size / seconds
    for unit, scale in (("MB/s", 1e6), ("kB/s", 1e3)):
        if per >= scale:
            return "%.1f %s" % (per / scale, unit)
    return "%d B/s" % per
