#ifndef ZOK_HOST_STARTUP_H_
#define ZOK_HOST_STARTUP_H_

#include <optional>
#include <string>
#include <vector>

class Platform;
struct HostState;
struct LauncherState;

/// The interpreter's search directories as one PYTHONPATH value.
struct SearchPath {
  std::string value;              ///< what PYTHONPATH is set to
  int entries = 1;                ///< how many sys.path entries survive the cut
  std::vector<std::string> dirs;  ///< those entries, as they appear in `value`
  /// The same directories, each ending in "/", for the start-up zips.
  std::vector<std::string> roots;
};

/// Returns the search path: the home directory alone when there is no work
/// directory or it is the home directory, else "work:home". A home directory
/// that other users can write (`home_trusted` false) is left out, so the
/// path may hold the work directory alone, or nothing. The text's last
/// character (the home directory's "/") is dropped when "PYTHONPATH=" plus
/// the value is longer than 14 characters.
SearchPath python_search_path(const std::string& home_dir,
                              const std::optional<std::string>& work_dir,
                              bool home_trusted = true);

/// Returns the text for Py_SetPath: the search path, then `first_zip` (when
/// given) and `zip_name` inside each of its directories, in the same order,
/// ":" between them.
std::string module_search_path(const SearchPath& search_path, const std::string& zip_name,
                               const std::string& first_zip = "");

/// True when the interpreter about to start surely needs no codec but UTF-8
/// while it starts: its file names and standard streams are UTF-8 (UTF-8
/// mode, or a UTF-8 locale, and no PYTHONIOENCODING of another codec unless
/// the environment is ignored).
bool starts_in_utf8(Platform& platform, bool utf8_mode, bool ignore_environment);

/// Applies the package's 'o' entries (W, s, u, v) to the start-up settings.
/// Always returns 0.
int apply_runtime_options(const LauncherState& state, HostState& host);

/// Sets the environment and flags, starts the interpreter, cuts sys.path to
/// the launcher's directories, sets sys.argv = [package path, args...] and
/// gives the program the environment it was started with: without
/// _ZOKPASS2, and with PYTHONPATH as the user had it (or none).
/// Returns 0, or -1 after "Error detected starting Python VM.".
int start_interpreter(const LauncherState& state, HostState& host, int argc, char* argv[]);

#endif  // ZOK_HOST_STARTUP_H_
