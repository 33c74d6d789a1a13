/*
 * Tests the package reader in two layers. The OpenPackageTest cases build a file in memory, often
 * with one trailer or record field overridden, and check the status and the message open_package
 * gives. The TocWalkTest cases walk a TOC with TocEntries, both after open_package has accepted it
 * and over raw bytes it would refuse, since the walk has to stay in its buffer by itself.
 */
#include "launcher/package.h"

#include <gtest/gtest.h>

#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

// The status is kept in the result and not asserted, so that good and broken files can share this
// helper.
std::unique_ptr<FakeRun> open_bytes(const Bytes& file) {
  auto o = fake_run(file);
  o->status = open_package(o->state);
  return o;
}

std::vector<TestEntry> two_entries() {
  return {stored_entry('s', "hello", std::string("print(1)\0", 9)),
          stored_entry('b', "libx.so", "ELF")};
}

// Takes the entries by value and alters only the record at index, which must exist. The trailer
// stays right, so a refusal comes from the TOC check.
Bytes with_toc_record(std::vector<TestEntry> entries, size_t index,
                      void (*change)(TestEntry*)) {
  change(&entries[index]);
  return make_package(entries);
}

TEST(OpenPackageTest, GoodPackageIsRead) {
  const Bytes file = make_package(two_entries());
  auto o = open_bytes(file);
  ASSERT_EQ(0, o->status);
  EXPECT_TRUE(o->platform.messages.empty());
  EXPECT_EQ(16u, o->state.package_start);  // after "EXECUTABLE IMAGE"
  EXPECT_EQ(311u, o->state.trailer.python_version);
  // Two records of 32 bytes: the 18 fixed bytes, the name and its NUL come to 24 for "hello" and
  // 26 for "libx.so", and each is padded to 32.
  EXPECT_EQ(64u, o->state.toc.size());
}

TEST(OpenPackageTest, BrokenPackagesAreRefused) {
  // read_toc ends this text with a newline, which the recorded message does not have.
  const std::string bad_toc = "Fatal Error!: Cannot read Table of Contents.";
  const std::string invalid = "Fatal Error!: Archive appears to be invalid";
  const Bytes good = make_package(two_entries());
  // The package length as the trailer should give it: the file without the 16 bytes of the
  // executable image in front.
  const uint32_t body = static_cast<uint32_t>(good.size() - 16);
  TestTrailer lowercase;
  lowercase.magic = magic_of(kTrailerMagic);
  (*lowercase.magic)[1] = 'o';
  TestTrailer next_format;  // a format this launcher does not know
  next_format.magic = magic_of(kTrailerMagicTree);
  (*next_format.magic)[7] = 0x11;
  TestTrailer too_long;
  // One byte more than the whole file, since the image takes 16.
  too_long.package_length = body + 17;
  TestTrailer too_short;
  // One byte less than the trailer alone. Without the lower bound, subtracting the trailer size
  // would wrap to a huge limit.
  too_short.package_length = 23;
  TestTrailer toc_past_trailer;
  // The real TOC has 64 bytes and ends where the trailer begins, so 65 is the smallest overrun.
  toc_past_trailer.toc_length = 65;
  TestTrailer toc_offset_huge;
  // In 32 bits, adding the TOC length of 64 would wrap to 48 and look valid. The 64-bit sum is
  // refused.
  toc_offset_huge.toc_offset = 0xFFFFFFF0;
  TestTrailer toc_length_huge;
  toc_length_huge.toc_length = 0xFFFFFFFF;
  TestTrailer toc_ragged;
  // A shorter TOC still fits in the file, so this passes the trailer check and is caught by
  // toc_is_valid, hence the other message.
  toc_ragged.toc_length = 40;  // ends inside the second record

  const struct {
    const char* what;
    Bytes file;
    std::string message;
  } cases[] = {
      {"bare launcher", bytes_of(std::string(100, 'x')),
       "Fatal Error!: Archive has bad magic - quitting!"},
      {"shorter than a trailer", bytes_of("ZOK\x0c\x0b"), invalid},
      {"empty file", Bytes{}, invalid},
      {"one letter of the magic in lower case", make_package(two_entries(), lowercase),
       "Fatal Error!: Archive has bad magic - quitting!"},
      {"a format after 3", make_package(two_entries(), next_format),
       "Fatal Error!: Archive has bad magic - quitting!"},
      {"package longer than the file", make_package(two_entries(), too_long), invalid},
      {"package shorter than its trailer", make_package(two_entries(), too_short), invalid},
      {"TOC running into the trailer", make_package(two_entries(), toc_past_trailer), invalid},
      {"TOC offset near 2^32", make_package(two_entries(), toc_offset_huge), invalid},
      {"TOC length near 2^32", make_package(two_entries(), toc_length_huge), invalid},
      {"TOC cut inside a record", make_package(two_entries(), toc_ragged), bad_toc},
      {"entry length 0",
       with_toc_record(two_entries(), 0, [](TestEntry* e) { e->entry_length = 0; }), bad_toc},
      {"entry length shorter than its fixed part",
       with_toc_record(two_entries(), 1, [](TestEntry* e) { e->entry_length = 18; }), bad_toc},
      {"entry running past the TOC end",
       with_toc_record(two_entries(), 1, [](TestEntry* e) { e->entry_length = 48; }), bad_toc},
      {"entry length near 2^32",
       with_toc_record(two_entries(), 0, [](TestEntry* e) { e->entry_length = 0xFFFFFFF0; }),
       bad_toc},
      {"name without its NUL inside the entry",
       with_toc_record(two_entries(), 0,
                       [](TestEntry* e) { e->name = std::string(14, 'n'); e->entry_length = 32; }),
       bad_toc},
  };
  for (const auto& c : cases) {
    auto o = open_bytes(c.file);
    EXPECT_EQ(-1, o->status) << c.what;
    // An assertion that stops the test, because the next line reads messages[0]. Exactly one
    // message also shows that opening stops at the first failure.
    ASSERT_EQ(1u, o->platform.messages.size()) << c.what;
    EXPECT_EQ(c.message, o->platform.messages[0]) << c.what;
  }
}

