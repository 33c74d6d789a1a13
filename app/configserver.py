"""Velodan Configuration Server: hands out firmware and configuration files by TFTP.

Usage: configserver [--address ADDR] [--port-range LOW:HIGH] [--user NAME]
                    [--no-options] [--workers N] [ROOT [PORT]]

Serves the files below ROOT (default ../vesk/firmware/) on UDP port PORT
(default 69, which needs root).  Uploads are acknowledged and thrown away:
nothing is ever written to disk.  Every transfer is reported on standard
output; Ctrl-C stops the server.  Worker processes, one per CPU unless
--workers says otherwise, share the port and serve the transfers.
"""

import argparse
import errno
import os
import pwd
import socket
import stat
import sys

from console import CONSOLE
from tftp import TFTP_PORT, Dropped, TFTPConnection, TFTPError, TFTPServer, printable
from workers import Workers

DESCRIPTION = """\
Serve the files below ROOT by TFTP on UDP port PORT.  Uploads are acknowledged
and discarded.  Each transfer is reported on standard output; Ctrl-C stops the
server."""

EPILOG = """\
Clients may ask for larger blocks, a window of blocks per acknowledgement, the
file's size and their own timeout (RFC 2347-2349, 7440), for example
  atftp --option "blksize 1468" --option "windowsize 8" -g -r fw.bin HOST
  curl --tftp-blksize 8192 -o fw.bin tftp://HOST/fw.bin"""

# Worker processes that one --workers may ask for.
MAX_WORKERS = 1024

# The root of the served files; the command line sets it before serving starts.
root_path = "../vesk/firmware/"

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
    """A connection that serves files from below `root_path` and discards uploads."""

    byte_count = 0

    def readRequest(self, filename, mode):
        """Return the requested file below `root_path`, opened for reading raw bytes.

        Only regular files are served, and opening never waits (a FIFO).
        Raises TFTPError 2 "Access violation" for a name that leaves the root,
        a file that may not be read or one that is no regular file, 1 "File
        not found" for a name that names no file (a directory included), and
        Dropped when the server is short of descriptors or memory; the
        console's request line ends with the reason either way.
        """
        self.report("Read file: '%s' mode: %s, " % (printable(filename), printable(mode)))
        path = _inside_root(filename)
        if path is None:
            self._refuse((2, "Access violation"))
        self.file = _open_regular(path, self._refuse)
        self.byte_count = 0
        return self.file

    def writeRequest(self, filename, mode):
        """Return a sink for the upload: its blocks are counted and dropped.

        Nothing reaches the disk, and nothing piles up in memory either: block
        numbers roll over, so an upload has no size limit.
        """
        self.report("Write file: '%s' mode: %s, " % (printable(filename), printable(mode)))
        self.byte_count = 0
        return _Discard()

    def handleRRQ(self, pkt):
        """Send the first block; a file of under one block is done right there."""
        TFTPConnection.handleRRQ(self, pkt)
        if not self.active:
            self._readDone()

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
        """Acknowledge the block, count it and drop it, showing the bytes received."""
        self.sendAck()
        self.file.write(pkt["data"])
        self.byte_count += self.blocksize
        self.report("%8d%s" % (self.byte_count, _BACKSPACES), progress=True)
        if not self.active:
            self.report(" Write done\n")

    # --- private helpers -------------------------------------------------------

    def _readDone(self):
        # The file stays open until the transfer ends: a lost block is read again.
        self.report(" read done\n")

    def _refuse(self, answer, why=""):
        # Given an entry of _OPEN_ERRORS and what the console adds, end the
        # request line and raise what the client gets.
        if answer is None:
            self.report("Busy (%s): dropped, the client may retry\n" % why)
            raise Dropped()
        self.report(answer[1] + (" (%s)" % why if why else "") + "\n")
        raise TFTPError(*answer)


class _Discard:
    """A file that takes whatever is written to it and keeps nothing."""

    def write(self, data):
        return len(data)

    def close(self):
        pass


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


def _inside_root(filename):
    # Given a requested name (bytes), return the path of the file it names
    # below root_path, or None when it leaves the root.  ".." parts are
    # resolved in the name before the check, so no name climbs out, and the
    # normalized path is the one opened; the root itself (the empty name) is
    # not served.  Links that the root's owner placed inside it are followed.
    # A trailing "/" is kept: "name/" asks for a directory, never the file.
    root = os.path.abspath(root_path)
    name = os.fsdecode(filename)
    path = os.path.abspath(os.path.join(root_path, name))
    if not path.startswith(os.path.join(root, "")):
        return None
    return path + "/" if name.endswith("/") else path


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
    return parser.parse_args(argv[1:])


def main(argv):
    """Run the server as the command line asks; returns when Ctrl-C stops it.

    Exceptions other than KeyboardInterrupt (a port that cannot be bound)
    are left to the interpreter's error report.
    """
    global root_path
    args = parse_args(argv)
    root_path = args.root
    MyTFTP.negotiate = not args.no_options
    try:
        # Names from the network are shown as UTF-8 even on a console that
        # cannot show them; what it cannot show is escaped, never an error.
        sys.stdout.reconfigure(errors="backslashreplace")
    except (AttributeError, ValueError):
        pass
    try:
        _write("Velodan Configuration Server (TFTP) running on port %d.\n"
               "Press 'Ctrl-Break' to stop.\n"
               "root path: %s\n" % (args.port, os.path.abspath(root_path)))
        _raise_descriptor_limit()
        server = _listen(args)
        _run_as(args.user)
        if args.workers > 1:
            workers = Workers(args.workers, lambda slot: _serve_in_worker(server, slot, workers))
            workers.run()
        else:
            _keep_to_one_cpu()
            server.forever()
    except KeyboardInterrupt:
        pass
    finally:
        # What transfers reported last, unless the console is not read.
        CONSOLE.drain(0.5)


def _listen(args):
    # The listening server for the command line's address, port and range:
    # by default IPv6 and IPv4 on one socket, IPv4 alone where the system
    # has no IPv6.  The workers share the bounds on transfers and memory.
    options = {"portrange": args.port_range, "share": args.workers}
    if args.address is not None:
        return TFTPServer(args.address, args.port, MyTFTP, **options)
    if socket.has_ipv6:
        try:
            return TFTPServer("::", args.port, MyTFTP, **options)
        except OSError as exc:
            if exc.errno not in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL, errno.EPROTONOSUPPORT):
                raise
    return TFTPServer("", args.port, MyTFTP, **options)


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
            _write("Running as root; --user NAME drops privileges once the port is bound.\n")
        return
    try:
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    except OSError as exc:
        raise SystemExit("configserver: cannot run as user %s: %s" % (user.pw_name, exc.strerror))
    _write("Running as user %s (uid %d, gid %d), no supplementary groups.\n"
           % (user.pw_name, user.pw_uid, user.pw_gid))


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


def _write(text):
    # The start lines, before any transfer runs: written at once.
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    main(sys.argv)
