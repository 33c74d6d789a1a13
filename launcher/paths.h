#ifndef ZOK_LAUNCHER_PATHS_H_
#define ZOK_LAUNCHER_PATHS_H_

#include <optional>
#include <string>

/// The package path cut into the directory it lies in and its file name.
struct PathSplit {
  std::string home_dir;   ///< up to and including the last "/"
  std::string base_name;  ///< the rest; home_dir + base_name is the whole path
};

/// Returns `path` with `suffix` appended unless it already ends with it in any
/// letter case; an empty suffix leaves every path unchanged.
std::string ensure_suffix(const std::string& path, const std::string& suffix);

/// Splits at the last "/" at any index, 0 included: "/tool" gives "/" and
/// "tool". A path without "/" has an empty home directory.
PathSplit split_path(const std::string& path);

/// Given $TMPDIR (or nullopt), returns the temporary directory: $TMPDIR when
/// it is set and absolute, else "/tmp", always with one trailing "/".
std::string temp_dir_from(const std::optional<std::string>& tmpdir);

/// True when `name` can only name a file directly inside a directory: not
/// empty, not "." or "..", no "/".
bool is_plain_file_name(const std::string& name);

#endif  // ZOK_LAUNCHER_PATHS_H_
