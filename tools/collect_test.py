"""Tests of the analysis that decides what a program needs (tools/collect.py).

The finder runs over small trees written to a temporary directory and
searched instead of sys.path: the program in src/, libraries with their
distribution metadata in site-packages/, then the standard library.
"""

import textwrap

import pytest

import collect

# Two distributions: "a" (package liba) and "b" (package libb).
LIBRARIES = {
    "site-packages/a-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: a\nVersion: 1.0\n",
    "site-packages/a-1.0.dist-info/top_level.txt": "liba\n",
    "site-packages/b-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: b\nVersion: 1.0\n",
    "site-packages/b-1.0.dist-info/top_level.txt": "libb\n",
    "site-packages/libb/__init__.py": "",
    "site-packages/libheavy.py": "",
    "site-packages/libwin.py": "",
    "site-packages/libmain.py": "",
}


def write_tree(root, files):
    for rel, text in {**LIBRARIES, **files}.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


def collected(root, files=None, rules=(), **kw):
    """Collect src/main.py of the tree at root (written from `files` first)."""
    if files is not None:
        write_tree(root, files)
    search = [str(root / "src"), str(root / "site-packages"), collect.STDLIB,
              collect.STDLIB + "/lib-dynload"]
    collector = collect.Collector(search, own_dirs=[root / "src"], rules=rules, **kw)
    collector.finder.run_program(root / "src" / "main.py", "the program")
    collector.settle()
    return collector.result(include_data=True)


def packed_names(result):
    return {name for name, *_ in result.modules} | {name for name, *_ in result.extensions}


# --- what goes in, what is missing, and how much that matters ------------------------

LIBA = "site-packages/liba/__init__.py"

# case: (files, packed, not packed, {missing module: severity}, optional packages)
CASES = {
    # An import every run makes is an error; an optional one is not even listed.
    "needed": ({"src/main.py": "import absent_x\n"}, set(), set(), {"absent_x": "error"}, []),
    "guarded": ({"src/main.py": "try:\n    import absent_x\nexcept ImportError:\n    pass\n"},
                set(), set(), {}, []),
    "conditional": ({"src/main.py": "import sys\nif sys.argv[1:]:\n    import absent_x\n"},
                    set(), set(), {"absent_x": "warning"}, []),
    "own-function": ({"src/main.py": "def later():\n    import absent_x\n"}, set(), set(),
                     {"absent_x": "warning"}, []),
    # A library's imports weigh as much as the road to the library.
    "library-needed": ({"src/main.py": "import liba\n", LIBA: "import absent_x\n"},
                       {"liba"}, set(), {"absent_x": "error"}, []),
    "library-in-function": ({"src/main.py": "def later():\n    import liba\n",
                             LIBA: "import absent_x\n"}, {"liba"}, set(),
                            {"absent_x": "warning"}, []),
    "library-optional": ({"src/main.py": "try:\n    import liba\nexcept ImportError:\n"
                                         "    pass\n", LIBA: "import absent_x\n"},
                         {"liba"}, set(), {}, []),
    # Inside its functions, a library's missing imports of other libraries are its
    # own business; of its own modules, they will fail.
    "library-conditional": ({"src/main.py": "import liba\n",
                             LIBA: "from .flags import HAVE_C\nif HAVE_C:\n    import absent_x\n",
                             "site-packages/liba/flags.py": "HAVE_C = False\n"},
                            {"liba"}, set(), {}, []),
    "library-function": ({"src/main.py": "import liba\nliba.f()\n",
                          LIBA: "def f():\n    import absent_x\n    import liba.gone\n"},
                         {"liba"}, set(), {"liba.gone": "warning"}, []),
    # Branches for other systems and versions, and a library's __main__ block, never run.
    "dead-branches": ({"src/main.py": "import liba\n",
                       LIBA: """
                           import sys
                           if sys.platform == "win32":
                               import libwin
                           if sys.version_info < (3,):
                               import ConfigParser
                           if __name__ == "__main__":
                               import libmain
                           """}, {"liba"}, {"libwin", "libmain"}, {}, []),
    "programs-main-block": ({"src/main.py": "if __name__ == '__main__':\n    import libmain\n"},
                            {"libmain"}, set(), {}, []),
    # A library function's imports go in once the program can call it.
    "uncalled": ({"src/main.py": "import liba\n", LIBA: "def popen():\n    import libheavy\n"},
                 {"liba"}, {"libheavy"}, {}, []),
    "called": ({"src/main.py": "import liba\nliba.popen()\n",
                LIBA: "def popen():\n    import libheavy\n"}, {"liba", "libheavy"}, set(), {},
               []),
    "called-indirectly": ({"src/main.py": "import liba\nliba.run()\n",
                           LIBA: "def run():\n    _helper()\ndef _helper():\n"
                                 "    import libheavy\n"}, {"libheavy"}, set(), {}, []),
    "getattr-unused": ({"src/main.py": "import liba\n",
                        LIBA: "def __getattr__(name):\n    if name == 'Heavy':\n"
                              "        import libheavy\n"}, {"liba"}, {"libheavy"}, {}, []),
    "getattr-used": ({"src/main.py": "import liba\nliba.Heavy\n",
                      LIBA: "def __getattr__(name):\n    if name == 'Heavy':\n"
                            "        import libheavy\n"}, {"libheavy"}, set(), {}, []),
    # Another distribution imported inside a library function waits until something
    # imports it at module level.
    "other-distribution": ({"src/main.py": "import liba\nliba.pandas()\n",
                            LIBA: "def pandas():\n    import libb\n"},
                           {"liba"}, {"libb"}, {}, ["libb"]),
    "other-distribution-imported": ({"src/main.py": "import liba\nimport libb\nliba.pandas()\n",
                                     LIBA: "def pandas():\n    import libb\n"},
                                    {"liba", "libb"}, set(), {}, []),
    "asks-for-other-distribution": ({"src/main.py": "import liba\n",
                                     LIBA: "import importlib.util\nHAVE_B = "
                                           "importlib.util.find_spec('libb') is not None\n"},
                                    {"liba"}, {"libb"}, {}, ["libb"]),
    # The codecs' own imports go in once a codec is named.
    "codec-named": ({"src/main.py": "print('x'.encode('idna'))\n"}, {"stringprep"}, set(),
                    {}, []),
    "codec-unnamed": ({"src/main.py": "print('x')\n"}, set(), {"stringprep", "bz2"}, {}, []),
}


