#ifndef ZOK_HOST_HOST_STATE_H_
#define ZOK_HOST_HOST_STATE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/command_line.h"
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
  /// The python3 command line, when the process runs as the interpreter.
  std::optional<PythonCommand> command;
  /// The module that runs the program as python3 would (`_pymain`), when the
  /// package has one; taken out of sys.modules once installed.
  PyObject* runner = nullptr;
  /// A signal the process must end by once the interpreter is finalized
  /// (SIGINT after an uncaught KeyboardInterrupt, as python3 does); 0 if none.
  int end_signal = 0;
};

#endif  // ZOK_HOST_HOST_STATE_H_
