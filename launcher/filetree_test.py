"""The file tree: a package's files written out as a directory, once, and read by path.

Each program reports what it finds in the tree beside its binaries; the
package is built with the real launcher and binaries.
"""

import os
import subprocess

import pytest

import testkit
import pkgformat
from testkit import pkgwriter

TREE = "package-files"
FILES = [("pkg/__init__.py", pkgformat.TREE_FILE, b"X = 1\n"),
         ("pkg/data/table.json", pkgformat.TREE_FILE, b'{"k": 1}'),
         ("pkg/bin/tool.sh", pkgformat.TREE_PROGRAM, b"#!/bin/sh\necho tool\n"),
         ("pkg/empty", pkgformat.TREE_DIRECTORY, b"")]

PROGRAM = """
import posix, stat, sys
work_dir = sys._zok.get("work_dir")
top = work_dir + "package-files" if work_dir else None
def read(name):
    with open(top + "/" + name) as f:
        return f.read()
print("REPORT", repr({
    "ppid": posix.getppid(), "top": top, "kind": sys._zok.get("work_dir_kind"),
    "work_dir": sys._zok.get("work_dir"),
    "table": read("pkg/data/table.json") if top else None,
    "tool": posix.access(top + "/pkg/bin/tool.sh", posix.X_OK) if top else None,
    "empty": stat.S_ISDIR(posix.stat(top + "/pkg/empty").st_mode) if top else None,
}))
"""

def tree_package(box, files=FILES, tree_name=TREE):
    entries = testkit.runtime_binaries() + [pkgwriter.tree_entry(tree_name, files),
                                             pkgwriter.script_entry("main", PROGRAM)]
    return box.write(entries)


def run_report(box, env=None):
    result = testkit.run(box.command(), env=env or box.env)
    assert result.returncode == 0, result.stderr
    return testkit.report(result)


@pytest.fixture
def cached(box, tmp_path):
    """The box with the cache on, in its own cache directory; returns (box, cache root)."""
    home = tmp_path / "cachehome"
    home.mkdir(mode=0o700)
    box.env = {k: v for k, v in box.env.items() if k != "ZOK_CACHE"}
    box.env["XDG_CACHE_HOME"] = str(home)
    return box, home / "zok"


def test_the_package_is_of_format_3(box):
    exe = tree_package(box)
    assert pkgformat.read_package(exe.read_bytes()).trailer.format == 3


def test_the_first_start_writes_the_tree_into_the_set_and_later_ones_read_it(cached):
    box, root = cached
    tree_package(box)
    first = run_report(box)
    [made] = [p for p in root.iterdir() if len(p.name) == 32]
    assert first["top"] == f"{made}/{TREE}" and first["kind"] == "cache"
    assert (first["table"], first["tool"], first["empty"]) == ('{"k": 1}', True, True)
    assert (made / ".tree").is_file()
    inodes = {p: p.stat().st_ino for p in (made / TREE).rglob("*")}
    second = run_report(box)
    assert second["top"] == first["top"] and second["table"] == '{"k": 1}'
    assert {p: p.stat().st_ino for p in (made / TREE).rglob("*")} == inodes


def test_many_first_starts_at_once_make_one_tree(cached):
    box, root = cached
    tree_package(box)
    procs = [subprocess.Popen(box.command(), env=box.env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) for _ in range(8)]
    outputs = [proc.communicate(timeout=60) for proc in procs]
    assert [proc.returncode for proc in procs] == [0] * 8, outputs
    assert {testkit.report(subprocess.CompletedProcess([], 0, out, err))["table"]
            for out, err in outputs} == {'{"k": 1}'}
    [made] = [p for p in root.iterdir() if len(p.name) == 32]
    assert not [p for p in root.iterdir() if p.name.startswith("new-")]
    assert run_report(box)["top"] == f"{made}/{TREE}"


def damage_remove(path):
    path.unlink()


def damage_rewrite(path):
    path.write_text('{"k": 22}')


def damage_replace(path):
    other = path.with_name("other")
    other.write_bytes(path.read_bytes())
    other.rename(path)


def damage_manifest(path):
    (path.parents[3] / ".tree").unlink()


@pytest.mark.parametrize("damage", [damage_remove, damage_rewrite, damage_replace,
                                    damage_manifest],
                         ids=["removed", "rewritten", "replaced", "no-manifest"])
