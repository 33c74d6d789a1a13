#ifndef ZOK_HOST_CODE_CACHE_H_
#define ZOK_HOST_CODE_CACHE_H_

#include <string>

#include "host/entry_points.h"

struct LauncherState;

/// Prefix of the compiled scripts kept beside cached binaries; binary entries
/// never begin with ".", so the names cannot meet.
extern const char kCompiledScriptPrefix[];

/// Returns the code of a script's `source` compiled under `file_name`, as the
/// interpreter's compile() would give it. When the binaries come from the
/// user's binary cache, a compiled copy kept there by an earlier run is used
/// if it is intact, and one is kept for later runs otherwise. Returns nullptr
/// with the interpreter's error set when the source does not compile.
PyObject* compile_script(const LauncherState& state, const EntryPointTable& python,
                         const char* source, const std::string& file_name);

#endif  // ZOK_HOST_CODE_CACHE_H_
