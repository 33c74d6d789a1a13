/*
 * Checks the digest, the choice of the cache's place and the cache's decisions, the latter on a
 * fake disk. The cache tests go through start(), which builds a package, opens it on a fake
 * platform and calls open_binary_cache. The fixture's disk outlives the single start, so a later
 * one finds what earlier ones left, and a test can damage, age or lock things in between. Whether
 * a run's set counts as in use depends on the returned run still being alive, so where a test
 * keeps or drops that pointer matters.
 */
#include "launcher/cache.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/fake_cache_disk.h"
#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

std::string digest(const std::string& text, size_t piece) {
  ContentHash hash;
  // `piece` must not be zero, or the loop would not end. The last update takes what is left: 1000
  // bytes in pieces of 999 are fed as 999 and 1.
  for (size_t at = 0; at < text.size(); at += piece) {
    hash.update(text.data() + at, std::min(piece, text.size() - at));
  }
  return hash.hex();
}

TEST(ContentHash, SameBytesSameDigestWhateverThePieces) {
  std::string text;
  // The cast keeps the low eight bits, and since 7 is odd, every byte value occurs. 1000 is 31
  // times 32 plus 8, so bytes are left over after the last full 32.
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 7);
  const std::string whole = digest(text, text.size());
  EXPECT_EQ(whole.size(), 32u);
  // The sizes lie below, on and above the 32 bytes that ContentHash can keep pending, so pieces
  // have to be joined, passed on whole and split.
  for (size_t piece : {1, 5, 31, 32, 33, 64, 999}) EXPECT_EQ(digest(text, piece), whole) << piece;
}

TEST(ContentHash, AnyChangeChangesTheDigest) {
  const std::string base(100, 'a');
  // The others differ from the first in one way each: a zero byte more, another last byte, another
  // first byte, one byte less, no bytes at all. The added zero would catch a digest that pads its
  // last piece with zeros and forgets the length.
  const std::string digests[] = {
      digest(base, 100), digest(base + std::string(1, '\0'), 101),
      digest(base.substr(0, 99) + "b", 100), digest("b" + base.substr(1), 100),
      digest(base.substr(0, 99), 99), digest("", 1)};
  for (size_t i = 0; i < 6; ++i) {
    for (size_t j = i + 1; j < 6; ++j) EXPECT_NE(digests[i], digests[j]) << i << " " << j;
  }
}

TEST(CacheDirCandidates, XdgFirstThenHome) {
  using Places = std::vector<std::string>;
  // A slash is added where there is none, and not doubled where there is one. A relative or empty
  // place is passed over without giving up the other.
  struct Case {
    std::optional<std::string> xdg, home;
    Places expected;
  } cases[] = {
      {"/x/cache", "/home/u", {"/x/cache/", "/home/u/.cache/"}},
      {"/x/cache/", std::nullopt, {"/x/cache/"}},
      {"relative", "/home/u", {"/home/u/.cache/"}},
      {"", "/home/u/", {"/home/u/.cache/"}},
      {std::nullopt, "/home/u", {"/home/u/.cache/"}},
      {std::nullopt, "relative", {}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache_dir_candidates(c.xdg, c.home), c.expected) << c.xdg.value_or("(unset)");
  }
}

TEST(CacheTurnedOff, OnlyOffAndZero) {
  EXPECT_TRUE(cache_turned_off(std::string("off")));
  EXPECT_TRUE(cache_turned_off(std::string("0")));
  // An empty value leaves the cache on, just as an unset one does.
  for (const char* value : {"", "1", "on", "OFF2"}) {
    EXPECT_FALSE(cache_turned_off(std::string(value))) << value;
  }
  EXPECT_FALSE(cache_turned_off(std::nullopt));
}

// --- the cache's decisions, on a fake file system -------------------------

const char kRoot[] = "/home/u/.cache/zok/";
const int64_t kDay = 24 * 3600;
const int64_t kMiB = 1 << 20;

