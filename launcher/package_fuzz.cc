// libFuzzer target over the package reader: any bytes as the launcher's file,
// then open, every walk, reading and inflating every entry, extraction into a
// recording fake. Nothing may read outside the input or the TOC buffer.

#include <cstddef>
#include <cstdint>

#include "launcher/entry_reader.h"
#include "launcher/extract.h"
#include "launcher/fake_platform.h"
#include "launcher/launcher_state.h"
#include "launcher/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakePlatform platform;
  platform.files["/pkg/prog"] = Bytes(data, data + size);
  LauncherState state;
  state.platform = &platform;
  state.package_path = "/pkg/prog";
  state.home_dir = "/pkg/";
  state.temp_dir = "/tmp/";
  if (open_package(state) != 0) return 0;

  for (const TocEntry& entry : TocEntries(state.toc)) {
    Bytes bytes;
    read_stored_data(state, entry, &bytes);
    read_entry_data(state, entry, &bytes);
  }
  std::optional<std::string> work_dir;
  if (extract_binaries(state, &work_dir) == 0) remove_extracted_binaries(state);
  return 0;
}
