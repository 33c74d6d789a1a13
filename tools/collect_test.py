"""Tests of the analysis that decides what a program needs (tools/collect.py).

Reading sources is tested on small snippets; the finder on small trees of
modules written to a temporary directory, searched instead of sys.path.
"""

import textwrap

import pytest

import collect


def sites_of(source, codecs=False):
    sites, found_codecs, names = collect.import_sites(textwrap.dedent(source).encode(), "m.py",
                                                      codecs)
    return {s.name or "." * s.level: s for s in sites}, found_codecs, names


# source, import name, expected flags (guarded, nested, main_only, dynamic)
SITES = [
    ("import a", "a", (False, False, False, False)),
    ("try:\n    import a\nexcept ImportError:\n    pass", "a", (True, False, False, False)),
    ("try:\n    import a\nexcept (OSError, ModuleNotFoundError):\n    pass", "a",
     (True, False, False, False)),
    ("try:\n    import a\nexcept KeyError:\n    pass", "a", (False, False, False, False)),
    ("def f():\n    import a", "a", (False, True, False, False)),
    ("class C:\n    import a", "a", (False, False, False, False)),
    ("if __name__ == '__main__':\n    import a", "a", (False, False, True, False)),
    ("if sys.platform == 'win32':\n    import a", "a", (True, False, False, False)),
    ("with contextlib.suppress(ImportError):\n    import a", "a", (True, False, False, False)),
    ("importlib.import_module('a')", "a", (False, False, False, True)),
    ("def f():\n    return __import__('a')", "a", (False, True, False, True)),
]


@pytest.mark.parametrize("source, name, flags", SITES)
def test_import_sites(source, name, flags):
    sites, _, _ = sites_of(source)
    site = sites[name]
    assert (site.guarded, site.nested, site.main_only, site.dynamic) == flags


def test_what_is_not_an_import_site():
    sites, _, _ = sites_of("""
        from typing import TYPE_CHECKING
        if TYPE_CHECKING:
            import only_for_typing
        importlib.import_module(computed)
        importlib.import_module(".rel", "elsewhere")
        """)
    assert set(sites) == {"typing"}


def test_fallbacks_name_what_they_stand_in_for():
    sites, _, _ = sites_of("""
        try:
            import fast
        except ImportError:
            import slow
        """)
    assert sites["slow"].fallback_for == (("fast", 0),) and not sites["fast"].fallback_for


def test_literal_codecs_and_global_names():
    _, codecs, names = sites_of("""
        import os.path as p, sys
        from x import y as z
        A = b = 1
        def f():
            global G
            "x".encode("shift_jis")
            open("f", encoding="big5")
        class K: pass
        """, codecs=True)
    assert codecs == {"shift_jis", "big5"}
    assert {"p", "sys", "z", "A", "b", "f", "G", "K"} <= names


@pytest.mark.parametrize("codec, module", [("shift_jis", "encodings.shift_jis"),
                                           ("SJIS", "encodings.shift_jis"),
                                           ("utf-8", "encodings.utf_8")])
def test_codec_module(codec, module):
    assert collect.codec_module(codec) == module


# --- the finder over a tree of modules -----------------------------------------------

TREE = {
    "main.py": """
        import used, pkg.sub
        try:
            import optional_absent
        except ImportError:
            pass
        import absent_everywhere
        """,
    "used.py": "def f():\n    import absent_in_function\n",
    "pkg/__init__.py": "from . import helper\n",
    "pkg/helper.py": "",
    "pkg/sub.py": "from .helper import name_not_module\n",
    "pkg/data/table.json": "{}",
    "pkg/notes.txt": "x",
}


@pytest.fixture
def tree(tmp_path):
    for rel, text in TREE.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return tmp_path


def collected(tree, **kw):
    collector = collect.Collector([str(tree), collect.STDLIB, collect.STDLIB + "/lib-dynload"],
                                  own_dirs=[tree], **kw)
    collector.finder.run_program(tree / "main.py", "the program")
    collector.settle()
    return collector.result(include_data=True)


def test_finder_reports_only_unconditional_misses(tree):
    result = collected(tree)
    # The program's own imports count wherever they stand.
    assert result.not_found == [("absent_everywhere", ["__main__"]),
                                ("absent_in_function", ["used"])]
    names = {name for name, *_ in result.modules}
    assert {"used", "pkg", "pkg.sub", "pkg.helper"} <= names


def test_package_data_is_taken_with_the_package(tree):
    data = {name: why for name, _, why in collected(tree).data}
    assert data == {"/pkg/data/table.json": "data of package pkg",
                    "/pkg/notes.txt": "data of package pkg"}


def test_reasons_name_the_importer(tree):
    reasons = {name: why for name, _, _, why in collected(tree).modules}
    assert reasons["used"] == "imported by __main__" and reasons["pkg.helper"] == \
        "imported by pkg"


def test_rules_take_members_by_pattern(tree):
    (tree / "pkg" / "AImagePlugin.py").write_text("")
    (tree / "pkg" / "BImagePlugin.py").write_text("")
    rules = [collect.Rule("pkg.sub", "plugins by name", ["pkg.*ImagePlugin"])]
    reasons = {name: why for name, _, _, why in collected(tree, rules=rules).modules}
    assert reasons["pkg.AImagePlugin"] == reasons["pkg.BImagePlugin"] == \
        "rule [pkg.sub]: plugins by name"


def test_rules_files_are_checked(tmp_path):
    good = tmp_path / "good.toml"
    good.write_text('["a.b"]\nwhy = "w"\nmodules = ["c", "{sysconfigdata}"]\n')
    rule, = collect.load_rules([good])
    assert rule.when == "a.b" and rule.modules[0] == "c" and \
        rule.modules[1].startswith("_sysconfigdata_")
    bad = tmp_path / "bad.toml"
    bad.write_text('["a"]\nmodule = ["c"]\n')
    with pytest.raises(collect.CollectError, match=r"\[a\] may hold only"):
        collect.load_rules([bad])


def test_the_shipped_rules_load():
    assert any(rule.when == "PIL.Image" for rule in collect.load_rules([collect.RULES_FILE]))


def test_only_the_resident_runtime_shadows_the_programs_modules(tmp_path):
    # iu and archive stay in sys.modules while the program runs; the program's
    # own modules of other runtime names (a script's, or _pymain, which leaves
    # sys.modules before the program starts) are importable and must go in.
    names = ["iu", "archive", "_pymain", "_mountzlib", "useUnicode", "_startmain"]
    (tmp_path / "main.py").write_text("".join(f"import {n}\n" for n in names))
    for name in names:
        (tmp_path / f"{name}.py").write_text("")
    packed = {name for name, *_ in collected(tmp_path).modules}
    assert packed & set(names) == {"_pymain", "_mountzlib", "useUnicode", "_startmain"}
