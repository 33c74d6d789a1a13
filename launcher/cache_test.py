"""The binary cache: a package's binaries kept in the user's cache and run in one process.

Every program here reports its parent: the test itself when it ran in one
process, the first stage when it ran in a child (the extracting fallback).
"""

import concurrent.futures
import dataclasses
import os
import subprocess
import time

import pytest

import testkit
from testkit import pkgwriter

PROGRAM = "import os, sys; print('REPORT', repr({'ppid': os.getppid(), 'path': sys.path}))"
NAMES = ["libexpat.so.1", "libpython3.11.so.1.0", "python311.zip"]


def stored_runtime():
    return [dataclasses.replace(e, flag=pkgwriter.FLAG_STORED, stored_data=None)
            for e in testkit.runtime_binaries()]


@pytest.fixture
def cached(box, tmp_path):
    """The box with the cache on, in its own cache directory; returns (box, cache root)."""
    home = tmp_path / "cachehome"
    home.mkdir(mode=0o700)
    box.env = {k: v for k, v in box.env.items() if k != "ZOK_CACHE"}
    box.env["XDG_CACHE_HOME"] = str(home)
    return box, home / "zok"


def package(box, binaries, source=PROGRAM, name=None):
    if name is not None:
        box.program = box.home / name
    return box.write(binaries + [pkgwriter.script_entry("main", source)])


def run_report(box, command=None, env=None):
    result = testkit.run(command or box.command(), env=env or box.env)
    assert result.returncode == 0, result.stderr
    return testkit.report(result)


def sets(root):
    return sorted(p for p in root.iterdir() if p.is_dir() and len(p.name) == 32)


def one_process(report):
    return report["ppid"] == os.getpid()


def zlib_runtime():
    # As packages of format 1 were made: the binaries deflated.
    return [dataclasses.replace(e, flag=pkgwriter.FLAG_ZLIB, stored_data=None)
            for e in testkit.runtime_binaries()]


@pytest.mark.parametrize("binaries", [stored_runtime, zlib_runtime, testkit.runtime_binaries],
                         ids=["stored", "zlib", "zstd"])
def test_first_and_later_starts_run_in_one_process(cached, binaries):
    box, root = cached
    package(box, binaries())
    first = run_report(box)
    assert one_process(first)
    [made] = sets(root)
    # Beside the binaries: compiled scripts, and the executable's interpreter entry.
    kept = [p.name for p in made.iterdir() if p not in compiled(made)
            and not p.name.startswith(".python3-")]
    assert sorted(kept) == [".files"] + sorted(NAMES)
    assert f"{made}/" in first["path"]
    # Nothing beside the program, nothing in the temporary directory.
    assert box.leftovers() == []
    inodes = {p.name: p.stat().st_ino for p in made.iterdir()}
    second = run_report(box)
    assert one_process(second) and f"{made}/" in second["path"]
    assert {p.name: p.stat().st_ino for p in made.iterdir()} == inodes
    assert (made / "libpython3.11.so.1.0").read_bytes() == testkit.LIBPYTHON.read_bytes()
    assert os.stat(root).st_mode & 0o777 == 0o700 and made.stat().st_mode & 0o777 == 0o700


def damage_truncate(path):
    os.truncate(path, path.stat().st_size - 1)


def damage_overwrite(path):
    path.chmod(0o700)
    with open(path, "r+b") as f:
        f.seek(100)
        f.write(b"\xff\xfe")


def damage_replace(path):
    other = path.with_name("other")
    other.write_bytes(path.read_bytes())
    other.chmod(0o500)
    other.rename(path)


def damage_remove(path):
    path.unlink()


def damage_manifest(path):
    (path.parent / ".files").unlink()


@pytest.mark.parametrize("damage", [damage_truncate, damage_overwrite, damage_replace,
                                    damage_remove, damage_manifest],
                         ids=["truncated", "overwritten", "replaced", "removed", "no-manifest"])
def test_a_damaged_set_is_made_again(cached, damage):
    box, root = cached
    package(box, stored_runtime())
    run_report(box)
    [made] = sets(root)
    damage(made / "python311.zip")
    report = run_report(box)
    assert one_process(report)
    [again] = sets(root)
    assert (again / "python311.zip").read_bytes() == testkit.python_zip()


