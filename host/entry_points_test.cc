/*
 * Runs load_python_library and resolve_entry_points against a fake platform. load() builds a
 * package, opens it, lets the test say which libraries exist, which directories others can write
 * and which symbols are missing, and then loads. The tests look at the status, the directory
 * recorded, the libraries loaded and the messages. The fake has to be prepared before the load,
 * since everything checked is settled in that one call.
 */
#include "host/entry_points.h"
#include "host/host_state.h"

#include <gtest/gtest.h>

#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

const char kHome[] = "/opt/app/";
const char kLib[] = "libpython3.11.so.1.0";

struct HostRun : FakeRun {
  HostState host;
};

template <typename Prepare>
std::unique_ptr<HostRun> load(const std::vector<TestEntry>& entries,
                              std::optional<std::string> work_dir, Prepare prepare,
                              uint32_t version = 311) {
  TestTrailer trailer;
  trailer.python_version = version;
  auto l = std::make_unique<HostRun>();
  set_program(*l, make_package(entries, trailer));
  l->state.home_dir = kHome;
  l->state.work_dir = work_dir;
  // EXPECT, as ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(0, open_package(l->state));
  prepare(l->platform);
  l->status = load_python_library(l->state, l->host);
  return l;
}

// Mixes what the preload takes with what it must pass over: _socket.so lacks the lib prefix, the
// zip has no .so in its name, and the interpreter library is loaded by itself at the end.
std::vector<TestEntry> runtime() {
  return {stored_entry('b', "libexpat.so.1", "e"), stored_entry('b', "_socket.so", "s"),
          stored_entry('b', "libssl.so.3", "l"), stored_entry('b', kLib, "p"),
          stored_entry('b', "python311.zip", "z")};
}

TEST(LoadPythonLibraryTest, SearchOrder) {
  const std::string home_lib = std::string(kHome) + kLib;
  const std::string work_lib = std::string("/tmp/_ZOKx/") + kLib;
  const struct {
    const char* what;
    std::vector<TestEntry> entries;
    std::optional<std::string> work_dir;
    std::vector<std::string> libraries;
    int status;
    // The directory the library came from: an empty string for the system's own, nullopt when
    // nothing was loaded.
    std::optional<std::string> from;
    bool home_open_to_others = false;
  } cases[] = {
      {"home before work", runtime(), std::string("/tmp/_ZOKx/"), {home_lib, work_lib}, 0,
       std::string(kHome)},
      {"work when home lacks it", runtime(), std::string("/tmp/_ZOKx/"), {work_lib}, 0,
       std::string("/tmp/_ZOKx/")},
      {"no binaries: the system's own", {}, std::nullopt, {kLib}, 0, std::string("")},
      {"no binaries: home still first", {}, std::nullopt, {home_lib, kLib}, 0,
       std::string(kHome)},
      {"binaries: never the system's", runtime(), std::string("/tmp/_ZOKx/"), {kLib}, -1,
       std::nullopt},
      {"home open to others: passed over", runtime(), std::string("/tmp/_ZOKx/"),
       {home_lib, work_lib}, 0, std::string("/tmp/_ZOKx/"), true},
      {"home open to others, no binaries", {}, std::nullopt, {home_lib, kLib}, 0,
       std::string(""), true},
  };
  for (const auto& c : cases) {
    auto l = load(c.entries, c.work_dir, [&](FakePlatform& p) {
      for (const auto& lib : c.libraries) p.libraries[lib] = 1;
      if (c.home_open_to_others) p.open_to_others = {kHome};
    });
    EXPECT_EQ(c.status, l->status) << c.what;
    EXPECT_EQ(c.from, l->host.library_dir) << c.what;
  }
}

TEST(LoadPythonLibraryTest, SupportLibrariesArePreloadedFromTheSameDirectoryInTocOrder) {
  auto l = load(runtime(), std::string("/tmp/_ZOKx/"), [](FakePlatform& p) {
    p.libraries[std::string("/tmp/_ZOKx/") + kLib] = 1;
  });
  ASSERT_EQ(0, l->status);
  // The home directory is tried first but holds no interpreter library, so nothing is preloaded
  // from it.
  EXPECT_EQ((std::vector<std::string>{"/tmp/_ZOKx/libexpat.so.1", "/tmp/_ZOKx/libssl.so.3",
                                      std::string("/tmp/_ZOKx/") + kLib}),
            l->platform.loaded);
}