TEST(OpenPackageTest, TheMagicNamesTheFormat) {
  const struct {
    const unsigned char* magic;
    uint32_t format;
  } cases[] = {{kTrailerMagic, kFormatZlib}, {kTrailerMagicZstd, kFormatZstd}};
  for (const auto& c : cases) {
    TestTrailer trailer;
    // The magic is eight raw bytes with no terminator, so its length must be given.
    trailer.magic = std::string(reinterpret_cast<const char*>(c.magic), 8);
    auto o = open_bytes(make_package(two_entries(), trailer));
    EXPECT_EQ(0, o->status) << c.format;
    EXPECT_EQ(c.format, o->state.trailer.format);
  }
}

// No file is registered with the platform, so open_read gives nothing. The reason and the path
// arrive as two separate messages.
TEST(OpenPackageTest, MissingFileNamesThePath) {
  FakePlatform platform;
  LauncherState state;
  state.platform = &platform;
  state.package_path = kFakeProgram;
  EXPECT_EQ(-1, open_package(state));
  EXPECT_EQ((std::vector<std::string>{"Fatal Error!: Cannot open archive: ",
                                      std::string("Fatal Error!: ") + kFakeProgram}),
            platform.messages);
}

// A package without entries is valid: a TOC length of 0 passes the checks, and a walk over it ends
// at once.
TEST(OpenPackageTest, EmptyTocIsFine) {
  auto o = open_bytes(make_package({}));
  EXPECT_EQ(0, o->status);
  EXPECT_TRUE(o->state.toc.empty());
  EXPECT_FALSE(has_entries_of(o->state, 'b'));
}

// Collects the names a walk visits. An empty codes string selects entries of every type.
std::vector<std::string> walk_names(const Bytes& toc, std::string codes) {
  std::vector<std::string> names;
  for (const TocEntry& e : TocEntries(toc, std::move(codes))) names.push_back(e.name);
  return names;
}