def test_a_damaged_set_in_use_is_passed_over(cached):
    # Another run still uses the set: it stays, and this run extracts its own files.
    box, root = cached
    package(box, stored_runtime(), "import sys; print('ready', flush=True); sys.stdin.read(); "
            + PROGRAM)
    user = subprocess.Popen(box.command(), env=box.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Running, so it holds the set's lock.
        assert user.stdout.readline() == b"ready\n"
        damage_truncate(sets(root)[0] / "python311.zip")
        result = box.run(input=b"")
        assert result.returncode == 0, result.stderr
        assert not one_process(testkit.report(result))
    finally:
        user.communicate(b"")
    assert box.leftovers() == []


def test_programs_and_versions_side_by_side(cached):
    box, root = cached
    first = package(box, stored_runtime(), PROGRAM, name="first")
    # Another program on the same binaries shares their set.
    other = package(box, stored_runtime(), "print('other'); " + PROGRAM, name="other")
    # A new version of the first, whose encodings zip differs.
    changed = stored_runtime()
    changed[2] = pkgwriter.binary_entry("python311.zip", testkit.python_zip() + b"\0" * 16,
                                        pkgwriter.FLAG_STORED)
    newer = package(box, changed, PROGRAM, name="newer")
    for _ in range(2):
        for program in (first, other, newer):
            assert one_process(run_report(box, [str(program)]))
    assert len(sets(root)) == 2
    links = [p for p in root.iterdir() if p.is_symlink()]
    assert len(links) == 3 and {os.readlink(p) for p in links} == {s.name for s in sets(root)}


def test_many_first_starts_at_once(cached):
    box, root = cached
    package(box, stored_runtime())
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda _: testkit.run(box.command(), env=box.env), range(16)))
    for result in results:
        assert result.returncode == 0, result.stderr
        assert one_process(testkit.report(result))
    assert len(sets(root)) == 1
    assert not [p for p in root.iterdir() if p.name.startswith("new-")]
    assert box.leftovers() == []


def test_unused_sets_and_leftovers_are_removed(cached):
    box, root = cached
    package(box, stored_runtime(), name="old")
    run_report(box)
    [old] = sets(root)
    month_ago = time.time() - 31 * 24 * 3600
    stale = root / "new-abcdef"
    stale.mkdir(mode=0o700)
    (stale / "libpython3.11.so.1.0").write_bytes(b"half")
    for path in (old, stale):
        os.utime(path, (month_ago, month_ago))
    changed = stored_runtime()
    changed[0] = pkgwriter.binary_entry("libexpat.so.1", testkit.LIBEXPAT.read_bytes() + b"\0",
                                        pkgwriter.FLAG_STORED)
    package(box, changed, name="new")
    run_report(box)
    assert [s.name for s in sets(root)] != [old.name] and len(sets(root)) == 1
    assert not stale.exists()
    # The old program's link went with its set; the old program still runs.
    assert len([p for p in root.iterdir() if p.is_symlink()]) == 1
    assert one_process(run_report(box, [str(box.home / "old")]))


@pytest.mark.parametrize("setting", ["off", "0"])
def test_the_cache_turned_off(cached, setting):
    box, root = cached
    package(box, stored_runtime())
    report = run_report(box, env=dict(box.env, ZOK_CACHE=setting))
    assert not one_process(report)
    assert not root.exists() and box.leftovers() == []


def test_a_cache_others_can_change_is_not_used(cached, tmp_path):
    box, root = cached
    package(box, stored_runtime())
    root.parent.chmod(0o777)
    assert not one_process(run_report(box))
    assert not root.exists()


IN_MOUNT = r"""
mount "$@" "$XDG_CACHE_HOME" || exit 99
exec "$PROGRAM"
"""


@pytest.mark.parametrize("options", [["-t", "tmpfs", "-o", "noexec", "tmpfs"],
                                     ["-o", "bind,ro"]], ids=["noexec", "read-only"])
def test_a_cache_home_that_cannot_hold_code_falls_back(cached, options):
    box, root = cached
    package(box, stored_runtime())
    home = box.env["XDG_CACHE_HOME"]
    args = options if options[0] == "-t" else options + [home]
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_MOUNT, "sh",
               *args]
    result = testkit.run(command, env=dict(box.env, PROGRAM=str(box.program)))
    if result.returncode == 99:
        pytest.skip("mounts are not allowed here")
    assert result.returncode == 0, result.stderr
    assert not one_process(testkit.report(result))
    assert box.leftovers() == []


FAILING = "import os\nprint('REPORT', repr({'ppid': os.getppid()}))\n\nraise SystemExit(f'done {1 + 1}')\n"
BROKEN = "print('never')\nif True\n"


def compiled(made):
    return sorted(p for p in made.iterdir() if p.name.startswith(".code-"))


