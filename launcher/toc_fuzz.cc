// libFuzzer target over the TOC walk: any bytes as a TOC buffer. The walk must
// end, stay inside the bytes and agree with toc_is_valid; a filtered walk must
// visit exactly the records of its codes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/toc.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that any read past them is caught.
  unsigned char* toc = static_cast<unsigned char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(toc, data, size);
  const bool valid = toc_is_valid(toc, size);

  size_t visited = 0, binaries = 0;
  uint64_t expected_next = 0;
  for (const TocEntry& entry : TocEntries(toc, size)) {
    check(entry.position < size && size - entry.position >= kTocFixedSize);
    check(entry.name.size() < size - entry.position - kTocFixedSize + 1);
    check(entry.name.find('\0') == std::string::npos);
    if (valid) {
      // Over a valid TOC the records follow each other without a gap.
      check(entry.position == expected_next);
      expected_next = uint64_t{entry.position} + entry.entry_length;
      check(expected_next <= size);
    }
    binaries += entry.type_code == kBinaryEntry;
    ++visited;
    check(visited <= size / kTocFixedSize);
  }
  if (valid) check(expected_next == size);

  size_t filtered = 0;
  for (const TocEntry& entry : TocEntries(toc, size, {kBinaryEntry})) {
    check(entry.type_code == kBinaryEntry);
    ++filtered;
  }
  check(filtered == binaries);
  std::free(toc);
  return 0;
}
