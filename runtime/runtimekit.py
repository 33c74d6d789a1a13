"""Fixtures for the import runtime's tests.

The semantic tests run the real import hook the way the launcher installs it,
without the launcher: a subprocess of Debian's interpreter started with -I -S
cuts sys.path down to the "executable"'s directory, executes `iu` and then
`archive` as modules, appends the archive path entry "<file>?<offset>" for a
compressed module archive lying inside a larger file, and runs the bootstrap
scripts and then the test's script in __main__.
"""

import ast
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

RUNTIME = Path(__file__).resolve().parent
TOOLS = RUNTIME.parent / "tools"
PYTHON = "/usr/bin/python3"
STDLIB = Path("/usr/lib/python3.11")
TIMEOUT = 30

sys.path.insert(0, str(RUNTIME))
sys.path.insert(1, str(TOOLS))

import archivewriter  # noqa: E402  (needs TOOLS on sys.path)
import collect  # noqa: E402

# Bytes around the archive inside the fake executable: the reader must find
# the archive by its offset and never read what follows its TOC.
EXE_PREFIX = b"\x7fELF" + bytes(4092)
EXE_SUFFIX = b"TRAILING-BYTES\x0c\x0b\x0a\x0b\x0e" * 16

# Stands in for the launcher's run_package: module entries, archive path
# entry, the bootstrap scripts in __main__ (the runtime's in the packer's
# order), then the program through the runner.  Names start with "_drv" so
# that the scripts run in this namespace do not trip over them.
DRIVER = r'''
import sys
_drv_runtime, _drv_dirs, _drv_entry, _drv_script, _drv_frozen = sys.argv[1:6]
sys.path[:] = _drv_dirs.split(":")
if _drv_frozen:
    sys.frozen = _drv_frozen
for _drv_name in %(modules)r:
    _drv_path = _drv_runtime + "/" + _drv_name + ".py"
    with open(_drv_path, "rb") as _drv_f:
        _drv_code = compile(_drv_f.read(), _drv_path, "exec")
    _drv_mod = type(sys)(_drv_name)
    _drv_mod.__file__ = _drv_path
    sys.modules[_drv_name] = _drv_mod
    exec(_drv_code, _drv_mod.__dict__)
if _drv_entry:
    sys.path.append(_drv_entry)
_drv_runner = sys.modules.pop("_pymain")
_drv_scripts = [_drv_runtime + "/" + _drv_name + ".py" for _drv_name in %(scripts)r]
for _drv_path in _drv_scripts:
    with open(_drv_path, "rb") as _drv_f:
        exec(compile(_drv_f.read(), _drv_path, "exec"), globals())
# The program, handed to the runner as the launcher hands it.
with open(_drv_script, "rb") as _drv_f:
    _drv_source = _drv_f.read()
raise SystemExit(_drv_runner.main(compile(_drv_source, _drv_script, "exec"), _drv_source,
                                  _drv_script))
''' % {"modules": collect.RUNTIME_MODULES, "scripts": collect.BOOTSTRAP_SCRIPTS}


def module_name(relpath: str) -> str:
    """Return the dotted module name of a source file's relative path."""
    parts = relpath[:-len(".py")].split("/")
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def write_tree(root: Path, files: dict) -> Path:
    """Write files {relative path: source text or Path to copy} below root."""
    for rel, content in files.items():
        target = root / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, Path):
            shutil.copyfile(content, target)
        else:
            target.write_text(content)
    return root


def build_archive(src: Path, files: dict, out: Path, level=9) -> Path:
    """Build a ZlibArchive of the files below src; return its path.

    Entries name the compiled file beside each source, which does not exist,
    so the writer compiles the sources; other files are data members, as the
    packer stores a package's data.
    """
    toc = [(module_name(rel), str(src / rel) + "c") for rel in sorted(files)
           if rel.endswith(".py")]
    toc += [("/" + rel, str(src / rel)) for rel in sorted(files) if not rel.endswith(".py")]
    archivewriter.ZlibArchiveWriter(level).build(str(out), toc)
    return out


class Package:
    """A fake executable with an archive inside, and the directory holding it."""

    def __init__(self, root: Path, archived: dict, beside: dict, level: int):
        self.root = root
        self.src = write_tree(root / "src", archived)
        self.pyz = build_archive(self.src, archived, root / "out1.pyz", level)
        self.dir = root / "app"
        self.dir.mkdir()
        write_tree(self.dir, beside)
        self.exe = self.dir / "prog"
        self.exe.write_bytes(EXE_PREFIX + self.pyz.read_bytes() + EXE_SUFFIX)
        self.entry = "%s?%d" % (self.exe, len(EXE_PREFIX))

    def run(self, script: str, frozen="", dirs=None, env=None, check=True):
        """Run `script` after the bootstrap; return the CompletedProcess.

        With check, a non-zero status fails the test with the child's stderr.
        """
        script_path = self.root / "script.py"
        script_path.write_text(script)
        driver = self.root / "driver.py"
        driver.write_text(DRIVER)
        dirs = ":".join(str(d) for d in (dirs or [self.dir]))
        flags = ["-S", "-s", "-B"] if env is not None else ["-I", "-S", "-B"]
        result = subprocess.run(
            [PYTHON, *flags, str(driver), str(RUNTIME), dirs, self.entry,
             str(script_path), frozen],
            cwd=self.root, env=env, stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=TIMEOUT)
        if check and result.returncode != 0:
            pytest.fail("script failed (%d):\n%s%s"
                        % (result.returncode, result.stdout, result.stderr))
        return result

    def values(self, script: str, **kw):
        """Run `script`, which prints one Python literal per line; return them."""
        out = self.run(script, **kw).stdout
        return [ast.literal_eval(line) for line in out.splitlines()]


def python_zip(path: Path) -> Path:
    """Write the packer's python311.zip (`encodings` compiled) to path; return it."""
    path.write_bytes(archivewriter.python_zip((STDLIB / "encodings").glob("*.py")))
    return path


def zip_start_env(zip_path: Path) -> dict:
    """Return an environment in which the interpreter starts from zip_path.

    The zip stands first on the start-up path, so `encodings` comes from it,
    as in a self-contained package.
    """
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(zip_path),
            "LC_ALL": "C.UTF-8"}
