#ifndef ZOK_LAUNCHER_CHILD_H_
#define ZOK_LAUNCHER_CHILD_H_

#include <string>

struct LauncherState;

/// Environment variable that tells the child where the binaries are.
extern const char kPass2Variable[];

/// Starts the package again as a child, as `program` (the package path, or
/// an interpreter entry leading to it), with `argv` unchanged and _ZOKPASS2 =
/// work directory added to the environment, and waits for it. Returns the
/// child's exit status (128 + N when killed by signal N, with N in `signal`,
/// else 0 there), or -1 after printing "Error creating child process!\n" when
/// it could not be started.
int launch_child(LauncherState& state, const std::string& program, const std::string& work_dir,
                 char* const argv[], int* signal);

#endif  // ZOK_LAUNCHER_CHILD_H_
