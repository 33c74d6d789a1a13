#ifndef ZOK_HOST_HOST_STATE_H_
#define ZOK_HOST_HOST_STATE_H_

#include <optional>
#include <string>

#include "host/entry_points.h"

/// The interpreter host's own record for one running stage: the entry-point
/// table and where the library came from. Lives until the process ends.
struct HostState {
  EntryPointTable python;  ///< filled by resolve_entry_points
  /// The interpreter library's directory, or "" when the dynamic loader found
  /// the system's own; unset until the library is loaded.
  std::optional<std::string> library_dir;
};

#endif  // ZOK_HOST_HOST_STATE_H_
