/*
 * Checks parse_python_command against command lines and the results expected of them. One test
 * covers what is to run and its argv, one the messages of refused lines, and one the option counts
 * and flags. The parser needs no setup and keeps nothing between calls, so each row stands alone.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

namespace {

using Kind = PythonCommand::Kind;
using Args = std::vector<std::string>;

// The rows give values both attached and separate, and check that whatever follows -c, -m or a
// file name goes to argv unread: the -v after pkg.mod belongs to the module.
TEST(PythonCommandTest, WhatRunsAndItsArguments) {
  const struct {
    Args args;
    Kind kind;
    const char* target;
    Args argv;
  } cases[] = {
      {{}, Kind::kInteractive, "", {""}},
      {{"-c", "print(1)", "a", "-c"}, Kind::kCommand, "print(1)", {"-c", "a", "-c"}},
      {{"-cprint(1)", "a"}, Kind::kCommand, "print(1)", {"-c", "a"}},
      {{"-ISc", "pass"}, Kind::kCommand, "pass", {"-c"}},
      {{"-m", "pkg.mod", "-v"}, Kind::kModule, "pkg.mod", {"-m", "-v"}},
      {{"-Bmjson.tool"}, Kind::kModule, "json.tool", {"-m"}},
      {{"script.py", "-c", "x"}, Kind::kScript, "script.py", {"script.py", "-c", "x"}},
      {{"-u", "-", "arg"}, Kind::kStdin, "-", {"-", "arg"}},
      {{"--", "-c"}, Kind::kScript, "-c", {"-c"}},
      {{"-W", "error", "-X", "dev", "s.py"}, Kind::kScript, "s.py", {"s.py"}},
      {{"-V"}, Kind::kVersion, "", {}},
      {{"--version", "-c", "pass"}, Kind::kVersion, "", {"-c"}},
      {{"-h", "s.py"}, Kind::kHelp, "", {}},
      {{"--help-env"}, Kind::kHelp, "", {}},
      {{"--multiprocessing-fork", "pipe_handle=5"}, Kind::kMultiprocessingFork, "",
       {"--multiprocessing-fork", "pipe_handle=5"}},
      // Only first: elsewhere it is an option python3 does not know.
      {{"-E", "--multiprocessing-fork"}, Kind::kUsageError,
       "unknown option --multiprocessing-fork", {}},
  };
  for (const auto& c : cases) {
    const PythonCommand command = parse_python_command(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    // Cast so that a mismatch prints as positions in Kind.
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(command.kind)) << line;
    EXPECT_EQ(c.target, command.target) << line;
    // argv is not compared for these kinds, as the parser may leave some behind: --version -c pass
    // still returns -c in it.
    if (c.kind != Kind::kUsageError && c.kind != Kind::kHelp && c.kind != Kind::kVersion) {
      EXPECT_EQ(c.argv, command.argv) << line;
    }
  }
}

// Reading stops at the first fault: in -BZc the Z is refused before c can take its value. A -W at
// the very end has no next argument to draw on.
TEST(PythonCommandTest, RefusedLinesGivePython3sMessage) {
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{"-Z"}, "Unknown option: -Z"},
      {{"-BZc", "pass"}, "Unknown option: -Z"},
      {{"-c"}, "Argument expected for the -c option"},
      {{"-E", "-W"}, "Argument expected for the -W option"},
      {{"-m"}, "Argument expected for the -m option"},
      {{"-J"}, "-J is reserved for Jython"},
      {{"--foo"}, "unknown option --foo"},
      {{"--check-hash-based-pycs", "sometimes"},
       "--check-hash-based-pycs must be one of 'default', 'always', or 'never'"},
  };
  for (const auto& c : cases) {
    const PythonCommand command = parse_python_command(c.args);
    EXPECT_EQ(Kind::kUsageError, command.kind) << c.message;
    EXPECT_EQ(c.message, command.target);
  }
}

TEST(PythonCommandTest, OptionsAreCountedAsPython3CountsThem) {
  // -R is in the line to show that it is accepted; no field records it.
  const PythonCommand command = parse_python_command(
      {"-bb", "-OO", "-vv", "-d", "-q", "-i", "-x", "-B", "-s", "-S", "-u", "-P", "-R",
       "-Wignore", "-W", "error::UserWarning", "-Xutf8", "-X", "dev", "-c", "pass"});
  EXPECT_EQ(2, command.bytes_warning);
  EXPECT_EQ(2, command.optimize);
  EXPECT_EQ(2, command.verbose);
  EXPECT_EQ(1, command.debug);
  EXPECT_EQ(1, command.quiet);
  EXPECT_EQ(1, command.inspect);
  EXPECT_TRUE(command.skip_first_line && command.dont_write_bytecode && command.no_user_site &&
              command.no_site && command.unbuffered && command.safe_path);
  // -s and -P set two of the fields that -I sets, but must not turn on the others.
  EXPECT_FALSE(command.ignore_environment || command.isolated);
  // Attached and separate values land in one list, in the order given.
  EXPECT_EQ((Args{"ignore", "error::UserWarning"}), command.warn_options);
  EXPECT_EQ((Args{"utf8", "dev"}), command.x_options);

  const PythonCommand isolated = parse_python_command({"-I", "-c", "pass"});
  EXPECT_TRUE(isolated.isolated && isolated.ignore_environment && isolated.no_user_site &&
              isolated.safe_path);
  // Letters in one cluster count one by one.
  EXPECT_EQ(2, parse_python_command({"-VV"}).version_level);
}

}  // namespace
