// libFuzzer target over the package reader: any bytes as the launcher's file,
// then open, every walk, reading and unpacking every entry (zlib streams and
// zstd frames), the file entries all at once as extraction unpacks them, and
// extraction into a recording fake. Nothing may read outside the input or the
// TOC buffer, and no buffer of a failed entry may come back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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
  const std::vector<TocEntry> files = file_entries(state);
  std::vector<Bytes> unpacked;
  Messages messages;
  const int failed = unpack_entries(state, files, &unpacked, &messages);
  if (failed >= 0 && (!unpacked.empty() || messages.empty())) std::abort();
  if (failed < 0 && unpacked.size() != files.size()) std::abort();
  for (size_t i = 0; failed < 0 && i < files.size(); ++i) {
    if (unpacked[i].size() != (entry_codec(state, files[i]) == Codec::kStored
                               ? files[i].stored_length
                               : files[i].unpacked_length)) {
      std::abort();
    }
  }
  std::optional<std::string> work_dir;
  if (extract_binaries(state, &work_dir) == 0) remove_extracted_binaries(state);
  return 0;
}
