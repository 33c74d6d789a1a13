/*
 * Builds small packages, opens them on a fake platform and checks what the entry readers return,
 * what they put into the buffer and which lines they show. A test gets a run from open_entries or
 * fake_run, picks entries out of its TOC with nth_entry or file_entries, and hands them to a
 * reader together with the run's state. Table tests open a fresh run for each row, so the messages
 * of one case can't reach the next. Packages are format 2 unless a test passes a trailer with
 * kTrailerMagic, and the format decides what flag 3 means.
 */
#include "launcher/entry_reader.h"

#include <gtest/gtest.h>

#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

// Uses EXPECT because a gtest ASSERT returns without a value and so can't stand in a function that
// returns one. A package that does not open is reported here, and the caller still gets its run.
std::unique_ptr<FakeRun> open_entries(const std::vector<TestEntry>& entries) {
  auto r = fake_run(make_package(entries));
  EXPECT_EQ(0, open_package(r->state));
  return r;
}

// Changes a copy, so the entry passed in stays as it was. `change` is a plain function pointer:
// the lambdas given to it can't capture, and work out new values from the entry itself, as in
// e->unpacked + 1.
TestEntry with(TestEntry e, void (*change)(TestEntry*)) {
  change(&e);
  return e;
}

// 52 bytes long; the length cases below declare one byte more or less than that.
const std::string kText = "some data that compresses, some data that compresses";

TEST(ReadEntryDataTest, DeliversDataAsStoredOrInflated) {
  // The explicit length keeps the final NUL: 11 characters and the NUL make 12, while the
  // constructor without a length would stop before it.
  const std::string script("print('hi')\0", 12);
  const struct {
    const char* what;
    TestEntry entry;
    std::string expected;
  } cases[] = {
      {"stored, flag 0", stored_entry('b', "a", kText), kText},
      {"flag 2 is stored as is", with(stored_entry('s', "s", script), [](TestEntry* e) { e->flag = 2; }),
       script},
      {"flag 7 is stored as is",
       with(stored_entry('b', "a", kText), [](TestEntry* e) { e->flag = 7; }), kText},
      {"flag 1 is inflated", compressed_entry('b', "a", kText), kText},
      {"a compressed script keeps its NUL", compressed_entry('s', "s", script), script},
      {"empty compressed entry", compressed_entry('b', "a", ""), ""},
      {"empty stored entry", stored_entry('b', "a", ""), ""},
  };
  for (const auto& c : cases) {
    // An empty entry goes first, so the entry under test is at index 1 of the TOC and not simply
    // the first one found.
    auto r = open_entries({stored_entry('o', "v", ""), c.entry});
    Bytes data;
    EXPECT_EQ(0, read_entry_data(r->state, nth_entry(r->state.toc, 1), &data)) << c.what;
    EXPECT_EQ(bytes_of(c.expected), data) << c.what;
    EXPECT_TRUE(r->platform.messages.empty()) << c.what;
  }
}

