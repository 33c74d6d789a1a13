"""Tests of `pack.py --portable`: programs from anywhere, packed on Debian 11, run there.

Each program lies outside the tree, is packed with --portable and must print
in a minimal Debian 11 (no Python) what /usr/bin/python3 prints for it here.
The pieces that decide what the build system is given are tested alone.
"""

import os
import shutil
import sys
import textwrap
from pathlib import Path

import pytest

import glibcfloor
import portable
import rebuild
import testkit

PACK = Path(__file__).with_name("pack.py")
TIMEOUT = 120
FLOOR = (2, 31)


# --- what the build system is given ---------------------------------------------------

CONTROL = """Source: demo
Build-Depends: debhelper-compat (= 13), dh-python, python3-all-dev, cython3 (>= 0.29),
 libyaml-dev (>= 0.2), pkg-config, libfoo-dev | libbar-dev,
 python3-pytest <!nocheck>, libdoc-dev <!nodoc>, libarm-dev [arm64],
 libnotarm-dev [!armel], cargo, rustc (>= 1.48), librust-pyo3-0.17-dev,
 python3-setuptools-rust, python3-tk | python3-tkinter
Build-Depends-Arch: libssl-dev:native

Package: python3-demo
Depends: libnot-a-build-dep
"""


def test_build_depends_keep_the_libraries_and_tools_a_rebuild_installs():
    assert rebuild.build_depends(CONTROL) == sorted([
        "libyaml-dev", "pkg-config", "libfoo-dev | libbar-dev", "libnotarm-dev",
        "cargo-web", "rustc-web", "libssl-dev"])
    # Python tools and Rust crates come from this machine instead.
    assert rebuild.build_tools(CONTROL) == (
        ["python3-all-dev", "python3-setuptools-rust", "python3-tk", "python3-tkinter"],
        ["librust-pyo3-0.17-dev"])


@pytest.mark.parametrize("version, note", [
    (None, False), ((2, 17), False), ((2, 31), False), ((2, 32), True), ((2, 36), True)])
def test_the_summary_tells_of_portable_only_above_its_floor(version, note):
    text = portable.floor_note(version)
    assert bool(text) == note
    assert not note or "--portable lowers that to glibc 2.31" in text


@pytest.mark.parametrize("path, refused", [
    ("/usr/bin", True), ("/", True), ("/usr", True), ("/lib", True), ("/etc", True),
    ("/opt/configserver-python/lib", True), ("/src/app", True),
    ("/usr/lib/python3/dist-packages", False), ("/tmp/proj", False), ("/home/me/src", False),
    ("/opt/tools", False), ("/srcs", False)])
def test_the_build_systems_own_directories_are_never_covered(path, refused):
    if refused:
        with pytest.raises(portable.PortableError, match="needs that directory for itself"):
            portable._check_visible(path)
    else:
        portable._check_visible(path)


def test_installed_files_name_their_source_package(tmp_path):
    import yaml
    (tmp_path / "mine.py").write_text("")
    found = rebuild.sources_of([yaml.__file__, str(tmp_path / "mine.py")])
    assert found[yaml.__file__].name == "pyyaml" and found[yaml.__file__].version
    assert found[str(tmp_path / "mine.py")] is None


# --- packing and running -----------------------------------------------------------------

def _src(text):
    return textwrap.dedent(text).lstrip()


EXTENSION_C = r"""
#include <Python.h>
#include <pthread.h>

static PyObject *answer(PyObject *self, PyObject *args) {
#ifdef NEW_GLIBC
    pthread_key_t key;          /* pthread_key_create is GLIBC_2.34 since glibc 2.34 */
    if (pthread_key_create(&key, NULL) == 0)
        pthread_key_delete(key);
#endif
    return PyLong_FromLong(42);
}

static PyMethodDef methods[] = {{"answer", answer, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "fast", NULL, -1, methods};
PyMODINIT_FUNC PyInit_fast(void) { return PyModule_Create(&module); }
"""


