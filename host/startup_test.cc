#include "host/startup.h"

#include <gtest/gtest.h>

#include "host/entry_points.h"

namespace {

TEST(SearchPathTest, OneOrTwoDirectoriesWithTheTrailingCharacterRule) {
  const struct {
    const char* home;
    std::optional<std::string> work;
    const char* value;
    int entries;
    const char* module_path;
  } cases[] = {
      {"/opt/app/", std::nullopt, "/opt/app", 1, "/opt/app:/opt/app/python311.zip"},
      {"/opt/app/", std::string("/opt/app/"), "/opt/app", 1, "/opt/app:/opt/app/python311.zip"},
      {"/opt/app/", std::string("/tmp/_ZOKab/"), "/tmp/_ZOKab/:/opt/app", 2,
       "/tmp/_ZOKab/:/opt/app:/tmp/_ZOKab/python311.zip:/opt/app/python311.zip"},
      // "PYTHONPATH=/" is 12 characters: nothing is removed.
      {"/", std::nullopt, "/", 1, "/:/python311.zip"},
      // 14 characters exactly: kept; 15: the slash goes.
      {"/a/", std::nullopt, "/a/", 1, "/a/:/a/python311.zip"},
      {"/ab/", std::nullopt, "/ab", 1, "/ab:/ab/python311.zip"},
      // The root keeps its slash: an empty entry would be the current directory.
      {"/", std::string("/tmp/_ZOKab/"), "/tmp/_ZOKab/:/", 2,
       "/tmp/_ZOKab/:/:/tmp/_ZOKab/python311.zip:/python311.zip"},
  };
  for (const auto& c : cases) {
    const SearchPath path = python_search_path(c.home, c.work);
    EXPECT_EQ(c.value, path.value) << c.home << " " << c.work.value_or("-");
    EXPECT_EQ(c.entries, path.entries) << c.home;
    ASSERT_EQ(static_cast<size_t>(c.entries), path.dirs.size());
    EXPECT_EQ(c.value, c.entries == 1 ? path.dirs[0] : path.dirs[0] + ":" + path.dirs[1]);
    EXPECT_EQ(c.module_path, module_search_path(path, c.home, c.work, "python311.zip"))
        << c.home;
  }
}

TEST(PythonVersionTest, NamesAndHeaderLengths) {
  const struct {
    uint32_t version;
    const char* library;
    const char* zip;
    uint32_t header;
  } cases[] = {
      {21, "libpython2.1.so.1.0", "python21.zip", 8},
      {27, "libpython2.7.so.1.0", "python27.zip", 8},
      {302, "libpython3.2.so.1.0", "python32.zip", 8},
      {303, "libpython3.3.so.1.0", "python33.zip", 12},
      {306, "libpython3.6.so.1.0", "python36.zip", 12},
      {307, "libpython3.7.so.1.0", "python37.zip", 16},
      {310, "libpython3.10.so.1.0", "python310.zip", 16},
      {311, "libpython3.11.so.1.0", "python311.zip", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.library, python_library_name(c.version)) << c.version;
    EXPECT_EQ(c.zip, python_zip_name(c.version)) << c.version;
    EXPECT_EQ(c.header, compiled_header_length(c.version)) << c.version;
  }
}

}  // namespace