using Node = FakeCacheDisk::Node;

// GoogleTest makes a new fixture, and so a new disk, for each test; tests that go through a table
// of cases swap in a new disk themselves.
class BinaryCacheTest : public ::testing::Test {
 protected:
  // Entries of kind 'b' belong in a set; the 's' entry does not, and the expected listings below
  // leave it out. Its length is given because the text ends in a zero byte that a plain literal
  // would lose.
  const std::vector<TestEntry> binaries = {
      stored_entry('b', "libexpat.so.1", "expat"),
      compressed_entry('b', "libpython3.11.so.1.0", "python"),
      stored_entry('b', "python311.zip", "zip"),
      stored_entry('s', "main", std::string("pass\0", 5))};

  /// One start of the program in `entries` with `env`: the run's state
  /// holds the outcome (status 1 when the cache was used), and while the
  /// run is kept it uses its set, as a running program does.
  std::unique_ptr<FakeRun> start(const std::vector<TestEntry>& entries,
                                 std::map<std::string, std::string> env = {{"HOME", "/home/u"}}) {
    auto run = fake_run(make_package(entries));
    run->platform.disk = &disk;
    run->platform.env = env;
    // EXPECT and not ASSERT, since ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_EQ(0, open_package(run->state));
    run->status = open_binary_cache(run->state) ? 1 : 0;
    return run;
  }
  std::unique_ptr<FakeRun> start() { return start(binaries); }

  /// The sets in the cache, by name.
  std::vector<std::string> sets() {
    std::vector<std::string> found;
    for (const std::string& name : disk.names(kRoot)) {
      // A key is 32 digits long; a staging name, new- and six characters, has 10.
      if (name.size() == 32) found.push_back(name);
    }
    return found;
  }

  /// Puts a set of someone else's program into the cache: `bytes` of files,
  /// last used `age` seconds ago.
  std::shared_ptr<Node> other_set(const std::string& name, int64_t age, uint64_t bytes) {
    std::shared_ptr<Node> set = disk.add_dir(kRoot + name + "/");
    set->modified = disk.clock - age;
    std::shared_ptr<Node> file = disk.fresh(Node::Kind::kFile);
    // The size is just a number on the node, so a test can fill the cache to its limit without
    // using that much memory.
    file->bytes = bytes;
    set->children["libpython3.11.so.1.0"] = file;
    return set;
  }

  FakeCacheDisk disk;
};

std::string key_of(char c) { return std::string(32, c); }

TEST_F(BinaryCacheTest, TheFirstStartMakesASetAndLaterStartsLoadIt) {
  auto first = start();
  ASSERT_EQ(1, first->status);
  const std::vector<std::string> made = sets();
  ASSERT_EQ(1u, made.size());
  const std::string set = kRoot + made[0] + "/";
  EXPECT_EQ(set, first->state.work_dir);
  EXPECT_TRUE(first->state.work_dir_is_cache);
  EXPECT_EQ(std::optional<std::string>(kRoot), first->state.cache_root);
  EXPECT_EQ((std::vector<std::string>{".files", "libexpat.so.1", "libpython3.11.so.1.0",
                                      "python311.zip"}),
            disk.names(set));
  EXPECT_EQ(bytes_of("python"), disk.find(set + "libpython3.11.so.1.0")->data);
  // The staging directory became the set; a link knows the executable's key.
  const std::vector<std::string> names = disk.names(kRoot);
  EXPECT_EQ(2u, names.size());
  // There are two names, so this picks the one that is not the set; rfind from position 0 gives 0
  // just when the name starts with x-.
  EXPECT_EQ(0u, names[names[0] == made[0] ? 1 : 0].rfind("x-", 0));

  const int made_dirs = disk.made;
  // `first` is still alive and holds its shared lock, which a second run can share. The count of
  // directories made must stay the same, so not even a staging directory may be begun.
  auto second = start();
  ASSERT_EQ(1, second->status);
  EXPECT_EQ(set, second->state.work_dir);
  EXPECT_EQ(made_dirs, disk.made);
  // Loaded through the files the start checked.
  std::string reason;
  ASSERT_NE(nullptr, second->state.work_dir_files->load_library("libpython3.11.so.1.0", &reason));
  EXPECT_EQ(std::vector<std::string>{set + "libpython3.11.so.1.0"}, disk.loaded);
}

