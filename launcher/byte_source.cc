/*
 * Serves ranges of an owned buffer, copied or in place.
 */
#include "launcher/byte_source.h"

#include <cstring>

bool MemorySource::read_at(uint64_t offset, void* out, size_t length) {
  // Subtracting after the first test cannot wrap, as offset + length could.
  if (offset > data_.size() || length > data_.size() - offset) return false;
  if (length > 0) std::memcpy(out, data_.data() + offset, length);
  return true;
}

const unsigned char* MemorySource::view(uint64_t offset, size_t length) {
  if (offset > data_.size() || length > data_.size() - offset) return nullptr;
  // An empty vector's data() may be null, which would read as failure.
  static const unsigned char kEmpty = 0;
  return length == 0 ? &kEmpty : data_.data() + offset;
}
