#ifndef ZOK_LAUNCHER_ENTRY_READER_H_
#define ZOK_LAUNCHER_ENTRY_READER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/byte_source.h"
#include "launcher/package.h"

struct LauncherState;

/// How an entry's data are stored, as its compression flag reads in the
/// package's format: format 1 knows only zlib streams (flag 1), format 2
/// adds zstd frames (flag 3); any other flag means stored as is.
enum class Codec { kStored, kZlib, kZstd };
Codec entry_codec(const LauncherState& state, const TocEntry& entry);

/// True for the entries written out as files before the interpreter starts:
/// every binary, and in format 2 an archive stored compressed, which is read
/// in place from its copy and never from the package.
bool is_file_entry(const LauncherState& state, const TocEntry& entry);
/// The file entries of the package, in TOC order.
std::vector<TocEntry> file_entries(const LauncherState& state);

/// Largest output a zlib stream of `stored_length` bytes can inflate to
/// (deflate's best ratio is about 1032:1), with room for tiny streams.
uint64_t max_inflated_length(uint32_t stored_length);
/// Largest output zstd frames of `stored_length` bytes can hold: a block of
/// 4 bytes (its header and one repeated byte) stands for at most 128 KiB.
uint64_t max_zstd_length(uint32_t stored_length);

/// False when the entry's unpacked length is more than its stored data can
/// hold in its codec: such an entry is refused before room is made for it.
bool unpacked_length_possible(const LauncherState& state, const TocEntry& entry);

/// The lines an entry reader would show for a failure (title "Error!"),
/// kept so that a caller that tries again elsewhere can stay silent.
using Messages = std::vector<std::string>;

/// Reads the data of `entries` into `data` (one buffer each, in order),
/// unpacked as their codecs say; the zstd frames and zlib streams of all of
/// them are decoded side by side on the machine's CPUs. Shows nothing.
/// Returns -1 when every entry was read, else the index of the first entry
/// that failed, with what to show for it in `messages`; no buffer of a
/// failed entry is ever handed back.
int unpack_entries(const LauncherState& state, const std::vector<TocEntry>& entries,
                   std::vector<Bytes>* data, Messages* messages);

/// Where unpack_entries_to writes the data of entry `index`: memory of
/// exactly `size` bytes that lives until the call returns, or nullptr when
/// there is none (no memory, no room on the disk).
using UnpackTarget = std::function<unsigned char*(size_t index, size_t size)>;

/// As unpack_entries, but the entries that are not stored as is are written
/// where `target` says (a file mapped for writing, say), and those stored as
/// is are moved into `stored_data` (entry by entry, when it is not nullptr).
int unpack_entries_to(const LauncherState& state, const std::vector<TocEntry>& entries,
                      const UnpackTarget& target, std::vector<Bytes>* stored_data,
                      Messages* messages);

/// Where unpack_entries_into puts the data of entry `index`: `length` bytes
/// that belong at `offset` of the entry's data. Called from several threads
/// at once, for ranges that never overlap. Returns false when it cannot take
/// them (a file that cannot be written, say).
using UnpackSink =
    std::function<bool(size_t index, uint64_t offset, const unsigned char* data, size_t length)>;

/// As unpack_entries, but every entry's data, unpacked or stored as is, goes
/// to `sink` piece by piece (a zstd frame, or a stretch of stored bytes), each
/// piece made in memory its thread reuses: nothing is held whole. Returns -1
/// when every piece was taken, else the index of the first entry that failed:
/// with its messages when it could not be read or decoded, with none when the
/// sink refused a piece of it. A failed entry's pieces may have been taken.
int unpack_entries_into(const LauncherState& state, const std::vector<TocEntry>& entries,
                        const UnpackSink& sink, Messages* messages);

/// Reads an entry's stored bytes as they lie in the file, never unpacked.
/// Returns 0, or -1 after a message (title "Error!") when the data lie outside
/// the file, memory runs out or the read fails.
int read_stored_data(const LauncherState& state, const TocEntry& entry, Bytes* data);

/// Reads an entry's data, unpacked as its codec says, into `data`. Returns 0,
/// or -1 after its messages (title "Error!"): a damaged zlib stream shows
/// zlib's reason and then "Error decompressing NAME", damaged zstd data one
/// line "Error decompressing NAME: REASON".
int read_entry_data(const LauncherState& state, const TocEntry& entry, Bytes* data);

/// Inflates `stored` into exactly the entry's unpacked length. Returns 0, or
/// -1 after a message when zlib fails, the stream does not end where it must
/// or the unpacked length is more than the stream could hold.
int inflate_entry(const LauncherState& state, const Bytes& stored, const TocEntry& entry,
                  Bytes* unpacked);

#endif  // ZOK_LAUNCHER_ENTRY_READER_H_
