"""Worker processes that share the listening socket, and the parent that keeps them.

The parent binds the socket, then forks the workers; each inherits the socket,
runs on a CPU of its own and serves whatever datagrams the kernel hands it,
so the transfers of a boot storm spread over all the machine's cores.  The
parent serves nothing: it writes the console for all of them (the workers send
their pieces through one pipe, see `console.Records`), replaces a worker that
died and says so, and ends them all when it is stopped.

Workers that wait on one socket would take requests as the system wakes them,
unevenly: a few busy workers would set the pace of a boot storm.  Each worker
therefore posts how many transfers it runs in memory that all share, and one
that runs more than the least busy waits a moment before it takes the next
request, so that an idle worker gets it.

No worker outlives the parent: each holds the read end of a pipe whose only
write end the parent keeps, and leaves as soon as that pipe reports its end,
which happens however the parent ended (SIGKILL included).
"""

import gc
import mmap
import os
import select
import signal
import struct
import threading
import time
import traceback

from console import CONSOLE, Records
from log import ERR, LOG

# A worker that dies sooner than this after its start is replaced only after
# the same pause, so that one that cannot run does not fork in a tight loop.
RESTART_PAUSE = 1.0

# How long a busy worker leaves a new request to idler ones: tries, and the
# pause of each.
_TURN_TRIES = 10
_TURN_PAUSE = 0.002

# How long stopping waits for the workers before it kills them.
_STOP_WAIT = 5.0
_STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}
# What a worker takes in its signal thread: the stop signals and SIGHUP.
_WORKER_SIGNALS = _STOP_SIGNALS | {signal.SIGHUP}

# Room in the console pipe, so that a busy parent never makes a worker wait.
_PIPE_SIZE = 1 << 20
_F_SETPIPE_SZ = 1031


