/*
 * Exercises the platform calls against the real file system, kernel locks, signals and /bin/sh,
 * and checks a message formatter on plain strings. The file-system tests build their own scratch
 * directory, pass paths inside it to the object from system_platform(), then look at the outcome
 * through direct system calls or streams. Paths are joined by plain concatenation, so directory
 * strings carry a trailing slash. Scratch cleanup goes one level deep: a test that fills a
 * subdirectory has to empty it before it ends.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "launcher/platform.h"

namespace {

// A fresh directory, removed with what is left in it.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string pattern = system_platform().temp_dir() + "zok-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so `pattern` holds the real name afterwards. On
    // failure the path stays empty.
    path_ = mkdtemp(pattern.data()) ? pattern + "/" : "";
  }
  ~ScopedTempDir() {
    for (const std::string& name : names()) {
      const std::string path = path_ + name;
      // rmdir fails on files and links, which unlink then takes. A subdirectory that still holds
      // something survives both calls.
      if (rmdir(path.c_str()) != 0) unlink(path.c_str());
    }
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Sorted because readdir promises no order, so tests can compare against a literal list. A
  // directory that cannot be opened gives an empty list.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    if (DIR* dir = opendir(path_.c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") found.push_back(name);
      }
      closedir(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as "", the same as an empty one.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PosixPlatformTest, WriteFileReplacesWholeFilesAndLeavesNoTemporaries) {
  ScopedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Platform& platform = system_platform();
  // The first content is the longer one on purpose: writing "new" over "old!" in place without
  // truncating would leave "new!".
  ASSERT_TRUE(platform.write_file(dir.path(), "lib.so", Bytes{'o', 'l', 'd', '!'}));
  ASSERT_TRUE(platform.write_file(dir.path(), "lib.so", Bytes{'n', 'e', 'w'}));
  EXPECT_EQ("new", contents(dir.path() + "lib.so"));
  // A directory already has this name, so a regular file cannot replace it. The listing at the end
  // shows that the refused write left nothing behind.
  ASSERT_EQ(0, mkdir((dir.path() + "taken").c_str(), 0700));
  EXPECT_FALSE(platform.write_file(dir.path(), "taken", Bytes{'x'}));
  EXPECT_FALSE(platform.write_file(dir.path() + "missing/", "f", Bytes{'x'}));
  EXPECT_EQ((std::vector<std::string>{"lib.so", "taken"}), dir.names());
}

TEST(PosixPlatformTest, PrivateDirIsOnlyOurs) {
  ScopedTempDir dir;
  const std::string made = system_platform().make_private_dir(dir.path(), "_ZOK");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ('/', made.back());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(0u, made.rfind(dir.path() + "_ZOK", 0));
  struct stat info {};
  ASSERT_EQ(0, stat(made.c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 0777);
}

TEST(PosixPlatformTest, SharedDirLockTellsTheLastUser) {
  ScopedTempDir dir;
  Platform& platform = system_platform();
  std::unique_ptr<DirLock> lock = platform.share_dir(dir.path());
  ASSERT_NE(nullptr, lock);
  // Another run using the same directory holds the lock too.
  const int other = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  // flock locks belong to the open file description, so a second open() in the same process counts
  // as a separate holder.
  ASSERT_EQ(0, flock(other, LOCK_SH));
  EXPECT_FALSE(lock->sole_user());
  close(other);
  EXPECT_TRUE(lock->sole_user());
}

TEST(PosixPlatformTest, OnlyUnusedPrivateDirsOfOursAreRemoved) {
  ScopedTempDir dir;
  Platform& platform = system_platform();
  // chmod repeats the mode because mkdir's is cut by the umask: 0755 under umask 077 would come
  // out as 0700. The file inside means that removal has to cope with a directory that is not
  // empty.
  const auto make = [&](const std::string& name, mode_t mode) {
    const std::string path = dir.path() + name;
    EXPECT_EQ(0, mkdir(path.c_str(), mode));
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    std::ofstream(path + "/lib.so") << "x";
    return path + "/";
  };
  // Six characters follow the prefix here, as in the in-use, open and link names; "longer1" has
  // seven.
  make("_ZOKstale1", 0700);
  const std::string in_use = make("_ZOKinuse1", 0700);
  make("_ZOKopen01", 0755);     // not private: not made by a run
  make("_ZOKlonger1", 0700);    // not a name a run makes
  make("other1", 0700);
  // The name has the right form, so only being a link sets this entry apart.
  ASSERT_EQ(0, symlink((dir.path() + "other1").c_str(), (dir.path() + "_ZOKlink01").c_str()));
  std::unique_ptr<DirLock> lock = platform.share_dir(in_use);
  ASSERT_NE(nullptr, lock);
  platform.remove_unused_private_dirs(dir.path(), "_ZOK");
  std::vector<std::string> left = dir.names();
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"_ZOKinuse1", "_ZOKlink01", "_ZOKlonger1", "_ZOKopen01",
                                      "other1"}),
            left);
  // The scratch cleanup cannot remove filled directories. The link needs no help, as unlink takes
  // it.
  for (const char* name : {"_ZOKinuse1", "_ZOKlonger1", "_ZOKopen01", "other1"}) {
    unlink((dir.path() + name + "/lib.so").c_str());
  }
}

TEST(PosixPlatformTest, SharedDirLockRefusesADirectoryRemovedWhileItWaited) {
  ScopedTempDir dir;
  const std::string doomed = dir.path() + "_ZOKdoomed/";
  ASSERT_EQ(0, mkdir(doomed.c_str(), 0700));
  // A run cleaning up holds the exclusive lock; the starting run waits for it.
  const int cleaner = open(doomed.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(cleaner, 0);
  ASSERT_EQ(0, flock(cleaner, LOCK_EX));
  std::unique_ptr<DirLock> got;
  // The thread may reach the directory before or after the rmdir below; null is the right answer
  // either way. `got` is read only after join().
  std::thread starting([&] { got = system_platform().share_dir(doomed); });
  ASSERT_EQ(0, rmdir(doomed.c_str()));
  // Closing the descriptor drops the exclusive lock, which lets a waiting thread go on.
  close(cleaner);
  starting.join();
  EXPECT_EQ(nullptr, got);
  EXPECT_EQ(nullptr, system_platform().share_dir(doomed));
}

TEST(PosixPlatformTest, DirectoryAliasHasNoColonAndNamesTheSameDirectory) {
  ScopedTempDir dir;
  const std::string odd = dir.path() + "a:b/";
  ASSERT_EQ(0, mkdir(odd.c_str(), 0700));
  std::ofstream(odd + "f") << "here";
  const std::string alias = system_platform().directory_alias(odd);
  ASSERT_FALSE(alias.empty());
  EXPECT_EQ(std::string::npos, alias.find(':'));
  EXPECT_EQ('/', alias.back());
  // Reading the file through the alias proves that both names lead to the same directory.
  std::ifstream in(alias + "f");
  std::string text;
  in >> text;
  EXPECT_EQ("here", text);
  unlink((odd + "f").c_str());
  EXPECT_EQ("", system_platform().directory_alias(dir.path() + "missing/"));
}

TEST(PosixPlatformTest, ReadsAreAllOrNothing) {
  ScopedTempDir dir;
  Platform& platform = system_platform();
  ASSERT_TRUE(platform.write_file(dir.path(), "f", Bytes{'a', 'b', 'c', 'd'}));
  auto source = platform.open_read(dir.path() + "f");
  ASSERT_NE(nullptr, source);
  EXPECT_EQ(4u, source->size());
  char buffer[4] = {};
  // Bytes 1 to 3 end exactly at the size, 4. The next read would end at 5 and must fail whole
  // rather than return two bytes.
  EXPECT_TRUE(source->read_at(1, buffer, 3));
  EXPECT_EQ(std::string("bcd"), std::string(buffer, 3));
  EXPECT_FALSE(source->read_at(2, buffer, 3));
  // The largest offset plus 1 wraps to 0, so a bounds check that adds the two would let this
  // through.
  EXPECT_FALSE(source->read_at(~uint64_t{0}, buffer, 1));
  // A plain read-only open() succeeds on a directory, so refusing one takes a check of the file
  // type.
  EXPECT_EQ(nullptr, platform.open_read(dir.path()));
  EXPECT_EQ(nullptr, platform.open_read(dir.path() + "absent"));
}

TEST(PosixPlatformTest, ChildStatus) {
  const struct {
    std::vector<std::string> argv;
    // Death by a signal is expected as 128 plus its number: SIGTERM (15) gives 143, SIGINT (2)
    // gives 130.
    ChildResult expected;
  } cases[] = {
      {{"sh", "-c", "exit 0"}, {true, 0}},
      {{"sh", "-c", "exit 3"}, {true, 3}},
      {{"sh", "-c", "exit 255"}, {true, 255}},
      {{"sh", "-c", "kill -TERM $$"}, {true, 128 + 15}},
      {{"sh", "-c", "kill -INT $$"}, {true, 128 + 2}},
      {{"sh", "-c", "test \"$ZOK_TEST_VAR\" = here"}, {true, 0}},
  };
  // A run started in the background inherits SIGINT ignored, and the child
  // would keep it: the kill -INT row needs the default. An ignored SIGCHLD
  // must not lose the child's status.
  struct sigaction default_action {}, saved_int, saved_chld;
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGINT, &default_action, &saved_int);
  struct sigaction ignore_action {};
  ignore_action.sa_handler = SIG_IGN;
  // While SIGCHLD is ignored, the kernel reaps children itself and a later wait finds no status.
  sigaction(SIGCHLD, &ignore_action, &saved_chld);
  Platform& platform = system_platform();
  platform.set_env("ZOK_TEST_VAR", "here");
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // The pointers borrow the strings of the case table, which outlives the call.
    for (const auto& arg : c.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const ChildResult got = platform.run_child("/bin/sh", argv.data());
    EXPECT_EQ(c.expected.started, got.started) << c.argv.back();
    EXPECT_EQ(c.expected.status, got.status) << c.argv.back();
  }
  platform.unset_env("ZOK_TEST_VAR");
  // Signal dispositions belong to the whole process, so they are put back for the tests that
  // follow.
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGCHLD, &saved_chld, nullptr);
  char name[] = "absent";
  char* argv[] = {name, nullptr};
  EXPECT_FALSE(platform.run_child("/nonexistent/program", argv).started);
}

// The trailing newline is dropped, and an empty text still leaves the title with its ": ".
TEST(MessageLineTest, OneLinePerBox) {
  EXPECT_EQ("Fatal Error!: Cannot read Table of Contents.",
            message_line("Fatal Error!", "Cannot read Table of Contents.\n"));
  EXPECT_EQ("Error!: Error decompressing x", message_line("Error!", "Error decompressing x\n"));
  EXPECT_EQ("Fatal Error!: ", message_line("Fatal Error!", ""));
}

}  // namespace
