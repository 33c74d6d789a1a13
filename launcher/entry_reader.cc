#include "launcher/entry_reader.h"

#include <zlib.h>

#include <new>
#include <string>

#include "launcher/launcher_state.h"
#include "launcher/platform.h"

namespace {

void show_inflate_error(const LauncherState& state, const char* step, int code,
                        const char* text) {
  show_error(*state.platform, "Error " + std::to_string(code) + " from " + step + ": " +
                                  (text ? text : "(no message)") + "\n");
}

// Given an inflate result, says why it is not a complete stream of exactly the
// expected length, or returns nullptr when it is one.
const char* incomplete_reason(int result, const z_stream& stream, uint32_t expected) {
  if (result != Z_STREAM_END) return stream.msg ? stream.msg : "(no message)";
  if (stream.total_out != expected) return "stream shorter than the unpacked length";
  return nullptr;
}

}  // namespace

uint64_t max_inflated_length(uint32_t stored_length) {
  return uint64_t{stored_length} * 1032 + 64;
}

int read_stored_data(const LauncherState& state, const TocEntry& entry, Bytes* data) {
  const uint64_t start = state.package_start + entry.data_position;
  if (start > state.file_length || entry.stored_length > state.file_length - start) {
    show_error(*state.platform, "Data of " + entry.name + " lie outside the file\n");
    return -1;
  }
  try {
    data->assign(entry.stored_length, 0);
  } catch (const std::bad_alloc&) {
    show_error(*state.platform, "Could not allocate read buffer\n");
    return -1;
  }
  if (!state.package->read_at(start, data->data(), data->size())) {
    show_error(*state.platform, "Could not read data of " + entry.name + "\n");
    return -1;
  }
  return 0;
}

int read_entry_data(const LauncherState& state, const TocEntry& entry, Bytes* data) {
  Bytes stored;
  if (read_stored_data(state, entry, &stored) != 0) return -1;
  if (entry.compression_flag != kCompressedFlag) {
    *data = std::move(stored);
    return 0;
  }
  if (inflate_entry(state, stored, entry, data) != 0) {
    show_error(*state.platform, "Error decompressing " + entry.name + "\n");
    return -1;
  }
  return 0;
}

int inflate_entry(const LauncherState& state, const Bytes& stored, const TocEntry& entry,
                  Bytes* unpacked) {
  // Refused before allocating: no stream of this size can fill the buffer.
  if (entry.unpacked_length > max_inflated_length(entry.stored_length)) {
    show_inflate_error(state, "inflate", Z_DATA_ERROR,
                       "unpacked length larger than the stream can hold");
    return -1;
  }
  try {
    unpacked->assign(entry.unpacked_length, 0);
  } catch (const std::bad_alloc&) {
    show_error(*state.platform, "Error allocating decompression buffer\n");
    return -1;
  }
  unsigned char empty_in = 0, empty_out = 0;  // zlib wants valid pointers even for 0 bytes
  z_stream stream{};
  stream.next_in = stored.empty() ? &empty_in : const_cast<unsigned char*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  stream.next_out = unpacked->empty() ? &empty_out : unpacked->data();
  stream.avail_out = static_cast<uInt>(unpacked->size());
  const int init = inflateInit(&stream);
  if (init != Z_OK) {
    show_inflate_error(state, "inflateInit", init, stream.msg);
    unpacked->clear();
    return -1;
  }
  const int result = inflate(&stream, Z_FINISH);
  // A short stream would otherwise hand back a partly zero buffer as data.
  const char* reason = incomplete_reason(result, stream, entry.unpacked_length);
  const int code = result == Z_STREAM_END ? Z_DATA_ERROR : result;
  inflateEnd(&stream);
  if (reason != nullptr) {
    show_inflate_error(state, "inflate", code, reason);
    unpacked->clear();
    return -1;
  }
  return 0;
}
