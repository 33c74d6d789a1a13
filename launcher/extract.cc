#include "launcher/extract.h"

#include "launcher/entry_reader.h"
#include "launcher/launcher_state.h"
#include "launcher/platform.h"

const char kPrivateDirPrefix[] = "_ZOK";

namespace {

// The home directory may refuse the first file; a fresh private directory is
// then used rather than the shared temporary directory itself, where another
// user could have planted or could swap the files before they are loaded.
int extract_first_binary(LauncherState& state, const TocEntry& entry, const Bytes& data) {
  // Code is never loaded from where other users could swap it (a home
  // directory open to others is passed over).
  if (!state.platform->writable_by_others(state.home_dir)) {
    // Other runs of this program (or of another one beside it) may use the
    // same files at once; the lock tells the last one out to remove them.
    state.platform->share_dir(state.home_dir);
    if (open_output_file(state, state.home_dir, entry.name, data)) {
      state.work_dir = state.home_dir;
      return 0;
    }
  }
  const std::string dir = state.platform->make_private_dir(state.temp_dir, kPrivateDirPrefix);
  if (dir.empty()) return 1;
  if (!open_output_file(state, dir, entry.name, data)) {
    state.platform->remove_dir(dir);
    return 1;
  }
  state.work_dir = dir;
  state.work_dir_is_private = true;
  return 0;
}

}  // namespace

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

bool open_output_file(const LauncherState& state, const std::string& dir,
                      const std::string& name, const Bytes& data) {
  return state.platform->write_file(dir, name, data);
}

int extract_binary_entry(LauncherState& state, const TocEntry& entry) {
  // The name becomes a path: it must not lead out of the work directory.
  if (!is_plain_file_name(entry.name)) {
    state.platform->show_message("Error!", "Bad file name for binary entry: " + entry.name);
    return 1;
  }
  Bytes data;
  if (read_entry_data(state, entry, &data) != 0) return 1;
  if (!state.work_dir) return extract_first_binary(state, entry, data);
  return open_output_file(state, *state.work_dir, entry.name, data) ? 0 : 1;
}

int extract_binaries(LauncherState& state, std::optional<std::string>* work_dir) {
  *work_dir = std::nullopt;
  for (uint32_t pos = 0; pos < state.toc.size(); pos = next_toc_entry(state, pos)) {
    const TocEntry entry = toc_entry_at(state, pos);
    if (entry.type_code != kBinaryEntry) continue;
    if (extract_binary_entry(state, entry) != 0) return -1;
  }
  *work_dir = state.work_dir;
  return 0;
}

void remove_extracted_binaries(LauncherState& state) {
  if (!state.work_dir) return;
  if (!state.work_dir_is_private && !state.platform->sole_user_of_shared_dir()) return;
  for (uint32_t pos = 0; pos < state.toc.size(); pos = next_toc_entry(state, pos)) {
    const TocEntry entry = toc_entry_at(state, pos);
    if (entry.type_code != kBinaryEntry || !is_plain_file_name(entry.name)) continue;
    state.platform->remove_file(*state.work_dir + entry.name);
  }
  if (state.work_dir_is_private) state.platform->remove_dir(*state.work_dir);
}