// Codes are case-sensitive, and a walk for several codes keeps the TOC's order, not the order of
// the codes. The name of 29 characters fills its record exactly: 18 + 29 + 1 = 48, with no
// padding.
TEST(TocWalkTest, VisitsItsCodeOnlyInOrder) {
  auto o = open_bytes(make_package({
      stored_entry('b', "one", "1"),
      stored_entry('B', "upper", "2"),
      stored_entry('q', "unknown", "3"),
      stored_entry('b', "a-name-of-exactly-twenty-nine", "4"),  // 48-byte record
      stored_entry('b', "last", "5"),  // ends exactly at the TOC end
  }));
  ASSERT_EQ(0, o->status);
  EXPECT_EQ((std::vector<std::string>{"one", "a-name-of-exactly-twenty-nine", "last"}),
            walk_names(o->state.toc, "b"));
  EXPECT_EQ(std::vector<std::string>{"upper"}, walk_names(o->state.toc, "B"));
  EXPECT_EQ((std::vector<std::string>{"one", "upper", "a-name-of-exactly-twenty-nine", "last"}),
            walk_names(o->state.toc, "bB"));
  // Only the walk without a code filter reaches the entry of type 'q'.
  EXPECT_EQ(5u, walk_names(o->state.toc, "").size());
  EXPECT_TRUE(o->platform.messages.empty());
}

// The wanted entry is put second so that its position is not 0. The one before it takes 32 TOC
// bytes but has no data, so data_position is still 0.
TEST(TocWalkTest, DecodesEveryField) {
  TestEntry e = compressed_entry('s', "main", std::string("x = 1\0", 6));
  auto o = open_bytes(make_package({stored_entry('o', "v", ""), e}));
  ASSERT_EQ(0, o->status);
  const TocEntries scripts(o->state.toc, {'s'});
  ASSERT_NE(scripts.begin(), scripts.end());
  const TocEntry got = *scripts.begin();
  EXPECT_EQ(32u, got.position);
  EXPECT_EQ(32u, got.entry_length);
  EXPECT_EQ(0u, got.data_position);
  EXPECT_EQ(e.data.size(), got.stored_length);
  EXPECT_EQ(6u, got.unpacked_length);
  EXPECT_EQ(1, got.compression_flag);
  EXPECT_EQ('s', got.type_code);
  EXPECT_EQ("main", got.name);
}

TEST(TocWalkTest, WalkOverUncheckedBytesEndsInsideThem) {
  // Bytes that open_package would refuse (it says "Cannot read Table of
  // Contents."): the walk itself must still end without reading past them.
  const auto record = [](const char* name, uint32_t length) {
    // Builds a well-formed record, then overwrites its first four bytes with the given length,
    // highest byte first.
    Bytes r = toc_record(stored_entry('b', name, ""), 0);
    for (int i = 0; i < 4; ++i) r[i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    return r;
  };
  const auto joined = [](std::vector<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The full record takes 48 bytes, as 18 + 14 + 1 is 33 before padding. Cutting it to 32 removes
  // the NUL and makes the buffer match the stated length, so only the missing NUL is wrong.
  Bytes unterminated = record("abcdefghijklmn", 32);  // name runs to the buffer's end
  unterminated.resize(kTocFixedSize + 14);
  const struct {
    const char* what;
    Bytes toc;
    std::vector<std::string> names;
  } cases[] = {
      {"length wraps around 32 bits", joined({record("a", 32), record("b", 0xFFFFFFF0)}),
       {"a", "b"}},
      // The name is cut at the record's end.
      {"length 0 would repeat the record", joined({record("a", 0), record("b", 32)}), {""}},
      {"length shorter than a record", joined({record("a", 18), record("b", 32)}), {""}},
      {"length past the end", joined({record("a", 33)}), {"a"}},
      {"fixed part cut short", Bytes(kTocFixedSize - 1, 0), {}},
      {"name without its NUL", unterminated, {"abcdefghijklmn"}},
  };
  for (const auto& c : cases) {
    // Each case must fail the check that read_toc makes, which ties these bytes to the ones
    // open_package refuses.
    EXPECT_FALSE(toc_is_valid(c.toc)) << c.what;
    EXPECT_EQ(c.names, walk_names(c.toc, "")) << c.what;
  }
}

}  // namespace
