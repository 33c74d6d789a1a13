#include <cstdio>
#include <cstdlib>

#include "launcher/launcher_main.h"
#include "launcher/launcher_state.h"
#include "launcher/platform.h"

int main(int argc, char* argv[]) {
  // Process-wide and never destroyed: the interpreter may still use the
  // package stream while the process exits.
  static LauncherState* state = new LauncherState;
  state->platform = &system_platform();
  const int status = launcher_main(*state, argc, argv);
  std::fflush(stdout);
  return status;
}
