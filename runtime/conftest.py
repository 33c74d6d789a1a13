"""Fixtures of the import runtime's tests; the helpers they use live in runtimekit."""

import pytest

from runtimekit import Package


@pytest.fixture
def make_package(tmp_path):
    """Return a factory: make_package(archived, beside=None, level=9) -> Package."""
    count = [0]

    def make(archived, beside=None, level=9):
        count[0] += 1
        root = tmp_path / ("pkg%d" % count[0])
        root.mkdir()
        return Package(root, archived, beside or {}, level)
    return make
