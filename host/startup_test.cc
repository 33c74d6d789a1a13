/*
 * Checks how the interpreter's search path, flags, arguments and environment are prepared, first
 * through the small functions that compute them and then through whole starts on a fake system.
 * For the whole starts, `start` opens a package, plants environment values, lets the test adjust
 * the fakes and calls start_interpreter. The tests then compare the ordered log of interpreter
 * calls, the flags and the environment that is left. Because start_interpreter puts the user's
 * variables back before it returns, what the interpreter itself saw is captured by a hook that
 * runs inside Py_Initialize.
 */
#include "host/startup.h"

#include <gtest/gtest.h>

#include "host/entry_points.h"
#include "host/fake_python.h"
#include "host/host_state.h"
#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/test_package.h"

namespace {

// "PYTHONPATH=" has 11 characters, so "/opt/app/" makes 20 and loses its slash. Only the last
// directory is ever trimmed; a work directory in front of it keeps its slash.
TEST(SearchPathTest, OneOrTwoDirectoriesWithTheTrailingCharacterRule) {
  const struct {
    const char* home;
    // No work directory and one equal to the home directory give the same result, a single entry.
    std::optional<std::string> work;
    const char* value;
    int entries;
    // The zips are joined to `roots`, which keep their slashes, so "/opt/app" and
    // "/opt/app/python311.zip" stand side by side although the value itself was trimmed.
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
    // An ASSERT, because the next check indexes `dirs` by this count.
    ASSERT_EQ(static_cast<size_t>(c.entries), path.dirs.size());
    // The trimming has to be done in both `value` and `dirs`: `value` is what the interpreter
    // starts with, and `dirs` is what sys.path is set to afterwards.
    EXPECT_EQ(c.value, c.entries == 1 ? path.dirs[0] : path.dirs[0] + ":" + path.dirs[1]);
    EXPECT_EQ(c.module_path, module_search_path(path, "python311.zip"))
        << c.home;
  }
}

// The path is searched from left to right, so the small zip has to come before the whole one in
// all directories, not just within each. A module found in neither directory's small zip is then
// looked for in the whole ones.
TEST(ModuleSearchPathTest, TheUtf8ZipComesBeforeTheWholeOneInEveryDirectory) {
  const SearchPath path = python_search_path("/opt/app/", std::string("/tmp/_ZOKab/"));
  EXPECT_EQ("/tmp/_ZOKab/:/opt/app:/tmp/_ZOKab/python311-utf8.zip:/opt/app/python311-utf8.zip:"
            "/tmp/_ZOKab/python311.zip:/opt/app/python311.zip",
            module_search_path(path, "python311.zip", "python311-utf8.zip"));
  EXPECT_EQ("python311-utf8.zip", python_utf8_zip_name(311));
}

// Names are compared in lower case without "-" and "_", so "utf_8" and "UTF-8" are equal. In
// PYTHONIOENCODING only the part before ":" names a codec; ":replace" has none there and changes
// nothing. Another codec there gives false even in UTF-8 mode, because the variable is tested
// before the mode.
TEST(StartsInUtf8Test, OnlyWhenEveryCodecOfTheStartIsUtf8) {
  const struct {
    const char* codeset;
    bool utf8_mode;
    std::optional<std::string> io_encoding;
    bool ignore_environment;
    bool expected;
  } cases[] = {
      {"UTF-8", false, std::nullopt, false, true},
      {"utf8", false, std::nullopt, false, true},
      {"ISO-8859-1", false, std::nullopt, false, false},
      {"ANSI_X3.4-1968", false, std::nullopt, false, false},
      {"ANSI_X3.4-1968", true, std::nullopt, false, true},
      {"UTF-8", false, std::string("utf_8:surrogateescape"), false, true},
      {"UTF-8", false, std::string(":replace"), false, true},
      {"UTF-8", false, std::string("latin-1"), false, false},
      {"UTF-8", true, std::string("cp437:strict"), false, false},
      // -E and -I: PYTHONIOENCODING is not read.
      {"UTF-8", false, std::string("latin-1"), true, true},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.codeset = c.codeset;
    // Set only when the case has a value, so the other cases run with the variable absent and not
    // merely empty.
    if (c.io_encoding) platform.env["PYTHONIOENCODING"] = *c.io_encoding;
    EXPECT_EQ(c.expected, starts_in_utf8(platform, c.utf8_mode, c.ignore_environment))
        << c.codeset << " " << c.utf8_mode << " " << c.io_encoding.value_or("-");
  }
}

// Versions up to 2.7 are written as major * 10 + minor and those from 3.2 on as major * 100 +
// minor: 27 is 2.7, 302 is 3.2 and 310 is 3.10. The zip's name puts the two numbers together
// without padding, so 302 gives python32.zip.
TEST(PythonVersionTest, NamesAndHeaderLengths) {
  const struct {
    uint32_t version;
    const char* library;
    const char* zip;
    // Bytes in front of the marshalled code in a compiled module. The cases sit on both sides of
    // each change: 302 and 303 for 8 to 12, 306 and 307 for 12 to 16.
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

namespace {

// What a start leaves behind for the checks: the call log and flags in `python`, the environment
// and messages in the fake platform, and the result in `status`.
struct StartRun : FakeRun {
  FakePython python;
  HostState host;
};

// A package of `entries` opened on the fake system at HOME/prog, the fake
// interpreter loaded from `library_dir`, then started with two arguments;
// `prepare` shapes the fake system first.
template <typename Prepare>
std::unique_ptr<StartRun> start(const std::vector<TestEntry>& entries,
                                std::optional<std::string> work_dir,
                                const std::string& library_dir, Prepare prepare,
                                uint32_t version = 311, const std::string& home = "/opt/app/") {
  auto r = std::make_unique<StartRun>();
  TestTrailer trailer;
  // The version in the trailer decides the name of the zip in Py_SetPath and whether 'W' options
  // are applied.
  trailer.python_version = version;
  set_program(*r, make_package(entries, trailer));
  r->state.home_dir = home;
  r->state.package_path = home + "prog";
  // The image is also stored under the path that the state now names, which is a new one when the
  // test picks another home. This comes before open_package.
  r->platform.files[r->state.package_path] = r->platform.files[kFakeProgram];
  r->state.work_dir = work_dir;
  EXPECT_EQ(0, open_package(r->state));
  // Planted so that a test can tell "put back" from "never touched". start_interpreter saves this
  // value, removes the variable for the start and sets it again at the end.
  r->platform.env["PYTHONHOME"] = "/elsewhere";
  // Set even without a work directory, then to an empty text, so every start has a variable to
  // remove.
  r->platform.env["_ZOKPASS2"] = work_dir.value_or("");
  r->host.python = r->python.table();
  r->host.library_dir = library_dir;
  // Comes after the defaults, so a test can override them, and after the package is open, so
  // faults in the fakes affect the start alone.
  prepare(r->platform, r->python);
  // Differs from the package path on purpose: sys.argv must begin with the path of the package,
  // while sys.orig_argv keeps the name as typed.
  char arg0[] = "typed-name", arg1[] = "root";
  char* argv[] = {arg0, arg1, nullptr};
  r->status = start_interpreter(r->state, r->host, 2, argv);
  return r;
}

std::unique_ptr<StartRun> start(const std::vector<TestEntry>& entries,
                                std::optional<std::string> work_dir,
                                const std::string& library_dir,
                                std::set<std::string> failing = {}, uint32_t version = 311) {
  // A braced list such as {failing} cannot deduce the template's Prepare and so selects this
  // overload, while a lambda selects the template. The reference capture is fine because `prepare`
  // is called before start returns.
  return start(entries, work_dir, library_dir,
               [&](FakePlatform&, FakePython& python) { python.failing = failing; }, version);
}

// The user's environment back: PYTHONHOME as given, no PYTHONPATH, no
// PYTHONDEVMODE.
const std::vector<std::string> kCleanEnvironment = {
    "posix.environ.pop _ZOKPASS2 ", "posix.environ.pop PYTHONPATH ",
    "posix.environ.__setitem__ PYTHONHOME /elsewhere", "posix.environ.pop PYTHONDEVMODE "};

// sys.orig_argv is the command line as given; sys.executable the executable
// itself when the run has no interpreter entry.
const char kOrigArgv[] = "sys.orig_argv = [typed-name, root]";
const char kExecutable[] = "sys.executable = /opt/app/prog";
// Set from the same object as sys.executable, so the two agree.
const char kBaseExecutable[] = "sys._base_executable = /opt/app/prog";

// Restoring the environment is the last step of a start, so its calls end each expected log. The
// "pop" lines end in a space because an empty default follows the name; with that default,
// removing a variable that is not there raises no error.
std::vector<std::string> then(std::vector<std::string> calls,
                              const std::vector<std::string>& more = kCleanEnvironment) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// Each row lists the whole log, so an extra call or a changed order fails as well. Settings made
// through flags and the environment are not calls and are checked separately below.
TEST(StartInterpreterTest, SettingsBeforeInitializeThenPathAndArguments) {
  const struct {
    const char* what;
    std::optional<std::string> work_dir;
    std::string library_dir;
    std::string pythonpath;
    std::vector<std::string> calls;
    // With the home directory left out, the cut after start-up keeps one entry fewer: [1:] with a
    // private directory, and [0:], which empties sys.path, without one.
    bool home_open_to_others = false;
  } cases[] = {
      {"bundled library, one directory", std::nullopt, "/opt/app/", "/opt/app",
       then({"Py_SetProgramName /opt/app/prog", "Py_SetPath /opt/app:/opt/app/python311.zip",
             "Py_Initialize", "PyRun_SimpleString import sys; del sys.path[1:]",
             "sys.path = [/opt/app]", "sys.argv = [/opt/app/prog, root]", kOrigArgv, kExecutable, kBaseExecutable, "sys._zok = {}"})},
      {"bundled library, private directory", std::string("/tmp/_ZOKx/"), "/tmp/_ZOKx/",
       "/tmp/_ZOKx/:/opt/app",
       then({"Py_SetProgramName /opt/app/prog",
             "Py_SetPath /tmp/_ZOKx/:/opt/app:/tmp/_ZOKx/python311.zip:/opt/app/python311.zip",
             "Py_Initialize", "PyRun_SimpleString import sys; del sys.path[2:]",
             "sys.path = [/tmp/_ZOKx/, /opt/app]", "sys.argv = [/opt/app/prog, root]", kOrigArgv, kExecutable, kBaseExecutable,
             "sys._zok = [work_dir: /tmp/_ZOKx/, work_dir_kind: private]"})},
      // The system's library finds its own standard library.
      {"system library", std::nullopt, "", "/opt/app",
       then({"Py_SetProgramName /opt/app/prog", "Py_Initialize",
             "PyRun_SimpleString import sys; del sys.path[1:]", "sys.path = [/opt/app]",
             "sys.argv = [/opt/app/prog, root]", kOrigArgv, kExecutable, kBaseExecutable, "sys._zok = {}"})},
      // A home directory others can write is on no search path at all.
      {"home open to others, private directory", std::string("/tmp/_ZOKx/"), "/tmp/_ZOKx/",
       "/tmp/_ZOKx/",
       then({"Py_SetProgramName /opt/app/prog",
             "Py_SetPath /tmp/_ZOKx/:/tmp/_ZOKx/python311.zip", "Py_Initialize",
             "PyRun_SimpleString import sys; del sys.path[1:]", "sys.path = [/tmp/_ZOKx/]",
             "sys.argv = [/opt/app/prog, root]", kOrigArgv, kExecutable, kBaseExecutable,
             "sys._zok = [work_dir: /tmp/_ZOKx/, work_dir_kind: private]"}),
       true},
      {"home open to others, system library", std::nullopt, "", "",
       then({"Py_SetProgramName /opt/app/prog", "Py_Initialize",
             "PyRun_SimpleString import sys; del sys.path[0:]", "sys.path = []",
             "sys.argv = [/opt/app/prog, root]", kOrigArgv, kExecutable, kBaseExecutable, "sys._zok = {}"}),
       true},
  };
  for (const auto& c : cases) {
    auto r = start({}, c.work_dir, c.library_dir, [&](FakePlatform& p, FakePython& python) {
      if (c.home_open_to_others) p.open_to_others = {"/opt/app/"};
      // The hook has no captures and gets the platform through this pointer.
      python.initialize_context = &p;
      python.on_initialize = [](void* platform) {
        auto& env = static_cast<FakePlatform*>(platform)->env;
        // Copied under a spare key, since PYTHONPATH itself is removed again before
        // start_interpreter returns.
        env["seen at start"] = env["PYTHONPATH"];
      };
    });
    EXPECT_EQ(0, r->status) << c.what;
    EXPECT_EQ(c.calls, r->python.calls) << c.what;
    // The interpreter's search path; the program gets the user's (none) back.
    EXPECT_EQ(c.pythonpath, r->platform.env["seen at start"]) << c.what;
    // count() is used because reading with [] would create the variable.
    EXPECT_EQ(0u, r->platform.env.count("PYTHONPATH")) << c.what;
    EXPECT_EQ("/elsewhere", r->platform.env["PYTHONHOME"]) << c.what;
    // Site processing is off unless the package has an 's' option, and these packages have no
    // entries.
    EXPECT_EQ(1, r->python.no_site) << c.what;
    // The start code writes only 0 or 1 to this flag, so -1 means that it was left alone.
    EXPECT_EQ(-1, r->python.utf8_mode) << c.what;
    EXPECT_TRUE(r->platform.messages.empty()) << c.what;
  }
}

// The start-up path is split at ":", so "/opt/a:b" would be read as two directories. Aliases are
// used in Py_SetPath only; sys.path is rebuilt from the real names afterwards. In "both", the home
// directory is aliased first and gets /alias/1, although the work directory comes first in the
// path.
TEST(StartInterpreterTest, DirectoriesWithAColonReachTheInterpreterUnderAnAlias) {
  const struct {
    const char* what;
    std::string home;
    std::optional<std::string> work_dir;
    // The platform then returns an empty alias, and the directory is passed under its own name,
    // colon included, without failing the start.
    bool no_aliases;
    std::string set_path;
    std::string sys_path;
  } cases[] = {
      {"home", "/opt/a:b/", std::nullopt, false, "Py_SetPath /alias/1:/alias/1/python311.zip",
       "sys.path = [/opt/a:b]"},
      {"both", "/opt/a:b/", std::string("/tmp/x:y/"), false,
       "Py_SetPath /alias/2/:/alias/1:/alias/2/python311.zip:/alias/1/python311.zip",
       "sys.path = [/tmp/x:y/, /opt/a:b]"},
      {"work directory only", "/opt/app/", std::string("/tmp/x:y/"), false,
       "Py_SetPath /alias/1/:/opt/app:/alias/1/python311.zip:/opt/app/python311.zip",
       "sys.path = [/tmp/x:y/, /opt/app]"},
      {"no alias to be had", "/opt/a:b/", std::nullopt, true,
       "Py_SetPath /opt/a:b:/opt/a:b/python311.zip", "sys.path = [/opt/a:b]"},
  };
  for (const auto& c : cases) {
    // The library directory must not be empty, or the library would count as the system's and
    // Py_SetPath would not be called.
    auto r = start({}, c.work_dir, c.work_dir.value_or(c.home),
                   [&](FakePlatform& p, FakePython&) { p.no_aliases = c.no_aliases; }, 311, c.home);
    EXPECT_EQ(0, r->status) << c.what;
    // Guards the fixed positions below: program name, Py_SetPath, Py_Initialize, the cut of
    // sys.path, and then the new sys.path at index 4.
    ASSERT_GE(r->python.calls.size(), 5u) << c.what;
    EXPECT_EQ(c.set_path, r->python.calls[1]) << c.what;
    EXPECT_EQ(c.sys_path, r->python.calls[4]) << c.what;
  }
}

TEST(StartInterpreterTest, TheProgramSeesTheUsersEnvironment) {
  // The interpreter's copy is posix.environ until os is imported, then os.environ.
  for (const char* copy : {"posix", "os"}) {
    std::string at_start;
    auto r = start({}, std::string("/tmp/_ZOKx/"), "/tmp/_ZOKx/",
                   [&](FakePlatform& p, FakePython& python) {
                     p.env["PYTHONPATH"] = "/users/own:path";
                     // An imported os has already built os.environ from posix.environ, so a change
                     // to posix.environ would no longer reach the program. The copy to change
                     // therefore depends on whether os is found in sys.modules.
                     if (std::string(copy) == "os") python.imported.insert("os");
                     python.initialize_context = &p;
                     python.on_initialize = [](void* platform) {
                       const auto& env = static_cast<FakePlatform*>(platform)->env;
                       // " pass2" records that _ZOKPASS2 is still set while the interpreter
                       // starts; it is taken away only afterwards.
                       static_cast<FakePlatform*>(platform)->env["seen at start"] =
                           env.at("PYTHONPATH") + (env.count("_ZOKPASS2") ? " pass2" : "");
                     };
                   });
    ASSERT_EQ(0, r->status) << copy;
    // The interpreter started with the launcher's directories only...
    EXPECT_EQ("/tmp/_ZOKx/:/opt/app pass2", r->platform.env["seen at start"]) << copy;
    // ...and the program and its children get the user's environment back.
    EXPECT_EQ("/users/own:path", r->platform.env["PYTHONPATH"]) << copy;
    EXPECT_EQ(0u, r->platform.env.count("_ZOKPASS2")) << copy;
    const std::string prefix = std::string(copy) + ".environ.";
    // The last four calls come in a fixed order: _ZOKPASS2 first, then the saved variables. Those
    // the user had set are written back, and PYTHONDEVMODE, which was not set, is popped.
    EXPECT_EQ(then({}, {prefix + "pop _ZOKPASS2 ", prefix + "__setitem__ PYTHONPATH /users/own:path",
                        prefix + "__setitem__ PYTHONHOME /elsewhere", prefix + "pop PYTHONDEVMODE "}),
              std::vector<std::string>(r->python.calls.end() - 4, r->python.calls.end()))
        << copy;
  }
}

// With an unusable locale the start first tries UTF-8 locales through LC_CTYPE. The fake accepts
// none of them, so UTF-8 mode is the fallback.
TEST(StartInterpreterTest, Utf8ModeWhereTheLocaleCannotCarryText) {
  const struct {
    bool locale_usable;
    std::optional<std::string> pythonutf8;
    // -1 means not written. Any value of PYTHONUTF8, even "0", counts as the user's choice and
    // keeps the flag untouched.
    int utf8_mode;
  } cases[] = {
      {true, std::nullopt, -1},
      {false, std::nullopt, 1},
      // The user's choice stands; the interpreter reads it itself.
      {false, std::string("0"), -1},
      {true, std::string("1"), -1},
  };
  for (const auto& c : cases) {
    auto r = start({}, std::nullopt, "/opt/app/", [&](FakePlatform& p, FakePython&) {
      p.locale_usable = c.locale_usable;
      if (c.pythonutf8) p.env["PYTHONUTF8"] = *c.pythonutf8;
    });
    ASSERT_EQ(0, r->status);
    EXPECT_EQ(c.utf8_mode, r->python.utf8_mode) << c.locale_usable << c.pythonutf8.value_or("-");
  }
}

// The steps after Py_Initialize form one chain that stops at the first failure.
// PyObject_CallMethod is used only when the environment is restored, so that case fails at the
// very end, with sys.path and sys.argv already set, and still counts as a failed start.
TEST(StartInterpreterTest, AnyFailedStepIsAStartUpError) {
  for (const char* failing : {"PyRun_SimpleString", "PyObject_SetAttrString", "PyList_Append",
                              "PyImport_ImportModule", "PyUnicode_DecodeFSDefault",
                              "PyObject_CallMethod"}) {
    auto r = start({}, std::nullopt, "/opt/app/", {failing});
    EXPECT_EQ(-1, r->status) << failing;
    // One message in all, whichever step failed.
    EXPECT_EQ(std::vector<std::string>{"Fatal Error!: Error detected starting Python VM."},
              r->platform.messages)
        << failing;
  }
}

// Letters are matched by case, so "S", "V", "U" and "w error" do nothing. For 'W', one character
// after the letter is skipped whatever it is: "Wxerror" gives "error", while "W" and "W " have no
// text left and add no option.
TEST(ApplyRuntimeOptionsTest, EachOptionByItsFirstCharacter) {
  const struct {
    std::vector<std::string> options;
    uint32_t version;
    // -1 is a flag not written. no_site is 1 by default because start_interpreter sets it before
    // it applies the options, and that order is what lets "s" turn it back to 0.
    int no_site, verbose, unbuffered;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, 311, 1, -1, -1, {}},
      {{"s"}, 311, 0, -1, -1, {}},
      {{"v"}, 311, 1, 1, -1, {}},
      {{"u"}, 311, 1, -1, 1, {}},
      {{"W ignore::DeprecationWarning", "Wxerror", "W", "W "}, 311, 1, -1, -1,
       {"PySys_AddWarnOption ignore::DeprecationWarning", "PySys_AddWarnOption error"}},
      // Warning options need a version above 2.0.
      {{"W error"}, 20, 1, -1, -1, {}},
      {{"S", "V", "U", "w error", "x"}, 311, 1, -1, -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<TestEntry> entries;
    // An option is carried by the entry's name; its data is empty.
    for (const std::string& o : c.options) entries.push_back(stored_entry('o', o, ""));
    auto r = start(entries, std::nullopt, "/opt/app/", {}, c.version);
    ASSERT_EQ(0, r->status);
    EXPECT_EQ(c.no_site, r->python.no_site) << c.options.size();
    EXPECT_EQ(c.verbose, r->python.verbose);
    EXPECT_EQ(c.unbuffered, r->python.unbuffered);
    std::vector<std::string> warnings;
    // The log also holds the calls of the whole start, so only the warning options are picked out,
    // in their order.
    for (const std::string& call : r->python.calls) {
      if (call.rfind("PySys_AddWarnOption", 0) == 0) warnings.push_back(call);
    }
    EXPECT_EQ(c.warnings, warnings);
  }
}

}  // namespace
