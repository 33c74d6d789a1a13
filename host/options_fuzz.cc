// libFuzzer target over the run-time option entries: any bytes as a TOC (taken
// as open_package takes it: only when it can be walked whole), the first byte
// choosing the trailer's Python version, applied to a recording fake
// interpreter. Each option may only do what its first character says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/fake_python.h"
#include "host/host_state.h"
#include "host/startup.h"
#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FakePlatform platform;
  LauncherState state;
  state.platform = &platform;
  state.trailer.python_version = data[0] < 128 ? 20 : 311;
  state.toc.assign(data + 1, data + size);
  if (!toc_is_valid(state.toc)) return 0;

  FakePython python;
  HostState host;
  host.python = python.table();
  check(apply_runtime_options(state, host) == 0);

  size_t warnings = 0;
  bool site = false, verbose = false, unbuffered = false;
  for (const TocEntry& entry : TocEntries(state.toc, {kOptionEntry})) {
    if (entry.name.empty()) continue;
    warnings += entry.name[0] == 'W' && entry.name.size() > 2 && state.trailer.python_version > 20;
    site |= entry.name[0] == 's';
    verbose |= entry.name[0] == 'v';
    unbuffered |= entry.name[0] == 'u';
  }
  check(python.calls.size() == warnings);
  check(python.no_site == (site ? 0 : -1));
  check(python.verbose == (verbose ? 1 : -1));
  check(python.unbuffered == (unbuffered ? 1 : -1));
  check(platform.messages.empty());
  return 0;
}
