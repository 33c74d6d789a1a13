"""Velodan Configuration Server: hands out firmware and configuration files by TFTP.

Usage: configserver [ROOT [PORT]]

Serves the files below ROOT (default ../vesk/firmware/) on UDP port PORT
(default 69, which needs root).  Uploads are acknowledged and thrown away:
nothing is ever written to disk.  Every transfer is reported on standard
output; Ctrl-C stops the server.
"""

import os
import sys
import time

from tftp import TFTP_PORT, TFTPConnection, TFTPError, TFTPServer, printable

USAGE = """\
usage: configserver [ROOT [PORT]]

Serve the files below ROOT (default ../vesk/firmware/) by TFTP on UDP port
PORT (default 69, which needs root).  Uploads are acknowledged and discarded.
Each transfer is reported on standard output; Ctrl-C stops the server.
"""

# The root of the served files; the command line sets it before serving starts.
root_path = "../vesk/firmware/"

# Progress counts go out at least this often, without a flush per block.
_FLUSH_INTERVAL = 0.1
_BACKSPACES = "\b" * 8


class MyTFTP(TFTPConnection):
    """A connection that serves files from below `root_path` and discards uploads."""

    byte_count = 0
    _nextFlush = 0.0

    def readRequest(self, filename, mode):
        """Return the requested file below `root_path`, opened for reading raw bytes.

        Raises TFTPError 2 "Access violation" for a name that leaves the root,
        1 "File not found" for a file that cannot be opened; either way the
        console's request line ends with that reason.
        """
        _write("Read file: '%s' mode: %s, " % (printable(filename), printable(mode)))
        path = _inside_root(filename)
        if path is None:
            _refuse("Access violation")
            raise TFTPError(2, "Access violation")
        try:
            self.file = open(path, "rb")
        except OSError:
            _refuse("File not found")
            raise TFTPError(1, "File not found") from None
        self.byte_count = 0
        self._nextFlush = time.monotonic() + _FLUSH_INTERVAL
        return self.file

    def writeRequest(self, filename, mode):
        """Return a sink for the upload: its blocks are counted and dropped.

        Nothing reaches the disk, and nothing piles up in memory either: block
        numbers roll over, so an upload has no size limit.
        """
        _write("Write file: '%s' mode: %s, " % (printable(filename), printable(mode)))
        self.byte_count = 0
        self._nextFlush = time.monotonic() + _FLUSH_INTERVAL
        return _Discard()

    def handleRRQ(self, pkt):
        """Send the first block; a file of under one block is done right there."""
        TFTPConnection.handleRRQ(self, pkt)
        if not self.active:
            self._readDone()

    def handleACK(self, pkt):
        """Send the next block and show how many bytes the client has acknowledged."""
        if self.active:
            self.sendData(self.file.read(self.blocksize))
        self.byte_count += 512
        self._progress()
        if not self.active:
            self._readDone()

    def handleDATA(self, pkt):
        """Acknowledge the block, count it and drop it, showing the bytes received."""
        self.sendAck()
        self.file.write(pkt["data"])
        self.byte_count += 512
        self._progress()
        if not self.active:
            _write(" Write done\n")

    # --- private helpers -------------------------------------------------------

    def _progress(self):
        # Every count is written; the console is flushed only every so often.
        now = time.monotonic()
        try:
            out = sys.stdout
            out.write("%8d%s" % (self.byte_count, _BACKSPACES))
            if now >= self._nextFlush:
                self._nextFlush = now + _FLUSH_INTERVAL
                out.flush()
        except (OSError, ValueError):
            pass

    def _readDone(self):
        _write(" read done\n")
        self.file.close()


class _Discard:
    """A file that takes whatever is written to it and keeps nothing."""

    def write(self, data):
        return len(data)

    def close(self):
        pass


def _write(text):
    # Request lines and end reports are shown at once.  A console that has
    # gone away (a closed pipe) must not stop the transfers.
    try:
        out = sys.stdout
        out.write(text)
        out.flush()
    except (OSError, ValueError):
        pass


def _refuse(reason):
    _write(reason + "\n")


def _inside_root(filename):
    # Given a requested name (bytes), return the path of the file it names
    # below root_path, or None when it leaves the root.  ".." parts are
    # resolved in the name before the check, so no name climbs out, and the
    # normalized path is the one opened; the root itself (the empty name) is
    # not served.  Links that the root's owner placed inside it are followed.
    root = os.path.abspath(root_path)
    path = os.path.abspath(os.path.join(root_path, os.fsdecode(filename)))
    if not path.startswith(os.path.join(root, "")):
        return None
    return path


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


def main(argv):
    """Run the server as the command line asks; returns when Ctrl-C stops it.

    Exceptions other than KeyboardInterrupt (a port that is not a number, a
    port that cannot be bound) are left to the interpreter's error report.
    """
    global root_path
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        sys.stdout.write(USAGE)
        return
    port = TFTP_PORT
    if len(argv) > 1:
        root_path = argv[1]
    if len(argv) > 2:
        port = int(argv[2])
    try:
        _write("Velodan Configuration Server (TFTP) running on port %d.\n"
               "Press 'Ctrl-Break' to stop.\n"
               "root path: %s\n" % (port, os.path.abspath(root_path)))
        server = TFTPServer("", port, MyTFTP)
        _keep_to_one_cpu()
        server.forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv)
