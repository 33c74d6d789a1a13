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

/// Writes the whole file dir + name holding `data` (under a temporary name,
/// then renamed into place). Returns true when the file is complete.
bool write_output_file(const LauncherState& state, const std::string& dir,
                       const std::string& name, const Bytes& data);

/// Writes one file entry to the work directory, choosing it with the first
/// entry: the home directory, else a new private directory in the temporary
/// directory. Returns 0 when written, 1 when the entry failed (a file that
/// cannot be written is named with the system's reason).
int extract_binary_entry(LauncherState& state, const TocEntry& entry);

/// Writes every file entry (the binaries, and an archive stored compressed).
/// Returns 0 with `work_dir` set to where they went (nullopt when there were
/// none), or -1 at the first failed entry, after its message and with what
/// this run wrote removed again.
int extract_binaries(LauncherState& state, std::optional<std::string>* work_dir);

/// Deletes the files extraction wrote, and the private directory if it made
/// one. Files in a shared directory are left alone while another run uses
/// them, and when this run could not lock that directory.
void remove_extracted_binaries(LauncherState& state);

#endif  // ZOK_LAUNCHER_EXTRACT_H_
