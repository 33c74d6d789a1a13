#ifndef ZOK_LAUNCHER_INTERPRETER_ENTRY_H_
#define ZOK_LAUNCHER_INTERPRETER_ENTRY_H_

#include <string>

struct LauncherState;

// The interpreter entry: a symbolic link to the executable, of this user's,
// in a directory only its owner can change (the binary cache's set, the
// directory the binaries were extracted to). Started through it, the
// executable reads its command line as python3's; started by its own name it
// always runs the program. sys.executable names it, so the standard library
// and the program start interpreters through it.

/// Returns the entry's name for the executable at `package_path`: one name
/// per executable path, so that copies of a program sharing a cache set each
/// have their own.
std::string interpreter_entry_name(const std::string& package_path);

/// True when this process was started through its interpreter entry.
bool started_through_entry(const LauncherState& state);

/// Returns the path of the executable's entry in `dir` (ending in "/") when it
/// is there, else "".
std::string find_interpreter_entry(const LauncherState& state, const std::string& dir);

/// Makes the executable's entry in `dir` unless it is there already. Returns
/// its path, or "" when it cannot be made (the run then has no entry).
std::string place_interpreter_entry(const LauncherState& state, const std::string& dir);

#endif  // ZOK_LAUNCHER_INTERPRETER_ENTRY_H_
