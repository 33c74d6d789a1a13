"""Tests of reading one module's source (tools/pysource.py), on small snippets."""

import sys
import textwrap

import pytest

import pysource


def read(source, main=False):
    return pysource.read(textwrap.dedent(source).encode(), "m.py", main)


def sites_of(source, main=False):
    return {s.name or "." * s.level: s for s in read(source, main).sites}


FLAGS = ("guarded", "nested", "main_only", "dynamic", "conditional", "probe")

# source, import name, the FLAGS that are set
SITES = [
    ("import a", "a", ""),
    ("try:\n    import a\nexcept ImportError:\n    pass", "a", "guarded"),
    ("try:\n    import a\nexcept (OSError, ModuleNotFoundError):\n    pass", "a", "guarded"),
    ("try:\n    import a\nexcept KeyError:\n    pass", "a", ""),
    ("def f():\n    import a", "a", "nested"),
    ("class C:\n    import a", "a", ""),
    ("if __name__ == '__main__':\n    import a", "a", "main_only"),
    ("with contextlib.suppress(ImportError):\n    import a", "a", "guarded conditional"),
    ("with open('f'):\n    import a", "a", ""),
    ("importlib.import_module('a')", "a", "dynamic"),
    ("def f():\n    return __import__('a')", "a", "nested dynamic"),
    ("spec = importlib.util.find_spec('a')", "a", "guarded dynamic probe"),
    ("for x in y:\n    import a", "a", "conditional"),
    ("if y:\n    import a", "a", "conditional"),
    # A test of the platform this machine cannot decide makes both branches optional.
    ("from .compat import IS_WINDOWS\nif IS_WINDOWS:\n    import a", "a", "guarded conditional"),
    ("from six import PY2\nif PY2:\n    pass\nelse:\n    import a", "a", "guarded conditional"),
    # So does a flag that an optional import sets.
    ("try:\n    import x\n    HAS_X = True\nexcept ImportError:\n    HAS_X = False\n"
     "if HAS_X:\n    from a import y", "a", "guarded conditional"),
    # Tests this machine decides leave the branch that runs here unconditional.
    ("import sys\nif sys.version_info >= (3, 8):\n    import a\nelse:\n    import b", "a", ""),
    ("import os\nif os.name == 'nt':\n    import b\nelse:\n    import a", "a", ""),
    ("import sys as _sys\nif not _sys.platform.startswith('win'):\n    import a", "a", ""),
    ("import sys\nPY3 = sys.version_info[0] == 3\nif PY3:\n    import a", "a", ""),
    ("from sys import platform\nif platform == 'linux' and sys.maxsize > 2**32:\n    import a",
     "a", ""),
]


@pytest.mark.parametrize("source, name, flags", SITES)
def test_import_sites(source, name, flags):
    site = sites_of(source)[name]
    assert {f for f in FLAGS if getattr(site, f)} == set(flags.split())


# Code that never runs here: typing-only, other systems, other Python versions.
NOT_SITES = [
    "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import a",
    "import sys\nif sys.platform == 'win32':\n    import a",
    "import sys\n_mswindows = (sys.platform == 'win32')\nif _mswindows:\n    import a",
    "import os\nif os.name == 'nt' or sys.platform == 'cygwin':\n    import a",
    "import sys\nif sys.version_info < (3,):\n    import a",
    "import sys\nif sys.version_info.major == 2:\n    import a",
    "_names = sys.builtin_module_names\nif 'nt' in _names:\n    import a",
    "import platform\nif platform.system() == 'Windows':\n    import a",
    "import sys\nif sys.platform != 'linux':\n    import a",
    # Computed names, and names relative to another package, are lookups, not imports.
    "importlib.import_module(computed)",
    "importlib.import_module('.rel', 'elsewhere')",
]


@pytest.mark.parametrize("source", NOT_SITES)
def test_code_that_cannot_run_here_holds_no_import(source):
    assert "a" not in sites_of(source) and "rel" not in sites_of(source)


def test_the_programs_main_block_is_its_code():
    source = "if __name__ == '__main__':\n    import a\n    a.run()\n"
    assert not sites_of(source, main=True)["a"].main_only
    assert "run" in read(source, main=True).units[0].names
    assert "run" not in read(source).units[0].names


def test_fallbacks_name_what_they_stand_in_for():
    sites = sites_of("""
        try:
            import fast
        except ImportError:
            import slow
        """)
    assert sites["slow"].fallback_for == (("fast", 0),) and not sites["fast"].fallback_for


