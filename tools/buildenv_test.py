"""Tests for buildenv's interpreter options and the key its build is cached under."""

import pytest

import buildenv


@pytest.fixture
def no_source(monkeypatch, tmp_path):
    # The key reads the source's version, module setup and profile tests;
    # stand-ins keep the test off the network and the build system.
    monkeypatch.setattr(buildenv, "python_source", lambda: tmp_path)
    monkeypatch.setattr(buildenv, "source_version", lambda: "3.11.2-test")
    monkeypatch.setattr(buildenv, "setup_local", lambda source: "*static*\n")
    monkeypatch.setattr(buildenv, "profile_tests", lambda source: ["test_re"])


@pytest.mark.parametrize("flavour", sorted(buildenv.FLAVOURS))
def test_the_cache_key_does_not_depend_on_the_number_of_jobs(no_source, monkeypatch, flavour):
    keys = set()
    for jobs in (2, 16):
        monkeypatch.setattr(buildenv, "JOBS", jobs)
        options = buildenv.python_options(flavour)
        assert not any("{jobs}" in option for option in options)
        keys.add(buildenv.python_path(flavour))
    assert len(keys) == 1


def test_flavours_have_keys_of_their_own(no_source):
    paths = {buildenv.python_path(flavour) for flavour in buildenv.FLAVOURS}
    assert len(paths) == len(buildenv.FLAVOURS)


def test_the_profile_run_is_part_of_the_key(no_source, monkeypatch):
    before = buildenv.python_path("pgo")
    monkeypatch.setattr(buildenv, "profile_tests", lambda source: ["test_re", "test_json"])
    assert buildenv.python_path("pgo") != before


def test_link_time_optimisation_runs_as_many_pieces_as_jobs(monkeypatch):
    monkeypatch.setattr(buildenv, "JOBS", 3)
    options = buildenv.python_options("lto")
    assert "CFLAGS_NODIST=-flto=3 -ffat-lto-objects -fno-semantic-interposition" in options
    assert "LDFLAGS_NOLTO=-fno-lto" in options


def test_an_unknown_flavour_is_refused():
    with pytest.raises(buildenv.BuildError, match="unknown interpreter flavour 'fast'"):
        buildenv.python_options("fast")


def test_the_profile_run_is_cpythons_training_set_less_what_fails_here(tmp_path):
    (tmp_path / "Lib/test/libregrtest").mkdir(parents=True)
    (tmp_path / "Lib/test/libregrtest/pgo.py").write_text(
        "# Set of tests run by default if --pgo is specified.\n"
        "PGO_TESTS = [\n    'test_array',\n    'test_embed',\n    'test_re',\n"
        "    'test_sqlite3',\n]\n\ndef setup_pgo_tests(ns):\n    pass\n")
    assert buildenv.profile_tests(tmp_path) == ["test_array", "test_re"]
