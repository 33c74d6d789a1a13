"""Tests for pkgformat: the layout against bytes written out by hand, and reading back."""

import pytest

import pkgformat as f

# A script "hi" (data "1" and its NUL, flag 2) and the option "v", then the
# trailer, as the launcher reads them: every number big-endian.
GOLDEN = bytes.fromhex(
    "3100"                                                      # the script's data
    "00000020 00000000 00000002 00000002 02 73 6869" + "00" * 12 +  # record "hi"
    "00000020 00000002 00000000 00000000 00 6f 76" + "00" * 13 +    # record "v"
    "5a4f4b0c0b0a0b0e 0000005a 00000002 00000040 00000137")     # trailer, version 311


def golden_parts():
    records = [f.TocRecord(32, 0, 2, 2, f.FLAG_SCRIPT, f.SCRIPT, b"hi"),
               f.TocRecord(32, 2, 0, 0, f.FLAG_STORED, f.OPTION, b"v")]
    toc = b"".join(f.pack_record(r) for r in records)
    trailer = f.Trailer(f.TRAILER_MAGIC, 2 + len(toc) + f.TRAILER_SIZE, 2, len(toc), 311)
    return records, b"1\0" + toc + f.pack_trailer(trailer)


def test_layout_matches_the_bytes_the_launcher_reads():
    _, package = golden_parts()
    assert package == GOLDEN


def test_a_package_reads_back_behind_an_image():
    records, package = golden_parts()
    image = b"\x7fELF image"
    back = f.read_package(image + package)
    assert back.start == len(image)
    assert back.trailer.python_version == 311
    assert back.records == [r._replace(position=at) for r, at in zip(records, (0, 32))]
    assert back.data(back.records[0]) == b"1\0" and back.stored(back.records[1]) == b""


@pytest.mark.parametrize("version, number", [((3, 11), 311), ((3, 9), 309), ((4, 0), 400)])
def test_python_version(version, number):
    assert f.python_version(version) == number


def _with_trailer(**fields):
    _, package = golden_parts()
    trailer = f.Trailer(*f.TRAILER.unpack(package[-24:]))._replace(**fields)
    return package[:-24] + f.pack_trailer(trailer)


def _with_first_length(length):
    _, package = golden_parts()
    return package[:2] + length.to_bytes(4, "big") + package[6:]


@pytest.mark.parametrize("blob, message", [
    (b"ZOK", "shorter than a package trailer"),
    (_with_trailer(magic=b"zOK\x0c\x0b\x0a\x0b\x0e"), "bad magic"),
    (_with_trailer(package_length=1000), "do not fit"),
    (_with_trailer(toc_length=65), "do not fit"),
    (_with_first_length(0), "entry length 0"),
    (_with_first_length(97), "entry length 97"),
    (_with_trailer(toc_length=40), "cut short"),
    (GOLDEN[:20] + b"h" * 14 + GOLDEN[34:], "no NUL"),
], ids=["short", "magic", "package-length", "toc-length", "zero-record", "record-past-toc",
        "ragged-toc", "name-without-nul"])
def test_what_is_no_package(blob, message):
    with pytest.raises(f.FormatError, match=message):
        f.read_package(blob)
