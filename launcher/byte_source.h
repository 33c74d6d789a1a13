#ifndef ZOK_LAUNCHER_BYTE_SOURCE_H_
#define ZOK_LAUNCHER_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<unsigned char>;

/// Random-access, read-only bytes: the launcher's own file in production, a
/// buffer in tests and the fuzzer. Every read is all-or-nothing so that a
/// short read can never pass for data.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  /// Total length in bytes.
  virtual uint64_t size() const = 0;

  /// Reads exactly `length` bytes at `offset` into `out`; false when the range
  /// lies outside the source or the read fails or stops short.
  virtual bool read_at(uint64_t offset, void* out, size_t length) = 0;
  /// The open file's descriptor, for copying without a buffer; -1 when the
  /// bytes are not a file.
  virtual int descriptor() const { return -1; }
};

/// A ByteSource over bytes it owns.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Bytes data) : data_(std::move(data)) {}

  uint64_t size() const override { return data_.size(); }
  bool read_at(uint64_t offset, void* out, size_t length) override;

 private:
  Bytes data_;
};

#endif  // ZOK_LAUNCHER_BYTE_SOURCE_H_
