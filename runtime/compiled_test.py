"""Tests of the runtime's one compiled-file path: which compiled files the
archive builder and the directory owner refuse, and the reason each traces
under the verbose option."""

import ast
import marshal
import os
import subprocess

import pytest

import iu
from runtimekit import PYTHON, TOOLS

SOURCE = b"v = 'source'\n"
T = 1_700_000_000
CODE = marshal.dumps(compile("v = 'compiled'", "m.py", "exec"))


def header(magic=iu.MAGIC, flags=0, mtime=T, size=len(SOURCE)):
    return (magic + flags.to_bytes(4, "little") + (mtime & 0xFFFFFFFF).to_bytes(4, "little")
            + (size & 0xFFFFFFFF).to_bytes(4, "little"))


# Each case: the compiled file beside m.py (mtime T), whether the archive
# builder and the directory owner's loader use it, and the traced line.
CASES = [
    ("valid and fresh", header() + CODE, True, True, "# code object from '{pyc}'"),
    ("another interpreter's magic", header(magic=b"\0\0\r\n") + CODE, False, False,
     "# bad magic number in 'm': b'\\x00\\x00\\r\\n'"),
    ("header cut short", header()[:9], False, False,
     "# reached EOF while reading pyc header of 'm'"),
    ("unknown flags", header(flags=4) + CODE, False, False, "# invalid flags 4 in 'm'"),
    # The directory owner goes by the files' mtimes, the builder by the header.
    ("hash-based", header(flags=1) + CODE, False, True,
     "# '{pyc}' is hash-based; its source is compiled instead"),
    ("stale mtime", header(mtime=T - 1) + CODE, False, True, "# bytecode is stale for 'm'"),
    ("stale size", header(size=99) + CODE, False, True, "# bytecode is stale for 'm'"),
    ("damaged code", header() + b"\xff\xfe", False, False, "# bad marshal data in '{pyc}'"),
    ("not a code object", header() + marshal.dumps(42), False, False,
     "# Non-code object in '{pyc}'"),
]

PROBE = r"""
import io, os, sys
sys.path.insert(0, sys.argv[1])
import archivewriter, iu
for name in sys.argv[2:]:
    pyc = os.path.join(name, "m.pyc")
    sys.stderr, trace = io.StringIO(), sys.stderr
    try:
        used = (archivewriter._compiledcode("m", pyc) is not None,
                iu._loadcompiled(pyc, "m") is not None)
    finally:
        sys.stderr, trace = trace, sys.stderr
    print(repr((name, pyc, used, trace.getvalue().splitlines())))
"""


@pytest.fixture(scope="module")
def verdicts(tmp_path_factory):
    """{case name: (compiled path, (builder uses it, owner uses it), traced lines)}, from one -v run."""
    root = tmp_path_factory.mktemp("pyc")
    for i, (_, data, *_) in enumerate(CASES):
        case = root / str(i)
        case.mkdir()
        (case / "m.py").write_bytes(SOURCE)
        os.utime(case / "m.py", (T, T))
        (case / "m.pyc").write_bytes(data)
    result = subprocess.run([PYTHON, "-v", "-I", "-S", "-c", PROBE, str(TOOLS),
                             *(str(root / str(i)) for i in range(len(CASES)))],
                            capture_output=True, text=True, timeout=30, check=True)
    rows = [ast.literal_eval(line) for line in result.stdout.splitlines()]
    return {CASES[int(os.path.basename(name))][0]: rest for name, *rest in rows}


@pytest.mark.parametrize("name, builder, owner, traced", [(c[0], *c[2:]) for c in CASES],
                         ids=[c[0] for c in CASES])
def test_refusals_are_traced(verdicts, name, builder, owner, traced):
    pyc, used, lines = verdicts[name]
    assert used == (builder, owner)
    assert traced.format(pyc=pyc) in lines


def test_no_trace_without_the_verbose_option(tmp_path):
    (tmp_path / "m.pyc").write_bytes(header(magic=b"\0\0\r\n") + CODE)
    result = subprocess.run([PYTHON, "-I", "-S", "-c", PROBE, str(TOOLS), str(tmp_path)],
                            capture_output=True, text=True, timeout=30, check=True)
    assert ast.literal_eval(result.stdout)[2:] == ((False, False), [])
