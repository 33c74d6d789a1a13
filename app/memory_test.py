"""Memory that hostile clients cannot move: the server in a memory cgroup of
1 GiB with two workers, 1,500 clients that ask for the largest blocks and
window and fall silent, and a genuine client beside them.

With a whole window held for each such client, the OOM killer took both
workers.  The figures for other counts and kinds of client, and before and
after, are printed by bench/hostile.  The test needs root and a memory
controller (cgroup v2, or v1 where the machine has that): without them it is
skipped, and under CI it fails.
"""

import contextlib
import os
import subprocess
import time
from pathlib import Path

import pytest

import testkit
from serverkit import LOCAL, free_port, hostile_clients, server_command, server_process

LIMIT = 1 << 30
MB = 1 << 20


class MemoryCgroup:
    """A memory cgroup of its own, with a limit and no swap."""

    def __init__(self, limit):
        self.path = None
        mounts = _cgroup_mounts()
        if os.geteuid() != 0:
            testkit.unavailable("a memory cgroup needs root")
        if "cgroup2" in mounts and _enable_v2_memory(mounts["cgroup2"]):
            self.version, base = 2, mounts["cgroup2"]
        elif "memory" in mounts:
            self.version, base = 1, mounts["memory"]
        else:
            testkit.unavailable("no memory controller to make a cgroup with "
                                "(cgroup v2 with memory, or v1's memory hierarchy)")
        path = base / f"configserver-memory-test-{os.getpid()}"
        try:
            path.mkdir()
        except OSError as exc:
            testkit.unavailable(f"cannot make a memory cgroup in {base}: {exc.strerror}")
        self.path = path
        if self.version == 2:
            (path / "memory.max").write_text(str(limit))
            with contextlib.suppress(OSError):
                (path / "memory.swap.max").write_text("0")
        else:
            (path / "memory.limit_in_bytes").write_text(str(limit))
            with contextlib.suppress(OSError):
                (path / "memory.memsw.limit_in_bytes").write_text(str(limit))

    def command(self, argv):
        """argv run inside the cgroup."""
        return ["/bin/sh", "-c", 'echo $$ > "$0" && exec "$@"',
                str(self.path / "cgroup.procs"), *argv]

    def oom_kills(self):
        name = "memory.events" if self.version == 2 else "memory.oom_control"
        for line in (self.path / name).read_text().splitlines():
            key, _, value = line.partition(" ")
            if key == "oom_kill":
                return int(value)
        return 0

    def remove(self):
        if self.path is None:
            return
        deadline = time.monotonic() + 10
        while True:
            try:
                self.path.rmdir()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)  # its last processes are still ending


def _cgroup_mounts():
    # The cgroup2 mount, and v1 hierarchies by controller.
    found = {}
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        before, _, after = line.partition(" - ")
        fstype, _, options = after.split(" ", 2)
        point = Path(before.split()[4])
        if fstype == "cgroup2":
            found.setdefault("cgroup2", point)
        elif fstype == "cgroup":
            for option in options.split(",")[1:] if "," in options else []:
                found.setdefault(option.strip(), point)
    return found


def _enable_v2_memory(root):
    # Whether cgroups below the v2 root can have a memory limit.
    try:
        if "memory" not in (root / "cgroup.controllers").read_text().split():
            return False
        if "memory" not in (root / "cgroup.subtree_control").read_text().split():
            (root / "cgroup.subtree_control").write_text("+memory")
        return True
    except OSError:
        return False


def descendants(pid):
    found = []
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        return found
    for child in map(int, children):
        found += [child] + descendants(child)
    return found


@pytest.fixture
def cgroup():
    group = MemoryCgroup(LIMIT)
    try:
        yield group
    finally:
        group.remove()


def test_hostile_clients_kill_no_worker_in_1_gib(cgroup, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "big.bin").write_bytes(os.urandom(8 * MB))
    genuine = os.urandom(MB)
    (root / "genuine.bin").write_bytes(genuine)
    port = free_port()
    argv = cgroup.command(server_command() + ["--workers", "2", str(root), str(port)])
    socks = []
    with server_process(argv, port, tmp_path / "log") as srv:
        processes = descendants(srv.proc.pid)
        try:
            socks, started = hostile_clients("window", 1500, (LOCAL, port))
            assert started == 1500
            local = tmp_path / "got"
            fetched = subprocess.run(["tftp", "-m", "binary", LOCAL, str(port), "-c", "get",
                                      "genuine.bin", str(local)], stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=60)
            assert fetched.returncode == 0 and local.read_bytes() == genuine
            time.sleep(2.0)  # the windows sent again once
            assert cgroup.oom_kills() == 0, "the OOM killer ran"
            assert srv.proc.poll() is None
            assert descendants(srv.proc.pid) == processes, "a process of the server was lost"
            assert b" lost: " not in srv.output()
        finally:
            for sock in socks:
                sock.close()
