"""Fixtures for the launcher's end-to-end tests: packages around build/launcher, run for real."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

import testkit  # noqa: E402


@pytest.fixture(scope="session")
def launcher():
    """The built launcher; the whole suite skips (fails under CI) without it."""
    return testkit.require_launcher()


@pytest.fixture
def box(tmp_path, launcher):
    """A PackageBox: home directory and private TMPDIR for one package."""
    return testkit.PackageBox(tmp_path, launcher)


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes several seconds (valgrind, chroot); still runs by default")
