#ifndef ZOK_HOST_HOST_STATE_H_
#define ZOK_HOST_HOST_STATE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/entry_points.h"
#include "launcher/platform.h"

/// The interpreter host's own record for one running stage: the entry-point
/// table and where the library came from. Lives until the process ends.
struct HostState {
  EntryPointTable python;  ///< filled by resolve_entry_points
  /// The interpreter library's directory, or "" when the dynamic loader found
  /// the system's own; unset until the library is loaded.
  std::optional<std::string> library_dir;
  /// The directories this run opened to load libraries from, held open with
  /// the files loaded: the loader knows each library by the name of its
  /// descriptor, which must not stand for another file later (a cache set is
  /// held by the launcher's state instead).
  std::vector<std::unique_ptr<CodeDir>> code_dirs;
};

#endif  // ZOK_HOST_HOST_STATE_H_
