"""The server's console: one writer thread, so that output never holds up a transfer.

Transfers hand their text to `Console.write` and go on at once; a thread of
the console's own writes it to standard output.  When standard output stops
draining (a stalled log reader, a paused pager), the text waiting for it is
bounded: progress counts are dropped first, then whole lines, and once the
console drains again one line says how much was dropped.

A line is written in pieces (a request line, its counts, its end report), each
under the key of the transfer that writes it.  A line whose start was queued is
always finished, so lines never run into each other; only the start of a new
line can be refused, and the rest of that line goes with it.

A worker process does not write standard output itself: `forward` turns its
console into one that sends the pieces, under their keys, through a pipe to
the parent, whose console writes them (see `Records`).  Progress counts of a
line that follow each other within one gathering are sent as the last alone.
"""

import collections
import os
import signal
import struct
import sys
import threading
import time

# Text waiting for standard output beyond which progress counts are dropped,
# and beyond which new lines are.
_SOFT_LIMIT = 16 * 1024
_HARD_LIMIT = 64 * 1024
# How long the writer gathers pieces before it writes them out together.
_GATHER = 0.02

# A piece sent from a worker: its process, its line's key, flags, its length,
# then the text as UTF-8.  Writes of up to PIPE_BUF bytes to a pipe are never
# split or mixed with another process's, so several workers share one pipe.
_RECORD = struct.Struct("=iIBH")
_PIPE_BUF = 4096
_PROGRESS = 1
# The largest text of one piece that fits one write with its header.
_MAX_PIECE = (_PIPE_BUF - _RECORD.size) // 4


