// libFuzzer target over the package reader: any bytes as the launcher's file,
// then open, every walk, reading and unpacking every entry (zlib streams and
// zstd frames), the file entries all at once as extraction unpacks them, and
// extraction into a recording fake; every entry's data read as a file tree,
// and the input as a tree's manifest. Nothing may read outside the input or
// the TOC buffer, no buffer of a failed entry may come back, and no tree
// record may be let through with a bad name or data outside its buffer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "launcher/entry_reader.h"
#include "launcher/extract.h"
#include "launcher/fake_platform.h"
#include "launcher/file_tree.h"
#include "launcher/launcher_state.h"
#include "launcher/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<TreeRecord> records;
  if (parse_tree_manifest(std::string(data, data + size), &records)) {
    for (const TreeRecord& record : records) {
      if (!is_tree_name(record.name)) std::abort();
    }
  }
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
    FileTree tree;
    if (!parse_file_tree(bytes, &tree).empty()) continue;
    for (const TreeItem& item : tree.items) {
      if (!is_tree_name(item.name) || item.data_offset > bytes.size() ||
          item.data_length > bytes.size() - item.data_offset) {
        std::abort();
      }
    }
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
