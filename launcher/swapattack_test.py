"""The swap attack of swapattack.py, run briefly against the built launcher, by a real user."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import testkit

SCRIPT = Path(__file__).resolve().parent / "swapattack.py"
STARTS = 150  # per place; `swapattack.py --starts 10000` for the long run


@pytest.fixture
def attacker():
    """A system user made for this test alone, removed afterwards."""
    if shutil.which("useradd") is None:
        testkit.unavailable("useradd is missing (scripts/install-deps: passwd)")
    name = f"zokswap{os.getpid()}"
    made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                           "/usr/sbin/nologin", name], capture_output=True)
    if made.returncode != 0:
        testkit.unavailable(f"cannot make a user: {made.stderr.decode().strip()}")
    yield name
    subprocess.run(["userdel", name], capture_output=True)


@pytest.mark.slow
def test_no_start_loads_a_library_swapped_in_by_another_user(launcher, attacker):
    result = testkit.run([sys.executable, SCRIPT, "--launcher", launcher, "--attacker", attacker,
                          "--starts", str(STARTS)], timeout=600)
    lines = testkit.text_lines(result.stdout)
    assert result.returncode == 0, (lines, result.stderr)
    assert [line.split(":")[0] for line in lines] == ["home", "xdg", "tmpdir"], lines
    for line in lines:
        assert f": 0 of {STARTS} starts loaded the planted library" in line, lines
        # Every start ran the program or refused with one line: none failed otherwise.
        assert line.endswith("failed 0)"), lines
