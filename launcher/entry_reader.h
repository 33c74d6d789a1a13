#ifndef ZOK_LAUNCHER_ENTRY_READER_H_
#define ZOK_LAUNCHER_ENTRY_READER_H_

#include "launcher/byte_source.h"
#include "launcher/package.h"

struct LauncherState;

/// Largest output a zlib stream of `stored_length` bytes can inflate to
/// (deflate's best ratio is about 1032:1), with room for tiny streams.
uint64_t max_inflated_length(uint32_t stored_length);

/// Reads an entry's stored bytes as they lie in the file, never inflated.
/// Returns 0, or -1 after a message (title "Error!") when the data lie outside
/// the file, memory runs out or the read fails.
int read_stored_data(const LauncherState& state, const TocEntry& entry, Bytes* data);

/// Reads an entry's data, inflated when its compression flag is 1, into
/// `data`. Returns 0, or -1 after its messages (title "Error!").
int read_entry_data(const LauncherState& state, const TocEntry& entry, Bytes* data);

/// Inflates `stored` into exactly the entry's unpacked length. Returns 0, or
/// -1 after a message when zlib fails, the stream does not end where it must
/// or the unpacked length is more than the stream could hold.
int inflate_entry(const LauncherState& state, const Bytes& stored, const TocEntry& entry,
                  Bytes* unpacked);

#endif  // ZOK_LAUNCHER_ENTRY_READER_H_