def _build_extension(directory: Path, *defines):
    (directory / "fast.c").write_text(EXTENSION_C)
    result = testkit.run(["gcc", "-shared", "-fPIC", "-O2", "-I/usr/include/python3.11",
                          *[f"-D{d}" for d in defines], str(directory / "fast.c"), "-o",
                          str(directory / "fast.cpython-311-x86_64-linux-gnu.so")])
    assert result.returncode == 0, result.stderr.decode()
    (directory / "fast.c").unlink()


def _copy_library(directory: Path, name, dist_info, version):
    # A library copied beside the program with its metadata, at a version of its own.
    site = Path("/usr/lib/python3/dist-packages")
    shutil.copytree(site / name, directory / name, ignore=shutil.ignore_patterns("__pycache__"))
    meta = directory / dist_info.replace("VERSION", version)
    shutil.copytree(next(site.glob(dist_info.replace("VERSION", "*"))), meta)
    pkg_info = meta / ("PKG-INFO" if meta.suffix == ".egg-info" else "METADATA")
    text = "\n".join(f"Version: {version}" if line.startswith("Version:") else line
                     for line in pkg_info.read_text().splitlines())
    pkg_info.write_text(text + "\n")


# Each case: files (relative path -> source), the pack.py arguments, where
# it runs from, PYTHONPATH (relative to the case directory), the program's
# arguments and a setup step.  python3 runs the same from the same place.
CASES = {
    "module-from-a-subdirectory": dict(
        files={"lib/wordtool/__init__.py": "",
               "lib/wordtool/__main__.py": "import sys\nfrom .count import count\n"
                                           "print(count(sys.argv[1:]), __package__)\n",
               "lib/wordtool/count.py": "def count(words):\n    return len(words)\n",
               "work/notes.txt": ""},
        args=["-m", "wordtool"], cwd="work", pythonpath="../lib", run=["a", "b", "c"],
        python=["-m", "wordtool"]),
    "library-beside-the-script": dict(
        files={"main.py": _src("""
            import importlib.metadata, sys
            import click

            @click.command()
            @click.version_option(package_name="click", prog_name="demo")
            def main():
                click.echo("hello")

            print(importlib.metadata.version("click"))
            main()
            """)},
        setup=lambda d: _copy_library(d, "click", "click-VERSION.egg-info", "8.1.77"),
        args=["main.py"], run=["--version"]),
    "yaml-with-libyaml": dict(
        files={"main.py": "import yaml\nprint(yaml.__with_libyaml__, "
                          "yaml.dump({'a': [1, 2]}, Dumper=yaml.CDumper))\n"},
        args=["main.py"]),
    "extension-within-the-floor": dict(
        files={"main.py": "import fast\nprint(fast.answer())\n"},
        setup=lambda d: _build_extension(d), args=["main.py"]),
    "extension-rebuilt": dict(
        files={"main.py": "import _cffi_backend\nprint(_cffi_backend.__version__)\n"},
        args=["main.py"]),
}


def pack_portable(args, cwd, env=None, timeout=1800):
    """Run pack.py --portable with `args` in `cwd`; return the CompletedProcess."""
    return testkit.run([testkit.PYTHON, PACK, "--portable", *args], cwd=cwd, env=env,
                       timeout=timeout)


def run_in_debian_11(exe: Path, args=(), inputs=()):
    """Run `exe` (with the `inputs` files beside it) in minimal Debian 11; return the result."""
    root = testkit.minimal_debian("bullseye")
    with testkit.copied_into(root, exe.parent) as inner:
        script = f'cd "{inner}" && exec "./{exe.name}" "$@"'
        return testkit.run(testkit.chroot_command(root, ["/bin/sh", "-c", script, "sh", *args]),
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"},
                           timeout=TIMEOUT)


def _require_root():
    if os.geteuid() != 0:
        testkit.unavailable("--portable needs root (chroot, mounts)")


