/*
 * Runs the directory walk, and the file access built on it, against real directories, links and
 * files, since the outcomes depend on owners, mode bits and links. Each test builds its own
 * Scratch tree and asserts that its path is not empty before using it. The walk tests compare the
 * single string from walk() with an expected text; the CodeDir tests pass a strictly walked
 * directory through open_dir() and then use bare file names.
 */
#include "launcher/posix_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A user that owns nothing else on the machine (no password entry needed).
constexpr uid_t kStranger = 54321;

// A fresh directory (mode 0755) in the temporary directory, removed with
// everything in it.
class Scratch {
 public:
  Scratch() {
    // A relative TMPDIR falls back to /tmp, because the walk under test refuses a path that is not
    // absolute.
    std::string pattern = (getenv("TMPDIR") && *getenv("TMPDIR") == '/' ? getenv("TMPDIR") : "/tmp");
    pattern += "/zok-walk-XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern's own buffer, so pattern is the real
    // path afterwards. On failure path_ is empty, and names built on it would land in the current
    // directory.
    path_ = mkdtemp(pattern.data()) ? pattern + "/" : "";
    if (!path_.empty()) chmod(path_.c_str(), 0755);
  }
  ~Scratch() {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string dir(const std::string& name, mode_t mode, uid_t owner = geteuid()) const {
    const std::string p = path_ + name;
    // The umask can strip bits from mkdir's mode, so chmod then sets the exact one, such as 01777.
    // The parent must exist already: "sticky/mine" needs "sticky" first.
    EXPECT_EQ(0, mkdir(p.c_str(), 0700)) << p;
    EXPECT_EQ(0, chmod(p.c_str(), mode)) << p;
    EXPECT_EQ(0, chown(p.c_str(), owner, static_cast<gid_t>(-1))) << p;
    return p + "/";
  }
  void link(const std::string& name, const std::string& target, uid_t owner = geteuid()) const {
    const std::string p = path_ + name;
    EXPECT_EQ(0, symlink(target.c_str(), p.c_str())) << p;
    // lchown changes the link itself; chown would follow it and give the target "ok" to the
    // stranger.
    EXPECT_EQ(0, lchown(p.c_str(), owner, static_cast<gid_t>(-1))) << p;
  }
  void file(const std::string& name, const std::string& from) const {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(path_ + name, std::ios::binary) << in.rdbuf();
  }

 private:
  std::string path_;
};

std::string walk(const std::string& path, LastDir last) {
  std::string why;
  Descriptor fd(open_checked_dir(path, last, &why));
  return fd.valid() ? "ok" : why;
}

TEST(CheckedWalkTest, OnlyDirectoriesThatRootAndThisUserAloneCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give directories to another user";
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  const std::string& b = s.path();
  s.dir("ok", 0755);
  s.dir("group", 0775);
  s.dir("sticky", 01777);
  s.dir("sticky/mine", 0700);
  s.dir("sticky/theirs", 0755, kStranger);
  s.link("sticky/their-link", b + "ok", kStranger);
  s.dir("other", 0755, kStranger);
  // Owned by this user and closed to others, so that only its parent can be the cause of a
  // refusal.
  s.dir("other/mine", 0700);
  s.link("rel", "ok");
  s.link("abs", b + "sticky/mine");
  s.link("loop", "loop");
  // A refusal over owner or mode names the directory at fault, without its slash: other/mine/
  // yields a message about "other", not about "mine". Failures from the system carry only the
  // errno text.
  const struct {
    std::string path;
    LastDir last;
    std::string expected;
  } cases[] = {
      {b + "ok/", LastDir::kStrict, "ok"},
      {b + "ok/../ok", LastDir::kStrict, "ok"},
      {b + "group/", LastDir::kStrict, b + "group is open to other users"},
      {b + "sticky/", LastDir::kStrict, b + "sticky is open to other users"},
      {b + "sticky/", LastDir::kMayBeSticky, "ok"},
      {b + "group/", LastDir::kMayBeSticky, b + "group is open to other users"},
      // Others may add names to a sticky directory, but not move ours.
      {b + "sticky/mine/", LastDir::kStrict, "ok"},
      {b + "sticky/theirs/", LastDir::kStrict, b + "sticky/theirs belongs to another user"},
      {b + "sticky/their-link/", LastDir::kStrict, b + "sticky/their-link belongs to another user"},
      // Whoever owns a directory above can swap what lies below it.
      {b + "other/mine/", LastDir::kStrict, b + "other belongs to another user"},
      {b + "rel/", LastDir::kStrict, "ok"},
      {b + "abs/", LastDir::kStrict, "ok"},
      {b + "loop/", LastDir::kStrict, "Too many levels of symbolic links"},
      {b + "missing/", LastDir::kStrict, "No such file or directory"},
      {"relative/", LastDir::kStrict, "relative/: not an absolute path"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, walk(c.path, c.last)) << c.path;
}

TEST(CheckedWalkTest, MakesTheLastDirectoryOnlyInOneOfThisUsersOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give directories to another user";
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  s.dir("other", 0755, kStranger);
  EXPECT_EQ("ok", walk(s.path() + "made/", LastDir::kMake));
  struct stat info {};
  ASSERT_EQ(0, stat((s.path() + "made").c_str(), &info));
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so the mode
  // must be 0700 exactly.
  EXPECT_EQ(0700u, info.st_mode & 07777);
  // The refusal must come before anything is created, hence the check that no directory was left
  // behind.
  EXPECT_EQ(s.path() + "other belongs to another user", walk(s.path() + "other/made/", LastDir::kMake));
  EXPECT_NE(0, access((s.path() + "other/made").c_str(), F_OK));
  // Only the last one.
  EXPECT_EQ("No such file or directory", walk(s.path() + "a/b/", LastDir::kMake));
}

// Two real libraries told apart by a symbol only one of them has.
const char kExpat[] = "/usr/lib/x86_64-linux-gnu/libexpat.so.1";
const char kZlib[] = "/usr/lib/x86_64-linux-gnu/libz.so.1";

// Returns `path` as a CodeDir. As in a run, it lives until the process ends:
// the loader knows a library by the descriptor name it was loaded under, so
// a closed directory's numbers must not come back for another file.
CodeDir* open_dir(const std::string& path) {
  // Holding pointers keeps each CodeDir at its address when the vector grows, so pointers returned
  // earlier stay good.
  static std::vector<std::unique_ptr<CodeDir>> kept;
  std::string why;
  Descriptor fd(open_checked_dir(path, LastDir::kStrict, &why));
  EXPECT_TRUE(fd.valid()) << why;
  kept.push_back(make_code_dir(std::move(fd), path, {}));
  return kept.back().get();
}

TEST(CodeDirTest, LoadsTheFileItCheckedWhateverTheNameLeadsToLater) {
  if (access(kExpat, R_OK) != 0 || access(kZlib, R_OK) != 0) GTEST_SKIP() << "no libexpat/libz";
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  s.file("libchecked.so", kExpat);
  s.file("swapped-in", kZlib);
  CodeDir* dir = open_dir(s.path());
  // This call must come before the rename: it ties the name to the expat file, which load_library
  // must then load although the name now leads to zlib.
  ASSERT_TRUE(dir->has_file("libchecked.so"));
  ASSERT_EQ(0, rename((s.path() + "swapped-in").c_str(), (s.path() + "libchecked.so").c_str()));
  std::string reason;
  void* library = dir->load_library("libchecked.so", &reason);
  ASSERT_NE(nullptr, library) << reason;
  EXPECT_NE(nullptr, dlsym(library, "XML_ParserCreate"));
}

TEST(CodeDirTest, RefusesWhatOthersCouldChangeAndNamesFilesByTheirPath) {
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  std::ofstream(s.path() + "not-elf") << "text";
  std::ofstream(s.path() + "open") << "text";
  // Set after creation, since a umask such as 022 would turn the requested 0666 into 0644.
  chmod((s.path() + "open").c_str(), 0666);
  ASSERT_EQ(0, symlink("not-elf", (s.path() + "link").c_str()));
  // Opening a FIFO for reading normally waits for a writer, so a check that did so would hang the
  // test rather than fail it.
  ASSERT_EQ(0, mkfifo((s.path() + "fifo").c_str(), 0600));
  CodeDir* dir = open_dir(s.path());
  for (const char* name : {"open", "link", "fifo", "missing"}) {
    EXPECT_FALSE(dir->has_file(name)) << name;
    EXPECT_EQ(nullptr, dir->open_read(name)) << name;
  }
  std::string reason;
  EXPECT_EQ(nullptr, dir->load_library("not-elf", &reason));
  // rfind from position 0 can match only at the start, making this a prefix test; the text after
  // the path is left open.
  EXPECT_EQ(0u, reason.rfind(s.path() + "not-elf: ", 0)) << reason;
}

TEST(CodeDirTest, WrittenFilesReadBackWhole) {
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  CodeDir* dir = open_dir(s.path());
  ASSERT_TRUE(dir->write_file(".code-1", Bytes{'o', 'l', 'd'}));
  ASSERT_TRUE(dir->write_file(".code-1", Bytes{'n', 'e', 'w', '!'}));
  std::unique_ptr<ByteSource> file = dir->open_read(".code-1");
  ASSERT_NE(nullptr, file);
  Bytes data(4);
  ASSERT_EQ(4u, file->size());
  ASSERT_TRUE(file->read_at(0, data.data(), data.size()));
  EXPECT_EQ((Bytes{'n', 'e', 'w', '!'}), data);
  // No temporary file is left beside it.
  EXPECT_EQ(0, system(("test \"$(ls -A '" + s.path() + "')\" = .code-1").c_str()));
}

}  // namespace
