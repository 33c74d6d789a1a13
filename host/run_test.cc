/*
 * Runs the host's module, archive and script passes against packages built in memory and a fake
 * interpreter, with no real Python involved. Tests make their entries with small helpers, and
 * except for the run without a library, `opened` turns these into an opened package and puts the
 * fake's function table in the host record. A test then calls a pass and compares its status with
 * two logs: the interpreter calls in `python.calls` and the messages in `platform.messages`. Both
 * logs grow for as long as a run lives, so the loops over cases build a new run each time.
 */
#include "host/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "host/command_line.h"
#include "host/fake_python.h"
#include "host/host_state.h"
#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

// A package opened on the fake system, with the fake interpreter's table in
// the host's record, as if the library had been loaded.
struct HostRun : FakeRun {
  FakePython python;
  HostState host;
};

// Returns the run by unique_ptr, so the object stays where it is and addresses taken inside it
// remain valid. A failed open is only recorded by EXPECT_EQ, and the test goes on after it.
template <typename Prepare>
std::unique_ptr<HostRun> opened(const std::vector<TestEntry>& entries, Prepare prepare) {
  auto r = std::make_unique<HostRun>();
  set_program(*r, make_package(entries));
  r->state.home_dir = "/opt/app/";
  EXPECT_EQ(0, open_package(r->state));
  // Runs after the package is open, so a fault set up here cannot disturb the opening.
  prepare(r->python);
  r->host.python = r->python.table();
  r->host.library_dir = "/opt/app/";
  return r;
}

std::unique_ptr<HostRun> opened(const std::vector<TestEntry>& entries) {
  return opened(entries, [](FakePython&) {});
}

// A module entry as the fake unmarshaller reads it, behind a 16-byte header.
TestEntry module(char code, const std::string& name, const std::string& data) {
  // The explicit length gives 16 real zero bytes. A literal made of "\0" characters would convert
  // to an empty string.
  return stored_entry(code, name, std::string(16, '\0') + data);
}

// run_scripts refuses a script whose last byte is not NUL, so the helper adds one; a test that
// wants it missing calls stored_entry itself.
TestEntry script(const std::string& name, const std::string& text) {
  return stored_entry('s', name, text + std::string(1, '\0'));
}

// Both 'm' and 'M' entries are run, while the script and the 'X' entry leave neither a call nor a
// message. "short" has 3 bytes, fewer than the 16 of a header.
TEST(InstallModulesTest, EveryModuleEntryRunsInTocOrderAndFailuresDoNotStopThePass) {
  auto r = opened({module('m', "alpha", FakePython::code("A = 1")),
                   script("main", "pass"),
                   module('M', "beta", FakePython::code("raise ValueError")),
                   module('m', "garbled", "not marshal data"),
                   module('m', "other", "other: not a code object"),
                   stored_entry('m', "short", "123"),
                   module('X', "ignored", FakePython::code("")),
                   module('m', "last", FakePython::code(""))});
  EXPECT_EQ(0, install_modules(r->state, r->host));
  // Four modules fail, but there are just two PyErr_Print and PyErr_Clear pairs: a failure does
  // not by itself mean that a Python error is printed.
  EXPECT_EQ((std::vector<std::string>{
                "PyImport_ExecCodeModule alpha", "PyImport_ExecCodeModule beta", "PyErr_Print",
                "PyErr_Clear", "PyErr_Print", "PyErr_Clear", "PyImport_ExecCodeModule last"}),
            r->python.calls);
  // Each failure gives two messages, a fixed one and then the module's name, so the four failures
  // make eight.
  EXPECT_EQ((std::vector<std::string>{
                "Fatal Error!: mod is NULL - ", "Fatal Error!: beta",
                "Fatal Error!: mod is NULL - ", "Fatal Error!: garbled",
                "Fatal Error!: mod is NULL - ", "Fatal Error!: other",
                "Fatal Error!: mod is NULL - ", "Fatal Error!: short"}),
            r->platform.messages);
}

// The offset after "?" counts from the start of the file. The first archive follows the 16-byte
// image; its 7 bytes end at 23, the script's "pass" with its NUL takes 5 more, and so the second
// archive is at 28.
TEST(InstallZlibArchivesTest, OneSysPathEntryPerArchiveAtItsFileOffset) {
  auto r = opened({stored_entry('z', "out1.pyz", "PYZ-one"), script("main", "pass"),
                   stored_entry('z', "out2.pyz", "PYZ-two")});
  EXPECT_EQ(0, install_zlib_archives(r->state, r->host));
  // The image is 16 bytes; the script lies between the two archives.
  EXPECT_EQ((std::vector<std::string>{"/opt/app/prog?16", "/opt/app/prog?28"}), r->python.sys_path);
  EXPECT_TRUE(r->platform.messages.empty());
}