@pytest.mark.parametrize("name", CASES)
def test_programs_outside_the_tree_pack_and_run_on_debian_11(tmp_path, name):
    _require_root()
    case = CASES[name]
    for rel, text in case["files"].items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    if case.get("setup"):
        case["setup"](tmp_path)
    cwd = tmp_path / case.get("cwd", ".")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    if case.get("pythonpath"):
        env["PYTHONPATH"] = case["pythonpath"]
    out = tmp_path / "bin" / "prog"
    out.parent.mkdir()
    packed = pack_portable([*case["args"], "-o", str(out)], cwd, env)
    assert packed.returncode == 0, packed.stderr.decode()
    assert glibcfloor.floor_of([("prog", out.read_bytes())]).version <= FLOOR
    want = testkit.run([testkit.PYTHON, *case.get("python", case["args"]), *case.get("run", [])],
                       cwd=cwd, env=env, timeout=TIMEOUT)
    assert want.returncode == 0, want.stderr.decode()
    got = run_in_debian_11(out, case.get("run", []))
    assert (got.stdout.decode(), got.returncode) == (want.stdout.decode(), 0), got.stderr.decode()


def test_hello_world_needs_glibc_2_31(tmp_path):
    _require_root()
    (tmp_path / "hello.py").write_text("print('hello')\n")
    packed = pack_portable(["hello.py", "-o", "hello"], tmp_path)
    assert packed.returncode == 0, packed.stderr.decode()
    lines = testkit.text_lines(packed.stdout)
    floor_line = next(line for line in lines if line.startswith("pack: needs glibc >= "))
    assert glibcfloor.parse_version(floor_line.split()[4]) <= FLOOR, floor_line
    assert "--portable lowers" not in packed.stdout.decode()
    binaries = [("launcher", (testkit.REPO / portable.LAUNCHER_DIR / "launcher").read_bytes())]
    assert glibcfloor.floor_of(binaries).version <= FLOOR
    assert run_in_debian_11(tmp_path / "hello").stdout == b"hello\n"


def test_an_extension_that_cannot_be_rebuilt_stops_the_pack(tmp_path):
    _require_root()
    _build_extension(tmp_path, "NEW_GLIBC")
    (tmp_path / "main.py").write_text("import fast\nprint(fast.answer())\n")
    packed = pack_portable(["main.py", "-o", "prog"], tmp_path)
    assert packed.returncode == 1
    assert testkit.text_lines(packed.stderr)[-1] == (
        "pack: extension module fast needs glibc 2.34 (fast.cpython-311-x86_64-linux-gnu.so), "
        f"above glibc 2.31, and cannot be rebuilt: {tmp_path}/fast.cpython-311-x86_64-linux-gnu.so"
        " comes from no Debian package (build it on a system with glibc 2.31 or older, or leave "
        "it out with --exclude fast)")
    assert not (tmp_path / "prog").exists()


def test_without_portable_the_summary_names_the_floor_and_the_way_down(tmp_path):
    (tmp_path / "hello.py").write_text("print('hello')\n")
    packed = testkit.run([testkit.PYTHON, PACK, "hello.py", "-o", "hello", "--launcher",
                          testkit.require_launcher()], cwd=tmp_path, timeout=300)
    assert packed.returncode == 0, packed.stderr.decode()
    notes = [line for line in testkit.text_lines(packed.stdout) if "--portable" in line]
    assert len(notes) == 1 and notes[0].startswith("pack: needs glibc >= 2.3"), notes
    assert notes[0].endswith("; --portable lowers that to glibc 2.31 "
                             "(Debian 11, Ubuntu 20.04, RHEL 9 and newer)")


def test_portable_packs_need_root(tmp_path):
    if os.geteuid() == 0:
        result = testkit.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              sys.executable, PACK, "--portable", "x.py", "-o", "x"],
                             cwd="/", timeout=60)
    else:
        result = testkit.run([sys.executable, PACK, "--portable", "x.py", "-o", "x"], timeout=60)
    assert result.returncode == 1
    assert result.stderr.decode().strip() == (
        "pack: --portable needs root: it packs in a Debian 11 system (chroot, mounts)")


def test_the_bytes_do_not_depend_on_where_the_program_lies(tmp_path):
    _require_root()
    outs = []
    for place in ("a", "b/c"):
        (tmp_path / place).mkdir(parents=True)
        (tmp_path / place / "main.py").write_text("import json\nprint(json.dumps([1]))\n")
        packed = pack_portable(["main.py", "-o", "prog", "-q"], tmp_path / place)
        assert packed.returncode == 0, packed.stderr.decode()
        outs.append((tmp_path / place / "prog").read_bytes())
    assert outs[0] == outs[1]
