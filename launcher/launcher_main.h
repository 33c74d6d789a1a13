#ifndef ZOK_LAUNCHER_LAUNCHER_MAIN_H_
#define ZOK_LAUNCHER_LAUNCHER_MAIN_H_

#include <optional>
#include <string>

class Platform;
struct LauncherState;

/// Records the work directory (when given), sets the path values and opens the
/// package. Returns 0, or -1 when open_package failed (already reported).
int init_launcher(LauncherState& state, const std::string& home_dir,
                  const std::string& base_name, const std::optional<std::string>& work_dir);

/// Sets package path = home + base, the home directory and the temporary
/// directory. Always returns 0.
int init_paths(LauncherState& state, const std::string& home_dir, const std::string& base_name);

/// The process entry: decides between the first stage (extract, run the child,
/// clean up) and the running stage (the interpreter in this process). Returns
/// the process exit status; -1 after a reported failure.
int launcher_main(LauncherState& state, int argc, char* argv[]);

#endif  // ZOK_LAUNCHER_LAUNCHER_MAIN_H_
