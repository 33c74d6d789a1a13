/*
 * Packs small trees into record bytes, then follows them through the launcher's own steps:
 * parse_file_tree checks the bytes, write_file_tree lays them out and returns a manifest, and
 * check_file_tree compares the disk with that manifest. A parsed tree holds only offsets, so its
 * byte buffer has to live until the write is done. The parser and manifest tests need no disk,
 * FileTreeOnDisk works in a fresh directory under /tmp, and CachedTreeTest opens whole packages
 * against a fake disk that outlives each run.
 */
#include "launcher/file_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "launcher/cache.h"
#include "launcher/fake_cache_disk.h"
#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/posix_files.h"
#include "launcher/test_package.h"

namespace {

// The kind is a plain byte, not a TreeKind, so that a test can also pack a kind that does not
// exist, such as 7.
struct Item {
  std::string name;
  uint8_t kind;
  std::string data;
};

// High byte first: 300 (0x012C) goes out as 01 2C. Bits above the low 16 are dropped, so names
// packed here must stay under 65536 bytes.
void put_be16(Bytes* out, uint32_t v) {
  out->push_back(static_cast<unsigned char>(v >> 8));
  out->push_back(static_cast<unsigned char>(v));
}

// A tree's bytes as the packer lays them out; `count` overrides the count.
Bytes tree_bytes(const std::vector<Item>& items, std::optional<uint32_t> count = {}) {
  Bytes out(kTreeMagic, kTreeMagic + 8);
  // Only the number is overridden, never the records: a count of 6 over five records sends the
  // parser looking for a sixth header.
  put_be32(&out, count.value_or(static_cast<uint32_t>(items.size())));
  for (const Item& item : items) {
    out.push_back(item.kind);
    // Both lengths stand before the name and the data, so a header is always 7 bytes.
    put_be16(&out, static_cast<uint32_t>(item.name.size()));
    put_be32(&out, static_cast<uint32_t>(item.data.size()));
    out.insert(out.end(), item.name.begin(), item.name.end());
    out.insert(out.end(), item.data.begin(), item.data.end());
  }
  return out;
}

// Four files and one directory, covering every kind, an empty file and a file at the top. Tests
// rely on its size and order: five records, four manifest lines, and the program at index 2.
const std::vector<Item> kGoodTree = {
    {"pkg/__init__.py", 0, "X = 1\n"},
    {"pkg/data/table.json", 0, "{}"},
    {"pkg/bin/run.sh", 1, "#!/bin/sh\n"},
    {"pkg/empty", 2, ""},
    {"top.txt", 0, ""},
};

TEST(ParseFileTree, ReadsRecordsAndTheDirectoriesTheyNeed) {
  const Bytes data = tree_bytes(kGoodTree);
  FileTree tree;
  ASSERT_EQ("", parse_file_tree(data, &tree));
  ASSERT_EQ(5u, tree.items.size());
  EXPECT_EQ("pkg/bin/run.sh", tree.items[2].name);
  EXPECT_EQ(TreeKind::kProgram, tree.items[2].kind);
  // data_offset counts from the start of the whole buffer, magic included, not from the first
  // record.
  EXPECT_EQ("#!/bin/sh\n", std::string(data.begin() + static_cast<long>(tree.items[2].data_offset),
                                       data.begin() + static_cast<long>(tree.items[2].data_offset +
                                                                        tree.items[2].data_length)));
  // Only pkg/empty has a record of its own; the other three are implied by the files in them. Each
  // parent must come before its children, since the writer makes them one at a time.
  EXPECT_EQ((std::vector<std::string>{"pkg", "pkg/bin", "pkg/data", "pkg/empty"}), tree.dirs);
}

TEST(ParseFileTree, RefusesTheWholeTreeForOneBadRecord) {
  const Bytes good = tree_bytes(kGoodTree);
  Bytes cut = good;
  // The last record, top.txt, has no data, so these three bytes come off its name: the header is
  // whole but what it promises is not there.
  cut.resize(cut.size() - 3);
  Bytes longer = good;
  longer.push_back('x');
  struct Case {
    const char* what;
    Bytes data;
    std::string why;
  } cases[] = {
      {"no magic", bytes_of("ZOKTREE\x02\0\0\0\0"), "no file tree"},
      {"empty", Bytes{}, "no file tree"},
      {"absolute name", tree_bytes({{"/etc/passwd", 0, "x"}}), "record 1 has a bad name"},
      {"name leading up", tree_bytes({{"a/../../b", 0, "x"}}), "record 1 has a bad name"},
      {"only up", tree_bytes({{"..", 0, "x"}}), "record 1 has a bad name"},
      {"dot", tree_bytes({{"a/./b", 0, "x"}}), "record 1 has a bad name"},
      {"empty part", tree_bytes({{"a//b", 0, "x"}}), "record 1 has a bad name"},
      {"trailing slash", tree_bytes({{"a/", 0, "x"}}), "record 1 has a bad name"},
      {"empty name", tree_bytes({{"", 0, "x"}}), "record 1 has a bad name"},
      {"NUL in name", tree_bytes({{std::string("a\0b", 3), 0, "x"}}), "record 1 has a bad name"},
      {"line end in name", tree_bytes({{"a\nb", 0, "x"}}), "record 1 has a bad name"},
      {"too deep", tree_bytes({{[] {
                                  std::string deep = "d";
                                  // One name and 64 more make 65, one past kTreeDepthMax. The text
                                  // is only 129 bytes long, so depth alone is what refuses it.
                                  for (int i = 0; i < 64; ++i) deep += "/d";
                                  return deep;
                                }(),
                                0, "x"}}),
       "record 1 has a bad name"},
      {"same name twice", tree_bytes({{"a", 0, "x"}, {"a", 0, "y"}}), "record 2 names a again"},
      {"file and directory", tree_bytes({{"a", 0, "x"}, {"a/b", 0, "y"}}),
       "a is a file and a directory"},
      {"unknown kind", tree_bytes({{"a", 7, "x"}}), "record 1 is of no known kind"},
      {"directory with data", tree_bytes({{"a", 2, "x"}}), "record 1 is a directory with data"},
      {"count beyond the records", tree_bytes(kGoodTree, 6), "record 6 is cut short"},
      {"cut short", cut, "record 5 runs past the end"},
      {"bytes after the records", longer, "bytes after the last record"},
  };
  for (const Case& c : cases) {
    FileTree tree;
    // The messages are compared in full, so their wording is part of what is tested; records are
    // counted from 1.
    EXPECT_EQ(c.why, parse_file_tree(c.data, &tree)) << c.what;
  }
}

TEST(TreeManifest, ReadsWhatItWritesAndRefusesAnythingElse) {
  // The name is the last field and runs to the line end, which is why it may hold a space.
  const std::string text = tree_manifest_line(12, 345, 1700000000, 999999999, "pkg/a b.txt") +
                           tree_manifest_line(0, 1, 0, 0, "x");
  std::vector<TreeRecord> records;
  ASSERT_TRUE(parse_tree_manifest(text, &records));
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ("pkg/a b.txt", records[0].name);
  EXPECT_EQ(999999999, records[0].change_nanoseconds);
  // In turn: a name leading up, an absolute name, a missing field, no line end, another missing
  // field, and a negative size.
  for (const char* bad : {"12 345 1.2 ../x\n", "12 345 1.2 /x\n", "12 345 x\n", "12 345 1.2 x",
                          "12 1.2 x\n", "-1 2 3.4 x\n"}) {
    EXPECT_FALSE(parse_tree_manifest(bad, &records)) << bad;
  }
}

// --- on the real file system ------------------------------------------------

class FileTreeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be an array that can be changed,
    // not a pointer to a literal.
    char pattern[] = "/tmp/file_tree_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // Emptied through the descriptor, so this comes before close; rmdir then removes only an empty
    // directory.
    empty_dir(fd_);
    close(fd_);
    rmdir(dir_.c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be opened reads as "", so an empty result does not prove that the file is
  // there.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Gives the permission bits without the file type, and 0 for a missing name. A link is not
  // followed.
  mode_t mode(const std::string& name) const {
    struct stat info {};
    return lstat(path(name).c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }
  // True for a link as well, even one that leads nowhere.
  bool exists(const std::string& name) const {
    struct stat info {};
    return lstat(path(name).c_str(), &info) == 0;
  }
  // Writes kGoodTree as "tree"; returns its manifest.
  std::string write_good() {
    const Bytes data = tree_bytes(kGoodTree);
    FileTree tree;
    EXPECT_EQ("", parse_file_tree(data, &tree));
    std::string manifest, why;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(write_file_tree(fd_, "tree", data, tree, &manifest, &why)) << why;
    return manifest;
  }

  std::string dir_;
  int fd_ = -1;
};

TEST_F(FileTreeOnDisk, WritesFilesAndDirectoriesWithInstalledModes) {
  // This mask would strip 0644 down to 0600 and 0755 down to 0700, so the modes below hold only if
  // they are set explicitly after creation. The old mask is put back before any check, as it
  // belongs to the whole process.
  const mode_t old_mask = umask(077);
  const std::string manifest = write_good();
  umask(old_mask);
  EXPECT_EQ("X = 1\n", read("tree/pkg/__init__.py"));
  EXPECT_EQ("{}", read("tree/pkg/data/table.json"));
  EXPECT_EQ("", read("tree/top.txt"));
  EXPECT_EQ(0644u, mode("tree/pkg/data/table.json"));
  EXPECT_EQ(0755u, mode("tree/pkg/bin/run.sh"));
  EXPECT_EQ(0755u, mode("tree/pkg/empty"));
  EXPECT_EQ(0755u, mode("tree"));
  std::vector<TreeRecord> records;
  ASSERT_TRUE(parse_tree_manifest(manifest, &records));
  EXPECT_EQ(4u, records.size());  // the files; directories are not recorded
  EXPECT_TRUE(check_file_tree(fd_, "tree", manifest));
}

TEST_F(FileTreeOnDisk, NeverWritesIntoWhatIsThereAlready) {
  // Even an empty directory counts as taken: mkdirat fails, and the writer returns before its
  // cleanup, so what was there is not removed.
  ASSERT_EQ(0, mkdir(path("tree").c_str(), 0700));
  const Bytes data = tree_bytes(kGoodTree);
  FileTree tree;
  ASSERT_EQ("", parse_file_tree(data, &tree));
  std::string manifest, why;
  EXPECT_FALSE(write_file_tree(fd_, "tree", data, tree, &manifest, &why));
  EXPECT_EQ("tree: File exists", why);
  EXPECT_FALSE(exists("tree/pkg"));
}

TEST_F(FileTreeOnDisk, AFailedWriteLeavesNothing) {
  // A name the file system refuses (longer than a directory entry can be).
  const Bytes data = tree_bytes({{"a/ok.txt", 0, "x"}, {"a/" + std::string(300, 'n'), 0, "y"}});
  FileTree tree;
  // 300 bytes are within kTreeNameMax, so the parser accepts the name and the failure comes only
  // at openat, after a/ok.txt has been written.
  ASSERT_EQ("", parse_file_tree(data, &tree));
  std::string manifest, why;
  EXPECT_FALSE(write_file_tree(fd_, "tree", data, tree, &manifest, &why));
  EXPECT_EQ("tree/a/" + std::string(300, 'n') + ": File name too long", why);
  // Shows that the directories and the first file, already made by then, were taken away again.
  EXPECT_FALSE(exists("tree"));
}

// Each command changes one thing a manifest line or the walk depends on. The copy of top.txt is
// just as empty but has another inode. The moved data directory keeps its files as recorded, so
// only the refusal to open a directory through a link catches it.
TEST_F(FileTreeOnDisk, ATreeChangedSinceItWasWrittenIsRefused) {
  struct Case {
    const char* what;
    std::string command;  // run in the test's directory
    bool still_good;
  } cases[] = {
      {"untouched", "true", true},
      {"a new file beside the others", "touch tree/pkg/new.pickle", true},
      {"a file removed", "rm tree/pkg/data/table.json", false},
      {"a file rewritten in place", "echo changed > tree/top.txt", false},
      {"a file replaced", "cp tree/top.txt t && mv t tree/top.txt", false},
      {"a file made a link", "rm tree/top.txt && ln -s /etc/passwd tree/top.txt", false},
      {"a directory made a link",
       "mv tree/pkg/data elsewhere && ln -s ../../elsewhere tree/pkg/data", false},
      {"a file open to others", "chmod g+w tree/pkg/__init__.py", false},
      {"the tree removed", "rm -rf tree", false},
  };
  for (const Case& c : cases) {
    // Written anew for each case, since a command may spoil the tree and the manifest records
    // inodes and change times of this very copy.
    const std::string manifest = write_good();
    ASSERT_EQ(0, std::system(("cd " + dir_ + " && " + c.command).c_str())) << c.what;
    EXPECT_EQ(c.still_good, check_file_tree(fd_, "tree", manifest)) << c.what;
    remove_tree(fd_, "tree");
    // Left behind by the moved directory case; it would be in the way of a later move to the same
    // name.
    remove_tree(fd_, "elsewhere");
    ASSERT_FALSE(exists("tree")) << c.what;
  }
}

TEST_F(FileTreeOnDisk, ALargeTreeIsWrittenAndCheckedWholeOnSeveralThreads) {
  // Enough files for every thread to take a share, in nested directories.
  std::vector<Item> items;
  // 37 and 5 share no factor, so this makes 185 lowest directories of 16 or 17 files. At 256 files
  // a thread, 3000 would allow 11 threads, so the processor count or the limit of 8 decides.
  for (int i = 0; i < 3000; ++i) {
    items.push_back({"p/d" + std::to_string(i % 37) + "/e" + std::to_string(i % 5) + "/f" +
                         std::to_string(i),
                     0, std::to_string(i)});
  }
  const Bytes data = tree_bytes(items);
  FileTree tree;
  ASSERT_EQ("", parse_file_tree(data, &tree));
  std::string manifest, why;
  ASSERT_TRUE(write_file_tree(fd_, "tree", data, tree, &manifest, &why)) << why;
  std::vector<TreeRecord> records;
  ASSERT_TRUE(parse_tree_manifest(manifest, &records));
  EXPECT_EQ(3000u, records.size());
  // 2999 leaves 2 when divided by 37 and 4 when divided by 5, hence d2/e4.
  EXPECT_EQ("2999", read("tree/p/d2/e4/f2999"));
  EXPECT_TRUE(check_file_tree(fd_, "tree", manifest));
  // One file gone anywhere, in any thread's share, spoils the tree.
  for (const char* name : {"tree/p/d0/e0/f0", "tree/p/d2/e4/f2999", "tree/p/d19/e1/f1536"}) {
    // The last round's tree lacks a file, and a new one cannot be written while the name is taken.
    remove_tree(fd_, "tree");
    ASSERT_TRUE(write_file_tree(fd_, "tree", data, tree, &manifest, &why)) << why;
    ASSERT_EQ(0, unlink(path(name).c_str())) << name;
    EXPECT_FALSE(check_file_tree(fd_, "tree", manifest)) << name;
  }
}

TEST_F(FileTreeOnDisk, RemovingATreeFollowsNoLinkAndEmptiesReadOnlyDirectories) {
  write_good();
  ASSERT_EQ(0, mkdir(path("outside").c_str(), 0700));
  std::ofstream(path("outside/keep.txt")) << "keep";
  ASSERT_EQ(0, symlink(path("outside").c_str(), path("tree/pkg/link").c_str()));
  // Without write permission on a directory its owner normally cannot unlink what is in it, so the
  // removal has to cope with that first.
  ASSERT_EQ(0, chmod(path("tree/pkg/data").c_str(), 0500));
  remove_tree(fd_, "tree");
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ("keep", read("outside/keep.txt"));
}

// --- in the binary cache, on the fake file system ---------------------------

class CachedTreeTest : public ::testing::Test {
 protected:
  // Opens a package with a tree entry and then its binary cache, as one launcher start. The status
  // is 1 when the cache opened and 0 when it did not.
  std::unique_ptr<FakeRun> start() {
    TestTrailer trailer;
    // The trailer has to announce the format that carries a 'd' entry, or the tree would not be
    // looked for.
    trailer.magic = magic_of(kTrailerMagicTree);
    auto run = fake_run(make_package(
        {stored_entry('b', "libpython3.11.so.1.0", "python"),
         zstd_entry('d', "package-files", std::string(reinterpret_cast<const char*>(tree.data()),
                                                      tree.size())),
         stored_entry('s', "main", std::string("pass\0", 5))},
        trailer));
    // The disk belongs to the fixture, so a later start in the same test finds what an earlier one
    // left.
    run->platform.disk = &disk;
    run->platform.env = {{"HOME", "/home/u"}};
    EXPECT_EQ(0, open_package(run->state));
    run->status = open_binary_cache(run->state) ? 1 : 0;
    return run;
  }

  const Bytes tree = tree_bytes(kGoodTree);
  FakeCacheDisk disk;
};

TEST_F(CachedTreeTest, TheSetHoldsTheTreeAndADamagedTreeIsMadeAgain) {
  auto first = start();
  ASSERT_EQ(1, first->status);
  // Copied, because the run that owns the state is dropped below while the path is still needed.
  const std::string set = *first->state.work_dir;
  EXPECT_EQ((std::vector<std::string>{".files", ".tree", "libpython3.11.so.1.0", "package-files"}),
            disk.names(set));
  EXPECT_EQ(bytes_of("{}"), disk.find(set + "package-files/pkg/data/table.json")->data);
  first.reset();

  // A later start uses the set as it is.
  const uint64_t inode = disk.find(set + "package-files/top.txt")->inode;
  ASSERT_EQ(1, start()->status);
  EXPECT_EQ(inode, disk.find(set + "package-files/top.txt")->inode);

  // A file of the tree gone: the set is made again, whole.
  disk.find(set + "package-files/pkg/data")->children.clear();
  auto again = start();
  ASSERT_EQ(1, again->status);
  EXPECT_EQ(bytes_of("{}"), disk.find(set + "package-files/pkg/data/table.json")->data);
  EXPECT_NE(inode, disk.find(set + "package-files/top.txt")->inode);
}

TEST_F(CachedTreeTest, ATreeThatCannotBeWrittenLeavesNoSet) {
  disk.no_trees = true;
  EXPECT_EQ(0, start()->status);
  for (const std::string& name : disk.names("/home/u/.cache/zok/")) {
    // A set is recognised here by its name of 32 characters; entries with names of other lengths
    // may stay.
    EXPECT_NE(32u, name.size()) << name;
  }
}

}  // namespace
