"""Map files in tftpd-hpa's format: the rule files admins write, what they make
of requested names, and the files that must stop the start."""

import re

import pytest

import mapfile
from mapfile import MapError, MapFile, Refused, Runaway

V4 = ("192.0.2.169", 41712)
V6 = ("2001:db8::1", 41712, 0, 0)
MAPPED = ("::ffff:192.0.2.169", 41712, 0, 0)   # an IPv4 client on the dual-stack socket

# Rule files of the kinds admins keep for tftpd-hpa.
WINDOWS_PXE = r"""
# Windows-made PXE menus send backslashes and drive letters.
rg  \\      /
ri  ^[a-z]:/  /
"""
CASE_FOLDING = r"""
# Firmware asks for FW.BIN, Fw.Bin ...: the files are lower case.
r   ^.*$    \L\0
"""
VENDOR_PREFIX = r"""
# Every vendor's devices under their own directory; the prefix PXE menus add goes.
ri  ^/?tftpboot/          /
r   ^/?(pxelinux\.[0-9])$ boot/\1     # the loader, wherever it is asked for
r   ^(SEP[0-9A-F]{12}\.cnf\.xml)$  cisco/\1
r   ^(cfg[0-9a-f]{12}\.xml)$       yealink/\1
rG  ^boot/                        bios/boot/
rP  ^(backup-.*)$                 backups/\i-\1
"""
REFUSALS = r"""
a   \.\.                       # no parent directories, whatever the server thinks of them
a   ^/?private/  no\ private\ files\ here
a~  ^[[:alnum:]/._-]+$          # only plain names
e   ^boot/
r   ^  other/
"""


def apply(rules, name, reading=True, client=V4):
    """The name the rules make, or what stops them."""
    try:
        return MapFile("map", mapfile.parse(rules)).apply(name, reading, client)
    except Refused as refused:
        return ("refused", refused.args[0])
    except Runaway:
        return ("runaway",)


@pytest.mark.parametrize("rules, name, reading, client, expected", [
    (WINDOWS_PXE, b"boot\\pxelinux.0", True, V4, b"boot/pxelinux.0"),
    (WINDOWS_PXE, b"C:\\Boot\\BCD", True, V4, b"/Boot/BCD"),
    (WINDOWS_PXE, b"boot/x/y", True, V4, b"boot/x/y"),
    (CASE_FOLDING, b"FW-V2.BIN", True, V4, b"fw-v2.bin"),
    (CASE_FOLDING, b"Caf\xc3\x89.BIN", True, V4, b"caf\xc3\x89.bin"),  # ASCII only, as in C
    (VENDOR_PREFIX, b"/TFTPBOOT/pxelinux.0", True, V4, b"bios/boot/pxelinux.0"),
    (VENDOR_PREFIX, b"pxelinux.0", False, V4, b"boot/pxelinux.0"),       # G: not for uploads
    (VENDOR_PREFIX, b"SEP001122AABBCC.cnf.xml", True, V4, b"cisco/SEP001122AABBCC.cnf.xml"),
    (VENDOR_PREFIX, b"sep001122aabbcc.cnf.xml", True, V4, b"sep001122aabbcc.cnf.xml"),
    (VENDOR_PREFIX, b"cfg001565a1b2c3.xml", True, V4, b"yealink/cfg001565a1b2c3.xml"),
    (VENDOR_PREFIX, b"backup-sw1.cfg", False, V4, b"backups/192.0.2.169-backup-sw1.cfg"),
    (VENDOR_PREFIX, b"backup-sw1.cfg", False, MAPPED, b"backups/192.0.2.169-backup-sw1.cfg"),
    (VENDOR_PREFIX, b"backup-sw1.cfg", True, V4, b"backup-sw1.cfg"),     # P: uploads only
    (REFUSALS, b"a/../../etc/passwd", True, V4, ("refused", None)),
    (REFUSALS, b"private/key", True, V4, ("refused", "no private files here")),
    (REFUSALS, b"we ird", True, V4, ("refused", None)),
    (REFUSALS, b"boot/pxelinux.0", True, V4, b"boot/pxelinux.0"),        # e: the rest is skipped
    (REFUSALS, b"fw.bin", True, V4, b"other/fw.bin"),
])
def test_rule_files_admins_use(rules, name, reading, client, expected):
    assert apply(rules, name, reading, client) == expected


