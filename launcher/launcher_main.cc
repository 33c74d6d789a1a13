#include "launcher/launcher_main.h"

#include "host/host_state.h"
#include "host/run.h"
#include "launcher/cache.h"
#include "launcher/child.h"
#include "launcher/extract.h"
#include "launcher/interpreter_entry.h"
#include "launcher/launcher_state.h"
#include "launcher/package.h"
#include "launcher/paths.h"
#include "launcher/platform.h"

namespace {

int run_in_this_process(LauncherState& state, int argc, char* argv[]) {
  // The interpreter is finalized before this returns; until then the host's
  // record outlives every call into it.
  HostState host;
  const int status = run_package(state, host, argc, argv);
  finalize_interpreter(host);
  if (host.end_signal != 0) state.platform->end_by_signal(host.end_signal);
  return status;
}

// The running stage of a two-stage run ends with the first stage: a server
// left behind would hold its port. The first stage holds the work
// directory's lock for the run; a lock of this process's own would pass to
// every process it forks, and a worker outliving it by a moment would keep
// the first stage from removing the files.
int run_as_child(LauncherState& state, int argc, char* argv[]) {
  if (!state.platform->end_with_parent()) return -1;
  state.interpreter_entry = find_interpreter_entry(state, *state.work_dir);
  return run_in_this_process(state, argc, argv);
}

// The program the child is started as: through this run's own entry when
// this process was started through one, so that the child reads its command
// line as python3's too.
std::string child_program(const LauncherState& state) {
  if (!state.as_interpreter) return state.package_path;
  return state.interpreter_entry.empty() ? state.platform->start_path()
                                         : state.interpreter_entry;
}

}  // namespace

int init_paths(LauncherState& state, const std::string& home_dir, const std::string& base_name) {
  state.package_path = home_dir + base_name;
  state.home_dir = home_dir;
  state.temp_dir = state.platform->temp_dir();
  return 0;
}

int init_launcher(LauncherState& state, const std::string& home_dir,
                  const std::string& base_name, const std::optional<std::string>& work_dir) {
  if (work_dir) state.work_dir = *work_dir;
  init_paths(state, home_dir, base_name);
  return open_package(state);
}

int launcher_main(LauncherState& state, int argc, char* argv[]) {
  Platform& platform = *state.platform;
  std::string exe;
  if (!platform.own_executable_path(&exe)) {
    platform.print_stdout("System error - unable to load!");
    return -1;
  }
  const PathSplit split = split_path(ensure_suffix(exe, kExecutableSuffix));
  // Only a directory the first stage could have chosen counts: an empty or
  // relative value would put the current directory on the search paths.
  std::optional<std::string> pass2 = platform.get_env(kPass2Variable);
  if (pass2 && (pass2->empty() || pass2->front() != '/' || pass2->back() != '/')) pass2.reset();
  if (init_launcher(state, split.home_dir, split.base_name, pass2) != 0) return -1;
  state.as_interpreter = started_through_entry(state);
  if (pass2) return run_as_child(state, argc, argv);

  // Binaries kept from an earlier run (or made ready now) in the user's cache
  // are loaded in this process: nothing is left to clean up after it.
  if (open_binary_cache(state)) {
    state.interpreter_entry = place_interpreter_entry(state, *state.work_dir);
    return run_in_this_process(state, argc, argv);
  }

  std::optional<std::string> work_dir;
  if (extract_binaries(state, &work_dir) != 0) return -1;
  if (!work_dir) return run_in_this_process(state, argc, argv);

  int signal = 0;
  const int status = launch_child(state, child_program(state), *work_dir, argv, &signal);
  remove_extracted_binaries(state);
  // Ended as the child ended, so that a shell or make sees an interrupt.
  if (signal != 0) platform.end_by_signal(signal);
  return status;
}
