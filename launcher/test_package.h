#ifndef ZOK_LAUNCHER_TEST_PACKAGE_H_
#define ZOK_LAUNCHER_TEST_PACKAGE_H_

// Builds launcher files in memory for the unit tests and the fuzzer's seeds:
// an executable image, the entries' data, the TOC and the trailer, with every
// number open to being broken on purpose.

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/byte_source.h"
#include "launcher/package.h"
#include "launcher/toc.h"

struct TestEntry {
  char type_code = kBinaryEntry;
  std::string name;
  Bytes data;                      ///< as stored
  uint8_t flag = 0;
  std::optional<uint32_t> entry_length, data_position, stored_length, unpacked_length;
  uint32_t unpacked = 0;           ///< unpacked length when not overridden
};

struct TestTrailer {
  std::optional<uint32_t> package_length, toc_offset, toc_length;
  uint32_t python_version = 311;
  /// Unset: format 2's magic when an entry is zstd (flag 3), else format 1's.
  std::optional<std::string> magic;
};

inline std::string magic_of(const unsigned char (&magic)[8]) {
  return std::string(reinterpret_cast<const char*>(magic), sizeof magic);
}

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes deflated(const Bytes& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  compress2(out.data(), &size, data.data(), data.size(), 9);
  out.resize(size);
  return out;
}

/// An entry stored as is.
inline TestEntry stored_entry(char code, const std::string& name, const std::string& data) {
  TestEntry e;
  e.type_code = code;
  e.name = name;
  e.data = bytes_of(data);
  e.unpacked = static_cast<uint32_t>(e.data.size());
  return e;
}

/// An entry stored as a zlib stream.
inline TestEntry compressed_entry(char code, const std::string& name, const std::string& data) {
  TestEntry e = stored_entry(code, name, data);
  e.data = deflated(e.data);
  e.flag = kCompressedFlag;
  return e;
}

/// How a test's zstd frames are made: the packer's way (content size and
/// checksum recorded), or without one of them.
struct ZstdOptions {
  size_t frame_size = 1 << 20;
  bool content_size = true;
  bool checksum = true;
};

/// Returns `data` as zstd frames of at most `options.frame_size` bytes.
inline Bytes zstd_frames(const Bytes& data, const ZstdOptions& options = {}) {
  Bytes out;
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.content_size);
  size_t at = 0;
  do {
    const size_t n = std::min(options.frame_size, data.size() - at);
    Bytes frame(ZSTD_compressBound(n));
    if (!options.content_size) {
      // The one-shot call knows the size; streaming without a pledge does not.
      ZSTD_outBuffer output{frame.data(), frame.size(), 0};
      ZSTD_inBuffer input{data.data() + at, n, 0};
      ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
      frame.resize(output.pos);
    } else {
      frame.resize(ZSTD_compress2(context, frame.data(), frame.size(), data.data() + at, n));
    }
    out.insert(out.end(), frame.begin(), frame.end());
    at += n;
  } while (at < data.size());
  ZSTD_freeCCtx(context);
  return out;
}

/// An entry stored as zstd frames.
inline TestEntry zstd_entry(char code, const std::string& name, const std::string& data,
                            const ZstdOptions& options = {}) {
  TestEntry e = stored_entry(code, name, data);
  e.data = zstd_frames(e.data, options);
  e.flag = kZstdFlag;
  return e;
}

/// Appends `v` big-endian, as read_be32 reads it.
inline void put_be32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<unsigned char>(v >> shift));
}

/// Returns the TOC record for `e` with its data at `position`: the fields in
/// TocEntry's order, then the name and NUL padding to the length a writer gives it.
inline Bytes toc_record(const TestEntry& e, uint32_t position) {
  const uint32_t natural =
      (kTocFixedSize + e.name.size() + 1 + kTocRecordAlign - 1) / kTocRecordAlign * kTocRecordAlign;
  Bytes r;
  put_be32(&r, e.entry_length.value_or(natural));
  put_be32(&r, e.data_position.value_or(position));
  put_be32(&r, e.stored_length.value_or(static_cast<uint32_t>(e.data.size())));
  put_be32(&r, e.unpacked_length.value_or(e.unpacked));
  r.push_back(e.flag);
  r.push_back(static_cast<unsigned char>(e.type_code));
  r.insert(r.end(), e.name.begin(), e.name.end());
  r.resize(natural, 0);
  return r;
}

/// Returns a whole launcher file: `image`, then data, TOC and trailer (its
/// fields in PackageTrailer's order).
inline Bytes make_package(const std::vector<TestEntry>& entries, const TestTrailer& t = {},
                          const std::string& image = "EXECUTABLE IMAGE") {
  Bytes data, toc;
  for (const TestEntry& e : entries) {
    const Bytes record = toc_record(e, static_cast<uint32_t>(data.size()));
    toc.insert(toc.end(), record.begin(), record.end());
    data.insert(data.end(), e.data.begin(), e.data.end());
  }
  Bytes file = bytes_of(image);
  file.insert(file.end(), data.begin(), data.end());
  file.insert(file.end(), toc.begin(), toc.end());
  bool zstd = false;
  for (const TestEntry& e : entries) zstd |= e.flag == kZstdFlag;
  const std::string magic =
      t.magic.value_or(magic_of(zstd ? kTrailerMagicZstd : kTrailerMagic));
  file.insert(file.end(), magic.begin(), magic.end());
  put_be32(&file, t.package_length.value_or(
                      static_cast<uint32_t>(data.size() + toc.size() + kTrailerSize)));
  put_be32(&file, t.toc_offset.value_or(static_cast<uint32_t>(data.size())));
  put_be32(&file, t.toc_length.value_or(static_cast<uint32_t>(toc.size())));
  put_be32(&file, t.python_version);
  return file;
}

/// Returns the TOC's record number `n` (counted from 0), or an empty record.
inline TocEntry nth_entry(const Bytes& toc, size_t n) {
  for (const TocEntry& e : TocEntries(toc)) {
    if (n-- == 0) return e;
  }
  return {};
}

#endif  // ZOK_LAUNCHER_TEST_PACKAGE_H_
