#ifndef ZOK_LAUNCHER_TOC_H_
#define ZOK_LAUNCHER_TOC_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/byte_source.h"

/// Fixed part of a TOC record before its name.
constexpr uint32_t kTocFixedSize = 18;
/// Packages of this build pad each record with NULs to a multiple of this;
/// the reader needs no rounding: it steps by the entry length.
constexpr uint32_t kTocRecordAlign = 16;

/// Entry type codes, compared byte-exactly.
constexpr char kBinaryEntry = 'b';
constexpr char kModuleEntry = 'm';
constexpr char kModuleEntryAlt = 'M';
constexpr char kArchiveEntry = 'z';
constexpr char kScriptEntry = 's';
constexpr char kOptionEntry = 'o';
/// A file tree (format 3): files written out as one directory (file_tree.h).
constexpr char kFileTreeEntry = 'd';
/// Compression flags that mean anything: a zlib stream (every format), and
/// zstd frames (from format 2 on); any other value means stored as is.
constexpr uint8_t kCompressedFlag = 1;
constexpr uint8_t kZstdFlag = 3;

/// One TOC record, decoded from the TOC buffer (big-endian numbers):
///   0  entry_length     distance to the next record (fixed part, name, NUL, padding)
///   4  data_position    data start, from the package start
///   8  stored_length    bytes as stored
///   12 unpacked_length  bytes after inflation
///   16 compression flag 1 = zlib stream, 3 = zstd frames (format 2), else stored as is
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

/// True when a TOC can be walked whole: every record lies inside it, is at
/// least fixed part + NUL long and holds its name's NUL.
bool toc_is_valid(const unsigned char* data, size_t size);
inline bool toc_is_valid(const Bytes& toc) { return toc_is_valid(toc.data(), toc.size()); }

/// The records of a TOC buffer in stored order, optionally only those whose
/// type code is one of `codes` (every record when `codes` is empty):
///
///   for (const TocEntry& entry : TocEntries(state.toc, {kBinaryEntry})) ...
///
/// Over a TOC that toc_is_valid accepts, every record is visited. Over any
/// other bytes the walk still ends and reads nothing outside them: a record is
/// visited while its fixed part lies in the buffer (its name cut at the
/// record's or the buffer's end), and the walk stops after a record whose
/// length is shorter than a record can be or reaches past the buffer's end.
/// The buffer must outlive the walk.
class TocEntries {
 public:
  class iterator {
   public:
    const TocEntry& operator*() const { return entry_; }
    const TocEntry* operator->() const { return &entry_; }
    iterator& operator++();
    bool operator==(const iterator& other) const { return position_ == other.position_; }
    bool operator!=(const iterator& other) const { return position_ != other.position_; }

   private:
    friend class TocEntries;
    iterator(const TocEntries* walk, size_t position);
    // Moves to the first wanted record at or after position_.
    void settle();

    const TocEntries* walk_;
    size_t position_;
    TocEntry entry_;
  };

  TocEntries(const unsigned char* data, size_t size, std::string codes = {})
      : data_(data), size_(size), codes_(std::move(codes)) {}
  explicit TocEntries(const Bytes& toc, std::string codes = {})
      : TocEntries(toc.data(), toc.size(), std::move(codes)) {}

  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }

 private:
  bool wanted(char type_code) const {
    return codes_.empty() || codes_.find(type_code) != std::string::npos;
  }

  const unsigned char* data_;
  size_t size_;
  std::string codes_;
};

#endif  // ZOK_LAUNCHER_TOC_H_