// Each of the three calls needed to extend sys.path fails in turn, with the same outcome. With 4
// bytes of data per archive the reported offsets are 16 and 20, which shows that the second
// archive is still tried after the first one fails.
TEST(InstallZlibArchivesTest, FailedAppendIsReportedAndThePassGoesOn) {
  for (const char* failing : {"PyList_Append", "PyImport_ImportModule", "PyUnicode_DecodeFSDefault"}) {
    auto r = opened({stored_entry('z', "a.pyz", "PYZ-"), stored_entry('z', "b.pyz", "PYZ-")});
    // Set after `opened` has already taken the table, which works because the fake looks at
    // `failing` when a call is made.
    r->python.failing = {failing};
    EXPECT_EQ(0, install_zlib_archives(r->state, r->host)) << failing;
    EXPECT_EQ((std::vector<std::string>{"PyErr_Print", "PyErr_Print"}), r->python.calls) << failing;
    EXPECT_EQ((std::vector<std::string>{
                  "Fatal Error!: Error in command.", "Fatal Error!: /opt/app/prog?16",
                  "Fatal Error!: Error in command.", "Fatal Error!: /opt/app/prog?20"}),
              r->platform.messages)
        << failing;
  }
}

// An earlier failure is forgotten once a later script succeeds, and a package without scripts
// gives 0.
TEST(RunScriptsTest, StatusIsThatOfTheLastScript) {
  const TestEntry no_nul = stored_entry('s', "cut", "print(1)");
  const struct {
    const char* what;
    std::vector<TestEntry> entries;
    int status;
    // Counts scripts that began to run. One that raises counts, but one that does not compile or
    // lacks its NUL does not.
    size_t scripts_run;
    std::vector<std::string> messages;
  } cases[] = {
      {"no scripts", {module('m', "iu", FakePython::code(""))}, 0, 0, {}},
      {"first fails, last succeeds", {script("a", "raise X"), script("b", "pass")}, 0, 2, {}},
      {"last fails", {script("a", "pass"), script("b", "raise X")}, -1, 2, {}},
      {"last does not compile", {script("a", "pass"), script("b", "syntax error")}, -1, 1, {}},
      {"script without its NUL is not run",
       {script("a", "pass"), no_nul},
       -1,
       1,
       {"Error!: Script cut does not end with a NUL byte"}},
  };
  for (const auto& c : cases) {
    auto r = opened(c.entries);
    EXPECT_EQ(c.status, run_scripts(r->state, r->host)) << c.what;
    size_t scripts_run = 0;
    for (const std::string& call : r->python.calls) {
      // rfind with position 0 tests for a prefix. Two names are needed because the last script is
      // compiled and evaluated as a code object, while the earlier ones run from their text.
      scripts_run += call.rfind("PyRun_SimpleString", 0) == 0 || call.rfind("PyEval_EvalCode", 0) == 0;
    }
    EXPECT_EQ(c.scripts_run, scripts_run) << c.what;
    EXPECT_EQ(c.messages, r->platform.messages) << c.what;
  }
}

// The sources the fake interpreter ran, in order; the program's carries the
// name it was compiled under.
std::vector<std::string> sources_run(const FakePython& python) {
  std::vector<std::string> run;
  for (const std::string& call : python.calls) {
    // The trailing space belongs to the prefix, so that what is left after cutting it is the
    // source alone.
    for (const char* how : {"PyRun_SimpleString ", "PyEval_EvalCode "}) {
      if (call.rfind(how, 0) == 0) run.push_back(call.substr(std::strlen(how)));
    }
  }
  return run;
}

