"""The server never serves its own files: its binary cache, a private
directory of its binaries, or the binaries it wrote beside itself, also when
they lie inside the served root."""

import shutil
import socket
import stat

import pytest

from names import OwnFiles
from serverkit import (DATA, ERR, LOCAL, decode, free_port, is_packed, rrq, server_command,
                       server_process)

LIBPYTHON = "libpython3.11.so.1.0"
EXTENSION = "_bz2.cpython-311-x86_64-linux-gnu.so"  # packed, and not loaded by the server


@pytest.mark.parametrize("kind, refused, served", [
    ("cache", ["work/x", "work/" + LIBPYTHON, "cache/other-set/lib.so"], ["admin.txt"]),
    ("private", ["work/" + LIBPYTHON, "cache/x"], ["admin.txt"]),
    ("home", ["work/" + EXTENSION, "work/python311.zip"], ["work/admin.txt", "work"]),
    (None, [], ["work/" + LIBPYTHON, "cache/x"]),
])
def test_what_the_host_tells_becomes_the_own_files(tmp_path, kind, refused, served):
    for name in ("work/" + LIBPYTHON, "work/" + EXTENSION, "work/python311.zip",
                 "work/admin.txt", "cache/other-set/lib.so", "admin.txt"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    facts = {}
    if kind:
        facts = {"work_dir": f"{tmp_path}/work/", "work_dir_kind": kind}
        if kind != "home":
            facts["cache_root"] = f"{tmp_path}/cache/"
    own = OwnFiles.of_this_run(facts)
    assert [p for p in refused if not own.holds(str(tmp_path / p))] == []
    assert [p for p in served if own.holds(str(tmp_path / p))] == []


def fetch(port, name):
    """The first answer to a read request: ("data", bytes) or ("error", number, text)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(rrq(name.encode()), (LOCAL, port))
        pkt, addr = s.recvfrom(600)
        opcode, number, rest = decode(pkt)
        if opcode == DATA:
            s.sendto(b"\0\4" + pkt[2:4], addr)
            return ("data", rest)
        assert opcode == ERR
        return ("error", number, rest.rstrip(b"\0").decode())


@pytest.fixture
def packed():
    cmd = server_command()
    if not is_packed(cmd):
        pytest.skip("the server's own files exist only for the packed dist/configserver")
    return cmd[0]


def start(exe, root, tmp_path, monkeypatch, **env):
    """A packed server with the cache on (unless env turns it off) and env set."""
    monkeypatch.delenv("ZOK_CACHE")
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    port = free_port()
    return server_process([exe, "--workers", "2", str(root), str(port)], port,
                          tmp_path / "log"), port


REFUSED = ("error", 2, "Access violation")


def test_a_cache_inside_the_root_is_never_served(packed, tmp_path, monkeypatch):
    # Debian's tftp user has its home at the served root: its cache lands there.
    root = tmp_path / "srv"
    root.mkdir()
    (root / "fw.bin").write_bytes(b"firmware")
    context, port = start(packed, root, tmp_path, monkeypatch, XDG_CACHE_HOME=str(root / ".cache"))
    with context as srv:
        [made] = [p for p in (root / ".cache/zok").iterdir()
                  if not p.is_symlink() and (p / LIBPYTHON).exists()]
        inner = made.relative_to(root)
        (root / "innocent-link").symlink_to(made / LIBPYTHON)
        assert fetch(port, "fw.bin") == ("data", b"firmware")
        for name in (f"{inner}/{LIBPYTHON}", f"{inner}/python311.zip", "innocent-link",
                     ".cache/zok/../zok/" + made.name + "/" + LIBPYTHON):
            assert fetch(port, name) == REFUSED, name
        out = srv.output_with(b"innocent-link").decode()
    assert (f"Warning: root path {root} holds the server's own files ({root}/.cache/zok)"
            in out), out
    assert (f"Read file: '{inner}/{LIBPYTHON}' mode: octet, Access violation "
            "(the server's own file)\n") in out


def test_binaries_beside_the_executable_are_refused_and_the_rest_served(packed, tmp_path,
                                                                      monkeypatch):
    # Without a cache the binaries go beside the executable, in a directory
    # that is the admin's own: only they are refused.
    root = tmp_path / "srv"
    root.mkdir()
    root.chmod(0o755)
    exe = root / "configserver"
    shutil.copy2(packed, exe)
    (root / "notes.txt").write_bytes(b"admin's")
    context, port = start(str(exe), root, tmp_path, monkeypatch, ZOK_CACHE="off")
    with context:
        assert (root / LIBPYTHON).exists()
        for name in (LIBPYTHON, EXTENSION, "python311.zip"):
            assert fetch(port, name) == REFUSED, name
        assert fetch(port, "notes.txt") == ("data", b"admin's")


def test_a_private_directory_inside_the_root_is_refused(packed, tmp_path, monkeypatch):
    # An executable in a directory others may write extracts into a private
    # directory below TMPDIR, here inside the root.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777 | stat.S_ISVTX)
    exe = shared / "configserver"
    shutil.copy2(packed, exe)
    root = tmp_path / "srv"
    (root / "tmp").mkdir(parents=True)
    context, port = start(str(exe), root, tmp_path, monkeypatch, ZOK_CACHE="off", TMPDIR=str(root / "tmp"))
    with context as srv:
        [private] = [p for p in (root / "tmp").iterdir() if p.name.startswith("_ZOK")]
        assert fetch(port, f"tmp/{private.name}/{LIBPYTHON}") == REFUSED
        assert b"holds the server's own files" in srv.output()
