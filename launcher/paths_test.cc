/*
 * Runs the suffix, split and temporary-directory helpers over tables of inputs and exact results.
 * EXPECT_EQ lets later rows run after a mismatch, and the streamed input tells which row failed.
 */
#include "launcher/paths.h"

#include <gtest/gtest.h>

namespace {

TEST(PathsTest, EnsureSuffix) {
  const struct {
    const char* path;
    const char* suffix;
    const char* expected;
  } cases[] = {
      {"/opt/app/tool", "", "/opt/app/tool"},
      {"/opt/app/tool.exe", "", "/opt/app/tool.exe"},
      {"C:\\apps\\tool", ".exe", "C:\\apps\\tool.exe"},
      {"C:\\APPS\\TOOL.EXE", ".exe", "C:\\APPS\\TOOL.EXE"},
      {"tool.Exe", ".exe", "tool.Exe"},
      {"exe", ".exe", "exe.exe"},
      {"/tool", ".exe", "/tool.exe"},
  };
  for (const auto& c : cases) {
    // One side is a std::string, so this compares contents, not pointers; "tool.Exe" must come
    // back in its own spelling.
    EXPECT_EQ(c.expected, ensure_suffix(c.path, c.suffix)) << c.path << " + " << c.suffix;
  }
}

TEST(PathsTest, SplitAtLastSlash) {
  const struct {
    const char* path;
    const char* home;
    const char* base;
  } cases[] = {
      {"/opt/app/prog", "/opt/app/", "prog"},
      {"/tool", "/", "tool"},
      {"/tool.exe", "/", "tool.exe"},
      {"/a/b/", "/a/b/", ""},
      {"prog", "", "prog"},
  };
  for (const auto& c : cases) {
    const PathSplit split = split_path(c.path);
    EXPECT_EQ(c.home, split.home_dir) << c.path;
    EXPECT_EQ(c.base, split.base_name) << c.path;
    // The cut must lose no character, even where one half is empty, as for "/a/b/" and "prog".
    EXPECT_EQ(c.path, split.home_dir + split.base_name);
  }
  // With the Windows suffix the split is that of the suffixed path.
  const PathSplit split = split_path(ensure_suffix("/tool", ".exe"));
  // The suffix is added before the cut, so it lands in the base name and leaves the directory
  // alone.
  EXPECT_EQ("/", split.home_dir);
  EXPECT_EQ("tool.exe", split.base_name);
}

TEST(PathsTest, TempDirFromEnvironment) {
  const struct {
    // Optional, to tell an unset variable from an empty one; both give "/tmp/".
    std::optional<std::string> tmpdir;
    const char* expected;
  } cases[] = {
      {std::nullopt, "/tmp/"},
      {std::string(""), "/tmp/"},
      {std::string("relative/dir"), "/tmp/"},
      {std::string("/var/tmp"), "/var/tmp/"},
      {std::string("/var/tmp//"), "/var/tmp/"},
      {std::string("/"), "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, temp_dir_from(c.tmpdir)) << c.tmpdir.value_or("(unset)");
  }
}

}  // namespace
