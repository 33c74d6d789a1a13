"""Tests for buildenv's interpreter options and the key its build is cached under."""

import shlex
import subprocess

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


# --- what the flavours' compiler flags do ------------------------------------------
#
# A library of two files built with a flavour's flags, by this machine's gcc:
# `entry` calls `helper` (same file) and `other` (the other file), both
# exported.  A call that may be interposed goes through the PLT, which costs
# every call between the interpreter's own functions.

LIBRARY = {
    "a.c": "int other(int x);\n"
           "int helper(int x) { return x * 3 + 1; }\n"
           "int entry(int x) { return helper(x) + other(x); }\n",
    "b.c": "int other(int x) { return x ^ 5; }\n",
    "main.c": "int entry(int x);\nint main(void) { return entry(2) == 14 ? 0 : 1; }\n",
}

# flavour: the own functions that `entry` calls through the PLT
PLT_CALLS = {
    "plain": {"helper", "other"},
    "nosi": {"other"},
    "lto": set(),
    "pgo": set(),
}


def build_flags(flavour) -> dict:
    """Return the flavour's CFLAGS_NODIST, LDFLAGS_NODIST and LDFLAGS_NOLTO as argument lists."""
    options = dict(o.split("=", 1) for o in buildenv.python_options(flavour, jobs=3) if "=" in o)
    return {name: shlex.split(options.get(name, ""))
            for name in ("CFLAGS_NODIST", "LDFLAGS_NODIST", "LDFLAGS_NOLTO")}


def gcc(*args, cwd):
    result = subprocess.run(["gcc", *args], cwd=cwd, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


@pytest.fixture
def library_sources(tmp_path):
    for name, text in LIBRARY.items():
        (tmp_path / name).write_text(text)
    return tmp_path


@pytest.mark.parametrize("flavour", sorted(buildenv.FLAVOURS))
def test_own_calls_go_through_the_plt_only_where_the_flavour_allows(library_sources, flavour):
    flags = build_flags(flavour)
    gcc("-O2", "-fPIC", *flags["CFLAGS_NODIST"], "-c", "a.c", "b.c", cwd=library_sources)
    gcc("-O2", "-shared", *flags["LDFLAGS_NODIST"], "a.o", "b.o", "-o", "liblib.so",
        cwd=library_sources)
    relocations = subprocess.run(["readelf", "-rW", library_sources / "liblib.so"],
                                 capture_output=True, text=True, check=True).stdout
    slots = {line.split()[4] for line in relocations.splitlines()
             if "JUMP_SLOT" in line and len(line.split()) > 4}
    assert slots & {"helper", "other"} == PLT_CALLS[flavour]

    # The build's own helper programs link without link-time optimisation,
    # from the same objects.
    gcc("-O2", *flags["LDFLAGS_NOLTO"], "main.c", "a.o", "b.o", "-o", "helper-program",
        cwd=library_sources)
    assert subprocess.run([library_sources / "helper-program"]).returncode == 0
