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
  /// The `length` bytes at `offset` where they lie, valid as long as the
  /// source: no buffer to fill and no copy. nullptr when the range lies
  /// outside the source or the source cannot show it in place (read_at then).
  virtual const unsigned char* view(uint64_t offset, size_t length) {
    (void)offset, (void)length;
    return nullptr;
  }
};

/// A new file written piece by piece: each piece at its own offset, from
/// several threads at once.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  /// Writes `length` bytes at `offset`; false when they cannot be written
  /// (errno says why).
  virtual bool write_at(uint64_t offset, const void* data, size_t length) = 0;
  /// Completes the file; false (errno set) when that fails.
  virtual bool finish() = 0;
};

/// A ByteSource over bytes it owns.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Bytes data) : data_(std::move(data)) {}

  uint64_t size() const override { return data_.size(); }
  bool read_at(uint64_t offset, void* out, size_t length) override;
  const unsigned char* view(uint64_t offset, size_t length) override;

 private:
  Bytes data_;
};

#endif  // ZOK_LAUNCHER_BYTE_SOURCE_H_