class Workers:
    """`count` worker processes, each running serve(slot) pinned to one CPU.

    On SIGHUP the first process calls reload(); when that returns true, each
    worker calls reload(True) in turn.  A worker that stops calls stopping()
    before it leaves.
    """

    def __init__(self, count, serve, reload=None, stopping=None):
        self.count = count
        self.serve = serve
        self.reload = reload
        self.stopping = stopping
        self._hangup = False    # SIGHUP arrived and is not yet acted on
        self._stopping = None   # the stop signal that arrived
        self.cpus = sorted(os.sched_getaffinity(0))
        self.pids = {}          # the running workers' slots, by pid
        self._started = {}      # when each slot's worker started
        self._due = {}          # slots waiting for their restart, and when
        self._records = Records(CONSOLE)
        # Every worker's number of running transfers, shared by all.
        self._loads = mmap.mmap(-1, 4 * count)
        self._all = struct.Struct("=%di" % count)
        self._console_r = self._console_w = None
        self._life_r = self._life_w = None
        self._wake_r = self._wake_w = None

    def run(self):
        """Start the workers and keep them until the server is stopped.

        Returns the signal that stopped it (SIGINT for Ctrl-C, SIGTERM), once
        every worker ended: the caller ends the process as that signal would.
        """
        self._console_r, self._console_w = os.pipe()
        self._life_r, self._life_w = os.pipe()
        self._wake_r, self._wake_w = os.pipe()
        for fd in (self._console_r, self._wake_r, self._wake_w):
            os.set_blocking(fd, False)
        try:
            import fcntl
            fcntl.fcntl(self._console_w, _F_SETPIPE_SZ, _PIPE_SIZE)
        except (ImportError, OSError):
            pass
        signal.set_wakeup_fd(self._wake_w)
        signal.signal(signal.SIGCHLD, _ignore)
        # What the workers inherit stays shared with this process: the
        # collector would otherwise touch (and so copy) every object's page.
        gc.freeze()
        # The signals only set what the loop acts on: an exception raised
        # half-way through passing records on would lose lines.
        previous = {signum: signal.signal(signum, self._signalled) for signum in _STOP_SIGNALS}
        signal.signal(signal.SIGHUP, self._hungUp)
        try:
            for slot in range(self.count):
                self._start(slot)
            return self._keep()
        finally:
            self._stop()
            for signum, handler in previous.items():
                signal.signal(signum, handler)

    def wait_turn(self, slot, running):
        """In worker `slot`, running `running` transfers: return once it should
        take the next request, at once unless another worker runs fewer."""
        struct.pack_into("=i", self._loads, 4 * slot, running)
        for _ in range(_TURN_TRIES):
            if running <= min(self._all.unpack_from(self._loads)):
                return
            time.sleep(_TURN_PAUSE)

    # --- the parent --------------------------------------------------------------

    def _keep(self):
        # Pass the workers' console pieces on, and replace lost workers,
        # until a stop signal comes; returns it.
        watched = [self._console_r, self._wake_r]
        while self._stopping is None:
            timeout = None
            if self._due:
                timeout = max(0.0, min(self._due.values()) - time.monotonic())
            ready = select.select(watched, [], [], timeout)[0]
            if self._wake_r in ready:
                _drain(self._wake_r)
            if self._stopping is not None:
                break  # workers that Ctrl-C ended are not lost ones
            if self._hangup:
                self._hangup = False
                self._reload()
            self._readConsole()
            self._reap()
            now = time.monotonic()
            for slot, when in list(self._due.items()):
                if when <= now:
                    del self._due[slot]
                    self._start(slot)
        return self._stopping

    def _readConsole(self):
        while True:
            try:
                data = os.read(self._console_r, 1 << 16)
            except (BlockingIOError, InterruptedError):
                return
            if not data:
                return
            self._records.feed(data)

    def _reap(self):
        # Every worker that ended: its last pieces, its open lines, its report.
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            slot = self.pids.pop(pid, None)
            if slot is not None:
                self._lost(pid, slot, status)

    def _signalled(self, signum, frame):
        if self._stopping is None:
            self._stopping = signum

    def _hungUp(self, signum, frame):
        self._hangup = True  # acted on in the loop, which the wake-up pipe wakes

    def _reload(self):
        if self.reload is not None and not self.reload():
            return
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGHUP)
            except ProcessLookupError:
                pass

    def _lost(self, pid, slot, status):
        self._readConsole()
        self._records.forget(pid)
        CONSOLE.end_where(lambda key: key[0] == pid if type(key) is tuple else False,
                          " worker lost\n")
        lived = time.monotonic() - self._started.get(slot, 0.0)
        if lived < RESTART_PAUSE:
            self._due[slot] = time.monotonic() + RESTART_PAUSE
            then = "a new worker takes its place in %g s" % RESTART_PAUSE
        else:
            self._start(slot)
            then = "a new worker takes its place"
        LOG.say(ERR, "worker", "Worker %d (pid %d) lost: %s; its transfers end, %s."
                % (slot + 1, pid, _how(status), then))

    def _start(self, slot):
        # The stop signals stay blocked across the fork: a worker takes them
        # in a thread of its own (see _worker), never half-way through its start.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, _WORKER_SIGNALS)
        pid = None
        try:
            pid = os.fork()
        finally:
            if pid != 0:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if pid == 0:
            status = 1
            try:
                self._worker(slot)
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(status)
        self.pids[pid] = slot
        self._started[slot] = time.monotonic()

    def _stop(self):
        # Ends every worker: they have most likely had the Ctrl-C already.
        self._due.clear()
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + _STOP_WAIT
        while self.pids:
            self._readConsole()
            for pid in list(self.pids):
                try:
                    done, _ = os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    done = pid
                if done:
                    del self.pids[pid]
            if not self.pids:
                break
            if time.monotonic() > deadline:
                for pid in self.pids:
                    os.kill(pid, signal.SIGKILL)
                deadline = float("inf")
            try:
                select.select([self._console_r, self._wake_r], [], [], 0.05)
            except InterruptedError:
                pass
            _drain(self._wake_r)
        self._readConsole()
        signal.set_wakeup_fd(-1)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        for fd in (self._console_r, self._console_w, self._life_r, self._life_w,
                   self._wake_r, self._wake_w):
            os.close(fd)

    # --- a worker ------------------------------------------------------------------

    def _worker(self, slot):
        # In the forked worker: leave the parent's duties behind, then serve.
        signal.set_wakeup_fd(-1)
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        signal.signal(signal.SIGHUP, signal.SIG_DFL)
        for fd in (self._console_r, self._life_w, self._wake_r, self._wake_w):
            os.close(fd)
        CONSOLE.forward(self._console_w)
        threading.Thread(target=self._takeSignals, name="signals", daemon=True).start()
        threading.Thread(target=_end_with_parent, args=(self._life_r,), name="parent",
                         daemon=True).start()
        try:
            os.sched_setaffinity(0, {self.cpus[slot % len(self.cpus)]})
        except OSError:
            pass
        self.serve(slot)

    def _takeSignals(self):
        # A worker on SIGHUP reloads; on Ctrl-C or SIGTERM what the console
        # holds goes to the parent, and the transfers end with the process.
        # The signals are blocked in every thread of a worker and taken here:
        # a handler would run only in the main thread, and only once its
        # socket call returned, while the kernel may hand the signal to any
        # thread.
        while signal.sigwait(_WORKER_SIGNALS) == signal.SIGHUP:
            if self.reload is not None:
                self.reload(True)
        if self.stopping is not None:
            self.stopping()
        CONSOLE.drain(0.5)
        os._exit(0)


def _end_with_parent(fd):
    # The read returns (empty) once the parent, the only writer, has ended.
    while True:
        try:
            os.read(fd, 1)
            break
        except InterruptedError:
            continue
    os._exit(0)


def _ignore(signum, frame):
    pass  # SIGCHLD only wakes the parent's loop (through the wake-up pipe)


def _drain(fd):
    try:
        while os.read(fd, 512):
            pass
    except (BlockingIOError, InterruptedError):
        pass


def _how(status):
    # Given a wait status, return how the process ended, for the console.
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = "signal %d" % number
        return "killed by %s" % name
    return "ended with status %d" % os.waitstatus_to_exitcode(status)
