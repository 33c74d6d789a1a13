#ifndef ZOK_HOST_RUN_H_
#define ZOK_HOST_RUN_H_

#include "launcher/package.h"

struct HostState;
struct LauncherState;

/// The running stage: load the library, start the interpreter, install the
/// modules, add the archives to sys.path and run the scripts. Returns -1 when
/// loading or start-up failed, else the status of the last script.
int run_package(const LauncherState& state, HostState& host, int argc, char* argv[]);

/// Runs every 'm'/'M' entry as a module of its name, read from the package
/// file into memory (never onto disk). Always returns 0.
int install_modules(const LauncherState& state, HostState& host);

/// Appends one archive path entry per 'z' entry to sys.path. Always returns 0:
/// an entry that cannot be appended is reported and the others still are.
int install_zlib_archives(const LauncherState& state, HostState& host);

/// Appends "<package path>?<absolute offset>" for one archive entry to
/// sys.path; an archive stored compressed is read from its unpacked copy in
/// the work directory, which sys._zok["archives"] maps that text to. Returns
/// 0, or -1 after "Error in command." and the text.
int add_zlib_archive(const LauncherState& state, HostState& host, const TocEntry& entry);

/// Runs the 's' entries in __main__, in TOC order; the last one, the program,
/// with __file__ set to its name beside the executable (".py" added when it
/// has none) and compiled under that name. Returns the status of the last one (0 ran to its end, -1
/// failed), 0 when there is none.
int run_scripts(const LauncherState& state, HostState& host);

/// Ends the interpreter if its library was resolved that far.
void finalize_interpreter(HostState& host);

#endif  // ZOK_HOST_RUN_H_