TEST(RunScriptsTest, ScriptsRunAsStoredInTheirOwnOrder) {
  // The length 9 covers the 8 characters and the NUL; without it the string would end before the
  // NUL. The 'o' entry between the scripts must not be run as one.
  auto r = opened({script("one", "x = 1"), stored_entry('o', "v", ""),
                   compressed_entry('s', "two", std::string("print(x)\0", 9))});
  EXPECT_EQ(0, run_scripts(r->state, r->host));
  // Stored or compressed, in TOC order; the last one is the program: a file
  // of its name beside the executable.
  EXPECT_EQ((std::vector<std::string>{"x = 1", "/opt/app/two.py: print(x)"}),
            sources_run(r->python));
  const std::vector<std::string>& calls = r->python.calls;
  EXPECT_NE(calls.end(),
            std::find(calls.begin(), calls.end(), "__main__.__file__ = /opt/app/two.py"));
}

// The error is printed whether the program fails while running or while compiling, and
// calls.back() shows that no logged call follows the printing.
TEST(RunScriptsTest, AFailingProgramPrintsItsTraceback) {
  for (const char* text : {"raise X", "syntax error"}) {
    auto r = opened({script("main", text)});
    EXPECT_EQ(-1, run_scripts(r->state, r->host)) << text;
    EXPECT_EQ("PyErr_Print", r->python.calls.back()) << text;
  }
}

// A result of zero or more is the status itself. A negative one stands for a signal: "-2" gives
// status 128 + 2 = 130 and leaves 2 in host.end_signal.
TEST(RunScriptsTest, TheRunnerRunsTheProgramAndGivesItsStatus) {
  const struct {
    const char* result;
    int status;
    int end_signal;
  } cases[] = {{"0", 0, 0}, {"1", 1, 0}, {"2", 2, 0}, {"-2", 128 + 2, 2}};
  for (const auto& c : cases) {
    auto r = opened({module('m', "_pymain", FakePython::code("")), script("boot", "pass"),
                     script("main", "print(1)")},
                    [&](FakePython& python) {
                      // Makes the fake report the runner as present in sys.modules, where it is
                      // looked up by name.
                      python.imported = {"_pymain"};
                      python.runner_result = c.result;
                    });
    // An ASSERT, because the index below counts on this pass having logged one call: calls[0] is
    // the runner's own import, so calls[1] is the first call made by run_scripts.
    ASSERT_EQ(0, install_modules(r->state, r->host));
    EXPECT_EQ(c.status, run_scripts(r->state, r->host)) << c.result;
    // Out of sight of the program, and handed its code and source.
    EXPECT_EQ(r->python.calls[1], "sys.modules.pop _pymain");
    EXPECT_EQ(r->python.calls.back(),
              "_pymain.main /opt/app/main.py: print(1) 'print(1)' /opt/app/main.py None");
    EXPECT_EQ(c.end_signal, r->host.end_signal) << c.result;
  }
}

TEST(RunScriptsTest, ThroughTheEntryTheRunnerGetsTheCommandLine) {
  auto r = opened({module('m', "_pymain", FakePython::code("")), script("main", "pass")},
                  [](FakePython& python) { python.imported = {"_pymain"}; });
  // Stands in for what start_interpreter does when the process runs as the interpreter. With a
  // command set, the runner's last argument is the parsed command line and not None.
  r->host.command = parse_python_command({"-c", "print(2)"});
  install_modules(r->state, r->host);
  EXPECT_EQ(0, run_scripts(r->state, r->host));
  EXPECT_EQ(r->python.calls.back(),
            "_pymain.main /opt/app/main.py: pass 'pass' /opt/app/main.py (command, print(2), {...})");
}

// Does not use `opened`, which would fill in the table. Here it stays empty, so run_package has to
// give up with -1 and finalize_interpreter has to notice that Py_Finalize is null before calling
// it.
TEST(RunPackageTest, WithoutALibraryNoInterpreterCallIsMade) {
  auto r = std::make_unique<HostRun>();
  set_program(*r, make_package({script("main", "pass")}));
  r->state.home_dir = "/opt/app/";
  ASSERT_EQ(0, open_package(r->state));
  char arg0[] = "prog";
  char* argv[] = {arg0, nullptr};
  EXPECT_EQ(-1, run_package(r->state, r->host, 1, argv));
  finalize_interpreter(r->host);
  EXPECT_TRUE(r->python.calls.empty());
  EXPECT_EQ(nullptr, r->host.python.Py_Finalize);
}

TEST(FinalizeInterpreterTest, CallsPyFinalizeOnceResolved) {
  // A package without entries still opens, and it keeps the log free of anything but the call
  // under test.
  auto r = opened({});
  finalize_interpreter(r->host);
  EXPECT_EQ(std::vector<std::string>{"Py_Finalize"}, r->python.calls);
}

}  // namespace
