"""Tests for the library search: small libraries compiled here, found as the loader finds them."""

import shutil
import subprocess

import pytest

import sharedlibs
import testkit


@pytest.fixture
def cc(tmp_path):
    """Return compile(name, source, *flags): a shared library in tmp_path, named by its soname."""
    if shutil.which("gcc") is None:
        testkit.unavailable("gcc is not installed (scripts/install-deps)")

    def compile_library(name, source, *flags, where=tmp_path):
        where.mkdir(parents=True, exist_ok=True)
        (tmp_path / "src.c").write_text(source)
        out = where / name
        subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(out), str(tmp_path / "src.c"),
                        f"-Wl,-soname,{name}", f"-L{tmp_path}/libs", *flags], check=True)
        return out
    return compile_library


def test_libraries_come_first_and_name_who_needs_them(tmp_path, cc):
    # ext.so needs liba, which needs libb; both lie where ext.so's run path says.
    libs = tmp_path / "libs"
    cc("libb.so.1", "int b(void) { return 1; }\n", where=libs)
    cc("liba.so.1", "int b(void); int a(void) { return b(); }\n", "-l:libb.so.1",
       "-Wl,-rpath,$ORIGIN", where=libs)
    ext = cc("ext.so", "int a(void); int e(void) { return a(); }\n", "-l:liba.so.1",
             "-Wl,-rpath,$ORIGIN/libs")
    ordered, needed_by = sharedlibs.with_libraries([("ext.so", str(ext))])
    assert ordered == [("libb.so.1", str(libs / "libb.so.1"), True),
                       ("liba.so.1", str(libs / "liba.so.1"), True),
                       ("ext.so", str(ext), False)]
    # libc is needed too, and never packed.
    assert needed_by == {"liba.so.1": ["ext.so"], "libb.so.1": ["liba.so.1"]}


@pytest.mark.parametrize("dtags", ["--enable-new-dtags", "--disable-new-dtags"],
                         ids=["runpath", "rpath"])
def test_a_library_of_another_machine_is_passed_over(tmp_path, cc, dtags):
    # The first directory holds a 32-bit file of the right name; the loader
    # would skip it, and so does the search.
    wrong, right = tmp_path / "wrong", tmp_path / "libs"
    cc("libb.so.1", "int b(void) { return 1; }\n", where=right)
    wrong.mkdir()
    (wrong / "libb.so.1").write_bytes(b"\x7fELF\x01\x01\x01" + bytes(11) + b"\x03\x00" + bytes(40))
    ext = cc("ext.so", "int b(void); int e(void) { return b(); }\n", "-l:libb.so.1",
             f"-Wl,-rpath,{wrong}:{right}", f"-Wl,{dtags}")
    ordered, _ = sharedlibs.with_libraries([("ext.so", str(ext))])
    assert ordered[0] == ("libb.so.1", str(right / "libb.so.1"), True)


@pytest.mark.parametrize("case, message", [
    ("missing", "shared library libzz9.so.1, needed by {ext}, not found (install it, or "
                "--exclude the module that needs it)"),
    ("unreadable", "cannot read {tmp}/libs: Is a directory"),
    ("not-elf", "{tmp}/notes.txt is not an ELF file"),
])
def test_what_cannot_be_packed_is_one_line(tmp_path, cc, case, message):
    cc("libzz9.so.1", "int z(void) { return 9; }\n", where=tmp_path / "libs")
    ext = cc("ext.so", "int z(void); int e(void) { return z(); }\n", "-l:libzz9.so.1")
    (tmp_path / "notes.txt").write_text("not a binary\n")
    binary = {"missing": ext, "unreadable": tmp_path / "libs",
              "not-elf": tmp_path / "notes.txt"}[case]
    with pytest.raises(sharedlibs.LibraryError) as info:
        sharedlibs.with_libraries([(binary.name, str(binary))])
    assert str(info.value) == message.format(ext=ext, tmp=tmp_path)