@pytest.mark.parametrize("case", CASES)
def test_collector(tmp_path, case):
    files, packed, absent, missing, optional = CASES[case]
    result = collected(tmp_path, files)
    names = packed_names(result)
    assert packed <= names and not absent & names
    assert {m.name: m.severity for m in result.missing} == missing
    assert [top for top, *_ in result.optional] == optional


def test_missing_imports_say_where(tmp_path):
    result = collected(tmp_path, {"src/main.py": "import os\nimport absent_x\n",
                                  "src/other.py": "import absent_x\n"})
    assert [(m.name, m.where) for m in result.missing] == [("absent_x", ["main.py:2"])]
    result = collected(tmp_path, {"src/main.py": "import other\nimport absent_x\n"})
    assert result.missing[0].where == ["main.py:2", "other.py:1"]


def test_allowed_missing_modules_are_named_as_such(tmp_path):
    result = collected(tmp_path, {"src/main.py": "import absent_x\n"},
                       allow_missing=["absent_x"])
    assert [(m.name, m.severity) for m in result.missing] == [("absent_x", "allowed")]


def test_a_module_made_at_import_time_is_not_missing(tmp_path):
    # liba puts liba.virtual into sys.modules; trying the import finds it.
    result = collected(tmp_path, {
        "src/main.py": "import liba.virtual\n",
        LIBA: "import sys, types\nsys.modules['liba.virtual'] = types.ModuleType('v')\n"})
    assert not result.missing and "liba" in packed_names(result)


def test_optional_imports_say_where_and_how(tmp_path):
    result = collected(tmp_path, {"src/main.py": "import liba\nliba.pandas()\n",
                                  LIBA: "\n\ndef pandas():\n    import libb\n"})
    assert result.optional == [("libb", "liba/__init__.py:4", "inside a function")]
    assert ("libb", "optional: imported by liba, line 4, inside a function, and libb is "
            "imported by nothing else") in result.skipped


# --- plugins and lookups by computed name --------------------------------------------

PLUGINS = {
    "src/main.py": "import liba\n",
    LIBA: "import importlib\ndef load(name):\n    return importlib.import_module("
          "'liba.plugins.' + name)\nload('p1')\n",
    "site-packages/liba/plugins/__init__.py": "",
    "site-packages/liba/plugins/p1.py": "try:\n    import libb\nexcept ImportError:\n"
                                        "    libb = None\n",
    "site-packages/liba/plugins/p2.py": "",
}