TEST_F(BinaryCacheTest, ACompressedArchiveIsUnpackedIntoTheSetAndHeldWithIt) {
  std::vector<TestEntry> entries = binaries;
  entries[1] = zstd_entry('b', "libpython3.11.so.1.0", "python");
  // Put in front, the archive moves the others along: entries[0] is the archive from here on, and
  // the library is entries[2].
  entries.insert(entries.begin(), zstd_entry('z', "out1.pyz", "PYZ archive"));
  auto first = start(entries);
  ASSERT_EQ(1, first->status);
  const std::string set = *first->state.work_dir;
  EXPECT_EQ((std::vector<std::string>{".files", "libexpat.so.1", "libpython3.11.so.1.0",
                                      "out1.pyz", "python311.zip"}),
            disk.names(set));
  EXPECT_EQ(bytes_of("PYZ archive"), disk.find(set + "out1.pyz")->data);
  EXPECT_EQ(bytes_of("python"), disk.find(set + "libpython3.11.so.1.0")->data);
  EXPECT_EQ(set + "out1.pyz", first->state.work_dir_files->file_alias("out1.pyz"));

  // A package that differs only in its archive has a set of its own.
  entries[0] = zstd_entry('z', "out1.pyz", "PYZ other archive");
  // The key is taken from the bytes as stored, so another archive gives another key, though the
  // binaries are the same.
  auto other = start(entries);
  ASSERT_EQ(1, other->status);
  EXPECT_NE(set, *other->state.work_dir);
}

TEST_F(BinaryCacheTest, CompressedEntriesAreWrittenPieceByPiece) {
  std::vector<TestEntry> entries = binaries;
  entries[1] = zstd_entry('b', "libpython3.11.so.1.0", "python");
  auto run = start(entries);
  ASSERT_EQ(1, run->status);
  EXPECT_EQ(bytes_of("python"), disk.find(*run->state.work_dir + "libpython3.11.so.1.0")->data);
}

TEST_F(BinaryCacheTest, WhereTheFilesCannotBeWrittenNoSetIsMadeAndNothingIsShown) {
  disk.full = true;
  std::vector<TestEntry> entries = binaries;
  entries[1] = zstd_entry('b', "libpython3.11.so.1.0", "python");
  auto run = start(entries);
  EXPECT_EQ(0, run->status);
  EXPECT_TRUE(sets().empty());
  for (const std::string& name : disk.names(kRoot)) EXPECT_NE(0u, name.rfind("new-", 0)) << name;
  EXPECT_TRUE(run->platform.messages.empty());
}

TEST_F(BinaryCacheTest, ADamagedEntryMakesNoSetAndShowsNothing) {
  std::vector<TestEntry> entries = binaries;
  entries[2] = zstd_entry('b', "python311.zip", "zip");
  entries[2].data[entries[2].data.size() - 2] ^= 0xFF;  // in the checksum
  auto run = start(entries);
  EXPECT_EQ(0, run->status);
  EXPECT_TRUE(sets().empty());
  EXPECT_TRUE(run->platform.messages.empty());  // the extracting run that follows says why
}