class Console:
    """Text for standard output, written by a thread of its own."""

    def __init__(self, stream=None):
        self._stream = stream       # None: whatever sys.stdout is when writing
        self._lock = threading.Lock()
        self._ready = threading.Condition(self._lock)
        self._pending = collections.deque()
        self._queued = 0            # characters in _pending
        self._open = set()          # keys whose line has begun and not ended
        self._refused = set()       # keys whose current line is being dropped
        self._dropped_counts = 0
        self._dropped_lines = 0
        self._writing = False
        self._thread = None
        self._fd = None             # a worker's pipe to the parent, once forwarding
        self._ids = {}              # a worker's key numbers, by key, while the line is open
        self._next_id = 0
        self._counts = {}           # a worker's latest progress count of each line
        self._owed = collections.deque()  # a worker's records that the pipe refused
        self._pid = 0

    def forward(self, fd):
        """From now on send every piece through the pipe `fd` to the parent.

        Called in a worker process right after it was forked, before any
        transfer runs: whatever the parent's console held or was writing
        stays with the parent.
        """
        self.__init__(self._stream)
        self._fd = fd
        self._pid = os.getpid()
        os.set_blocking(fd, False)

    def end_where(self, test, text):
        """End with `text` every open line whose key passes test(key)."""
        with self._lock:
            keys = [key for key in self._open if test(key)]
        for key in keys:
            self.end(key, text)

    def write(self, key, text, progress=False):
        """Queue `text` as the next piece of key's line; never blocks on the output.

        A piece that ends with a line end ends the line.  Returns nothing;
        what cannot be queued is counted and reported later.
        """
        if self._fd is not None:
            return self._forward(key, text, progress)
        ends = text.endswith("\n")
        with self._lock:
            if key in self._refused:
                if ends:
                    self._refused.discard(key)
                return
            if key not in self._open:
                if self._queued > _HARD_LIMIT:
                    self._dropped_lines += 1
                    if not ends:
                        self._refused.add(key)
                    return
                if not ends:
                    self._open.add(key)
            elif progress and self._queued > _SOFT_LIMIT:
                self._dropped_counts += 1
                return
            elif ends:
                self._open.discard(key)
            self._pending.append(text)
            self._queued += len(text)
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="console", daemon=True)
                self._thread.start()
            self._ready.notify()

    def end(self, key, text="\n"):
        """End key's line with `text` if one is open; returns whether one was."""
        with self._lock:
            if key in self._refused:
                self._refused.discard(key)
                return True
            if key not in self._open:
                return False
        self.write(key, text)
        return True

    def drain(self, timeout):
        """Wait up to `timeout` seconds until everything queued has been written."""
        with self._lock:
            self._ready.wait_for(lambda: not self._pending and not self._writing
                                 and not self._counts and not self._owed, timeout)

    # --- a worker's console --------------------------------------------------------

    def _forward(self, key, text, progress):
        # A worker's request lines and end reports go to the parent at once,
        # in the order they happen, so that the lines of one client's requests
        # to several workers never cross; progress counts, the bulk, are
        # gathered by the sender thread, the latest of each line only.  The
        # pipe never blocks a transfer: what it cannot take is dropped as the
        # console drops it (a line whose start could not go is dropped whole).
        with self._lock:
            if progress:
                if key in self._open:
                    self._counts[key] = text
                    if self._thread is None:
                        self._thread = threading.Thread(target=self._sendCounts,
                                                        name="console", daemon=True)
                        self._thread.start()
                    self._ready.notify()
                return
            ends = text.endswith("\n")
            if key in self._refused:
                if ends:
                    self._refused.discard(key)
                return
            self._counts.pop(key, None)  # the end report takes the count's place
            starting = key not in self._open
            record = self._record(key, text, False)
            if not self._send(record):
                if starting:
                    self._dropped_lines += 1
                    if not ends:
                        self._refused.add(key)
                    self._ids.pop(key, None)
                    return
                self._owed.append(record)
            if ends:
                self._open.discard(key)
            elif starting:
                self._open.add(key)
            self._ready.notify()

    def _sendCounts(self):
        # The sender thread: every gathering, the latest count of each line
        # and whatever the pipe could not take before.
        while True:
            with self._lock:
                self._ready.wait_for(lambda: self._counts or self._owed)
            time.sleep(_GATHER)
            with self._lock:
                while self._owed and self._send(self._owed[0]):
                    self._owed.popleft()
                for key, text in self._counts.items():
                    if not self._send(self._record(key, text, True)):
                        self._dropped_counts += 1
                self._counts.clear()
                if not self._owed and not self._open:
                    note = self._drop_note()
                    if note:
                        self._send(self._record(None, note, False))
                self._ready.notify_all()

    def _record(self, key, text, progress):
        # Given a piece, return its record; a line's key becomes a number
        # for as long as the line is open (0: a line of its own).
        ident = 0
        if key is not None:
            ident = self._ids.get(key)
            if ident is None:
                self._next_id = self._next_id % 0xFFFFFFFF + 1
                ident = self._ids[key] = self._next_id
            if text.endswith("\n"):
                del self._ids[key]
        data = text[:_MAX_PIECE].encode("utf-8", "backslashreplace")
        return _RECORD.pack(self._pid, ident, _PROGRESS if progress else 0, len(data)) + data

    def _send(self, record):
        # One write of at most PIPE_BUF bytes: all of it or nothing.  A
        # parent that has gone away takes the worker with it soon.
        try:
            os.write(self._fd, record)
            return True
        except BlockingIOError:
            return False
        except OSError:
            return True

    # --- the writer thread -------------------------------------------------------

    def _run(self):
        # Signals are the main thread's: one that reached this thread inside a
        # write to a full pipe would cut the write short.
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
        except (AttributeError, OSError, ValueError):
            pass
        while True:
            with self._lock:
                self._ready.wait_for(lambda: self._pending)
            # Let pieces that follow at once go out in the same write.
            time.sleep(_GATHER)
            with self._lock:
                text = "".join(self._pending)
                self._pending.clear()
                self._queued = 0
                self._writing = True
                note = self._drop_note()
            try:
                self._put(text + note)
            finally:
                with self._lock:
                    self._writing = False
                    self._ready.notify_all()

    def _drop_note(self):
        # Given the drop counters (under the lock), return the line that
        # reports them once the queue has drained and no line is open (so
        # that it cuts none in two), and reset them.
        if not (self._dropped_counts or self._dropped_lines) or self._queued or self._open:
            return ""
        parts = []
        if self._dropped_lines:
            parts.append("%d lines" % self._dropped_lines)
        if self._dropped_counts:
            parts.append("%d progress counts" % self._dropped_counts)
        self._dropped_counts = self._dropped_lines = 0
        return "(console output was not read: %s dropped)\n" % " and ".join(parts)

    def _put(self, text):
        # A console that has gone away (a closed pipe) must not stop anything.
        out = self._stream or sys.stdout
        try:
            out.write(text)
            out.flush()
        except (OSError, ValueError):
            pass


class Records:
    """The parent's side of the workers' pipe: records in, console pieces out."""

    def __init__(self, console):
        self.console = console
        self._rest = b""

    def feed(self, data):
        """Hand the pieces that `data` completes to the console, each under
        the key (worker's pid, key number)."""
        data = self._rest + data
        at = 0
        size = _RECORD.size
        while len(data) - at >= size:
            pid, ident, flags, length = _RECORD.unpack_from(data, at)
            if len(data) - at - size < length:
                break
            text = data[at + size:at + size + length].decode("utf-8", "replace")
            at += size + length
            self.console.write((pid, ident), text, bool(flags & _PROGRESS))
        self._rest = data[at:]


# The console of the running program.
CONSOLE = Console()
