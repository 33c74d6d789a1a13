/*
 * Drives launcher_main from start to return on a fake platform, once for each way a run can go: a
 * first stage with a child, a run in this process, and failures before either. Each run builds a
 * package from its entries, lets the test adjust the platform, then compares the status with what
 * the platform recorded.
 */
#include "launcher/launcher_main.h"

#include <gtest/gtest.h>

#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

// A template parameter, not a function pointer, so that the lambdas passed in may capture loop
// variables.
template <typename Prepare>
std::unique_ptr<FakeRun> run(const std::vector<TestEntry>& entries, Prepare prepare) {
  auto r = fake_run(make_package(entries));
  prepare(r->platform);
  char arg0[] = "prog", arg1[] = "a b";
  char* argv[] = {arg0, arg1, nullptr};
  r->status = launcher_main(r->state, 2, argv);
  return r;
}

// The smallest package that needs two stages: one binary to extract and a script holding a single
// NUL.
std::vector<TestEntry> with_binary() {
  return {stored_entry('b', "libfoo.so", "foo"), stored_entry('s', "main", std::string("\0", 1))};
}

TEST(LauncherMainTest, FirstStageReturnsTheChildsStatusAndCleansUp) {
  // The status must come through unchanged, including 255 and 143 (128 + 15).
  for (int code : {0, 3, 255, 128 + 15}) {
    auto r = run(with_binary(), [&](FakePlatform& p) { p.child = {true, code}; });
    EXPECT_EQ(code, r->status);
    EXPECT_EQ(1, r->platform.children_run);
    EXPECT_EQ(kFakeProgram, r->platform.child_program);
    // The child learns the work directory from this variable. It ends in "/", as launcher_main
    // requires before it accepts the value.
    EXPECT_EQ("/opt/app/", r->platform.env_at_spawn["_ZOKPASS2"]);
    EXPECT_EQ(std::vector<std::string>{"/opt/app/libfoo.so"}, r->platform.removed_files);
    EXPECT_TRUE(r->platform.messages.empty());
  }
}

TEST(LauncherMainTest, ChildThatCannotStartStillCleansUp) {
  auto r = run(with_binary(), [](FakePlatform& p) {
    p.child = {false, 0};
    // Refusing the home directory sends extraction to a directory made under the temporary one.
    // The launcher made that directory itself, so it must be removed after the file in it.
    p.refused = {"/opt/app/"};
  });
  EXPECT_EQ(-1, r->status);
  EXPECT_EQ("Error creating child process!\n", r->platform.out);
  EXPECT_EQ(std::vector<std::string>{"/tmp/_ZOKabc123/libfoo.so"}, r->platform.removed_files);
  EXPECT_EQ(std::vector<std::string>{"/tmp/_ZOKabc123/"}, r->platform.removed_dirs);
}

TEST(LauncherMainTest, RunningStageWhenPass2IsSetOrNothingToExtract) {
  const struct {
    const char* what;
    std::vector<TestEntry> entries;
    std::optional<std::string> pass2;
    std::string last_path_tried;
  } cases[] = {
      // The child never extracts and never falls back to the system library.
      {"child", with_binary(), "/work/", "/work/libpython3.11.so.1.0"},
      {"no binaries", {stored_entry('s', "main", std::string("\0", 1))}, std::nullopt,
       "libpython3.11.so.1.0"},
      // A value the first stage cannot have set is no work directory.
      {"empty _ZOKPASS2", {stored_entry('s', "main", std::string("\0", 1))}, "",
       "libpython3.11.so.1.0"},
      {"relative _ZOKPASS2", {stored_entry('s', "main", std::string("\0", 1))}, "work/",
       "libpython3.11.so.1.0"},
  };
  // The fake offers no Python library to load, so each of these runs ends with -1. The path in the
  // last message tells the cases apart: a library in the work directory for the child, a bare name
  // for the others.
  for (const auto& c : cases) {
    auto r = run(c.entries, [&](FakePlatform& p) {
      if (c.pass2) p.env["_ZOKPASS2"] = *c.pass2;
    });
    EXPECT_EQ(-1, r->status) << c.what;
    EXPECT_EQ(0, r->platform.children_run) << c.what;
    // Nothing written shows that extraction did not take place, even for the child, whose package
    // does hold a binary.
    EXPECT_TRUE(r->platform.written.empty()) << c.what;
    EXPECT_EQ((std::vector<std::string>{"Fatal Error!: Error loading Python DLL.",
                                        "Fatal Error!: " + c.last_path_tried}),
              r->platform.messages)
        << c.what;
  }
}

TEST(LauncherMainTest, FailuresBeforeTheRun) {
  // Without its own path the launcher cannot look for a package, so it stops before init_launcher
  // and reports on standard output.
  auto no_exe = run(with_binary(), [](FakePlatform& p) { p.has_exe_path = false; });
  EXPECT_EQ(-1, no_exe->status);
  EXPECT_EQ("System error - unable to load!", no_exe->platform.out);

  // Two of the three files are written before z is refused, so there is something to undo.
  auto bad_extract = run({stored_entry('b', "x", "1"), stored_entry('b', "y", "2"),
                          stored_entry('b', "z", "3")},
                         [](FakePlatform& p) { p.refused = {"/opt/app/z"}; });
  EXPECT_EQ(-1, bad_extract->status);
  EXPECT_EQ(0, bad_extract->platform.children_run);
  // Nothing of the failed run stays.
  EXPECT_EQ(2u, bad_extract->platform.written.size());
  EXPECT_EQ((std::vector<std::string>{"/opt/app/x", "/opt/app/y"}),
            bad_extract->platform.removed_files);
  EXPECT_EQ(std::vector<std::string>{"Fatal Error!: Cannot write /opt/app/z: No space left on device"},
            bad_extract->platform.messages);
}

}  // namespace