TEST(ReadEntryDataTest, BadEntriesFailWithTheirMessages) {
  // Bytes 5 and 6 lie behind the two-byte zlib header, so the header check still passes. The
  // expected reason shows that the damage is noticed only when the checksum at the stream's end is
  // compared.
  Bytes corrupt = deflated(bytes_of(kText));
  corrupt[5] ^= 0xFF;
  corrupt[6] ^= 0xFF;
  TestEntry corrupt_entry = compressed_entry('b', "lib.so", kText);
  corrupt_entry.data = corrupt;
  // Plain text under flag 1. Its first two bytes, 's' and 'o', read as the header 0x736F = 29551,
  // which leaves 8 when divided by 31; zlib wants 0 and stops there.
  TestEntry not_zlib = stored_entry('b', "lib.so", kText);
  not_zlib.flag = 1;
  const std::string decompressing = "Error!: Error decompressing lib.so";

  // A declared length of 53 outlasts the stream, while 51 leaves zlib no room for the last byte,
  // hence the two different codes. Cutting 4 bytes removes just the stream's checksum, so inflate
  // waits for input that never comes. The values near 2^32 guard the range check against 32-bit
  // sums: 0xFFFFFFFF + 52 would wrap to 51 and seem to lie inside the file.
  const struct {
    const char* what;
    TestEntry entry;
    std::vector<std::string> messages;
  } cases[] = {
      {"corrupt stream", corrupt_entry,
       {"Error!: Error -3 from inflate: incorrect data check", decompressing}},
      {"not a zlib stream", not_zlib,
       {"Error!: Error -3 from inflate: incorrect header check", decompressing}},
      {"stream shorter than the unpacked length",
       with(compressed_entry('b', "lib.so", kText),
            [](TestEntry* e) { e->unpacked_length = e->unpacked + 1; }),
       {"Error!: Error -3 from inflate: stream shorter than the unpacked length", decompressing}},
      {"stream longer than the unpacked length",
       with(compressed_entry('b', "lib.so", kText),
            [](TestEntry* e) { e->unpacked_length = e->unpacked - 1; }),
       {"Error!: Error -5 from inflate: (no message)", decompressing}},
      {"truncated stream",
       with(compressed_entry('b', "lib.so", kText),
            [](TestEntry* e) { e->data.resize(e->data.size() - 4); }),
       {"Error!: Error -5 from inflate: (no message)", decompressing}},
      {"unpacked length beyond any stream of this size",
       with(compressed_entry('b', "lib.so", kText),
            [](TestEntry* e) { e->unpacked_length = 0xFFFFFFFF; }),
       {"Error!: Error -3 from inflate: unpacked length larger than the stream can hold",
        decompressing}},
      {"data beyond the file end",
       with(stored_entry('b', "lib.so", kText), [](TestEntry* e) { e->stored_length = 1000; }),
       {"Error!: Data of lib.so lie outside the file"}},
      {"data position near 2^32",
       with(stored_entry('b', "lib.so", kText),
            [](TestEntry* e) { e->data_position = 0xFFFFFFFF; }),
       {"Error!: Data of lib.so lie outside the file"}},
      {"stored length near 2^32",
       with(stored_entry('b', "lib.so", kText),
            [](TestEntry* e) { e->stored_length = 0xFFFFFFFF; }),
       {"Error!: Data of lib.so lie outside the file"}},
  };
  for (const auto& c : cases) {
    auto r = open_entries({c.entry});
    Bytes data{1, 2, 3};
    EXPECT_EQ(-1, read_entry_data(r->state, nth_entry(r->state.toc, 0), &data)) << c.what;
    // Compares the whole list, so order and number count: zlib's reason comes before the line
    // naming the entry, and data outside the file give one line, since nothing was inflated.
    EXPECT_EQ(c.messages, r->platform.messages) << c.what;
  }
}

// Several frames, the last one shorter: 3.5 frames of 64 KiB.
const std::string kLong = [] {
  std::string text;
  // Each pass adds a new number, so the text does not shrink to a few bytes as one repeated phrase
  // would. The loop overshoots its goal, and the cut below makes the length exactly 229376.
  for (int i = 0; text.size() < (7u << 15); ++i) text += std::to_string(i * 7919) + " ";
  return text.substr(0, 7u << 15);
}();
// With frames of 64 KiB, kLong becomes three full frames and one of 32768 bytes.
const ZstdOptions kSmallFrames{1u << 16};

TEST(ReadEntryDataTest, ZstdFramesAreDecodedInto) {
  // Five times kLong is 1146880 bytes, just over the 1048576 of a MiB. The empty entry still holds
  // a frame: an entry with no stored bytes at all is refused, as the damaged cases below show.
  const struct {
    const char* what;
    TestEntry entry;
    std::string expected;
  } cases[] = {
      {"one frame", zstd_entry('b', "a", kText), kText},
      {"several frames", zstd_entry('b', "a", kLong, kSmallFrames), kLong},
      {"over a MiB in frames, decoded on threads", zstd_entry('b', "a", kLong + kLong + kLong +
                                                                           kLong + kLong),
       kLong + kLong + kLong + kLong + kLong},
      {"an empty entry", zstd_entry('b', "a", ""), ""},
      {"an archive", zstd_entry('z', "out1.pyz", kText), kText},
  };
  for (const auto& c : cases) {
    auto r = open_entries({c.entry});
    Bytes data;
    EXPECT_EQ(0, read_entry_data(r->state, nth_entry(r->state.toc, 0), &data)) << c.what;
    EXPECT_EQ(bytes_of(c.expected), data) << c.what;
    EXPECT_TRUE(r->platform.messages.empty()) << c.what;
  }
}