// A file that is simply absent gives no reason, so the first message ends at the full stop; the
// second names the work directory, which was tried last.
TEST(LoadPythonLibraryTest, NothingLoadableNamesTheLastPath) {
  auto l = load(runtime(), std::string("/tmp/_ZOKx/"), [](FakePlatform&) {});
  EXPECT_EQ(-1, l->status);
  EXPECT_EQ((std::vector<std::string>{"Fatal Error!: Error loading Python DLL.",
                                      std::string("Fatal Error!: /tmp/_ZOKx/") + kLib}),
            l->platform.messages);
  EXPECT_EQ(nullptr, l->host.python.Py_Finalize);
}

TEST(LoadPythonLibraryTest, AWorkDirectoryOthersCanChangeSuppliesNothing) {
  auto l = load(runtime(), std::string("/tmp/_ZOKx/"), [](FakePlatform& p) {
    p.libraries[std::string("/tmp/_ZOKx/") + kLib] = 1;
    p.open_to_others = {"/tmp/_ZOKx/"};
  });
  EXPECT_EQ(-1, l->status);
  // The directory is refused before anything in it is loaded, support libraries included.
  EXPECT_TRUE(l->platform.loaded.empty());
  EXPECT_EQ((std::vector<std::string>{
                "Fatal Error!: Error loading Python DLL. /tmp/_ZOKx/ is open to other users",
                std::string("Fatal Error!: /tmp/_ZOKx/") + kLib}),
            l->platform.messages);
}

// Names are looked up in the fixed order of resolve_entry_points, so with two missing
// Py_Initialize is the one reported. PySys_AddWarnOption is looked up for versions above 20 only,
// so at 20 its absence does no harm.
TEST(ResolveEntryPointsTest, FirstMissingNameIsReported) {
  const struct {
    std::set<std::string> missing;
    uint32_t version;
    const char* message;
  } cases[] = {
      {{}, 311, nullptr},
      {{"Py_Initialize"}, 311, "Cannot GetProcAddress for Py_Initialize"},
      {{"Py_NewInterpreter", "Py_Initialize"}, 311, "Cannot GetProcAddress for Py_Initialize"},
      {{"Py_NewInterpreter"}, 311, "Cannot GetProcAddress for Py_NewInterpreter"},
      {{"PySys_AddWarnOption"}, 311, "Cannot GetProcAddress for PySys_AddWarnOption"},
      {{"PySys_AddWarnOption"}, 20, nullptr},
      {{"PyMarshal_ReadObjectFromString"}, 311,
       "Cannot GetProcAddress for PyMarshal_ReadObjectFromString"},
      {{"Py_UnbufferedStdioFlag"}, 311, "Cannot GetProcAddress for Py_UnbufferedStdioFlag"},
  };
  for (const auto& c : cases) {
    // With no binary entries and no work directory the library comes from the system by name:
    // version 20 splits into 2 and 0 and asks for libpython2.0.so.1.0.
    auto l = load({}, std::nullopt, [&](FakePlatform& p) {
      p.libraries["libpython2.0.so.1.0"] = 1;
      p.libraries[kLib] = 1;
      p.missing_symbols = c.missing;
    }, c.version);
    if (c.message == nullptr) {
      EXPECT_EQ(0, l->status);
      EXPECT_TRUE(l->platform.messages.empty());
      // This slot comes after the optional one, so it shows that skipping that lookup did not end
      // the rest.
      EXPECT_NE(nullptr, l->host.python.PyUnicode_DecodeFSDefault);
    } else {
      EXPECT_EQ(-1, l->status) << c.message;
      // One message: a library that lacks a name ends the load, with no other place tried.
      EXPECT_EQ(std::vector<std::string>{std::string("Fatal Error!: ") + c.message},
                l->platform.messages);
    }
  }
}

}  // namespace
