#include "launcher/package.h"

#include <cstring>
#include <new>

#include "launcher/launcher_state.h"
#include "launcher/platform.h"

const unsigned char kTrailerMagic[8] = {'Z', 'O', 'K', 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};

namespace {

const char kFatal[] = "Fatal Error!";

// The trailer's numbers must describe a package inside this file with its TOC
// between the package start and the trailer; anything else would make later
// reads fall outside the file.
bool trailer_fits(const PackageTrailer& trailer, uint64_t file_length) {
  if (trailer.package_length < kTrailerSize) return false;
  if (trailer.package_length > file_length) return false;
  const uint64_t toc_end = uint64_t{trailer.toc_offset} + trailer.toc_length;
  return toc_end <= trailer.package_length - kTrailerSize;
}

int read_trailer(LauncherState& state) {
  Platform& platform = *state.platform;
  if (state.file_length < kTrailerSize) {
    platform.show_message(kFatal, "Archive appears to be invalid");
    return -1;
  }
  unsigned char raw[kTrailerSize];
  if (!state.package->read_at(state.file_length - kTrailerSize, raw, sizeof raw)) {
    platform.show_message(kFatal, "Error on file");
    return -1;
  }
  state.trailer = parse_trailer(raw);
  if (std::memcmp(state.trailer.magic, kTrailerMagic, sizeof kTrailerMagic) != 0) {
    platform.show_message(kFatal, "Archive has bad magic - quitting!");
    return -1;
  }
  if (!trailer_fits(state.trailer, state.file_length)) {
    platform.show_message(kFatal, "Archive appears to be invalid");
    return -1;
  }
  state.package_start = state.file_length - state.trailer.package_length;
  return 0;
}

int read_toc(LauncherState& state) {
  Platform& platform = *state.platform;
  try {
    state.toc.assign(state.trailer.toc_length, 0);
  } catch (const std::bad_alloc&) {
    platform.show_message(kFatal, "Could not allocate buffer for TOC.");
    return -1;
  }
  if (!state.package->read_at(state.package_start + state.trailer.toc_offset,
                              state.toc.data(), state.toc.size())) {
    platform.show_message(kFatal, "Error on file");
    return -1;
  }
  // Checked once here so that every later walk ends and stays in the buffer.
  if (!toc_is_valid(state.toc)) {
    platform.show_message(kFatal, "Cannot read Table of Contents.\n");
    return -1;
  }
  return 0;
}

}  // namespace

uint32_t read_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         uint32_t{p[3]};
}

PackageTrailer parse_trailer(const unsigned char* p) {
  PackageTrailer trailer;
  std::memcpy(trailer.magic, p, sizeof trailer.magic);
  trailer.package_length = read_be32(p + 8);
  trailer.toc_offset = read_be32(p + 12);
  trailer.toc_length = read_be32(p + 16);
  trailer.python_version = read_be32(p + 20);
  return trailer;
}

int open_package(LauncherState& state) {
  state.package = state.platform->open_read(state.package_path);
  if (!state.package) {
    state.platform->show_message(kFatal, "Cannot open archive: ");
    state.platform->show_message(kFatal, state.package_path);
    return -1;
  }
  state.file_length = state.package->size();
  if (read_trailer(state) != 0) return -1;
  return read_toc(state);
}

bool toc_is_valid(const Bytes& toc) {
  const uint64_t end = toc.size();
  uint64_t position = 0;
  while (position < end) {
    if (end - position < kTocFixedSize + 1) return false;
    const uint64_t length = read_be32(toc.data() + position);
    if (length < kTocFixedSize + 1 || length > end - position) return false;
    const unsigned char* name = toc.data() + position + kTocFixedSize;
    if (std::memchr(name, 0, length - kTocFixedSize) == nullptr) return false;
    position += length;
  }
  return true;
}

uint32_t next_toc_entry(const LauncherState& state, uint32_t position) {
  const uint32_t toc_end = static_cast<uint32_t>(state.toc.size());
  if (position >= toc_end || toc_end - position < 4) return toc_end;
  const uint32_t next = position + read_be32(state.toc.data() + position);
  if (next < position) {
    state.platform->show_message(kFatal, "Cannot read Table of Contents.\n");
    return toc_end;
  }
  return next;
}

TocEntry toc_entry_at(const LauncherState& state, uint32_t position) {
  TocEntry entry;
  entry.position = position;
  const uint64_t toc_end = state.toc.size();
  if (position >= toc_end || toc_end - position < kTocFixedSize) return entry;
  const unsigned char* p = state.toc.data() + position;
  entry.entry_length = read_be32(p);
  entry.data_position = read_be32(p + 4);
  entry.stored_length = read_be32(p + 8);
  entry.unpacked_length = read_be32(p + 12);
  entry.compression_flag = p[16];
  entry.type_code = static_cast<char>(p[17]);
  // The name ends at its NUL, at the record's end or at the buffer's end.
  uint64_t limit = toc_end - position;
  if (entry.entry_length < limit) limit = entry.entry_length;
  const char* name = reinterpret_cast<const char*>(p + kTocFixedSize);
  const size_t room = limit > kTocFixedSize ? limit - kTocFixedSize : 0;
  entry.name.assign(name, strnlen(name, room));
  return entry;
}

bool has_entries_of(const LauncherState& state, char type_code) {
  for (uint32_t pos = 0; pos < state.toc.size(); pos = next_toc_entry(state, pos)) {
    if (toc_entry_at(state, pos).type_code == type_code) return true;
  }
  return false;
}