@pytest.mark.parametrize("rules, name, client, expected", [
    # \x: the address in hexadecimal; \U \L \E; a group that took no part is empty.
    (r"r ^ \x/", b"f", V4, b"C00002A9/f"),
    (r"r ^ \L\x/", b"f", V6, b"20010db8000000000000000000000001/f"),
    (r"r ^(a)?(b)$ [\1|\2|\3]", b"b", V4, b"[|b|]"),
    (r"r ^([a-z]+)-(.*)$ \U\1\E-\2", b"abc-def", V4, b"ABC-def"),
    (r"r x \\\#\ \q", b"x", V4, b"\\# q"),
    # 4 and 6 pick the address family; an IPv4-mapped client is IPv4.
    ("r4 ^ v4/\nr6 ^ v6/", b"f", V4, b"v4/f"),
    ("r4 ^ v4/\nr6 ^ v6/", b"f", V6, b"v6/f"),
    ("r4 ^ v4/\nr6 ^ v6/", b"f", MAPPED, b"v4/f"),
    # g repeats until the expression no longer matches; s starts again from the top.
    (r"rg // /", b"a////b", V4, b"a/b"),
    ("r ^b c\nrs ^a b", b"a", V4, b"c"),
    # Runaways end in a refusal, not in a hang or an endless name.
    (r"rg a a", b"a", V4, ("runaway",)),
    (r"rg ^ x", b"a", V4, ("runaway",)),
    ("rs ^a b\nrs ^b a", b"a", V4, ("runaway",)),
])
def test_substitutions_and_flags(rules, name, client, expected):
    assert apply(rules, name, True, client) == expected


@pytest.mark.parametrize("ere, matches, misses", [
    (r"^[\]x$", ["\\x"], ["]x", "x"]),               # backslash is plain inside brackets
    (r"^[]a]+$", ["]a]"], ["b"]),                   # "]" first is a member
    (r"^[^[:alpha:]]+$", ["123-"], ["12a"]),
    (r"^[[:xdigit:]]{8}$", ["C00002A9"], ["C00002A", "C00002AG"]),
    (r"^a{,2}$", ["", "aa"], ["aaa"]),
    (r"^{x}$", ["{x}"], []),                        # no interval: literal braces
    (r"^a$", ["a"], ["a\n"]),                       # $ is the very end
    (r"^a.b$", ["a\nb"], []),
    (r"\<ab\>", ["x ab y"], ["xab"]),
    (r"^(a|b)\1$", ["aa", "bb"], ["ab"]),
    (r"\.\*\d", [".*d"], [".*1"]),                  # unknown escapes stand for themselves
])
def test_extended_expressions(ere, matches, misses):
    regex = re.compile(mapfile.translate(ere), re.DOTALL | re.ASCII)
    assert [bool(regex.search(s)) for s in matches] == [True] * len(matches)
    assert [bool(regex.search(s)) for s in misses] == [False] * len(misses)


@pytest.mark.parametrize("text, line, reason", [
    ("r ^a b\nx ^a b\n", 2, "unknown flag 'x'"),
    ("\n\nr~ ^a b\n", 3, "cannot be inverted"),
    ("# only the flags:\nrg\n", 2, "no regular expression"),
    ("r (a b\n", 1, "bad regular expression '(a'"),
    ("r [a b\n", 1, "unterminated [ ]"),
    ("r *a b\n", 1, "nothing to repeat"),
    ("r a** b\n", 1, "repeat of a repeat"),
    ("r [[:letter:]] b\n", 1, "unknown class"),
    ("r [z-a] b\n", 1, "invalid range"),
    ("r a\\", 1, "trailing backslash"),
])
def test_a_bad_rule_names_its_line_and_why(text, line, reason):
    with pytest.raises(MapError) as err:
        mapfile.parse(text)
    assert err.value.args[0] == line
    assert reason in str(err.value) and str(err.value).startswith("line %d: " % line)


def test_comments_blank_lines_and_extra_fields_are_passed_over(tmp_path):
    path = tmp_path / "map"
    path.write_bytes(b"# a comment\n\n   \t\nr ^a b   # why\nr ^b c ignored fields\n")
    rules = MapFile.read(str(path))
    assert [r.line for r in rules.rules] == [4, 5]
    assert rules.apply(b"a", True, V4) == b"c"


def test_an_unreadable_file_says_why(tmp_path):
    with pytest.raises(MapError, match="cannot read it: No such file or directory"):
        MapFile.read(str(tmp_path / "missing"))
