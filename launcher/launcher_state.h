#ifndef ZOK_LAUNCHER_LAUNCHER_STATE_H_
#define ZOK_LAUNCHER_LAUNCHER_STATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "launcher/byte_source.h"
#include "launcher/package.h"
#include "launcher/platform.h"

/// The process-wide launcher state. Filled by init_launcher/open_package and
/// read-only afterwards, except the work directory and its lock (chosen by
/// extraction). Lives until exit.
struct LauncherState {
  Platform* platform = nullptr;

  std::string package_path;  ///< the running executable, suffix ensured
  std::string home_dir;      ///< directory of package_path, ending in "/"
  std::string temp_dir;      ///< temporary directory, ending in "/"

  PackageTrailer trailer;
  uint64_t file_length = 0;
  uint64_t package_start = 0;            ///< file offset of the package
  std::unique_ptr<ByteSource> package;   ///< the launcher's own file
  Bytes toc;                             ///< TOC as read; its size is the TOC end

  /// Unset, or the directory the binaries live in (from _ZOKPASS2, or chosen
  /// by the first binary written), ending in "/".
  std::optional<std::string> work_dir;
  /// True when extraction made work_dir itself, so it is removed afterwards.
  bool work_dir_is_private = false;
  /// True when work_dir is a set in the user's binary cache, which outlives
  /// the run (compiled scripts may be kept there too).
  bool work_dir_is_cache = false;
  /// The user's binary cache directory (ending in "/") once this run has
  /// opened it; unset when the cache is off or cannot be used.
  std::optional<std::string> cache_root;
  /// True when this process was started through its interpreter entry: its
  /// command line is then python3's.
  bool as_interpreter = false;
  /// This run's interpreter entry (what sys.executable names), or "".
  std::string interpreter_entry;
  /// The shared lock on a work directory that other runs may use too (the
  /// home directory); null when none could be taken.
  std::unique_ptr<DirLock> work_dir_lock;
  /// A cache set held open, its files checked and held too (and its shared
  /// lock with them): the binaries and compiled scripts are loaded through
  /// it. Null in a run that extracts.
  std::unique_ptr<CodeDir> work_dir_files;
};

#endif  // ZOK_LAUNCHER_LAUNCHER_STATE_H_
