"""End to end: broken packages end with a clear message and status 255, never a crash."""

import marshal
import re
import shutil
import zlib

import pytest

import pkgwriter as pw
import testkit

PAYLOAD = b"payload " * 200
NEAR_4G = 0xFFFFFFF0


def script(**overrides):
    return pw.Entry("s", "main", b"print('ran')\0", 2, **overrides)


def binary(**overrides):
    return pw.Entry("b", "data.bin", PAYLOAD, 1, **overrides)


def zstd_binary(**overrides):
    return pw.Entry("b", "data.bin", PAYLOAD, pw.FLAG_ZSTD, **overrides)


def last_byte_changed(data):
    return data[:-1] + bytes([data[-1] ^ 0xFF])


ZSTD = pw.zstdcodec.compress(PAYLOAD)
ZSTD_LINE = "Error!: Error decompressing data.bin:"


# id, entries, trailer overrides, bytes cut off the end, status, a stderr line that must appear
CASES = [
    ("cut-trailer", [script()], {}, 5, 255, "Fatal Error!: Archive has bad magic - quitting!"),
    ("cut-whole-package", [binary(), script()], {}, 600, 255,
     "Fatal Error!: Archive has bad magic - quitting!"),
    ("magic-letter-case", [script()], {"magic": b"zOK\x0c\x0b\x0a\x0b\x0e"}, 0, 255,
     "Fatal Error!: Archive has bad magic - quitting!"),
    ("package-longer-than-file", [script()], {"package_length": 0x7FFFFFFF}, 0, 255, None),
    ("package-length-near-4G", [script()], {"package_length": NEAR_4G}, 0, 255, None),
    ("package-shorter-than-trailer", [script()], {"package_length": 10}, 0, 255, None),
    ("toc-offset-outside", [script()], {"toc_offset": NEAR_4G}, 0, 255, None),
    ("toc-length-near-4G", [script()], {"toc_length": 0xFFFFFFFF}, 0, 255, None),
    ("toc-into-trailer", [script()], {"toc_length": 64}, 0, 255, None),
    ("toc-cuts-an-entry", [script()], {"toc_length": 10}, 0, 255,
     "Fatal Error!: Cannot read Table of Contents."),
    ("entry-length-0", [script(entry_length=0)], {}, 0, 255,
     "Fatal Error!: Cannot read Table of Contents."),
    ("entry-shorter-than-its-name", [script(entry_length=16)], {}, 0, 255,
     "Fatal Error!: Cannot read Table of Contents."),
    ("entry-past-toc-end", [binary(), script(entry_length=48)], {}, 0, 255,
     "Fatal Error!: Cannot read Table of Contents."),
    ("entry-length-wraps", [script(), script(entry_length=NEAR_4G)], {}, 0, 255,
     "Fatal Error!: Cannot read Table of Contents."),
    ("binary-data-outside", [binary(data_position=NEAR_4G), script()], {}, 0, 255, None),
    ("binary-stored-near-4G", [binary(stored_length=NEAR_4G), script()], {}, 0, 255, None),
    ("binary-range-wraps", [binary(data_position=0x80000000, stored_length=0x80000010), script()],
     {}, 0, 255, None),
    ("binary-unpacked-near-4G", [binary(unpacked_length=0xFFFFFFFF), script()], {}, 0, 255, None),
    ("binary-corrupt-zlib", [binary(stored_data=b"this is not a zlib stream"), script()], {}, 0,
     255, "Error!: Error decompressing data.bin"),
    ("binary-truncated-zlib", [binary(stored_data=zlib.compress(PAYLOAD)[:-9]), script()], {}, 0,
     255, "Error!: Error decompressing data.bin"),
    ("binary-unpacked-too-long", [binary(unpacked_length=len(PAYLOAD) + 10), script()], {}, 0,
     255, "Error!: Error decompressing data.bin"),
    ("binary-unpacked-too-short", [binary(unpacked_length=len(PAYLOAD) - 10), script()], {}, 0,
     255, "Error!: Error decompressing data.bin"),
    ("binary-zstd-checksum", [zstd_binary(stored_data=last_byte_changed(ZSTD)), script()], {}, 0,
     255, ZSTD_LINE),
    ("binary-zstd-truncated", [zstd_binary(stored_data=ZSTD[:-3]), script()], {}, 0, 255,
     ZSTD_LINE),
    ("binary-zstd-unpacked-too-long", [zstd_binary(unpacked_length=len(PAYLOAD) + 10), script()],
     {}, 0, 255, ZSTD_LINE),
    ("binary-zstd-unpacked-too-short", [zstd_binary(unpacked_length=len(PAYLOAD) - 10), script()],
     {}, 0, 255, ZSTD_LINE),
    ("binary-zstd-unpacked-near-4G", [zstd_binary(unpacked_length=0xFFFFFFFF), script()], {}, 0,
     255, ZSTD_LINE),
    ("archive-zstd-damaged", [pw.Entry("z", "out1.pyz", PAYLOAD, pw.FLAG_ZSTD,
                                       stored_data=last_byte_changed(ZSTD)), script()], {}, 0, 255,
     "Error!: Error decompressing out1.pyz:"),
    ("script-without-nul", [pw.script_entry("main", "print('ran')", nul=False)], {}, 0, 255, None),
    ("script-data-outside", [script(data_position=NEAR_4G)], {}, 0, 255, None),
    ("script-stored-near-4G", [script(stored_length=NEAR_4G)], {}, 0, 255, None),
    ("script-corrupt-zlib", [pw.Entry("s", "main", b"print(1)\0", 1, stored_data=b"garbage")], {},
     0, 255, "Error!: Error decompressing main"),
    ("module-data-outside", [pw.Entry("m", "mod", bytes(40), data_position=NEAR_4G), script()], {},
     0, 0, "Fatal Error!: mod is NULL - "),
    ("module-shorter-than-header", [pw.Entry("m", "mod", b"\0" * 5), script()], {}, 0, 0,
     "Fatal Error!: mod is NULL - "),
    ("module-not-code", [pw.Entry("m", "mod", bytes(16) + marshal.dumps(42)), script()], {}, 0, 0,
     "Fatal Error!: mod is NULL - "),
    ("version-near-4G", [script()], {"py_version": 0xFFFFFFFF}, 0, 255,
     "Fatal Error!: Error loading Python DLL."),
]