def test_names_in_a_loop_over_texts_are_imports():
    sites = sites_of("""
        for package in ("urllib3", "idna"):
            __import__(package)
        """)
    assert sites["urllib3"].dynamic and sites["idna"].dynamic


# --- units: what a function's imports wait for ---------------------------------------

def unit_of(source, name):
    module = read(source)
    site = next(s for s in module.sites if s.name == name)
    return module.units[site.unit]


# source, import name, (names that call its unit, live anyway, function)
UNITS = [
    ("import a", "a", (set(), True, "")),
    ("def popen():\n    import a", "a", ({"popen"}, False, "popen")),
    ("class Popen:\n    def communicate(self):\n        def inner():\n            import a",
     "a", ({"communicate"}, False, "Popen.communicate")),
    ("@functools.cache\ndef f():\n    import a", "a", ({"f"}, True, "f")),
    ("class C:\n    def __enter__(self):\n        import a", "a",
     ({"__enter__"}, True, "C.__enter__")),
    ("class E(enum.Enum):\n    def _missing_(cls, v):\n        import a", "a",
     ({"_missing_"}, False, "E._missing_")),
    # A module's __getattr__ serves each attribute in a branch of its own.
    ("def __getattr__(name):\n    if name == 'OpenWrapper':\n        import a\n"
     "    raise AttributeError(name)", "a", ({"OpenWrapper"}, False, "__getattr__")),
    ("def __getattr__(name):\n    if name in ('X', 'Y'):\n        import a", "a",
     ({"X", "Y"}, False, "__getattr__")),
    ("def __getattr__(name):\n    import a", "a", ({"__getattr__"}, True, "__getattr__")),
]


@pytest.mark.parametrize("source, name, expected", UNITS)
def test_units(source, name, expected):
    unit = unit_of(source, name)
    assert (set(unit.triggers), unit.always, unit.function) == expected


def test_names_the_code_uses():
    module = read("""
        import os
        __all__ = ["exported"]
        __all__.append("also_exported")
        x = os.popen
        getattr(handler, "by_text")()
        getattr(self, "do_" + command)
        getattr(self, f"visit_{kind}")
        def f():
            helper()
        """)
    top, f = module.units[0], module.units[1]
    assert {"popen", "os", "by_text", "x"} - {"x"} <= top.names
    assert not {"exported", "also_exported", "helper", "x"} & top.names
    assert top.prefixes == {"do_", "visit_"} and f.names == {"helper"}


# --- lookups by computed name --------------------------------------------------------

# source, (call, literal start, level, package scanned)
LOOKUPS = [
    ("importlib.import_module('docutils.writers.' + name)",
     ("import_module", "docutils.writers.", 0, "")),
    ("from importlib import import_module\nimport_module(f'sqlalchemy.dialects.{name}')",
     ("import_module", "sqlalchemy.dialects.", 0, "")),
    ("__import__('pkg.%s' % name)", ("__import__", "pkg.", 0, "")),
    ("importlib.import_module('.' + name, __package__)", ("import_module", "", 1, "")),
    ("__import__(name, globals(), locals(), level=1)", ("__import__", "", 1, "")),
    ("importlib.import_module(name)", ("import_module", "", 0, "")),
    ("importlib.import_module(f'{__name__}.{name}')", ("import_module", "", 1, "")),
    ("__import__(__name__ + '.' + name)", ("__import__", "", 1, "")),
    ("import pkgutil\nfor m in pkgutil.iter_modules(__path__):\n    pass",
     ("iter_modules", "", 1, "")),
    ("import pkgutil, mypkg.plugins as p\npkgutil.walk_packages(p.__path__)",
     ("walk_packages", "", 0, "mypkg.plugins")),
]


@pytest.mark.parametrize("source, expected", LOOKUPS)
def test_lookups(source, expected):
    lookup, = read(source).lookups
    assert (lookup.call, lookup.prefix, lookup.level, lookup.package) == expected


def test_literal_codecs_and_global_names():
    module = read("""
        import os.path as p, sys
        from x import y as z
        A = b = 1
        def f():
            global G
            "x".encode("shift_jis")
            open("f", encoding="big5")
            codecs.decode(data, "rot13")
        class K: pass
        """)
    assert module.codecs == {"shift_jis", "big5", "rot13"}
    assert {"p", "sys", "z", "A", "b", "f", "G", "K"} <= module.globalnames


def test_platform_facts_are_this_machines():
    # The decided branches assume the packer runs where the program will: Linux, this Python.
    assert sys.platform == "linux"
    assert "a" in sites_of(f"import sys\nif sys.version_info[:2] == {sys.version_info[:2]}:\n"
                           "    import a")