TEST_F(BinaryCacheTest, ADamagedSetIsMadeAgain) {
  // Each case harms a finished set in one way that a later start must notice. "zap" is as long as
  // "zip", so the size does not give it away but the change time does; the copy has the same bytes
  // but is another file.
  const struct {
    const char* what;
    void (*damage)(FakeCacheDisk& disk, const std::string& set);
  } cases[] = {
      {"bytes changed",
       [](FakeCacheDisk& d, const std::string& set) {
         auto file = d.find(set + "python311.zip");
         file->data = bytes_of("zap");
         file->changed += 1;
       }},
      {"replaced by a copy",
       [](FakeCacheDisk& d, const std::string& set) {
         auto copy = d.fresh(Node::Kind::kFile);
         copy->data = d.find(set + "python311.zip")->data;
         d.find(set)->children["python311.zip"] = copy;
       }},
      {"removed", [](FakeCacheDisk& d, const std::string& set) {
         d.find(set)->children.erase("libexpat.so.1");
       }},
      {"no manifest", [](FakeCacheDisk& d, const std::string& set) {
         d.find(set)->children.erase(".files");
       }},
      {"another user's file", [](FakeCacheDisk& d, const std::string& set) {
         d.find(set + "libexpat.so.1")->ours = false;
       }},
      {"open to others", [](FakeCacheDisk& d, const std::string& set) {
         d.find(set + "libexpat.so.1")->others_may_write = true;
       }},
      {"a link in its place", [](FakeCacheDisk& d, const std::string& set) {
         d.find(set + "libexpat.so.1")->kind = Node::Kind::kLink;
       }},
  };
  for (const auto& c : cases) {
    FakeCacheDisk fresh_disk;
    // start() hands out the address of the member `disk`, so that object stays and its contents
    // are exchanged for a new disk's.
    std::swap(disk, fresh_disk);
    // The run is dropped at the end of the statement, and its lock with it. If it were kept, the
    // damaged set would count as in use and could not be replaced.
    ASSERT_EQ(1, start()->status) << c.what;
    const std::string set = *start()->state.work_dir;
    c.damage(disk, set);
    auto again = start();
    EXPECT_EQ(1, again->status) << c.what;
    EXPECT_EQ(std::vector<std::string>{set}, disk.removed) << c.what;
    // The key depends on the package alone, so the new set gets the name of the one removed.
    EXPECT_EQ(set, again->state.work_dir) << c.what;
    EXPECT_EQ(bytes_of("zip"), disk.find(set + "python311.zip")->data) << c.what;
    EXPECT_EQ(bytes_of("expat"), disk.find(set + "libexpat.so.1")->data) << c.what;
  }
}

TEST_F(BinaryCacheTest, ADamagedSetInUseIsPassedOver) {
  // Kept alive on purpose: its shared lock is what stops the second start from removing the set.
  auto running = start();
  ASSERT_EQ(1, running->status);
  const std::string set = *running->state.work_dir;
  disk.find(set)->children.erase("libexpat.so.1");
  auto other = start();
  // The running program keeps its files; this run extracts its own.
  EXPECT_EQ(0, other->status);
  EXPECT_FALSE(other->state.work_dir);
  EXPECT_TRUE(disk.removed.empty());
  EXPECT_TRUE(disk.find(set + "libpython3.11.so.1.0"));
}

TEST_F(BinaryCacheTest, StagingDirectoriesOfKilledRunsGo) {
  // The first directory is 601 seconds old and goes, the second 599 and stays; the third is old
  // enough but locked.
  const int64_t stale = disk.clock - kStaleStagingSeconds;
  disk.add_dir(kRoot + std::string("new-killed/"))->modified = stale - 1;
  disk.add_dir(kRoot + std::string("new-young1/"))->modified = stale + 1;
  auto slow = disk.add_dir(kRoot + std::string("new-slow01/"));
  slow->modified = stale - 1;
  slow->other_users = 1;  // a run still writing its set
  ASSERT_EQ(1, start()->status);
  const std::vector<std::string> names = disk.names(kRoot);
  EXPECT_EQ(0, std::count(names.begin(), names.end(), "new-killed"));
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "new-young1"));
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "new-slow01"));
}

