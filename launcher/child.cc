/*
 * Passes the work directory to a child through this process's environment, then reduces the
 * outcome to a status and a signal.
 */
#include "launcher/child.h"

#include "launcher/launcher_state.h"
#include "launcher/platform.h"

const char kPass2Variable[] = "_ZOKPASS2";

int launch_child(LauncherState& state, const std::string& program, const std::string& work_dir,
                 char* const argv[], int* signal) {
  Platform& platform = *state.platform;
  // Must come before run_child, which is handed only the program and argv, no environment.
  platform.set_env(kPass2Variable, work_dir);
  const ChildResult child = platform.run_child(program, argv);
  *signal = child.started ? child.signal : 0;
  if (!child.started) {
    platform.print_stdout("Error creating child process!\n");
    return -1;
  }
  return child.status;
}
