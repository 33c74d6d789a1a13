"""End to end: what the program finds around it: environment, search path, locale, its own file."""

import os
import subprocess

import pytest

import pkgwriter as pw
import testkit

report = testkit.report

# Where the interpreter library was loaded from is the work directory.
WORK_DIR = ("next((os.path.dirname(w) + '/' for w in open('/proc/self/maps').read().split()"
            " if w.endswith('/libpython3.11.so.1.0')), None)")


def script(text: str, name: str = "main") -> pw.Entry:
    return pw.script_entry(name, text)


def self_contained(box, text: str, name: str = "main"):
    """Write a package that runs `text` and needs no Python on the machine."""
    return box.write(testkit.runtime_binaries() + [script(text, name)])


def refuse_home(box):
    """Make the home directory refuse the first binary, so a private directory is used."""
    (box.home / "libexpat.so.1").mkdir()


@pytest.fixture(scope="module")
def packed(tmp_path_factory, launcher):
    """Return the programs of PACKED made by tools/pack.py, by file name; packed at once."""
    out = tmp_path_factory.mktemp("packed")
    packs = []
    for name, text in PACKED.items():
        (out / name).write_text(text)
        packs.append(subprocess.Popen([testkit.PYTHON, str(testkit.REPO / "tools/pack.py"), "-q",
                                       str(out / name), "--launcher", str(launcher),
                                       "--output", str(out / (name + ".bin"))]))
    assert [p.wait(timeout=120) for p in packs] == [0] * len(packs)
    return {name: (out / (name + ".bin")).read_bytes() for name in PACKED}


def place(box, program: bytes):
    box.program.write_bytes(program)
    box.program.chmod(0o755)


def run_hidden(box, env=None, *args):
    return testkit.run(testkit.hidden_python_command(box.command(*args)),
                       env=box.env if env is None else env)


# --- a clean environment for the program and its children ------------------------

INNER = f"""
import os, sys, codecs
codecs.lookup('cp1252')          # from the inner program's own python311.zip
print('REPORT', repr({{'zok': os.environ.get('_ZOKPASS2'), 'pythonpath': os.environb.get(b'PYTHONPATH'),
                      'path': sys.path, 'work': {WORK_DIR}}}), flush=True)
"""

OUTER = f"""
import os, subprocess, sys
inner = subprocess.run([sys.argv[1]], capture_output=True)
sys.stderr.buffer.write(inner.stderr)
sys.stdout.buffer.write(inner.stdout)
print('OUTER', repr({{'status': inner.returncode, 'zok': os.environ.get('_ZOKPASS2'),
                     'pythonpath': os.environb.get(b'PYTHONPATH'), 'path': sys.path}}), flush=True)
"""


@pytest.mark.parametrize("user_path", [None, b"/user/own:dir\xff"])
@pytest.mark.parametrize("where", ["home", "private"])
def test_a_packed_program_starts_another_one(tmp_path, launcher, packed, where, user_path):
    outer = testkit.PackageBox(tmp_path / "outer", launcher)
    inner = testkit.PackageBox(tmp_path / "inner", launcher)
    if where == "private":
        # Passed over for the files (and the search path) when its group can write it.
        outer.home.chmod(0o775)
        inner.home.chmod(0o775)
    place(outer, packed["outer.py"])
    place(inner, packed["inner.py"])
    env = dict(outer.env)
    if user_path is not None:
        env = {os.fsencode(k): os.fsencode(v) for k, v in env.items()}
        env[b"PYTHONPATH"] = user_path
    result = testkit.run(testkit.hidden_python_command(outer.command(str(inner.program))), env=env)
    assert result.returncode == 0, result.stderr
    lines = testkit.text_lines(result.stdout)
    seen_inner = report(result)
    seen_outer = eval(next(line for line in lines if line.startswith("OUTER "))[6:])
    assert seen_outer["status"] == 0, result.stderr
    for seen in (seen_inner, seen_outer):
        assert seen["zok"] is None
        assert seen["pythonpath"] == user_path           # as the user gave it...
        assert not any(p.startswith("/user/") for p in seen["path"])   # ...and not used
    # The inner program ran from files of its own.
    if where == "home":
        assert seen_inner["work"] == f"{inner.home}/"
    else:
        assert seen_inner["work"].startswith(f"{outer.tmp}/_ZOK")
        assert seen_inner["work"] not in seen_outer["path"]
    assert outer.leftovers() == inner.leftovers() == []


def test_pythonhome_reaches_the_program_and_its_children_unchanged(box):
    # The interpreter starts without it; the program gets it back.
    self_contained(box, "import os, sys\nprint(os.environ.get('PYTHONHOME'), flush=True)\n"
                        "os.system('echo $PYTHONHOME')\n")
    result = run_hidden(box, dict(box.env, PYTHONHOME="/opt/elsewhere"))
    assert (result.returncode, result.stdout) == (0, b"/opt/elsewhere\n/opt/elsewhere\n"), \
        result.stderr


# --- a home directory other users can write -----------------------------------------

PLANTED = "open({marker!r}, 'w').write('planted code ran')\n"


