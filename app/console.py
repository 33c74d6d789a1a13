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

A piece that ends a line goes out at once; progress counts alone wait a
moment, so that a burst of them is written together.  What is written goes
to standard output, or to the `sink` a log format sets (a file, the system
log).  A log of whole lines sets `lines` too: any line that comes from
elsewhere than the log itself (key None) is passed through it, so that every
line of such a log has its format.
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
# split or mixed with another process's, so several workers share one pipe;
# a longer piece goes in several records, each but the last flagged MORE, and
# the parent joins those of one key.
_RECORD = struct.Struct("=iIBH")
_PIPE_BUF = 4096
_PROGRESS = 1
_MORE = 2
# The most text bytes one record carries with its header.
_MAX_CHUNK = _PIPE_BUF - _RECORD.size


class Console:
    """Text for standard output, written by a thread of its own."""

    def __init__(self, stream=None):
        self._stream = stream       # None: whatever sys.stdout is when writing
        self.sink = None            # what the text goes to instead, if set: put(text)
        self.lines = None           # a whole-line log's formatter of foreign lines
        self._urgent = False        # a line end waits to be written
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
        sink, lines = self.sink, self.lines
        self.__init__(self._stream)
        self.sink, self.lines = sink, lines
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
        if self.lines is not None and key is not None:
            if not ends or progress:
                return  # pieces of console lines have no place in such a log
            text = self.lines(text)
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
            self._urgent = self._urgent or ends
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
            records = self._records(key, text, False)
            if self._owed or not self._send(records[0]):
                # Behind records the pipe refused, a piece waits its turn; a
                # new line is dropped whole instead, so what waits stays bounded.
                if starting:
                    self._dropped_lines += 1
                    if not ends:
                        self._refused.add(key)
                    self._ids.pop(key, None)
                    return
                self._owed.extend(records)
            else:
                for at, record in enumerate(records[1:], 1):
                    if not self._send(record):
                        self._owed.extend(records[at:])
                        break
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
                    if self._owed or not self._send(self._records(key, text, True)[0]):
                        self._dropped_counts += 1
                self._counts.clear()
                if not self._owed and not self._open:
                    note = self._drop_note()
                    if note:
                        for record in self._records(self, note, False):
                            self._send(record)
                self._ready.notify_all()

    def _records(self, key, text, progress):
        # Given a piece, return its records; a line's key becomes a number
        # for as long as the line is open (0: a line of the log's own).
        ident = 0
        if key is not None:
            ident = self._ids.get(key)
            if ident is None:
                self._next_id = self._next_id % 0xFFFFFFFF + 1
                ident = self._ids[key] = self._next_id
            if text.endswith("\n"):
                del self._ids[key]
        data = text.encode("utf-8", "backslashreplace")
        flags = _PROGRESS if progress else 0
        records = []
        for at in range(0, max(len(data), 1), _MAX_CHUNK):
            chunk = data[at:at + _MAX_CHUNK]
            more = _MORE if at + _MAX_CHUNK < len(data) else 0
            records.append(_RECORD.pack(self._pid, ident, flags | more, len(chunk)) + chunk)
        return records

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
                # A line end goes out at once; progress counts alone wait a
                # moment for those that follow, to go out in the same write.
                self._ready.wait_for(lambda: self._urgent, _GATHER)
                text = "".join(self._pending)
                self._pending.clear()
                self._queued = 0
                self._urgent = False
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
        note = "(console output was not read: %s dropped)\n" % " and ".join(parts)
        return self.lines(note) if self.lines is not None else note

    def _put(self, text):
        # A console that has gone away (a closed pipe) must not stop anything.
        if self.sink is not None:
            self.sink.put(text)
            return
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
        self._parts = {}    # the first records of long pieces, by (pid, key number)

    def feed(self, data):
        """Hand the pieces that `data` completes to the console, each under
        the key (worker's pid, key number), a line of the log's own under None."""
        data = self._rest + data
        at = 0
        size = _RECORD.size
        while len(data) - at >= size:
            pid, ident, flags, length = _RECORD.unpack_from(data, at)
            if len(data) - at - size < length:
                break
            chunk = data[at + size:at + size + length]
            at += size + length
            if flags & _MORE:
                self._parts.setdefault((pid, ident), []).append(chunk)
                continue
            parts = self._parts.pop((pid, ident), None)
            if parts:
                chunk = b"".join(parts) + chunk
            text = chunk.decode("utf-8", "replace")
            self.console.write((pid, ident) if ident else None, text, bool(flags & _PROGRESS))
        self._rest = data[at:]

    def forget(self, pid):
        """Drop what a worker that ended left half sent."""
        for key in [key for key in self._parts if key[0] == pid]:
            del self._parts[key]


# The console of the running program.
CONSOLE = Console()
