#ifndef ZOK_LAUNCHER_EXTRACT_H_
#define ZOK_LAUNCHER_EXTRACT_H_

#include <optional>
#include <string>

#include "launcher/byte_source.h"
#include "launcher/package.h"

struct LauncherState;

/// Prefix of the private directory made when the home directory refuses the
/// first binary.
extern const char kPrivateDirPrefix[];

/// True when `name` can only name a file directly inside a directory: not
/// empty, not "." or "..", no "/".
bool is_plain_file_name(const std::string& name);

/// Creates the file dir + name holding `data` (written under a temporary name,
/// then renamed into place). Returns true when the file is complete.
bool open_output_file(const LauncherState& state, const std::string& dir,
                      const std::string& name, const Bytes& data);

/// Writes one binary entry to the work directory, choosing it with the first
/// entry: the home directory, else a new private directory in the temporary
/// directory. Returns 0 when written, 1 when the entry failed.
int extract_binary_entry(LauncherState& state, const TocEntry& entry);

/// Writes every binary entry. Returns 0 with `work_dir` set to where they went
/// (nullopt when there were none), or -1 at the first failed entry.
int extract_binaries(LauncherState& state, std::optional<std::string>* work_dir);

/// Deletes the files extraction wrote, and the private directory if it made one.
void remove_extracted_binaries(LauncherState& state);

#endif  // ZOK_LAUNCHER_EXTRACT_H_
