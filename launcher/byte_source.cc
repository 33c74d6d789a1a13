#include "launcher/byte_source.h"

#include <cstring>

bool MemorySource::read_at(uint64_t offset, void* out, size_t length) {
  if (offset > data_.size() || length > data_.size() - offset) return false;
  if (length > 0) std::memcpy(out, data_.data() + offset, length);
  return true;
}