def write_broken(box, entries, overrides, cut):
    path = box.write(entries, **overrides)
    if cut:
        data = path.read_bytes()
        path.write_bytes(data[:-cut])
    return path


def check(result, status, line):
    assert result.returncode >= 0, f"killed by signal {-result.returncode}"
    assert result.returncode == status, result.stderr
    err = testkit.text_lines(result.stderr)
    assert err, "no message at all"
    boxes = [l for l in err if l.startswith(("Fatal Error!: ", "Error!: "))]
    assert boxes, err
    if line is not None:
        # A message may go on with the system's reason.
        assert any(l == line or l.startswith(line + " ") for l in err), err
    if status == 255:
        assert b"ran" not in result.stdout


@pytest.mark.parametrize("entries, overrides, cut, status, line",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_package(box, entries, overrides, cut, status, line):
    write_broken(box, entries, overrides, cut)
    result = box.run(timeout=30)
    check(result, status, line)
    assert box.leftovers() == []


def test_corrupt_zlib_shows_zlibs_own_message_first(box):
    write_broken(box, [binary(stored_data=b"not zlib"), script()], {}, 0)
    err = testkit.text_lines(box.run().stderr)
    assert re.fullmatch(r"Error!: Error -?\d+ from inflate: .+", err[0]), err
    assert err[1:] == ["Error!: Error decompressing data.bin"]


@pytest.mark.parametrize("cache", ["off", "on"])
def test_a_damaged_zstd_entry_is_one_line_and_never_used(box, tmp_path, cache):
    env = dict(box.env)
    if cache == "on":
        del env["ZOK_CACHE"]
        env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    entries = testkit.runtime_binaries()
    entries[2].stored_data = last_byte_changed(entries[2].stored_data)
    box.write(entries + [script()])
    result = box.run(env=env)
    assert result.returncode == 255
    [line] = testkit.text_lines(result.stderr)
    assert line.startswith(f"Error!: Error decompressing {entries[2].name}: "), line
    assert b"ran" not in result.stdout
    assert box.leftovers() == []
    sets = [p for p in (tmp_path / "cache" / "zok").glob("*") if p.is_dir()]
    assert sets == []


# Cases that fail before the interpreter starts: its own allocator would drown valgrind's report.
VALGRIND_CASES = {"cut-trailer", "toc-length-near-4G", "toc-cuts-an-entry", "entry-past-toc-end",
                  "entry-length-wraps", "binary-stored-near-4G", "binary-range-wraps",
                  "binary-truncated-zlib", "binary-unpacked-too-long"}


@pytest.mark.slow
@pytest.mark.parametrize("case", [pytest.param(c, id=c[0]) for c in CASES if c[0] in VALGRIND_CASES])
def test_bad_package_under_valgrind(box, case):
    if not shutil.which("valgrind"):
        testkit.unavailable("valgrind is not installed")
    _, entries, overrides, cut, status, line = case
    write_broken(box, entries, overrides, cut)
    result = testkit.run(["valgrind", "-q", "--error-exitcode=99", "--track-fds=no",
                          box.program], env=box.env, timeout=120)
    check(result, status, line)
    assert b"Invalid read" not in result.stderr and b"uninitialised" not in result.stderr


@pytest.mark.slow
def test_first_stage_of_a_good_package_under_valgrind(box):
    # Extraction, spawn, wait and clean-up; the child (the interpreter) is not traced.
    if not shutil.which("valgrind"):
        testkit.unavailable("valgrind is not installed")
    box.write(testkit.runtime_binaries() + [pw.script_entry("main", "print('ran')")])
    result = testkit.run(["valgrind", "-q", "--error-exitcode=99", box.program],
                         env=box.env, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"ran\n", b"")
    assert box.leftovers() == []
