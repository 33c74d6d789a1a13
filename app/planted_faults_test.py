"""The fuzzers find protocol faults: each of three faults is planted in a copy
of the code (never in the tree), and the fuzzers that must report it run on
the copy with the fixed budget that the clean code passes in `make test`.

- the TOC walk without its bounds check: the TOC fuzzer (launcher/toc_fuzz.cc);
- a request parser that no longer demands its NULs, and an ACK of a read
  taken without its window bound: the property tests and the wire fuzzer,
  each of them.
"""

import os
import shutil
import subprocess
import sys

import pytest

import testkit
from serverkit import APP, REPO

FUZZER = [sys.executable if sys.executable.startswith("/usr/bin/") else "/usr/bin/python3",
          str(APP / "wirefuzz.py")]

# Each fault: the file it is planted in, the text it takes out and what it puts there.
FAULTS = {
    "toc-walk-unbounded": ("launcher/toc.cc", """\
    if (size - position_ < kTocFixedSize) {
      position_ = size;
      return;
    }
""", ""),
    "request-without-nuls": ("app/tftp.py", """\
            if len(fields) < 3:
                raise _Malformed()
""", ""),
    "ack-beyond-the-window": ("app/tftp.py", """\
            if taken >= self.top - self.base:
                return False  # no block of the window: a repeat, or a lie
""", ""),
}

# The property test that must fail for each Python fault.
PROPERTY = {
    "request-without-nuls": "test_any_first_datagram_gets_what_the_protocol_says",
    "ack-beyond-the-window": "test_read_with_a_faulty_peer",
}


def copy_with(fault, where):
    """Copy the folder that `fault` lives in below `where` and plant it there;
    returns the copy's folder."""
    path, old, new = FAULTS[fault]
    folder = (REPO / path).parent
    copy = where / folder.name
    shutil.copytree(folder, copy, ignore=shutil.ignore_patterns("__pycache__", "*.seed"))
    target = copy / os.path.basename(path)
    text = target.read_text()
    assert text.count(old) == 1, f"{fault}: the code it changes is no longer in {path}"
    target.write_text(text.replace(old, new))
    return copy


def test_the_toc_fuzzer_finds_a_walk_without_its_bounds_check(tmp_path):
    if shutil.which("clang++") is None:
        testkit.unavailable("clang++ is not installed (scripts/install-deps)")

    def fuzz(launcher, name):
        build = [str(x) for x in ["clang++", "-std=c++17", "-g", "-O1",
                                  "-fsanitize=fuzzer,address,undefined", f"-I{launcher.parent}",
                                  launcher / "toc.cc", launcher / "toc_fuzz.cc",
                                  "-o", tmp_path / f"{name}_fuzz"]]
        made = subprocess.run(build, capture_output=True, text=True, timeout=300)
        if made.returncode and "clang_rt.fuzzer" in made.stderr:
            testkit.unavailable(f"clang++ cannot build a libFuzzer target: {made.stderr[-300:]}")
        assert made.returncode == 0, made.stderr
        corpus = tmp_path / f"{name}-corpus"
        corpus.mkdir()
        return subprocess.run([str(tmp_path / f"{name}_fuzz"), "-runs=100000", "-seed=1",
                               f"-artifact_prefix={tmp_path}/", str(corpus),
                               str(REPO / "launcher/seeds/toc")],
                              capture_output=True, text=True, timeout=300)

    clean = tmp_path / "clean"
    clean.mkdir()
    shutil.copytree(REPO / "launcher", clean / "launcher",
                    ignore=shutil.ignore_patterns("__pycache__", "seeds"))
    assert fuzz(clean / "launcher", "clean").returncode == 0
    planted = copy_with("toc-walk-unbounded", tmp_path / "planted")
    found = fuzz(planted, "planted")
    assert found.returncode != 0 and "AddressSanitizer" in found.stderr, found.stderr[-2000:]


@pytest.mark.parametrize("fault", list(PROPERTY))
def test_the_property_tests_find_each_python_fault(fault, tmp_path):
    app = copy_with(fault, tmp_path)
    env = dict(os.environ, TFTP_PROPS_SHRINK="0")
    env.pop("TFTP_PROPS_EXAMPLES", None)  # the budget of `make test`
    done = subprocess.run([FUZZER[0], "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider",
                           str(app / "tftp_props_test.py"), "-k", PROPERTY[fault]],
                          cwd=app, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 1 and " failed" in done.stdout, done.stdout[-3000:]


@pytest.mark.parametrize("fault", list(PROPERTY))
def test_the_wire_fuzzer_finds_each_python_fault(fault, tmp_path):
    # The budget of the brief run in wirefuzz_test, which the clean server passes.
    app = copy_with(fault, tmp_path)
    server = f"{FUZZER[0]} {app / 'configserver.py'}"
    done = subprocess.run(FUZZER + ["--server", server, "--seed", "15", "--sessions", "400",
                                    "--batch", "200", "--parallel", "32", "--seconds", "60",
                                    "--findings", str(tmp_path / "findings")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "FINDING: session" in done.stdout, done.stdout[-3000:]