def test_a_damaged_tree_is_never_used_and_is_made_again(cached, damage):
    box, root = cached
    tree_package(box)
    run_report(box)
    [made] = [p for p in root.iterdir() if len(p.name) == 32]
    damage(made / TREE / "pkg/data/table.json")
    report = run_report(box)
    assert report["table"] == '{"k": 1}'
    assert (made / TREE / "pkg/data/table.json").read_text() == '{"k": 1}'


def test_files_a_program_adds_to_its_tree_are_kept(cached):
    # As python3 run by root leaves lib2to3's grammar pickle beside its grammar.
    box, root = cached
    tree_package(box)
    first = run_report(box)
    added = os.path.join(first["top"], "pkg", "Grammar.pickle")
    with open(added, "w") as f:
        f.write("kept")
    assert run_report(box)["top"] == first["top"]
    assert open(added).read() == "kept"


@pytest.mark.parametrize("setting", ["cache-off", "home-dir"])
def test_without_the_cache_the_tree_goes_to_a_private_directory(box, setting):
    # Beside the executable it would meet the user's own files; a private
    # directory of the run's has nothing else in it, and goes with the run.
    env = dict(box.env, ZOK_CACHE="off")
    if setting == "home-dir":
        (box.home / "pkg").mkdir()
        (box.home / "pkg" / "mine.txt").write_text("the user's")
    tree_package(box)
    report = run_report(box, env)
    assert report["kind"] == "private" and report["top"] == report["work_dir"] + TREE
    assert report["table"] == '{"k": 1}'
    assert not report["top"].startswith(str(box.home))
    assert [p for p in box.leftovers() if p != "pkg"] == []
    if setting == "home-dir":
        assert sorted(os.listdir(box.home / "pkg")) == ["mine.txt"]


@pytest.mark.parametrize("name, message", [
    ("../escape", "Error!: Bad file name for file tree: ../escape"),
    ("a/b", "Error!: Bad file name for file tree: a/b"),
])
def test_a_tree_of_a_bad_name_is_refused_before_anything_is_written(box, name, message):
    box.env["ZOK_CACHE"] = "off"
    tree_package(box, tree_name=name)
    result = testkit.run(box.command(), env=box.env)
    assert result.returncode == 255
    assert testkit.text_lines(result.stderr) == [message]
    assert box.leftovers() == []


def test_a_tree_with_a_bad_record_is_refused_whole(box):
    # The packer refuses such names; a package made otherwise is refused by
    # the launcher, before anything of it is written.
    box.env["ZOK_CACHE"] = "off"
    good = pkgformat.pack_tree(FILES)
    evil = good.replace(b"pkg/data/table.json", b"../../../../tmp/xyz")
    entries = testkit.runtime_binaries() + [
        pkgwriter.Entry(pkgformat.FILE_TREE, TREE, evil, pkgwriter.FLAG_ZSTD),
        pkgwriter.script_entry("main", PROGRAM)]
    box.write(entries)
    result = testkit.run(box.command(), env=box.env)
    assert result.returncode == 255
    assert testkit.text_lines(result.stderr) == [
        f"Error!: Bad file tree {TREE}: record 2 has a bad name"]
    assert box.leftovers() == [] and not os.path.exists("/tmp/xyz")


IN_TMPFS = r"""
mount -t tmpfs -o "$1" tmpfs "$TMPDIR" || exit 99
shift
"$@"
status=$?
ls -A "$TMPDIR" >&2
exit $status
"""


def test_a_tree_that_does_not_fit_says_so_and_leaves_nothing(box):
    # Room for the binaries, not for the tree.
    box.env["ZOK_CACHE"] = "off"
    binaries = sum(len(e.data) for e in testkit.runtime_binaries())
    tree_package(box, FILES + [("pkg/big.bin", pkgformat.TREE_FILE, os.urandom(4 << 20))])
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_TMPFS, "sh",
               f"size={binaries + (2 << 20)}", *box.command()]
    result = testkit.run(command, env=box.env)
    if result.returncode == 99:
        pytest.skip("mounts are not allowed here")
    lines = testkit.text_lines(result.stderr)
    assert result.returncode == 255 and len(lines) == 1, lines
    prefix, _, rest = f"Fatal Error!: Cannot write {box.tmp}/_ZOK??????/{TREE}/pkg/big.bin: " \
                      "No space left on device".partition("??????")
    assert lines[0].startswith(prefix) and lines[0].endswith(rest) and \
        len(lines[0]) == len(prefix + rest) + 6, lines