TEST_F(BinaryCacheTest, SetsUnusedForLongGoUnlessInUse) {
  // Against a limit of 14 days, `a` and `b` are one second over it and `c` is 13 days old. `b`
  // stays because a run holds it.
  other_set(key_of('a'), kCacheUnusedSeconds + 1, kMiB);
  other_set(key_of('b'), kCacheUnusedSeconds + 1, kMiB)->other_users = 1;
  other_set(key_of('c'), kCacheUnusedSeconds - kDay, kMiB);
  disk.add_dir(kRoot)->children["x-old"] = disk.fresh(Node::Kind::kLink);
  disk.find(kRoot)->children["x-old"]->data = bytes_of(key_of('a'));
  disk.add_dir(kRoot)->children["x-kept"] = disk.fresh(Node::Kind::kLink);
  disk.find(kRoot)->children["x-kept"]->data = bytes_of(key_of('c'));
  auto run = start();
  ASSERT_EQ(1, run->status);
  // sizeof counts the closing zero byte, so sizeof kRoot - 1 is 19, the length of the path, and
  // the 32 characters after it are the key.
  const std::string mine = run->state.work_dir->substr(sizeof kRoot - 1, 32);
  std::vector<std::string> expected = {key_of('b'), key_of('c'), mine};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, sets());
  // The link of the set that went goes too.
  EXPECT_FALSE(disk.find(kRoot + std::string("x-old")));
  EXPECT_TRUE(disk.find(kRoot + std::string("x-kept")));
}

TEST_F(BinaryCacheTest, BeyondTheSizeLimitTheSetsUsedLongestAgoGo) {
  // Four quarters and this run's set make a little too much.
  const uint64_t quarter = kCacheMaxBytes / 4;
  other_set(key_of('a'), 5 * kDay, quarter)->other_users = 1;  // oldest, but in use
  other_set(key_of('b'), 4 * kDay, quarter);                    // the one to go
  other_set(key_of('c'), 3 * kDay, quarter);
  other_set(key_of('d'), 2 * kDay, quarter);
  auto run = start();
  ASSERT_EQ(1, run->status);
  const std::string mine = run->state.work_dir->substr(sizeof kRoot - 1, 32);
  std::vector<std::string> expected = {key_of('a'), key_of('c'), key_of('d'), mine};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, sets());
  // Nothing goes while the cache fits.
  disk.removed.clear();
  auto another = start({stored_entry('b', "libpython3.11.so.1.0", "other")});
  ASSERT_EQ(1, another->status);
  EXPECT_TRUE(disk.removed.empty());
}

