"""Tests for testkit: both isolation methods really hide Python and leave nothing behind."""

from pathlib import Path

import testkit

CHROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}


def mounts() -> str:
    return Path("/proc/self/mountinfo").read_text()


def test_hidden_python_hides_the_standard_library_and_the_library():
    before = mounts()
    result = testkit.run(testkit.hidden_python_command(
        ["sh", "-c", f"ls -A {testkit.STDLIB} /usr/lib/python3; "
                     f"wc -c < {testkit.LIBPYTHON}; {testkit.PYTHON} -c 1"]))
    assert result.returncode != 0
    assert result.stdout.split() == [b"/usr/lib/python3:", b"/usr/lib/python3.11:", b"0"]
    assert b"No module named 'encodings'" in result.stderr
    assert mounts() == before
    assert testkit.run([testkit.PYTHON, "-c", "1"]).returncode == 0


def test_hidden_python_passes_arguments_unchanged():
    args = ["with space", "it's", 'a"b', "$HOME", ""]
    result = testkit.run(testkit.hidden_python_command(["printf", "[%s]", *args]))
    assert result.stdout == "".join(f"[{a}]" for a in args).encode()


def test_python_zip_is_deterministic_and_holds_compiled_encodings():
    import io
    import zipfile
    data = testkit.python_zip()
    assert data == testkit.python_zip()
    names = zipfile.ZipFile(io.BytesIO(data)).namelist()
    assert "encodings/__init__.pyc" in names and "encodings/utf_8.pyc" in names
    assert not [n for n in names if n.endswith(".py")]


def test_minimal_debian_has_no_python_and_chroot_leaves_no_mount():
    root = testkit.minimal_debian()
    before = mounts()
    result = testkit.run(testkit.chroot_command(
        root, ["sh", "-c", "test -e /proc/self/exe && echo proc; python3 -c 1"]), env=CHROOT_ENV)
    assert result.stdout == b"proc\n"
    assert result.returncode == 127
    assert mounts() == before


def test_copy_into_shows_the_file_inside_the_chroot(tmp_path):
    root = testkit.minimal_debian()
    src = tmp_path / "tool"
    src.write_text("#!/bin/sh\necho inside \"$@\"\n")
    src.chmod(0o755)
    with testkit.copied_into(root, src) as inner:
        assert inner.startswith("/tmp/") and inner.endswith("/tool")
        result = testkit.run(testkit.chroot_command(root, [inner, "x y"]), env=CHROOT_ENV)
        assert result.stdout == b"inside x y\n"
    assert not (root / inner.lstrip("/")).parent.exists()
