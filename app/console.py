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
"""

import collections
import sys
import threading
import time

# Text waiting for standard output beyond which progress counts are dropped,
# and beyond which new lines are.
_SOFT_LIMIT = 16 * 1024
_HARD_LIMIT = 64 * 1024
# How long the writer gathers pieces before it writes them out together.
_GATHER = 0.02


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

    def write(self, key, text, progress=False):
        """Queue `text` as the next piece of key's line; never blocks on the output.

        A piece that ends with a line end ends the line.  Returns nothing;
        what cannot be queued is counted and reported later.
        """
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
            self._ready.wait_for(lambda: not self._pending and not self._writing, timeout)

    # --- the writer thread -------------------------------------------------------

    def _run(self):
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
        # reports them once the queue has drained, and reset them.
        if not (self._dropped_counts or self._dropped_lines) or self._queued:
            return ""
        parts = []
        if self._dropped_lines:
            parts.append("%d lines" % self._dropped_lines)
        if self._dropped_counts:
            parts.append("%d progress counts" % self._dropped_counts)
        self._dropped_counts = self._dropped_lines = 0
        # On a line of its own, wherever the lines being written stand.
        return "\n(console output was not read: %s dropped)\n" % " and ".join(parts)

    def _put(self, text):
        # A console that has gone away (a closed pipe) must not stop anything.
        out = self._stream or sys.stdout
        try:
            out.write(text)
            out.flush()
        except (OSError, ValueError):
            pass


# The console of the running program.
CONSOLE = Console()
