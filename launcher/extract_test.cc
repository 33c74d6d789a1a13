/*
 * Runs extraction against a fake platform that can refuse files, directories or locks, then checks
 * the directory chosen, the files written, the messages, and what is removed again. extract() does
 * the common part: it opens a package, lets the test set up the fake, and calls extract_binaries.
 * Removal is tested by calling remove_extracted_binaries on the same state, which remembers the
 * work directory, whether it is private, and its lock. The fake keeps lists of what was done, and
 * these are compared in order.
 */
#include "launcher/extract.h"

#include <gtest/gtest.h>

#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

// Directories end in a slash throughout, because file names are appended to them directly.
const char kHome[] = "/opt/app/";
// The path the fake gives for a new private directory: the temporary directory, kPrivateDirPrefix
// and a fixed ending.
const char kPrivate[] = "/tmp/_ZOKabc123/";

struct Extraction : FakeRun {
  std::optional<std::string> work_dir;
};

// The script between the binaries is never written, so libpython has index 1 among the file
// entries but index 2 in the TOC.
std::vector<TestEntry> three_binaries() {
  return {compressed_entry('b', "libexpat.so.1", "expat"),
          stored_entry('s', "main", std::string("pass\0", 5)),
          stored_entry('b', "libpython3.11.so.1.0", "python"),
          compressed_entry('b', "python311.zip", "zip")};
}

// Opens the package, lets `prepare` shape the fake, then extracts.
template <typename Prepare>
std::unique_ptr<Extraction> extract(const std::vector<TestEntry>& entries, Prepare prepare) {
  auto x = std::make_unique<Extraction>();
  set_program(*x, make_package(entries));
  x->state.home_dir = kHome;
  x->state.temp_dir = "/tmp/";
  EXPECT_EQ(0, open_package(x->state));
  // Runs after the package is opened and before anything is extracted, so what it sets can only
  // affect the extraction.
  prepare(x->platform);
  // The status is kept and not checked here, since many cases expect -1.
  x->status = extract_binaries(x->state, &x->work_dir);
  return x;
}

std::vector<std::string> in_dir(const std::string& dir, std::vector<std::string> names) {
  for (auto& name : names) name = dir + name;
  return names;
}

// In TOC order, which is also the order expected for writing and for removing.
const std::vector<std::string> kNames = {"libexpat.so.1", "libpython3.11.so.1.0",
                                         "python311.zip"};

// The index of the refused file decides: at 0 in the home directory the run moves to a private
// one, at 2 it ends with -1 and takes back the two files before it. In the private directory there
// is nowhere left to go, so any refusal is final.
TEST(ExtractBinariesTest, ChoosesTheDirectoryWithTheFirstFile) {
  const std::string full = ": No space left on device";
  const struct {
    const char* what;
    // A full path refuses that one file, a directory refuses every file in it.
    std::set<std::string> refused;
    bool private_dir_fails;
    int status;
    std::optional<std::string> work_dir;
    std::vector<std::string> written;
    std::vector<std::string> messages;
    std::vector<std::string> removed;  ///< what a failed run takes away again
  } cases[] = {
      {"home accepts all", {}, false, 0, std::string(kHome), in_dir(kHome, kNames), {}, {}},
      {"home refuses the first", {std::string(kHome) + kNames[0]}, false, 0,
       std::string(kPrivate), in_dir(kPrivate, kNames), {}, {}},
      {"home refuses every file", {kHome}, false, 0, std::string(kPrivate),
       in_dir(kPrivate, kNames), {}, {}},
      {"home refuses the third: no fallback", {std::string(kHome) + kNames[2]}, false, -1,
       std::nullopt, in_dir(kHome, {kNames[0], kNames[1]}),
       {"Fatal Error!: Cannot write " + std::string(kHome) + kNames[2] + full},
       in_dir(kHome, {kNames[0], kNames[1]})},
      {"private directory refuses a later one", {kHome, std::string(kPrivate) + kNames[1]}, false,
       -1, std::nullopt, in_dir(kPrivate, {kNames[0]}),
       {"Fatal Error!: Cannot write " + std::string(kPrivate) + kNames[1] + full},
       in_dir(kPrivate, {kNames[0]})},
      {"private directory refuses the first", {kHome, kPrivate}, false, -1, std::nullopt, {},
       {"Fatal Error!: Cannot write " + std::string(kPrivate) + kNames[0] + full}, {}},
      {"no private directory can be made", {kHome}, true, -1, std::nullopt, {},
       {"Fatal Error!: Cannot create a private directory in /tmp/" + full}, {}},
  };
  for (const auto& c : cases) {
    auto x = extract(three_binaries(), [&](FakePlatform& p) {
      p.refused = c.refused;
      p.private_dir_fails = c.private_dir_fails;
    });
    EXPECT_EQ(c.status, x->status) << c.what;
    EXPECT_EQ(c.work_dir, x->work_dir) << c.what;
    EXPECT_EQ(c.written, x->platform.written) << c.what;
    EXPECT_EQ(c.messages, x->platform.messages) << c.what;
    EXPECT_EQ(c.removed, x->platform.removed_files) << c.what;
    // A private directory made for a failed run goes too.
    const bool made_private = c.refused.count(kHome) && !c.private_dir_fails;
    // A successful run keeps its private directory until remove_extracted_binaries, so a removal
    // is expected only together with a failed status.
    EXPECT_EQ(made_private && c.status != 0, !x->platform.removed_dirs.empty()) << c.what;
    // Leftovers of earlier runs are swept once before a directory is chosen, even when the home
    // directory then takes every file.
    EXPECT_EQ(std::vector<std::string>{"/tmp/_ZOK"}, x->platform.swept) << c.what;
  }
}

