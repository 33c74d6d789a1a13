/*
 * String-only work on "/"-separated paths; nothing here touches the file system, so a result
 * doesn't show that a path exists.
 */
#include "launcher/paths.h"

#include <strings.h>

std::string ensure_suffix(const std::string& path, const std::string& suffix) {
  if (suffix.empty()) return path;
  // The size check keeps the start offset from wrapping below zero: "exe" with ".exe" skips the
  // comparison and becomes "exe.exe".
  if (path.size() >= suffix.size() &&
      strncasecmp(path.c_str() + path.size() - suffix.size(), suffix.c_str(),
                  suffix.size()) == 0) {
    return path;
  }
  return path + suffix;
}

PathSplit split_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string temp_dir_from(const std::optional<std::string>& tmpdir) {
  std::string dir = "/tmp";
  if (tmpdir && !tmpdir->empty() && (*tmpdir)[0] == '/') dir = *tmpdir;
  // One trailing "/" however many the variable carried.
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Root already ends in its slash: "///" is cut to "/" and stays so.
  if (dir != "/") dir += '/';
  return dir;
}

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
