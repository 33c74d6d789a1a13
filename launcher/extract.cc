#include "launcher/extract.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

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

// What writing the file entries into one directory came to.
struct Written {
  int failed = -1;    // index of the first entry that failed; -1: all written
  bool damaged = false;  // it could not be read or unpacked: `messages` say why
  Messages messages;
  std::string error;  // else the system's reason it could not be written
};

// Writes `entries` into `dir`, all or nothing: every file is made under a
// temporary name and filled piece by piece as its frames are unpacked (side
// by side on the machine's CPUs), and renamed into place only once every
// entry was unpacked whole.
Written write_entries(LauncherState& state, const std::string& dir,
                      const std::vector<TocEntry>& entries) {
  Platform& platform = *state.platform;
  Written outcome;
  std::vector<std::unique_ptr<OutputFile>> files;
  for (const TocEntry& entry : entries) {
    files.push_back(platform.create_file(dir, entry.name));
    if (!files.back()) {
      outcome.failed = static_cast<int>(files.size()) - 1;
      outcome.error = platform.last_error();
      return outcome;
    }
  }
  std::vector<std::atomic<int>> errors(entries.size());
  const UnpackSink sink = [&files, &errors](size_t index, uint64_t offset,
                                            const unsigned char* data, size_t length) {
    if (files[index]->write_at(offset, data, length)) return true;
    errors[index] = errno != 0 ? errno : EIO;
    return false;
  };
  outcome.failed = unpack_entries_into(state, entries, sink, &outcome.messages);
  if (outcome.failed >= 0) {
    outcome.damaged = !outcome.messages.empty();
    outcome.error = std::strerror(errors[static_cast<size_t>(outcome.failed)]);
    return outcome;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i]->finish()) continue;
    outcome.failed = static_cast<int>(i);
    outcome.error = std::strerror(errno);
    for (size_t j = 0; j < i; ++j) platform.remove_file(dir + entries[j].name);
    break;
  }
  return outcome;
}

// Shows why writing into `dir` failed; returns 1.
int report(LauncherState& state, const std::string& dir, const std::vector<TocEntry>& entries,
           const Written& outcome) {
  if (outcome.damaged) {
    for (const std::string& line : outcome.messages) show_error(*state.platform, line);
  } else {
    show_fatal(*state.platform, "Cannot write " + dir +
                                    entries[static_cast<size_t>(outcome.failed)].name + ": " +
                                    outcome.error);
  }
  return 1;
}

// Writes every file entry into the work directory, which the first entry
// chooses: the home directory, unless others could swap files there or it
// refuses that first file; else a new private directory in the temporary
// directory, rather than the shared temporary directory itself, where
// another user could have planted or could swap the files before they are
// loaded. A package with a file tree goes to a private directory too: its
// directories would meet the user's own beside the executable. Returns 0,
// or 1 after the reason, with nothing written left behind.
int write_to_work_dir(LauncherState& state, const std::vector<TocEntry>& entries) {
  Platform& platform = *state.platform;
  // Private directories of runs that were killed are no longer anyone's.
  platform.remove_unused_private_dirs(state.temp_dir, kPrivateDirPrefix);
  if (!file_tree_entry(state) && !platform.writable_by_others(state.home_dir)) {
    // Other runs of this program (or of another one beside it) may use the
    // same files at once; the lock tells the last one out to remove them.
    std::unique_ptr<DirLock> lock = platform.share_dir(state.home_dir);
    const Written outcome = write_entries(state, state.home_dir, entries);
    if (outcome.failed < 0) {
      state.work_dir = state.home_dir;
      state.work_dir_lock = std::move(lock);
      return 0;
    }
    // Only a first file the home directory refuses sends the run elsewhere.
    if (outcome.damaged || outcome.failed > 0) {
      return report(state, state.home_dir, entries, outcome);
    }
  }
  const std::string dir = make_locked_private_dir(state);
  if (dir.empty()) return 1;
  const Written outcome = write_entries(state, dir, entries);
  if (outcome.failed >= 0) {
    report(state, dir, entries, outcome);
    state.work_dir_lock.reset();
    platform.remove_dir(dir);
    return 1;
  }
  state.work_dir = dir;
  state.work_dir_is_private = true;
  return 0;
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
  if (state.work_dir) return write_or_report(state, *state.work_dir, entry, data);
  return write_to_work_dir(state, {entry});
}

int extract_binaries(LauncherState& state, std::optional<std::string>* work_dir) {
  *work_dir = std::nullopt;
  const std::vector<TocEntry> entries = file_entries(state);
  for (const TocEntry& entry : entries) {
    if (!has_plain_name(state, entry)) return -1;
  }
  const bool has_tree = file_tree_entry(state).has_value();
  if (entries.empty() && !has_tree) return 0;
  if (!entries.empty()) {
    if (write_to_work_dir(state, entries) != 0) return -1;
  } else {
    // Scripts with a file tree and no binaries still need a place for it.
    const std::string dir = make_locked_private_dir(state);
    if (dir.empty()) return -1;
    state.work_dir = dir;
    state.work_dir_is_private = true;
  }
  if (extract_file_tree(state) != 0) {
    // Nothing of a failed run stays behind.
    remove_binaries(state, -1);
    state.work_dir.reset();
    state.work_dir_is_private = false;
    return -1;
  }
  // The interpreter entry lives beside the binaries and goes with them.
  state.interpreter_entry = place_interpreter_entry(state, *state.work_dir);
  *work_dir = state.work_dir;
  return 0;
}

void remove_extracted_binaries(LauncherState& state) { remove_binaries(state, -1); }