TEST(ExtractBinariesTest, PrivateDirectoryIsMadeInTheTempDirAndRemoved) {
  auto x = extract(three_binaries(), [](FakePlatform& p) { p.refused = {kHome}; });
  ASSERT_EQ(0, x->status);
  // The fake records the prefix it was asked for, not the full name; a single item means the lock
  // was obtained at the first attempt.
  EXPECT_EQ(std::vector<std::string>{"/tmp/_ZOK"}, x->platform.made_dirs);
  EXPECT_EQ(bytes_of("expat"), x->platform.files[std::string(kPrivate) + kNames[0]]);
  remove_extracted_binaries(x->state);
  EXPECT_EQ(in_dir(kPrivate, kNames), x->platform.removed_files);
  EXPECT_EQ(std::vector<std::string>{kPrivate}, x->platform.removed_dirs);
}

// The directory stays because this run did not make it. The files may go because the run holds the
// shared lock and is its only user.
TEST(ExtractBinariesTest, HomeDirectoryFilesAreRemovedButNotTheDirectory) {
  auto x = extract(three_binaries(), [](FakePlatform&) {});
  ASSERT_EQ(0, x->status);
  remove_extracted_binaries(x->state);
  EXPECT_EQ(in_dir(kHome, kNames), x->platform.removed_files);
  EXPECT_TRUE(x->platform.removed_dirs.empty());
}

// Nothing is refused here: the home directory is passed over before any file is tried, so the list
// of written files names only the private one.
TEST(ExtractBinariesTest, HomeOpenToOtherUsersIsPassedOver) {
  auto x = extract(three_binaries(), [](FakePlatform& p) { p.open_to_others = {kHome}; });
  ASSERT_EQ(0, x->status);
  EXPECT_EQ(std::optional<std::string>(kPrivate), x->work_dir);
  EXPECT_EQ(in_dir(kPrivate, kNames), x->platform.written);
}

TEST(ExtractBinariesTest, SharedFilesAreRemovedOnlyByTheirLastKnownUser) {
  const struct {
    const char* what;
    bool other_runs_share_dir;
    bool share_dir_fails;
    std::vector<std::string> removed;
  } cases[] = {
      {"sole user", false, false, in_dir(kHome, kNames)},
      {"another run still uses them", true, false, {}},
      // Without the lock this run cannot know who else uses the files.
      {"lock could not be taken", false, true, {}},
  };
  for (const auto& c : cases) {
    // A home directory that can't be locked is still used, so the status is 0 in each case; the
    // missing lock matters only at removal.
    auto x = extract(three_binaries(), [&](FakePlatform& p) { p.share_dir_fails = c.share_dir_fails; });
    ASSERT_EQ(0, x->status) << c.what;
    EXPECT_EQ(std::vector<std::string>{kHome}, x->platform.shared_dirs) << c.what;
    // Set after extraction, because sole_user() is asked when the files are to be removed, not
    // when the lock is taken.
    x->platform.other_runs_share_dir = c.other_runs_share_dir;
    remove_extracted_binaries(x->state);
    EXPECT_EQ(c.removed, x->platform.removed_files) << c.what;
  }
}

// All names are checked before a directory is chosen, so a bad one stops the run with nothing
// written.
TEST(ExtractBinariesTest, UnsafeNamesAreRefused) {
  for (const char* name : {"../evil.so", "/etc/passwd", "..", ".", ""}) {
    auto x = extract({stored_entry('b', name, "x")}, [](FakePlatform&) {});
    EXPECT_EQ(-1, x->status) << name;
    EXPECT_TRUE(x->platform.written.empty()) << name;
    EXPECT_EQ(std::vector<std::string>{std::string("Error!: Bad file name for binary entry: ") +
                                       name},
              x->platform.messages);
  }
}

// Types are case-sensitive: 'B' is not a binary. With no file entries and no file tree, extraction
// succeeds without making a directory.
TEST(ExtractBinariesTest, NoBinariesReportsNoWorkDirectory) {
  auto x = extract({stored_entry('s', "main", std::string("\0", 1)),
                    stored_entry('B', "NOT_BINARY", "x")},
                   [](FakePlatform&) {});
  EXPECT_EQ(0, x->status);
  EXPECT_EQ(std::nullopt, x->work_dir);
  EXPECT_TRUE(x->platform.written.empty());
}

// Damaged data end the run at once, even at index 0: another directory would not mend them. Files
// get their final names only after every entry is unpacked, so none is listed as written. The two
// messages are zlib's reason and the line naming the entry.
TEST(ExtractBinariesTest, UnreadableEntryFailsBeforeAnyFile) {
  TestEntry broken = compressed_entry('b', "libx.so", "data");
  broken.data[3] ^= 0xFF;
  auto x = extract({broken}, [](FakePlatform&) {});
  EXPECT_EQ(-1, x->status);
  EXPECT_TRUE(x->platform.written.empty());
  EXPECT_EQ(2u, x->platform.messages.size());
}

}  // namespace