@pytest.mark.parametrize("stage", ["single", "two"])
def test_a_home_open_to_others_gives_no_code(box, stage, tmp_path):
    marker = tmp_path / "marker"
    box.home.chmod(0o777)
    (box.home / "planted.py").write_text(PLANTED.format(marker=str(marker)))
    (box.home / "encodings").mkdir()
    (box.home / "encodings" / "__init__.py").write_text(PLANTED.format(marker=str(marker)))
    text = ("import sys\ntry:\n    import planted\nexcept ImportError:\n    print('no planted module')\n"
            "print('REPORT', repr(sys.path))\n")
    if stage == "two":
        self_contained(box, text)
    else:
        box.write([script(text)])
    result = box.run()
    assert result.returncode == 0, result.stderr
    assert b"no planted module" in result.stdout
    assert not marker.exists()
    path = report(result)
    assert str(box.home) not in path and f"{box.home}/" not in path
    if stage == "two":
        assert len(path) == 1 and path[0].startswith(f"{box.tmp}/_ZOK")


EXTENSION_MEMBER = """
import sys, yaml, yaml._yaml
try:
    import yaml.planted
except ImportError:
    pass
print('REPORT', repr({'ext': yaml._yaml.__file__, 'path': yaml.__path__}), flush=True)
"""


@pytest.mark.parametrize("home_mode", [0o755, 0o777])
def test_extension_members_of_packages_come_from_trusted_directories(box, packed, tmp_path,
                                                                      home_mode):
    marker = tmp_path / "marker"
    place(box, packed["yamlext.py"])
    box.home.chmod(home_mode)
    # A dotted file beside the executable is how a member of an archived
    # package lies there; one planted by another user must not be found.
    (box.home / "yaml.planted.py").write_text(PLANTED.format(marker=str(marker)))
    result = run_hidden(box)
    assert result.returncode == 0, result.stderr
    seen = report(result)
    if home_mode == 0o755:
        assert seen["ext"].startswith(f"{box.home}/yaml._yaml.")
        assert marker.exists()                  # the executable's own directory serves
    else:
        assert seen["ext"].startswith(f"{box.tmp}/_ZOK")
        assert not marker.exists()
        assert not any(p.rstrip("/") == str(box.home) for p in seen["path"])


# --- any directory name ---------------------------------------------------------------

@pytest.mark.parametrize("where", ["home", "private"])
@pytest.mark.parametrize("name", ["a:b", ":lead", "trail:"])
def test_a_colon_in_the_directory_names(tmp_path, launcher, where, name):
    box = testkit.PackageBox(tmp_path / name, launcher)
    box.env["TMPDIR"] = str(box.tmp)
    if where == "private":
        refuse_home(box)
    self_contained(box, "import sys, codecs\ncodecs.lookup('cp1252')\nprint('REPORT', repr(sys.path))\n")
    result = run_hidden(box)
    assert result.returncode == 0, result.stderr
    path = report(result)
    assert path[-1] == str(box.home)
    if where == "private":
        assert path[0].startswith(f"{box.tmp}/_ZOK")
    assert not any(p.startswith("/proc/") for p in path)


# --- the program script ---------------------------------------------------------------

PROGRAM = """\
import os, sys, traceback
print('REPORT', repr(__file__), flush=True)
try:
    raise ValueError('caught')
except ValueError:
    print(traceback.format_exc(), flush=True)
raise RuntimeError('uncaught')
"""


def test_the_program_script_is_a_file_beside_the_executable(box, packed):
    place(box, packed["server.py"])
    result = box.run()
    assert result.returncode == 1          # as python3 ends after an uncaught error
    file = f"{box.home}/server.py"
    assert report(result) == file
    out = result.stdout.decode()
    assert f'File "{file}", line 4, in <module>' in out
    assert "raise ValueError('caught')" in out              # its source line
    err = result.stderr.decode()
    assert f'File "{file}", line 7, in <module>' in err
    assert "RuntimeError: uncaught" in err


def test_scripts_before_the_program_have_no_file(box):
    box.write([script("print('early', '__file__' in globals())", "boot"),
               script("print('program', __file__)", "prog.py")])
    result = box.run()
    assert result.stdout == f"early False\nprogram {box.home}/prog.py\n".encode(), result.stderr


# --- text I/O under any locale --------------------------------------------------------

@pytest.mark.parametrize("env, status, out", [
    ({"LC_ALL": "C"}, 0, "ü\n".encode()),
    ({"LANG": "POSIX"}, 0, "ü\n".encode()),
    ({"LC_ALL": "xx_YY.UTF-8"}, 0, "ü\n".encode()),            # not installed
    ({"LC_ALL": "C.UTF-8"}, 0, "ü\n".encode()),
    ({"LC_ALL": "C", "PYTHONIOENCODING": "latin-1"}, 0, b"\xfc\n"),
    ({"LANG": "C", "PYTHONUTF8": "0"}, 0, "ü\n".encode()),      # LC_CTYPE made UTF-8
    ({"LC_ALL": "C", "PYTHONUTF8": "0"}, 255, b""),             # the user's choice: ASCII
])
def test_text_io_under_any_locale(box, env, status, out):
    self_contained(box, "print('\\u00fc')")
    base = {k: v for k, v in box.env.items() if not k.startswith("LC_") and k != "LANG"}
    result = run_hidden(box, dict(base, **env))
    assert (result.returncode, result.stdout) == (status, out), result.stderr
    if status:
        assert b"UnicodeEncodeError" in result.stderr


# The programs the tests above run packed, by their script's file name.
PACKED = {"outer.py": OUTER, "inner.py": INNER, "server.py": PROGRAM,
          "yamlext.py": EXTENSION_MEMBER}
