"""Tests of sorting what a run read (tools/audit.py): strace's log, the places allowed."""

import pytest

import audit

LOG = """\
4546  openat(AT_FDCWD</tmp/c2>, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3</etc/ld.so.cache>
4546  openat(5</root/.cache/zok/new-pm>, "libz.so.1", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0500) = 6</root/.cache/zok/new-pm/libz.so.1>
4546  openat(AT_FDCWD</tmp/c2>, "/usr/share/locale/locale.alias", O_RDONLY|O_CLOEXEC) = 4</etc/locale.alias>
4547  open("data.txt", O_RDWR) = 4</srv/data.txt>
4547  openat(AT_FDCWD</srv>, "/usr/share/tcltk/tcl8.6/tcl8", O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_DIRECTORY) = 4</usr/share/tcltk/tcl8.6/tcl8>
4547  openat2(AT_FDCWD</srv>, "x", {flags=O_RDONLY, resolve=0}, 24) = 5</srv/x>
4546  --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED} ---
4546  openat(AT_FDCWD</tmp/c2>, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3</etc/ld.so.cache>
"""


def test_files_read_are_the_files_opened_to_read():
    # Written files, and directories listed, are not read; each file is named once,
    # as the kernel resolved it.
    assert audit.files_read(LOG) == ["/etc/ld.so.cache", "/etc/locale.alias", "/srv/data.txt",
                                     "/srv/x"]


LAUNCHER = "/srv/dist/prog"
HOME = "/home/me"

# path, whether a run may read it from the machine it runs on ({arg}: the program's argument)
PLACES = [
    ("/srv/dist/prog", True),                     # the package
    ("/srv/dist/lib.so", True),                   # files beside it
    ("/home/me/.cache/zok/1234/libpython3.11.so.1.0", True),
    ("/home/me/notes.txt", True),
    ("/tmp/_ZOKa1b2c3/libz.so.1", True),
    ("{arg}/a.csv", True),
    ("/etc/ssl/openssl.cnf", True), ("/proc/self/maps", True), ("/dev/urandom", True),
    ("/usr/lib/x86_64-linux-gnu/libc.so.6", True),
    ("/usr/lib/x86_64-linux-gnu/libgcc_s.so.1", True),     # glibc unwinds threads with it
    ("/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache", True),
    ("/usr/share/zoneinfo/Europe/Paris", True),
    ("/usr/lib/x86_64-linux-gnu/libexpat.so.1", False),
    ("/usr/share/docutils/writers/html5_polyglot/minimal.css", False),
    ("/usr/lib/python3.11/os.py", False),
    ("{arg}/other.csv", False),
    ("/home/meandyou/x", False),
]


@pytest.mark.parametrize("path, allowed", PLACES)
def test_allowed_places(tmp_path, path, allowed):
    argument = tmp_path / "input" / "a.csv"
    argument.parent.mkdir()
    argument.write_text("")
    places = audit.Allowed(LAUNCHER, [str(argument), "--verbose"],
                           env={"HOME": HOME, "TMPDIR": "/tmp"}, cwd="/srv")
    path = path.format(arg=argument.parent)
    if path.startswith(str(tmp_path)):
        places.places.remove("/tmp")    # the fixture itself lies in the temporary directory
    assert (path in places) == allowed


def test_the_launchers_own_libraries_are_allowed():
    # build/launcher needs libz from the system: that is what it asks of any machine.
    import testkit
    places = audit.Allowed(testkit.require_launcher(), env={"HOME": HOME})
    assert "/usr/lib/x86_64-linux-gnu/libz.so.1.2.13" in places


def test_named_by_finds_the_file_that_names_a_place(tmp_path):
    (tmp_path / "docutils.py").write_text("return os.path.join('/usr/share/docutils/', s)\n")
    (tmp_path / "libtcl.so").write_bytes(b"\0/usr/share/tcltk/tcl8.6\0/usr/share\0")
    files = [("docutils", tmp_path / "docutils.py"), ("libtcl8.6.so", tmp_path / "libtcl.so")]
    found = audit.named_by(["/usr/share/docutils/writers/x.css",
                            "/usr/share/tcltk/tcl8.6/init.tcl", "/usr/share/other/file"], files)
    assert found == {"/usr/share/docutils/writers/x.css": "docutils",
                     "/usr/share/tcltk/tcl8.6/init.tcl": "libtcl8.6.so"}
