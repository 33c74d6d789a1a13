/*
 * Runs launcher_main on a fake platform whose links a test sets up, and checks how the interpreter
 * entry affects the first stage. A test's prepare function edits the platform, run() then drives
 * the launcher over a one-binary package, and the test reads back what the platform recorded: the
 * child's program, the links made, the files removed and the ending signal.
 */
#include "launcher/interpreter_entry.h"

#include <gtest/gtest.h>

#include <set>

#include "launcher/fake_platform.h"
#include "launcher/launcher_main.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

// The fake system, with links: those in `own_links` count as the user's own,
// in a directory only they can change.
class EntryPlatform : public FakePlatform {
 public:
  std::string started_as = kFakeProgram;
  std::set<std::string> own_links;
  std::vector<std::string> links_made;
  int ended_by = 0;

  std::string start_path() override { return started_as; }
  // Both halves must hold, so a link in own_links is refused when it is checked against another
  // target.
  bool is_own_link(const std::string& link, const std::string& target) override {
    return target == kFakeProgram && own_links.count(link) != 0;
  }
  // Adding the new link to own_links makes a later is_own_link check on it succeed.
  bool make_link(const std::string& dir, const std::string& name,
                 const std::string& target) override {
    links_made.push_back(dir + name + " -> " + target);
    own_links.insert(dir + name);
    return true;
  }
  // Records the signal and returns, so launcher_main goes on to its return statement and a test
  // can check the status as well.
  void end_by_signal(int signal) override { ended_by = signal; }
};

// The state points at the platform beside it, so a run is kept on the heap and not moved. Members
// are destroyed in reverse order, so the state goes before the platform it refers to.
struct EntryRun {
  EntryPlatform platform;
  LauncherState state;
  int status = 0;
};

std::unique_ptr<EntryRun> run(void (*prepare)(EntryPlatform&)) {
  auto r = std::make_unique<EntryRun>();
  // The 'b' entry is what makes the launcher extract and start a child. The script is a lone NUL,
  // which needs the explicit length 1.
  r->platform.files[kFakeProgram] =
      make_package({stored_entry('b', "libfoo.so", "foo"),
                    stored_entry('s', "main", std::string("\0", 1))});
  r->state.platform = &r->platform;
  r->state.package_path = kFakeProgram;
  prepare(r->platform);
  char arg0[] = "prog", arg1[] = "-c";
  char* argv[] = {arg0, arg1, nullptr};
  r->status = launcher_main(r->state, 2, argv);
  return r;
}

const std::string kEntry = "/opt/app/" + interpreter_entry_name(kFakeProgram);

TEST(InterpreterEntryTest, OneNamePerExecutablePath) {
  EXPECT_EQ(interpreter_entry_name("/opt/app/prog"), interpreter_entry_name("/opt/app/prog"));
  EXPECT_NE(interpreter_entry_name("/opt/app/prog"), interpreter_entry_name("/opt/app2/prog"));
  // With a start position of 0, rfind can match only at the front, so a result of 0 means the name
  // has this prefix.
  EXPECT_EQ(0u, interpreter_entry_name("/x").rfind(".python3-", 0));
}

TEST(InterpreterEntryTest, TheChildIsStartedAsTheFirstStageWas) {
  const struct {
    const char* what;
    void (*prepare)(EntryPlatform&);
    std::string child;
  } cases[] = {
      {"by its own name", [](EntryPlatform&) {}, kFakeProgram},
      // Started through an entry (another run's), the child is started
      // through this run's own, beside its binaries.
      {"through an entry",
       [](EntryPlatform& p) {
         p.started_as = "/cache/set/" + interpreter_entry_name(kFakeProgram);
         p.own_links = {p.started_as};
       },
       kEntry},
      // A link of that name that is not the user's own in a safe directory
      // is the program's name.
      {"through a stranger's link",
       [](EntryPlatform& p) { p.started_as = "/tmp/" + interpreter_entry_name(kFakeProgram); },
       kFakeProgram},
      {"through a link of another name",
       [](EntryPlatform& p) {
         p.started_as = "/cache/set/python3";
         p.own_links = {p.started_as};
       },
       kFakeProgram},
  };
  for (const auto& c : cases) {
    auto r = run(c.prepare);
    EXPECT_EQ(0, r->status) << c.what;
    EXPECT_EQ(c.child, r->platform.child_program) << c.what;
    // The entry is made beside the binaries and goes with them.
    EXPECT_EQ(std::vector<std::string>{kEntry + " -> " + kFakeProgram}, r->platform.links_made)
        << c.what;
    // The comparison covers order too: the binary is removed first, then the entry.
    EXPECT_EQ((std::vector<std::string>{"/opt/app/libfoo.so", kEntry}), r->platform.removed_files)
        << c.what;
  }
}

TEST(InterpreterEntryTest, TheFirstStageEndsByTheSignalThatEndedTheChild) {
  // The values are started, status and signal: the status is 130, and signal 2 is handed to
  // end_by_signal after the cleanup.
  auto killed = run([](EntryPlatform& p) { p.child = {true, 128 + 2, 2}; });
  EXPECT_EQ(2, killed->platform.ended_by);
  EXPECT_EQ(128 + 2, killed->status);
  // The same status 130 with signal 0 is a plain exit, so the launcher must go by the signal field
  // and not by the number.
  auto exited = run([](EntryPlatform& p) { p.child = {true, 130, 0}; });
  EXPECT_EQ(0, exited->platform.ended_by);
  EXPECT_EQ(130, exited->status);
}

}  // namespace
