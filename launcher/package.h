#ifndef ZOK_LAUNCHER_PACKAGE_H_
#define ZOK_LAUNCHER_PACKAGE_H_

#include <cstdint>
#include <string>

#include "launcher/byte_source.h"
#include "launcher/toc.h"

struct LauncherState;

/// Size of the trailer at the very end of the launcher's file.
constexpr uint32_t kTrailerSize = 24;
/// First 8 bytes of the trailer of a package of format 1 (zlib only). The
/// magic's last byte names the format, so that a launcher that does not know
/// a package's format refuses it as one without a package.
extern const unsigned char kTrailerMagic[8];
/// First 8 bytes of the trailer of a package of format 2 (zstd frames too).
extern const unsigned char kTrailerMagicZstd[8];
/// First 8 bytes of the trailer of a package of format 3 (a file tree too).
extern const unsigned char kTrailerMagicTree[8];
/// Package formats: 1 knows compression flag 1 (zlib), 2 adds flag 3 (zstd)
/// and archives stored compressed, which are read from a copy, 3 adds the
/// file tree (type code 'd'), written out as a directory.
constexpr uint32_t kFormatZlib = 1;
constexpr uint32_t kFormatZstd = 2;
constexpr uint32_t kFormatTree = 3;

/// The 24 bytes that end the launcher's file, numbers converted from
/// big-endian:
///   0  magic[8]        "ZOK" 0C 0B 0A 0B, then 0E (format 1), 0F (2) or 10 (3)
///   8  package_length  bytes from the package start to the end of the file
///   12 toc_offset      TOC position, from the package start
///   16 toc_length      TOC size in bytes
///   20 python_version  major*100+minor (311); below 100 major*10+minor
struct PackageTrailer {
  unsigned char magic[8] = {};
  uint32_t package_length = 0;
  uint32_t toc_offset = 0;
  uint32_t toc_length = 0;
  uint32_t python_version = 0;
  /// The format the magic names; 0 for a magic of no package.
  uint32_t format = 0;
};

/// Decodes the 24 trailer bytes at `p`.
PackageTrailer parse_trailer(const unsigned char* p);

/// Opens the package path, checks the trailer against the file and reads and
/// checks the TOC. Returns 0, or -1 after showing why.
int open_package(LauncherState& state);

/// True when the TOC holds at least one entry of `type_code`.
bool has_entries_of(const LauncherState& state, char type_code);

#endif  // ZOK_LAUNCHER_PACKAGE_H_