def lookups_of(result):
    return [row for row in result.lookups if row[0].startswith("liba/")]


def test_a_lookup_that_may_fail_is_reported(tmp_path):
    result = collected(tmp_path, PLUGINS)
    assert lookups_of(result) == [("liba/__init__.py:3", "import_module() of a computed name: "
                                   "modules of liba.plugins, 0 of 2 packed", True)]


def test_a_rule_covers_a_plugin_namespace(tmp_path):
    # The rule packs every plugin; their optional imports of other distributions wait.
    rules = [collect.Rule("liba", "plugins by name", packages=["liba.plugins"])]
    result = collected(tmp_path, PLUGINS, rules=rules)
    assert {"liba.plugins.p1", "liba.plugins.p2"} <= packed_names(result)
    assert "libb" not in packed_names(result)
    assert result.optional == [("libb", "liba/plugins/p1.py:2",
                                "as an optional import of a plugin")]
    assert lookups_of(result) == [("liba/__init__.py:3", "import_module() of a computed name: "
                                   "modules of liba.plugins, 2 of 2 packed", False)]


def test_what_only_plugins_import_is_optional_until_code_imports_it(tmp_path):
    # p1 imports liba.helpers, which tries libb: optional while only a plugin needs
    # the helpers, and packed as python3 would import it once the program does.
    files = {**PLUGINS, "site-packages/liba/plugins/p1.py": "from liba import helpers\n",
             "site-packages/liba/helpers.py": "try:\n    import libb\nexcept ImportError:\n"
                                              "    libb = None\n"}
    rules = [collect.Rule("liba", "plugins by name", packages=["liba.plugins"])]
    assert "libb" not in packed_names(collected(tmp_path, files, rules))
    files["src/main.py"] = "import liba.helpers\n"
    assert "libb" in packed_names(collected(tmp_path, files, rules))


def test_what_a_plugin_tries_is_optional_all_the_way_down(tmp_path):
    # p1 tries a formatter, which needs libb: both are optional, so libb waits.
    files = {**PLUGINS,
             "site-packages/liba/plugins/p1.py": "try:\n    from liba import fmt\n"
                                                 "except ImportError:\n    fmt = None\n",
             "site-packages/liba/fmt.py": "import libb\n"}
    rules = [collect.Rule("liba", "plugins by name", packages=["liba.plugins"])]
    result = collected(tmp_path, files, rules)
    assert "liba.fmt" in packed_names(result) and "libb" not in packed_names(result)
    assert [top for top, *_ in result.optional] == ["libb"]


@pytest.mark.parametrize("main, packed", [("import liba\n", set()),
                                          ("import liba\nliba.sub1.f()\n", {"liba.sub1"})])
def test_a_package_that_imports_members_when_asked_packs_those_named(tmp_path, main, packed):
    files = {"src/main.py": main,
             LIBA: "import importlib\ndef __getattr__(name):\n"
                   "    return importlib.import_module(f'{__name__}.{name}')\n",
             "site-packages/liba/sub1.py": "", "site-packages/liba/sub2.py": ""}
    assert packed_names(collected(tmp_path, files)) & {"liba.sub1", "liba.sub2"} == packed


def test_what_entry_points_name_can_run(tmp_path):
    # A plugin's entry point names liba.hook: whoever loads it calls it by that name.
    files = {"src/main.py": "import liba\n", LIBA: "def hook():\n    import libheavy\n",
             "site-packages/a-1.0.dist-info/entry_points.txt": "[some.plugins]\nh = liba:hook\n"}
    assert "libheavy" in packed_names(collected(tmp_path, files))


def test_rules_take_members_by_pattern(tmp_path):
    files = {**PLUGINS, "site-packages/liba/plugins/AImagePlugin.py": "",
             "site-packages/liba/plugins/BImagePlugin.py": ""}
    rules = [collect.Rule("liba", "plugins by name", ["liba.plugins.*ImagePlugin"])]
    reasons = {name: why for name, _, _, why in collected(tmp_path, files, rules).modules}
    assert reasons["liba.plugins.AImagePlugin"] == reasons["liba.plugins.BImagePlugin"] == \
        "rule [liba]: plugins by name"
    assert "liba.plugins.p2" not in reasons


@pytest.mark.parametrize("main, packed", [("import liba\n", False),
                                          ("import liba\nliba.moves.heavy\n", True)])