TEST_F(BinaryCacheTest, TheCacheLiesInADirectoryOfTheUsersOwn) {
  using Env = std::map<std::string, std::string>;
  // A place is chosen by its owner, and if it then fails the checks no other is tried: with the
  // unsafe XDG_CACHE_HOME there is no cache at all. A HOME that is missing or another user's gives
  // way to the password database's; one that is unset or relative does not.
  const struct {
    const char* what;
    Env env;
    std::optional<std::string> root;    ///< where the cache is, if anywhere
    std::vector<std::string> not_made;  ///< directories that must not be made
  } cases[] = {
      {"XDG_CACHE_HOME of ours", {{"XDG_CACHE_HOME", "/home/u/xdg"}, {"HOME", "/home/u"}},
       std::string("/home/u/xdg/zok/"), {}},
      {"XDG_CACHE_HOME made in a directory of ours",
       {{"XDG_CACHE_HOME", "/home/u/new"}, {"HOME", "/home/u"}}, std::string("/home/u/new/zok/"),
       {}},
      {"XDG_CACHE_HOME of another user's",
       {{"XDG_CACHE_HOME", "/home/ann/.cache"}, {"HOME", "/home/u"}}, std::string(kRoot),
       {"/home/ann/.cache/zok/"}},
      {"XDG_CACHE_HOME missing in another user's directory",
       {{"XDG_CACHE_HOME", "/home/ann/xdg"}, {"HOME", "/home/u"}}, std::string(kRoot),
       {"/home/ann/xdg/"}},
      {"XDG_CACHE_HOME of ours on a way others can change",
       {{"XDG_CACHE_HOME", "/home/u/unsafe"}, {"HOME", "/home/u"}}, std::nullopt,
       {"/home/u/.cache/", "/home/u/unsafe/zok/"}},
      {"HOME of another user's (sudo -E)", {{"HOME", "/home/bob"}}, std::string(kRoot),
       {"/home/bob/.cache/"}},
      {"HOME missing", {{"HOME", "/gone"}}, std::string(kRoot), {"/gone/"}},
      {"HOME unset", {}, std::nullopt, {"/home/u/.cache/"}},
      {"HOME relative", {{"HOME", "home/u"}}, std::nullopt, {"/home/u/.cache/"}},
  };
  for (const auto& c : cases) {
    FakeCacheDisk fresh_disk;
    std::swap(disk, fresh_disk);
    disk.add_dir("/home/u/xdg/");
    disk.add_dir("/home/u/unsafe/");
    disk.unsafe = {"/home/u/unsafe/"};
    disk.add_dir("/home/ann/.cache/");
    disk.find("/home/ann/")->ours = false;
    disk.find("/home/ann/.cache/")->ours = false;
    disk.add_dir("/home/bob/")->ours = false;
    auto run = start(binaries, c.env);
    EXPECT_EQ(c.root.has_value(), run->status == 1) << c.what;
    EXPECT_EQ(c.root, run->state.cache_root) << c.what;
    if (c.root) {
      EXPECT_EQ(0u, run->state.work_dir->rfind(*c.root, 0)) << c.what;
    }
    for (const std::string& dir : c.not_made) EXPECT_FALSE(disk.find(dir)) << c.what << " " << dir;
  }
}

TEST_F(BinaryCacheTest, NoCacheWhereItCannotServe) {
  using Env = std::map<std::string, std::string>;
  // A case without entries uses the fixture's own binaries. A package file named .files would
  // clash with the set's manifest, so that package gets no cache.
  const struct {
    const char* what;
    std::vector<TestEntry> entries;
    Env env;
    void (*prepare)(FakeCacheDisk& disk);
  } cases[] = {
      {"turned off", {}, {{"HOME", "/home/u"}, {"ZOK_CACHE", "off"}}, [](FakeCacheDisk&) {}},
      {"no binaries", {stored_entry('s', "main", std::string("pass\0", 5))},
       {{"HOME", "/home/u"}}, [](FakeCacheDisk&) {}},
      {"a name of the cache's own", {stored_entry('b', ".files", "x")}, {{"HOME", "/home/u"}},
       [](FakeCacheDisk&) {}},
      {"noexec", {}, {{"HOME", "/home/u"}}, [](FakeCacheDisk& d) { d.noexec = true; }},
      {"a cache directory others may enter", {}, {{"HOME", "/home/u"}},
       [](FakeCacheDisk& d) { d.add_dir(kRoot)->open_to_others = true; }},
      {"a cache directory of another user's", {}, {{"HOME", "/home/u"}},
       [](FakeCacheDisk& d) { d.add_dir(kRoot)->ours = false; }},
      {"no home at all", {}, {}, [](FakeCacheDisk& d) { d.home.reset(); }},
  };
  for (const auto& c : cases) {
    FakeCacheDisk fresh_disk;
    std::swap(disk, fresh_disk);
    c.prepare(disk);
    auto run = start(c.entries.empty() ? binaries : c.entries, c.env);
    EXPECT_EQ(0, run->status) << c.what;
    EXPECT_FALSE(run->state.work_dir) << c.what;
    EXPECT_TRUE(sets().empty()) << c.what;
  }
}

}  // namespace