@pytest.mark.parametrize("source, status, stderr", [
    (PROGRAM, 0, ""),
    (FAILING, 1, "done 2\n"),
    (BROKEN, 255, "    if True\n"),
], ids=["runs", "exits", "does-not-compile"])
def test_scripts_compiled_once_behave_the_same(cached, source, status, stderr):
    box, root = cached
    package(box, stored_runtime(), source)
    results = [box.run() for _ in range(3)]
    [made] = sets(root)
    # The bootstrap-free package has one script, kept compiled when it compiles.
    assert len(compiled(made)) == (0 if source is BROKEN else 1)
    for result in results:
        assert result.returncode == status, result.stderr
        assert result.stderr.decode().endswith(stderr) or stderr in result.stderr.decode()
        assert result.stdout == results[0].stdout and result.stderr == results[0].stderr
    if source is BROKEN:
        assert b'main.py", line 2' in results[0].stderr


def test_a_damaged_compiled_script_is_compiled_again(cached):
    box, root = cached
    package(box, stored_runtime())
    run_report(box)
    [made] = sets(root)
    [copy] = compiled(made)
    kept = copy.read_bytes()
    copy.write_bytes(kept[:-3] + b"\xff\xff\xff")
    assert one_process(run_report(box))
    assert copy.read_bytes() == kept


def test_the_program_learns_where_its_binaries_come_from(cached):
    box, root = cached
    package(box, stored_runtime(),
            "import os, sys; print('REPORT', repr({'ppid': os.getppid(), 'zok': sys._zok}))")
    report = run_report(box)
    [made] = sets(root)
    assert report["zok"] == {"work_dir": f"{made}/", "work_dir_kind": "cache",
                             "cache_root": f"{root}/"}
    # Extracted beside the program for this run alone: no cache to name.
    box.env["ZOK_CACHE"] = "off"
    assert run_report(box)["zok"] == {"work_dir": f"{box.home}/", "work_dir_kind": "home"}


# --- whose directories the cache and the extracting run use ------------------

STRANGER = 54321  # owns nothing else on the machine; needs no password entry
KIND_PROGRAM = ("import os, sys; print('REPORT', repr({'ppid': os.getppid(), 'zok': sys._zok, "
                "'cwd': os.getcwd()}))")
IN_FRESH_ROOT_HOME = r"""
mount -t tmpfs -o mode=0700 tmpfs "$ROOT_HOME" || exit 99
cd "$ROOT_HOME" && exec "$@"
"""


def strangers(path, mode=0o755):
    """Make directory `path` another user's."""
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, STRANGER, STRANGER)
    path.chmod(mode)
    return path


def run_with_fresh_root_home(box, env):
    """Run the box's program where root's home (from the password database) is a fresh tmpfs."""
    root_home = os.path.expanduser("~root")
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_FRESH_ROOT_HOME,
               "sh", *box.command()]
    result = testkit.run(command, env=dict(env, ROOT_HOME=root_home))
    if result.returncode == 99:
        pytest.skip("mounts are not allowed here")
    assert result.returncode == 0, result.stderr
    return testkit.report(result), root_home


@pytest.mark.parametrize("xdg", [False, True], ids=["home", "home-and-xdg"])
def test_root_with_another_users_home_writes_nothing_there(cached, tmp_path, xdg):
    # What `sudo -E` leaves: the user's HOME (and XDG_CACHE_HOME) in root's environment.
    box, _ = cached
    package(box, stored_runtime(), KIND_PROGRAM)
    ann = strangers(tmp_path / "ann")
    env = {k: v for k, v in box.env.items() if k != "XDG_CACHE_HOME"}
    env["HOME"] = str(ann)
    if xdg:
        env["XDG_CACHE_HOME"] = str(strangers(ann / ".cache", 0o700))
    report, root_home = run_with_fresh_root_home(box, env)
    assert one_process(report)
    assert report["zok"]["cache_root"] == f"{root_home}/.cache/zok/"
    assert [p.name for p in ann.iterdir()] == ([".cache"] if xdg else [])
    assert not xdg or list((ann / ".cache").iterdir()) == []


def test_the_cache_lies_in_the_users_own_home(cached, tmp_path):
    box, _ = cached
    package(box, stored_runtime(), KIND_PROGRAM)
    home = tmp_path / "own-home"
    home.mkdir()
    env = {k: v for k, v in box.env.items() if k != "XDG_CACHE_HOME"}
    report = run_report(box, env=dict(env, HOME=str(home)))
    assert one_process(report) and report["zok"]["cache_root"] == f"{home}/.cache/zok/"
    assert (home / ".cache").stat().st_mode & 0o777 == 0o700