def test_rules_take_modules_for_names_the_code_uses(tmp_path, main, packed):
    # Like six.moves: liba names "heavy" itself; only another module's use counts.
    rules = [collect.Rule("liba", "moved by name", names={"heavy": ["libheavy"]})]
    files = {"src/main.py": main, LIBA: "moves = object()\nMOVED = ['heavy']\n"}
    assert ("libheavy" in packed_names(collected(tmp_path, files, rules))) == packed


def test_rules_pack_data_from_elsewhere(tmp_path):
    (tmp_path / "share" / "sub").mkdir(parents=True)
    (tmp_path / "share" / "sub" / "x.css").write_text("x")
    rules = [collect.Rule("liba", "moved data", data=[(str(tmp_path / "share"), "liba/data")])]
    data = {name: why for name, _, why in collected(tmp_path, PLUGINS, rules).data}
    assert data["/liba/data/sub/x.css"] == "rule [liba]: moved data"


# --- reasons, data, the left-out names ------------------------------------------------

TREE = {
    "src/main.py": "import used, pkg.sub\n",
    "src/used.py": "",
    "src/pkg/__init__.py": "from . import helper\n",
    "src/pkg/helper.py": "",
    "src/pkg/sub.py": "from .helper import name_not_module\n",
    "src/pkg/data/table.json": "{}",
    "src/pkg/notes.txt": "x",
}


def test_reasons_name_the_importer(tmp_path):
    reasons = {name: why for name, _, _, why in collected(tmp_path, TREE).modules}
    assert reasons["used"] == "imported by __main__, line 1"
    assert reasons["pkg.helper"] == "imported by pkg, line 1"
    assert not collected(tmp_path).missing      # a from-import of a name, not a module


def test_package_data_is_taken_with_the_package(tmp_path):
    data = {name: why for name, _, why in collected(tmp_path, TREE).data}
    assert data == {"/pkg/data/table.json": "data of package pkg",
                    "/pkg/notes.txt": "data of package pkg"}


def test_files_beside_the_program_do_not_change_what_is_left_out(tmp_path):
    first = collected(tmp_path, TREE).leftout
    write_tree(tmp_path, {"src/helper2.py": "", "src/main.py.bak": "", "src/pkg/old.py": "",
                          "src/tools/__init__.py": ""})
    assert collected(tmp_path).leftout == first
    assert "csv" in first          # the standard library's names are known


def test_rules_files_are_checked(tmp_path):
    good = tmp_path / "good.toml"
    good.write_text('["a.b"]\nwhy = "w"\nmodules = ["c", "{sysconfigdata}"]\n'
                    'data = ["/usr/share/x:a/x"]\n')
    rule, = collect.load_rules([good])
    assert rule.when == "a.b" and rule.modules[0] == "c" and \
        rule.modules[1].startswith("_sysconfigdata_") and rule.data == [("/usr/share/x", "a/x")]
    for text, message in [('["a"]\nmodule = ["c"]\n', r"\[a\] may hold only"),
                          ('["a"]\ndata = ["relative:a/x"]\n', r"\[a\] data is a list"),
                          ('["a"]\nreplace = [["m", "x"]]\n', r"\[a\] replace is a list"),
                          ('["a".names]\nx = 1\n', r"\[a\] names is a table")]:
        bad = tmp_path / "bad.toml"
        bad.write_text(text)
        with pytest.raises(collect.CollectError, match=message):
            collect.load_rules([bad])


def test_the_shipped_rules_load():
    assert any(rule.when == "PIL.Image" for rule in collect.load_rules([collect.RULES_FILE]))


def test_only_the_resident_runtime_shadows_the_programs_modules(tmp_path):
    # iu and archive stay in sys.modules while the program runs; the program's
    # own modules of other runtime names (a script's, or _pymain, which leaves
    # sys.modules before the program starts) are importable and must go in.
    names = ["iu", "archive", "_pymain", "_mountzlib", "useUnicode", "_startmain"]
    files = {"src/main.py": "".join(f"import {n}\n" for n in names)}
    files.update({f"src/{name}.py": "" for name in names})
    packed = {name for name, *_ in collected(tmp_path, files).modules}
    assert packed & set(names) == {"_pymain", "_mountzlib", "useUnicode", "_startmain"}


@pytest.mark.parametrize("codec, module", [("shift_jis", "encodings.shift_jis"),
                                           ("SJIS", "encodings.shift_jis"),
                                           ("utf-8", "encodings.utf_8")])
def test_codec_module(codec, module):
    assert collect.codec_module(codec) == module
