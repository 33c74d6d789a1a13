"""_pymain's functions, called in this process.

How the whole of it runs (through the launcher, against python3) is in
python3_test.py; here are the decisions its functions make.
"""

import sys
import types

import pytest

import _pymain


def _raise(error):
    def run():
        raise error
    return run


@pytest.mark.parametrize("run, status, last_line", [
    (lambda: None, 0, None),
    (_raise(ValueError("boom")), 1, "ValueError: boom"),
    (_raise(KeyboardInterrupt()), _pymain._SIGINT_DEATH, "KeyboardInterrupt"),
], ids=["returns", "error", "keyboard interrupt"])
def test_finish_gives_python3s_status_and_traceback(capsys, run, status, last_line):
    assert _pymain.finish(run) == status
    err = capsys.readouterr().err.splitlines()
    if last_line is None:
        assert err == []
    else:
        assert err[0] == "Traceback (most recent call last):" and err[-1] == last_line
        # Only the frame that raised: none of the runner's own.
        assert [line for line in err if line.startswith("  File ")] == [
            line for line in err if line.startswith("  File ") and "in run" in line]


def test_finish_leaves_system_exit_to_the_caller():
    with pytest.raises(SystemExit) as raised:
        _pymain.finish(_raise(SystemExit(4)))
    assert raised.value.code == 4


def test_command_line_messages(capsys, monkeypatch):
    monkeypatch.setattr(sys, "orig_argv", ["/opt/bin/.python3-x", "-Z"])
    assert _pymain.usageerror("Unknown option: -Z") == 2
    assert capsys.readouterr().err.splitlines() == [
        "Unknown option: -Z",
        "usage: /opt/bin/.python3-x [option] ... [-c cmd | -m mod | file | -] [arg] ...",
        "Try `python -h' for more information."]
    monkeypatch.setattr(_pymain, "_options", {"version": 2})
    assert _pymain.printversion(None) == 0
    assert capsys.readouterr().out == "Python %s\n" % sys.version


class Manager:
    """Stands for the import manager: findcode by a table of names."""

    def __init__(self, modules):
        self.modules = modules

    def findcode(self, name):
        return self.modules.get(name)


def module(name, package=False, code=True):
    mod = types.ModuleType(name)
    if package:
        mod.__path__ = []
    if code:
        mod.__co__ = compile("", name, "exec")
    return mod


@pytest.mark.parametrize("modules, name, found", [
    ({"m": module("m")}, "m", "m"),
    ({"p": module("p", True), "p.__main__": module("p.__main__")}, "p", "p.__main__"),
    ({}, "nosuch", "No module named nosuch"),
    ({"p": module("p", True)}, "p",
     "No module named p.__main__; 'p' is a package and cannot be directly executed"),
    ({"p.__main__": module("p.__main__", True)}, "p.__main__",
     "Cannot use package as __main__ module"),
    ({"x": module("x", code=False)}, "x", "No code object available for x"),
], ids=["module", "package", "missing", "package without __main__", "__main__ package",
        "no code"])
def test_findmain_finds_what_python3_m_runs(monkeypatch, modules, name, found):
    monkeypatch.setattr(sys, "importManager", Manager(modules), raising=False)
    result = _pymain.findmain(name)
    assert (result if isinstance(result, str) else result.__name__) == found


def test_the_builtins_site_would_add_are_there_and_left_alone_when_set(monkeypatch):
    import builtins
    monkeypatch.setattr(builtins, "credits", "mine", raising=False)
    for name in ("exit", "quit", "copyright", "license", "help"):
        monkeypatch.delattr(builtins, name, raising=False)
    _pymain.setbuiltins()
    assert builtins.credits == "mine"
    assert str(builtins.exit) == "Use exit() or Ctrl-D (i.e. EOF) to exit"
    assert repr(builtins.license) == "See https://www.python.org/psf/license/"
    assert type(builtins.help).__name__ == "_Helper"
