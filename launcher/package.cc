/*
 * Opens the launcher's own file and finds the package at its end. open_package runs the steps in a
 * fixed order: read_trailer checks the last 24 bytes and sets package_start, then read_toc relies
 * on both to load and check the TOC. Each step shows its own message and returns -1, leaving the
 * state partly filled, so callers must go by the result.
 */
#include "launcher/package.h"

#include <cstring>
#include <new>

#include "launcher/launcher_state.h"
#include "launcher/platform.h"

const unsigned char kTrailerMagic[8] = {'Z', 'O', 'K', 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
const unsigned char kTrailerMagicZstd[8] = {'Z', 'O', 'K', 0x0C, 0x0B, 0x0A, 0x0B, 0x0F};
const unsigned char kTrailerMagicTree[8] = {'Z', 'O', 'K', 0x0C, 0x0B, 0x0A, 0x0B, 0x10};

namespace {

// The trailer's numbers must describe a package inside this file with its TOC
// between the package start and the trailer; anything else would make later
// reads fall outside the file.
bool trailer_fits(const PackageTrailer& trailer, uint64_t file_length) {
  // This comes first because the subtraction in the last line would wrap for a length below 24.
  if (trailer.package_length < kTrailerSize) return false;
  if (trailer.package_length > file_length) return false;
  // Added in 64 bits: an offset of 0xFFFFFFF0 plus a length of 64 would wrap to 48 in 32 bits and
  // pass the check.
  const uint64_t toc_end = uint64_t{trailer.toc_offset} + trailer.toc_length;
  return toc_end <= trailer.package_length - kTrailerSize;
}

int read_trailer(LauncherState& state) {
  Platform& platform = *state.platform;
  // Keeps the unsigned offset file_length - kTrailerSize from wrapping on a shorter file.
  if (state.file_length < kTrailerSize) {
    show_fatal(platform, "Archive appears to be invalid");
    return -1;
  }
  unsigned char raw[kTrailerSize];
  if (!state.package->read_at(state.file_length - kTrailerSize, raw, sizeof raw)) {
    show_fatal(platform, "Error on file");
    return -1;
  }
  state.trailer = parse_trailer(raw);
  if (state.trailer.format == 0) {
    show_fatal(platform, "Archive has bad magic - quitting!");
    return -1;
  }
  if (!trailer_fits(state.trailer, state.file_length)) {
    show_fatal(platform, "Archive appears to be invalid");
    return -1;
  }
  // Counted back from the file's end, so the executable in front may have any size: a file of 1000
  // bytes with a package of 900 starts it at 100.
  state.package_start = state.file_length - state.trailer.package_length;
  return 0;
}

int read_toc(LauncherState& state) {
  Platform& platform = *state.platform;
  try {
    state.toc.assign(state.trailer.toc_length, 0);
  } catch (const std::bad_alloc&) {
    show_fatal(platform, "Could not allocate buffer for TOC.");
    return -1;
  }
  // The TOC offset counts from the package start, not from the start of the file.
  if (!state.package->read_at(state.package_start + state.trailer.toc_offset,
                              state.toc.data(), state.toc.size())) {
    show_fatal(platform, "Error on file");
    return -1;
  }
  // Checked once here so that every later walk ends and stays in the buffer.
  if (!toc_is_valid(state.toc)) {
    show_fatal(platform, "Cannot read Table of Contents.\n");
    return -1;
  }
  return 0;
}

}  // namespace

// An unknown magic leaves format at its default 0, which read_trailer refuses. The numbers are
// decoded either way and are unchecked until trailer_fits.
PackageTrailer parse_trailer(const unsigned char* p) {
  PackageTrailer trailer;
  std::memcpy(trailer.magic, p, sizeof trailer.magic);
  trailer.package_length = read_be32(p + 8);
  trailer.toc_offset = read_be32(p + 12);
  trailer.toc_length = read_be32(p + 16);
  trailer.python_version = read_be32(p + 20);
  if (std::memcmp(p, kTrailerMagic, sizeof kTrailerMagic) == 0) {
    trailer.format = kFormatZlib;
  } else if (std::memcmp(p, kTrailerMagicZstd, sizeof kTrailerMagicZstd) == 0) {
    trailer.format = kFormatZstd;
  } else if (std::memcmp(p, kTrailerMagicTree, sizeof kTrailerMagicTree) == 0) {
    trailer.format = kFormatTree;
  }
  return trailer;
}

int open_package(LauncherState& state) {
  state.package = state.platform->open_read(state.package_path);
  if (!state.package) {
    show_fatal(*state.platform, "Cannot open archive: ");
    show_fatal(*state.platform, state.package_path);
    return -1;
  }
  state.file_length = state.package->size();
  if (read_trailer(state) != 0) return -1;
  return read_toc(state);
}

bool has_entries_of(const LauncherState& state, char type_code) {
  // The walk visits only entries of this code, so a begin that differs from end means one was
  // found.
  const TocEntries entries(state.toc, {type_code});
  return entries.begin() != entries.end();
}
