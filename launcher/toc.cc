/*
 * Steps through a buffer of variable-length records, checking each length against the bytes left
 * before moving by it. toc_is_valid() rejects the buffer at the first bad record, while the
 * iterator still decodes such a record if its fixed part fits, and then ends. The iterator decodes
 * into its own entry_, so a reference taken from it changes with the next ++.
 */
#include "launcher/toc.h"

#include <cstring>

namespace {

// Returns the length of the record at `position` when it lies wholly inside
// the buffer and is at least a fixed part and a NUL long, else 0.
uint64_t whole_record_length(const unsigned char* data, size_t size, size_t position) {
  // Position must not exceed size, or the subtraction wraps. Comparing lengths with the bytes left
  // avoids a sum that could overflow.
  if (size - position < kTocFixedSize + 1) return 0;
  const uint64_t length = read_be32(data + position);
  if (length < kTocFixedSize + 1 || length > size - position) return 0;
  return length;
}

}  // namespace

uint32_t read_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
         uint32_t{p[3]};
}

bool toc_is_valid(const unsigned char* data, size_t size) {
  size_t position = 0;
  while (position < size) {
    const uint64_t length = whole_record_length(data, size, position);
    if (length == 0) return false;
    const unsigned char* name = data + position + kTocFixedSize;
    // The search stops at the record's end, so a NUL in the next record does not count.
    if (std::memchr(name, 0, length - kTocFixedSize) == nullptr) return false;
    position += length;
  }
  return true;
}

TocEntries::iterator::iterator(const TocEntries* walk, size_t position)
    : walk_(walk), position_(position) {
  settle();
}

TocEntries::iterator& TocEntries::iterator::operator++() {
  const uint64_t length = whole_record_length(walk_->data_, walk_->size_, position_);
  // size_ is also the position of end(), so a broken length finishes the loop.
  position_ = length == 0 ? walk_->size_ : position_ + length;
  settle();
  return *this;
}

void TocEntries::iterator::settle() {
  const unsigned char* data = walk_->data_;
  const size_t size = walk_->size_;
  while (position_ < size) {
    if (size - position_ < kTocFixedSize) {
      position_ = size;
      return;
    }
    const unsigned char* p = data + position_;
    if (walk_->wanted(static_cast<char>(p[17]))) break;
    const uint64_t length = whole_record_length(data, size, position_);
    position_ = length == 0 ? size : position_ + length;
  }
  if (position_ >= size) return;
  const unsigned char* p = data + position_;
  entry_.position = static_cast<uint32_t>(position_);
  entry_.entry_length = read_be32(p);
  entry_.data_position = read_be32(p + 4);
  entry_.stored_length = read_be32(p + 8);
  entry_.unpacked_length = read_be32(p + 12);
  entry_.compression_flag = p[16];
  entry_.type_code = static_cast<char>(p[17]);
  // The name ends at its NUL, at the record's end or at the buffer's end.
  uint64_t limit = size - position_;
  if (entry_.entry_length < limit) limit = entry_.entry_length;
  // An entry_length of 32 with 100 bytes left gives room for 14; one of 5 gives 0 and an empty
  // name.
  const size_t room = limit > kTocFixedSize ? static_cast<size_t>(limit - kTocFixedSize) : 0;
  const char* name = reinterpret_cast<const char*>(p + kTocFixedSize);
  entry_.name.assign(name, strnlen(name, room));
}
