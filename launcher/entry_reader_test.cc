#include "launcher/entry_reader.h"

#include <gtest/gtest.h>

#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

std::unique_ptr<FakeRun> open_entries(const std::vector<TestEntry>& entries) {
  auto r = fake_run(make_package(entries));
  EXPECT_EQ(0, open_package(r->state));
  return r;
}

TestEntry with(TestEntry e, void (*change)(TestEntry*)) {
  change(&e);
  return e;
}

const std::string kText = "some data that compresses, some data that compresses";

TEST(ReadEntryDataTest, DeliversDataAsStoredOrInflated) {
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
    auto r = open_entries({stored_entry('o', "v", ""), c.entry});
    Bytes data;
    EXPECT_EQ(0, read_entry_data(r->state, nth_entry(r->state.toc, 1), &data)) << c.what;
    EXPECT_EQ(bytes_of(c.expected), data) << c.what;
    EXPECT_TRUE(r->platform.messages.empty()) << c.what;
  }
}

TEST(ReadEntryDataTest, BadEntriesFailWithTheirMessages) {
  Bytes corrupt = deflated(bytes_of(kText));
  corrupt[5] ^= 0xFF;
  corrupt[6] ^= 0xFF;
  TestEntry corrupt_entry = compressed_entry('b', "lib.so", kText);
  corrupt_entry.data = corrupt;
  TestEntry not_zlib = stored_entry('b', "lib.so", kText);
  not_zlib.flag = 1;
  const std::string decompressing = "Error!: Error decompressing lib.so";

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
    EXPECT_EQ(c.messages, r->platform.messages) << c.what;
  }
}

TEST(ReadEntryDataTest, ModuleBytesAreNeverInflated) {
  TestEntry entry = compressed_entry('m', "mod", kText);
  auto r = open_entries({entry});
  Bytes data;
  ASSERT_EQ(0, read_stored_data(r->state, nth_entry(r->state.toc, 0), &data));
  EXPECT_EQ(entry.data, data);
}

TEST(ReadEntryDataTest, MaxInflatedLengthCoversDeflatesBestRatio) {
  const Bytes zeros(1 << 20, 0);
  const Bytes packed = deflated(zeros);
  EXPECT_LE(zeros.size(), max_inflated_length(static_cast<uint32_t>(packed.size())));
  EXPECT_EQ(64u, max_inflated_length(0));
}

}  // namespace