def test_a_cache_below_another_users_directory_is_not_used(cached, tmp_path):
    # Whoever owns a directory above the cache could swap the cache for their own.
    box, _ = cached
    package(box, stored_runtime(), KIND_PROGRAM)
    mine = strangers(tmp_path / "theirs") / "a" / "mine"
    mine.mkdir(mode=0o700, parents=True)
    report = run_report(box, env=dict(box.env, XDG_CACHE_HOME=str(mine)))
    assert not one_process(report)
    assert list(mine.iterdir()) == [] and box.leftovers() == []


def test_an_extracting_run_uses_no_directory_below_another_users(box, tmp_path):
    # The private directory would lie below one that another user can swap.
    (box.home / "libexpat.so.1").mkdir()
    package(box, stored_runtime(), KIND_PROGRAM)
    tmp = strangers(tmp_path / "theirs") / "tmp"
    tmp.mkdir(mode=0o755)
    # A directory of ours that the other user moved there, named as a
    # leftover of a killed run: it is no leftover, and stays.
    moved = tmp / "_ZOKabcdef"
    moved.mkdir(mode=0o700)
    (moved / "kept").write_bytes(b"mine")
    result = box.run(env=dict(box.env, TMPDIR=str(tmp)))
    assert (result.returncode, result.stdout) == (255, b"")
    assert testkit.text_lines(result.stderr) == [
        f"Fatal Error!: Cannot create a private directory in {tmp}/: "
        f"{tmp_path / 'theirs'} belongs to another user"]
    assert list(tmp.iterdir()) == [moved] and (moved / "kept").read_bytes() == b"mine"


def test_a_program_below_another_users_directory_extracts_privately(box, tmp_path):
    # Its own directory could be swapped between writing the files and loading them.
    box.program = strangers(tmp_path / "theirs") / "app" / "prog"
    box.program.parent.mkdir(mode=0o755)
    package(box, stored_runtime(), KIND_PROGRAM)
    report = run_report(box)
    assert report["zok"]["work_dir_kind"] == "private"
    assert sorted(p.name for p in box.program.parent.iterdir()) == ["prog"]
    assert list(box.tmp.iterdir()) == []


# --- programs packed with their archive compressed -------------------------------

ARCHIVED = ("import json, os, sys\n"
            "print('REPORT', repr({'ppid': os.getppid(), 'json': json.__file__, "
            "'archives': sys._zok.get('archives'), 'last': sys.path[-1], "
            "'dumped': json.dumps([1])}))\n")


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """A program importing json, packed with each --compress: {compression: executable}."""
    root = tmp_path_factory.mktemp("packed")
    (root / "main.py").write_text(ARCHIVED)
    made = {}
    for compression in ("zstd", "zlib", "none"):
        out = root / compression / "prog"
        out.parent.mkdir()
        result = testkit.run([testkit.PYTHON, str(testkit.REPO / "tools" / "pack.py"),
                              str(root / "main.py"), "-q", "-o", str(out), "--launcher",
                              str(testkit.LAUNCHER), "--compress", compression], timeout=300)
        assert result.returncode == 0, result.stderr
        made[compression] = out
    return made


@pytest.mark.parametrize("start", ["first", "later", "cache off"])
@pytest.mark.parametrize("compression", ["zstd", "zlib", "none"])
def test_a_compressed_archive_is_read_from_its_checked_copy(cached, packed, compression, start):
    box, root = cached
    program = packed[compression]
    env = dict(box.env, ZOK_CACHE="off") if start == "cache off" else box.env
    if start == "later":
        run_report(box, [str(program)], env)
    report = run_report(box, [str(program)], env)
    assert report["dumped"] == "[1]" and report["json"] == f"{program}/json/__init__.py"
    assert report["last"].startswith(f"{program}?")
    assert one_process(report) == (start != "cache off")
    if compression == "none":
        assert report["archives"] is None        # read in place, as before
        return
    # The path entry names the executable; the archive is read from the
    # descriptor of the copy the launcher checked.
    [(entry, copy)] = report["archives"].items()
    assert entry == report["last"] and copy.startswith("/proc/self/fd/")
    if start != "cache off":
        [made] = sets(root)
        assert (made / "out1.pyz").read_bytes()[:4] == b"PYZ\0"
        assert (made / "out1.pyz").stat().st_mode & 0o777 == 0o400
    assert not [p for p in program.parent.iterdir() if p != program]
