#ifndef ZOK_LAUNCHER_PACKAGE_H_
#define ZOK_LAUNCHER_PACKAGE_H_

#include <cstdint>
#include <string>

#include "launcher/byte_source.h"

struct LauncherState;

/// Size of the trailer at the very end of the launcher's file.
constexpr uint32_t kTrailerSize = 24;
/// Fixed part of a TOC record before its name.
constexpr uint32_t kTocFixedSize = 18;
/// First 8 bytes of every trailer.
extern const unsigned char kTrailerMagic[8];

/// Entry type codes, compared byte-exactly.
constexpr char kBinaryEntry = 'b';
constexpr char kModuleEntry = 'm';
constexpr char kModuleEntryAlt = 'M';
constexpr char kArchiveEntry = 'z';
constexpr char kScriptEntry = 's';
constexpr char kOptionEntry = 'o';
/// The only compression flag value that means anything: a zlib stream.
constexpr uint8_t kCompressedFlag = 1;

/// The 24 bytes that end the launcher's file, numbers converted from
/// big-endian:
///   0  magic[8]        "ZOK" 0C 0B 0A 0B 0E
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
};

/// One TOC record, decoded from the TOC buffer (big-endian numbers):
///   0  entry_length     distance to the next record (fixed part, name, NUL, padding)
///   4  data_position    data start, from the package start
///   8  stored_length    bytes as stored
///   12 unpacked_length  bytes after inflation
///   16 compression flag 1 = zlib stream, anything else = stored as is
///   17 type code
///   18 name             NUL-terminated, then NUL padding
struct TocEntry {
  uint32_t position = 0;  ///< offset of this record in the TOC buffer
  uint32_t entry_length = 0;
  uint32_t data_position = 0;
  uint32_t stored_length = 0;
  uint32_t unpacked_length = 0;
  uint8_t compression_flag = 0;
  char type_code = 0;
  std::string name;
};

/// Returns the big-endian 32-bit number at `p`.
uint32_t read_be32(const unsigned char* p);

/// Decodes the 24 trailer bytes at `p`.
PackageTrailer parse_trailer(const unsigned char* p);

/// Opens the package path, checks the trailer against the file and reads and
/// checks the TOC. Returns 0, or -1 after showing why.
int open_package(LauncherState& state);

/// Checks that a TOC can be walked safely: every record lies inside it, is at
/// least fixed part + NUL long and holds its name's NUL. True when it can.
bool toc_is_valid(const Bytes& toc);

/// Returns the position of the record after the one at `position`, or the TOC
/// end when the step would wrap around 32 bits (after a message) or leave the
/// buffer.
uint32_t next_toc_entry(const LauncherState& state, uint32_t position);

/// Decodes the record at `position`, which a walk has reached (so it lies in a
/// valid TOC).
TocEntry toc_entry_at(const LauncherState& state, uint32_t position);

/// True when the TOC holds at least one entry of `type_code`.
bool has_entries_of(const LauncherState& state, char type_code);

#endif  // ZOK_LAUNCHER_PACKAGE_H_