// The same entry that format 2 would decode comes back as its raw frame bytes, because format 1
// has no codec for flag 3.
TEST(ReadEntryDataTest, FlagThreeIsStoredInFormatOne) {
  TestTrailer format_one;
  format_one.magic = magic_of(kTrailerMagic);
  TestEntry entry = zstd_entry('b', "a", kText);
  auto r = fake_run(make_package({entry}, format_one));
  ASSERT_EQ(0, open_package(r->state));
  Bytes data;
  EXPECT_EQ(0, read_entry_data(r->state, nth_entry(r->state.toc, 0), &data));
  EXPECT_EQ(entry.data, data);
}

TEST(ReadEntryDataTest, DamagedZstdDataFailInOneLineNamingTheEntry) {
  const auto frames = [](const std::string& text, ZstdOptions options = {}) {
    return zstd_frames(bytes_of(text), options);
  };
  Bytes flipped = frames(kLong, kSmallFrames);
  // Flips a single bit in the middle of the data, leaving the length and the start of the first
  // frame as they were.
  flipped[flipped.size() / 2] ^= 0x40;
  Bytes two = frames(kText);
  const Bytes second = frames("more");
  // Two whole frames in a row are valid data, but together they hold 52 + 4 = 56 bytes against a
  // declared 52.
  two.insert(two.end(), second.begin(), second.end());
  Bytes junk_after = frames(kText);
  junk_after.insert(junk_after.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  // Starts from an empty zstd entry for its name and flag, then sets data and unpacked length
  // separately, so that the two can disagree.
  const auto entry = [](Bytes data, uint32_t unpacked) {
    TestEntry e = zstd_entry('b', "lib.so", "");
    e.data = std::move(data);
    e.unpacked = unpacked;
    return e;
  };
  const uint32_t text_length = static_cast<uint32_t>(kText.size());
  const uint32_t long_length = static_cast<uint32_t>(kLong.size());
  const std::string prefix = "Error!: Error decompressing lib.so: ";

  // Cutting 5 bytes takes the last frame's 4-byte checksum and one byte before it. A declared 53
  // bytes is within what the frames could hold, so only their recorded sizes give it away;
  // 0xFFFFFFF0 would need about 128 KiB of stored data at 32768 bytes out for each byte in, and is
  // refused up front.
  const struct {
    const char* what;
    TestEntry entry;
    std::string reason;
  } cases[] = {
      {"a changed byte fails the checksum", entry(flipped, long_length), ""},
      {"cut short", entry(Bytes(flipped.begin(), flipped.end() - 5), long_length),
       "a frame is cut short"},
      {"frames holding more than the unpacked length", entry(two, text_length),
       "the frames hold more than the unpacked length"},
      {"frames holding less than the unpacked length", entry(frames(kText), text_length + 1),
       "the frames hold less than the unpacked length"},
      {"no frame at all", entry(bytes_of(kText), text_length), "not a zstd frame"},
      {"no data at all", entry({}, 0), "no zstd frame"},
      {"bytes after the last frame", entry(junk_after, text_length), "not a zstd frame"},
      {"a frame without its content size",
       entry(frames(kText, {1u << 20, false, true}), text_length),
       "a frame does not record its content size"},
      {"a frame without a checksum", entry(frames(kText, {1u << 20, true, false}), text_length),
       "a frame carries no checksum"},
      {"an unpacked length no frames of this size can hold", entry(frames(kText), 0xFFFFFFF0),
       "unpacked length larger than the frames can hold"},
  };
  for (const auto& c : cases) {
    auto r = open_entries({c.entry});
    Bytes data{1, 2, 3};
    EXPECT_EQ(-1, read_entry_data(r->state, nth_entry(r->state.toc, 0), &data)) << c.what;
    // ASSERT, because the next line reads messages[0]; it ends the whole test, later cases
    // included.
    ASSERT_EQ(1u, r->platform.messages.size()) << c.what;
    const std::string& line = r->platform.messages[0];
    EXPECT_EQ(prefix, line.substr(0, prefix.size())) << c.what;
    // A flipped bit can break a block before its checksum is compared, so that case pins the
    // prefix and leaves the reason open.
    if (!c.reason.empty()) {
      EXPECT_EQ(prefix + c.reason, line) << c.what;
    }
  }
}

// Entries 1 and 2 are both damaged and are decoded side by side, so either may fail first in time.
// The result must still be the lower index, with the messages of that entry alone.
TEST(UnpackEntriesTest, ReportsTheFirstEntryThatFailsAndHandsBackNothing) {
  Bytes damaged = zstd_frames(bytes_of(kLong), kSmallFrames);
  damaged[100] ^= 0xFF;
  TestEntry bad_zstd = zstd_entry('b', "second", kLong);
  bad_zstd.data = damaged;
  TestEntry bad_zlib = compressed_entry('b', "third", kText);
  bad_zlib.data[4] ^= 0xFF;
  auto r = open_entries({zstd_entry('b', "first", kLong, kSmallFrames), bad_zstd, bad_zlib,
                         stored_entry('b', "fourth", kText)});
  // All four are binaries, so an index in this list equals the index in the TOC.
  const std::vector<TocEntry> entries = file_entries(r->state);
  ASSERT_EQ(4u, entries.size());
  std::vector<Bytes> data;
  Messages messages;
  EXPECT_EQ(1, unpack_entries(r->state, entries, &data, &messages));
  // Not even "first", which is undamaged, is handed back.
  EXPECT_TRUE(data.empty());
  ASSERT_EQ(1u, messages.size());
  // 28 characters reach through the space after the colon. The title "Error!" is absent because
  // these lines were collected and never shown.
  EXPECT_EQ("Error decompressing second: ", messages[0].substr(0, 28));
  EXPECT_TRUE(r->platform.messages.empty());  // shown by the caller, if at all
}

TEST(FileEntriesTest, BinariesAndInFormatTwoCompressedArchives) {
  TestTrailer format_one;
  format_one.magic = magic_of(kTrailerMagic);
  const std::vector<TestEntry> entries = {
      stored_entry('z', "stored.pyz", "PYZ"), zstd_entry('z', "packed.pyz", "PYZ"),
      compressed_entry('z', "deflated.pyz", "PYZ"), stored_entry('s', "main", "pass"),
      stored_entry('b', "lib.so", "ELF")};
  // In format 2 either codec makes an archive a file entry, and only the one stored as is stays
  // out. In format 1 the deflated archive stays out as well. The names must come in TOC order.
  const struct {
    const char* what;
    TestTrailer trailer;
    std::vector<std::string> names;
  } cases[] = {
      {"format 2", {}, {"packed.pyz", "deflated.pyz", "lib.so"}},
      {"format 1: every archive is read in place", format_one, {"lib.so"}},
  };
  for (const auto& c : cases) {
    auto r = fake_run(make_package(entries, c.trailer));
    ASSERT_EQ(0, open_package(r->state)) << c.what;
    std::vector<std::string> names;
    for (const TocEntry& e : file_entries(r->state)) names.push_back(e.name);
    EXPECT_EQ(c.names, names) << c.what;
  }
}

// read_stored_data pays no heed to the flag: the entry is marked as zlib, yet its compressed bytes
// come back untouched.
TEST(ReadEntryDataTest, ModuleBytesAreNeverInflated) {
  TestEntry entry = compressed_entry('m', "mod", kText);
  auto r = open_entries({entry});
  Bytes data;
  ASSERT_EQ(0, read_stored_data(r->state, nth_entry(r->state.toc, 0), &data));
  EXPECT_EQ(entry.data, data);
}

// A bound set too low would make unpacked_length_possible refuse sound entries, so it is tried on
// a MiB of zeros, which deflate packs about as tightly as it can. Even zero stored bytes are
// allowed 64.
TEST(ReadEntryDataTest, MaxInflatedLengthCoversDeflatesBestRatio) {
  const Bytes zeros(1 << 20, 0);
  const Bytes packed = deflated(zeros);
  EXPECT_LE(zeros.size(), max_inflated_length(static_cast<uint32_t>(packed.size())));
  EXPECT_EQ(64u, max_inflated_length(0));
}

}  // namespace
