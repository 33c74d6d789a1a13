"""End to end: a package carrying its interpreter runs where no Python is installed."""

import shutil
from pathlib import Path

import pytest

import pkgwriter as pw
import testkit

SCRIPT = """
import sys, encodings
try:
    import json
    stdlib = "stdlib reachable"
except ImportError:
    stdlib = "no stdlib"
print("hello", "\\u00e9".encode("latin-1"), "\\u20ac".encode("cp1252"), stdlib)
print("encodings from", encodings.__file__.split("/")[-3])
print("path", len(sys.path))
"""
EXPECTED_TWO_DIRS = [b"hello b'\\xe9' b'\\x80' no stdlib", b"encodings from python311.zip", b"path 2"]
EXPECTED_ONE_DIR = EXPECTED_TWO_DIRS[:2] + [b"path 1"]
CHROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR": "/tmp", "LANG": "C"}


def write_self_contained(box):
    return box.write(testkit.runtime_binaries() + [pw.script_entry("main", SCRIPT)])


@pytest.mark.parametrize("where", ["home", "private"])
def test_runs_with_the_system_python_hidden(box, where):
    if where == "private":
        (box.home / "libexpat.so.1").mkdir()
    write_self_contained(box)
    result = testkit.run(testkit.hidden_python_command(box.command()), env=box.env)
    assert result.stderr == b""
    assert result.returncode == 0
    assert result.stdout.splitlines() == (EXPECTED_ONE_DIR if where == "home" else EXPECTED_TWO_DIRS)
    assert box.leftovers() == (["libexpat.so.1"] if where == "private" else [])


@pytest.fixture(scope="module")
def debian():
    return testkit.minimal_debian()


@pytest.mark.slow
def test_bare_launcher_runs_in_minimal_debian(debian, launcher):
    with testkit.copied_into(debian, launcher) as inner:
        result = testkit.run(testkit.chroot_command(debian, [inner]), env=CHROOT_ENV)
    assert (result.returncode, result.stderr) == (
        255, b"Fatal Error!: Archive has bad magic - quitting!\n")


@pytest.mark.slow
@pytest.mark.parametrize("where", ["home", "private"])
def test_runs_in_minimal_debian(box, debian, where):
    program = write_self_contained(box)
    with testkit.copied_into(debian, program) as inner:
        home = debian / Path(inner).parent.relative_to("/")
        if where == "private":
            (home / "libexpat.so.1").mkdir()
        # A temporary directory of this run's own: other runs share the chroot's /tmp.
        tmp = home.parent / (home.name + ".tmp")
        tmp.mkdir(mode=0o700)
        env = dict(CHROOT_ENV, TMPDIR="/" + str(tmp.relative_to(debian)))
        try:
            result = testkit.run(testkit.chroot_command(debian, [inner, "arg"]), env=env)
            leftovers = list(tmp.iterdir())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        assert result.stderr == b""
        assert result.returncode == 0
        assert result.stdout.splitlines() == (
            EXPECTED_ONE_DIR if where == "home" else EXPECTED_TWO_DIRS)
        assert sorted(p.name for p in home.iterdir()) == sorted(
            ["prog"] + (["libexpat.so.1"] if where == "private" else []))
        assert leftovers == []   # private dir removed
