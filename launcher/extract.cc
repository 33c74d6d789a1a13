#include "launcher/extract.h"

#include "launcher/entry_reader.h"
#include "launcher/file_tree.h"
#include "launcher/interpreter_entry.h"
#include "launcher/launcher_state.h"
#include "launcher/paths.h"
#include "launcher/platform.h"

const char kPrivateDirPrefix[] = "_ZOK";

namespace {

// Returns 0 after writing, or 1 after one line naming the file and the
// system's reason.
int write_or_report(LauncherState& state, const std::string& dir, const TocEntry& entry,
                    const Bytes& data) {
  if (write_output_file(state, dir, entry.name, data)) return 0;
  show_fatal(*state.platform,
             "Cannot write " + dir + entry.name + ": " + state.platform->last_error());
  return 1;
}

// Makes a new private directory in the temporary directory and takes its
// shared lock, which tells later runs that its files are in use. Returns
// the directory, or "" after a message.
std::string make_locked_private_dir(LauncherState& state) {
  Platform& platform = *state.platform;
  // A run that cleans up leftovers may remove a fresh directory before its
  // lock is taken; a second one is then made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string dir = platform.make_private_dir(state.temp_dir, kPrivateDirPrefix);
    if (dir.empty()) {
      show_fatal(platform, "Cannot create a private directory in " + state.temp_dir + ": " +
                               platform.last_error());
      return "";
    }
    state.work_dir_lock = platform.share_dir(dir);
    if (state.work_dir_lock) return dir;
    platform.remove_dir(dir);
  }
  show_fatal(platform, "Cannot lock a private directory in " + state.temp_dir);
  return "";
}

// The home directory may refuse the first file; a fresh private directory is
// then used rather than the shared temporary directory itself, where another
// user could have planted or could swap the files before they are loaded.
int extract_first_binary(LauncherState& state, const TocEntry& entry, const Bytes& data) {
  Platform& platform = *state.platform;
  // Private directories of runs that were killed are no longer anyone's.
  platform.remove_unused_private_dirs(state.temp_dir, kPrivateDirPrefix);
  // Code is never loaded from where other users could swap it (a home
  // directory open to others is passed over). A package with a file tree
  // goes to a private directory too: its directories would meet the user's
  // own beside the executable.
  if (!file_tree_entry(state) && !platform.writable_by_others(state.home_dir)) {
    // Other runs of this program (or of another one beside it) may use the
    // same files at once; the lock tells the last one out to remove them.
    std::unique_ptr<DirLock> lock = platform.share_dir(state.home_dir);
    if (write_output_file(state, state.home_dir, entry.name, data)) {
      state.work_dir = state.home_dir;
      state.work_dir_lock = std::move(lock);
      return 0;
    }
  }
  const std::string dir = make_locked_private_dir(state);
  if (dir.empty()) return 1;
  if (write_or_report(state, dir, entry, data) != 0) {
    state.work_dir_lock.reset();
    platform.remove_dir(dir);
    return 1;
  }
  state.work_dir = dir;
  state.work_dir_is_private = true;
  return 0;
}

// True when this run may remove its files: it made the directory itself, or it
// holds the shared lock and no other run does.
bool may_remove_files(LauncherState& state) {
  if (state.work_dir_is_private) return true;
  return state.work_dir_lock && state.work_dir_lock->sole_user();
}

// Removes the files of the first `count` file entries (all when negative),
// and the private directory when this run made it.
void remove_binaries(LauncherState& state, int count) {
  if (!state.work_dir || !may_remove_files(state)) return;
  for (const TocEntry& entry : file_entries(state)) {
    if (count-- == 0) break;
    if (!is_plain_file_name(entry.name)) continue;
    state.platform->remove_file(*state.work_dir + entry.name);
  }
  if (!state.interpreter_entry.empty()) state.platform->remove_file(state.interpreter_entry);
  const std::optional<TocEntry> tree = file_tree_entry(state);
  if (state.work_dir_is_private && tree) state.platform->remove_tree(*state.work_dir + tree->name);
  if (state.work_dir_is_private) state.platform->remove_dir(*state.work_dir);
}

// The name becomes a path: it must not lead out of the work directory.
bool has_plain_name(LauncherState& state, const TocEntry& entry) {
  if (is_plain_file_name(entry.name)) return true;
  show_error(*state.platform, "Bad file name for binary entry: " + entry.name);
  return false;
}

int write_binary_entry(LauncherState& state, const TocEntry& entry, const Bytes& data) {
  if (!state.work_dir) return extract_first_binary(state, entry, data);
  return write_or_report(state, *state.work_dir, entry, data);
}

}  // namespace

bool write_output_file(const LauncherState& state, const std::string& dir,
                       const std::string& name, const Bytes& data) {
  return state.platform->write_file(dir, name, data);
}

int extract_binary_entry(LauncherState& state, const TocEntry& entry) {
  if (!has_plain_name(state, entry)) return 1;
  Bytes data;
  if (read_entry_data(state, entry, &data) != 0) return 1;
  return write_binary_entry(state, entry, data);
}

int extract_binaries(LauncherState& state, std::optional<std::string>* work_dir) {
  *work_dir = std::nullopt;
  const std::vector<TocEntry> entries = file_entries(state);
  for (const TocEntry& entry : entries) {
    if (!has_plain_name(state, entry)) return -1;
  }
  // Unpacked all at once, so that the frames of every entry are decoded side
  // by side; nothing is written when one of them is damaged.
  std::vector<Bytes> data;
  Messages messages;
  if (unpack_entries(state, entries, &data, &messages) >= 0) {
    for (const std::string& line : messages) show_error(*state.platform, line);
    return -1;
  }
  // Scripts with a file tree and no binaries still need a place for it.
  if (entries.empty() && file_tree_entry(state)) {
    const std::string dir = make_locked_private_dir(state);
    if (dir.empty()) return -1;
    state.work_dir = dir;
    state.work_dir_is_private = true;
  }
  int written = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TocEntry& entry = entries[i];
    const int failed = write_binary_entry(state, entry, data[i]);
    Bytes().swap(data[i]);
    if (failed != 0) {
      // Nothing of a failed run stays behind.
      remove_binaries(state, written);
      state.work_dir.reset();
      state.work_dir_is_private = false;
      return -1;
    }
    ++written;
  }
  if (extract_file_tree(state) != 0) {
    remove_binaries(state, written);
    state.work_dir.reset();
    state.work_dir_is_private = false;
    return -1;
  }
  // The interpreter entry lives beside the binaries and goes with them.
  if (state.work_dir) state.interpreter_entry = place_interpreter_entry(state, *state.work_dir);
  *work_dir = state.work_dir;
  return 0;
}

void remove_extracted_binaries(LauncherState& state) { remove_binaries(state, -1); }
