/*
 * Keeps a link to the package under a hidden name worked out from the package's path, so that
 * every run finds the same link without a record of it. Placing one looks for it first and makes
 * it only if none is found. An empty string means there is no usable link.
 */
#include "launcher/interpreter_entry.h"

#include "launcher/cache.h"
#include "launcher/launcher_state.h"
#include "launcher/platform.h"

namespace {

// Hidden: binary entries never begin with ".", so the names cannot meet.
const char kEntryPrefix[] = ".python3-";

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Hashes the path, not the file's contents, so a package replaced at the same path keeps its entry
// name.
std::string interpreter_entry_name(const std::string& package_path) {
  ContentHash hash;
  hash.update(package_path.data(), package_path.size());
  return kEntryPrefix + hash.hex().substr(0, 16);
}

bool started_through_entry(const LauncherState& state) {
  const std::string start = state.platform->start_path();
  // The name alone is not enough: the link must also pass the platform's check against this
  // package.
  return !start.empty() && base_name(start) == interpreter_entry_name(state.package_path) &&
         state.platform->is_own_link(start, state.package_path);
}

std::string find_interpreter_entry(const LauncherState& state, const std::string& dir) {
  // The two are joined as they are, so dir must end with "/".
  const std::string entry = dir + interpreter_entry_name(state.package_path);
  return state.platform->is_own_link(entry, state.package_path) ? entry : "";
}

std::string place_interpreter_entry(const LauncherState& state, const std::string& dir) {
  const std::string found = find_interpreter_entry(state, dir);
  if (!found.empty()) return found;
  const std::string name = interpreter_entry_name(state.package_path);
  if (!state.platform->make_link(dir, name, state.package_path)) return "";
  // Looked up again, so that a new link is returned only if it passes the same check as an old
  // one.
  return find_interpreter_entry(state, dir);
}
