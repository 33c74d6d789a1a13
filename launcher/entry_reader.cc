#include "launcher/entry_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: a frame's header fields
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "launcher/launcher_state.h"
#include "launcher/platform.h"

namespace {

// Decoding is spread over threads only when there is this much to make:
// starting a thread costs more than a small entry takes.
constexpr size_t kThreadedOutput = size_t{1} << 20;
constexpr unsigned kMaxThreads = 8;

// One piece of decoding: a whole zlib stream, or one zstd frame of an entry.
struct Job {
  Codec codec;
  size_t entry;  // index into the entries being unpacked
  const unsigned char* in;
  size_t in_size;
  unsigned char* out;
  size_t out_size;
  std::string failure;  // set by the decoder: the line to show, "" when it worked
};

std::string inflate_error(const char* step, int code, const char* text) {
  return "Error " + std::to_string(code) + " from " + step + ": " +
         (text ? text : "(no message)") + "\n";
}

// Given an inflate result, says why it is not a complete stream of exactly the
// expected length, or returns nullptr when it is one.
const char* incomplete_reason(int result, const z_stream& stream, size_t expected) {
  if (result != Z_STREAM_END) return stream.msg ? stream.msg : "(no message)";
  if (stream.total_out != expected) return "stream shorter than the unpacked length";
  return nullptr;
}

// Inflates one whole zlib stream into exactly job.out_size bytes.
void inflate_job(Job* job) {
  unsigned char empty_in = 0, empty_out = 0;  // zlib wants valid pointers even for 0 bytes
  z_stream stream{};
  stream.next_in = job->in_size == 0 ? &empty_in : const_cast<unsigned char*>(job->in);
  stream.avail_in = static_cast<uInt>(job->in_size);
  stream.next_out = job->out_size == 0 ? &empty_out : job->out;
  stream.avail_out = static_cast<uInt>(job->out_size);
  const int init = inflateInit(&stream);
  if (init != Z_OK) {
    job->failure = inflate_error("inflateInit", init, stream.msg);
    return;
  }
  const int result = inflate(&stream, Z_FINISH);
  // A short stream would otherwise hand back a partly zero buffer as data.
  const char* reason = incomplete_reason(result, stream, job->out_size);
  const int code = result == Z_STREAM_END ? Z_DATA_ERROR : result;
  if (reason != nullptr) job->failure = inflate_error("inflate", code, reason);
  inflateEnd(&stream);
}

// Decodes one zstd frame, whose checksum the decoder verifies, into exactly
// job.out_size bytes.
void zstd_job(ZSTD_DCtx* context, Job* job) {
  unsigned char empty_out = 0;
  const size_t made = ZSTD_decompressDCtx(context, job->out_size == 0 ? &empty_out : job->out,
                                          job->out_size, job->in, job->in_size);
  if (ZSTD_isError(made)) {
    job->failure = ZSTD_getErrorName(made);
  } else if (made != job->out_size) {
    job->failure = "a frame holds less than its header says";
  }
}

// Runs every job, on up to kMaxThreads threads when there is enough to do.
void run_jobs(std::vector<Job>& jobs) {
  size_t output = 0;
  for (const Job& job : jobs) output += job.out_size;
  std::atomic<size_t> next{0};
  auto work = [&jobs, &next] {
    ZSTD_DCtx* context = nullptr;
    for (size_t i = next++; i < jobs.size(); i = next++) {
      Job& job = jobs[i];
      if (job.codec == Codec::kZlib) {
        inflate_job(&job);
        continue;
      }
      if (context == nullptr && (context = ZSTD_createDCtx()) == nullptr) {
        job.failure = "no memory for the decoder";
        continue;
      }
      zstd_job(context, &job);
    }
    ZSTD_freeDCtx(context);
  };
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers =
      output < kThreadedOutput ? 0 : std::min<size_t>({jobs.size(), cpus, kMaxThreads}) - 1;
  std::vector<std::thread> threads;
  try {
    for (size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there are (this one at least) do it all.
  }
  work();
  for (std::thread& thread : threads) thread.join();
}

// Splits an entry's zstd data into jobs, one per frame, each frame decoded
// into its place in `out`. Every frame must record its content size and
// carry a checksum, so that damaged data are never taken for the file, and
// the sizes must add up to exactly the entry's unpacked length. Returns ""
// or why the data cannot be this entry's.
std::string plan_frames(const Bytes& stored, size_t entry, unsigned char* out, size_t size,
                        std::vector<Job>* jobs) {
  const unsigned char* data = stored.data();
  size_t at = 0;
  uint64_t made = 0;
  if (stored.empty()) return "no zstd frame";
  while (at < stored.size()) {
    ZSTD_frameHeader header{};
    const size_t left = stored.size() - at;
    const size_t result = ZSTD_getFrameHeader(&header, data + at, left);
    if (ZSTD_isError(result) || header.frameType != ZSTD_frame) return "not a zstd frame";
    if (result != 0) return "a frame is cut short";
    if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
      return "a frame does not record its content size";
    }
    if (!header.checksumFlag) return "a frame carries no checksum";
    const size_t length = ZSTD_findFrameCompressedSize(data + at, left);
    if (ZSTD_isError(length)) return "a frame is cut short";
    if (header.frameContentSize > size - made) {
      return "the frames hold more than the unpacked length";
    }
    jobs->push_back({Codec::kZstd, entry, data + at, length, out + made,
                     static_cast<size_t>(header.frameContentSize), {}});
    at += length;
    made += header.frameContentSize;
  }
  if (made != size) return "the frames hold less than the unpacked length";
  return "";
}

// The messages for a decoding failure of `entry`, in the form of its codec.
Messages decoding_failure(const TocEntry& entry, Codec codec, const std::string& reason) {
  if (codec == Codec::kZlib) return {reason, "Error decompressing " + entry.name + "\n"};
  return {"Error decompressing " + entry.name + ": " + reason + "\n"};
}

int read_stored(const LauncherState& state, const TocEntry& entry, Bytes* data,
                Messages* messages) {
  const uint64_t start = state.package_start + entry.data_position;
  if (start > state.file_length || entry.stored_length > state.file_length - start) {
    messages->push_back("Data of " + entry.name + " lie outside the file\n");
    return -1;
  }
  try {
    data->assign(entry.stored_length, 0);
  } catch (const std::bad_alloc&) {
    messages->push_back("Could not allocate read buffer\n");
    return -1;
  }
  if (!state.package->read_at(start, data->data(), data->size())) {
    messages->push_back("Could not read data of " + entry.name + "\n");
    return -1;
  }
  return 0;
}

// Makes the buffer for the entry's unpacked data and the jobs that fill it.
// Returns 0, or -1 with the messages for an entry whose numbers cannot be
// right (refused before anything is allocated for them).
int prepare(const TocEntry& entry, Codec codec, const Bytes& stored, size_t index,
            const UnpackTarget& target, std::vector<Job>* jobs, Messages* messages) {
  const uint64_t most = codec == Codec::kZlib ? max_inflated_length(entry.stored_length)
                                              : max_zstd_length(entry.stored_length);
  if (entry.unpacked_length > most) {
    *messages = decoding_failure(
        entry, codec,
        codec == Codec::kZlib
            ? inflate_error("inflate", Z_DATA_ERROR,
                            "unpacked length larger than the stream can hold")
            : "unpacked length larger than the frames can hold");
    return -1;
  }
  unsigned char* out = target(index, entry.unpacked_length);
  if (out == nullptr) {
    *messages = decoding_failure(entry, codec,
                                 codec == Codec::kZlib ? "Error allocating decompression buffer\n"
                                                       : "no room for the unpacked data");
    return -1;
  }
  if (codec == Codec::kZlib) {
    jobs->push_back({codec, index, stored.data(), stored.size(), out, entry.unpacked_length, {}});
    return 0;
  }
  const std::string why = plan_frames(stored, index, out, entry.unpacked_length, jobs);
  if (why.empty()) return 0;
  *messages = decoding_failure(entry, codec, why);
  return -1;
}

void show_all(const LauncherState& state, const Messages& messages) {
  for (const std::string& line : messages) show_error(*state.platform, line);
}

}  // namespace

Codec entry_codec(const LauncherState& state, const TocEntry& entry) {
  if (entry.compression_flag == kCompressedFlag) return Codec::kZlib;
  if (entry.compression_flag == kZstdFlag && state.trailer.format >= kFormatZstd) {
    return Codec::kZstd;
  }
  return Codec::kStored;
}

bool is_file_entry(const LauncherState& state, const TocEntry& entry) {
  if (entry.type_code == kBinaryEntry) return true;
  return entry.type_code == kArchiveEntry && state.trailer.format >= kFormatZstd &&
         entry_codec(state, entry) != Codec::kStored;
}

std::vector<TocEntry> file_entries(const LauncherState& state) {
  std::vector<TocEntry> found;
  for (const TocEntry& entry : TocEntries(state.toc, {kBinaryEntry, kArchiveEntry})) {
    if (is_file_entry(state, entry)) found.push_back(entry);
  }
  return found;
}

uint64_t max_inflated_length(uint32_t stored_length) {
  return uint64_t{stored_length} * 1032 + 64;
}

uint64_t max_zstd_length(uint32_t stored_length) {
  return (uint64_t{stored_length} / 4 + 1) * (uint64_t{128} << 10);
}

bool unpacked_length_possible(const LauncherState& state, const TocEntry& entry) {
  switch (entry_codec(state, entry)) {
    case Codec::kZlib:
      return entry.unpacked_length <= max_inflated_length(entry.stored_length);
    case Codec::kZstd:
      return entry.unpacked_length <= max_zstd_length(entry.stored_length);
    case Codec::kStored:
      return true;
  }
  return true;
}

int unpack_entries(const LauncherState& state, const std::vector<TocEntry>& entries,
                   std::vector<Bytes>* data, Messages* messages) {
  data->assign(entries.size(), Bytes());
  const UnpackTarget buffers = [data](size_t index, size_t size) -> unsigned char* {
    try {
      (*data)[index].resize(size);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    static unsigned char empty = 0;
    return size == 0 ? &empty : (*data)[index].data();
  };
  const int failed = unpack_entries_to(state, entries, buffers, data, messages);
  if (failed >= 0) data->clear();
  return failed;
}

int unpack_entries_to(const LauncherState& state, const std::vector<TocEntry>& entries,
                      const UnpackTarget& target, std::vector<Bytes>* stored_data,
                      Messages* messages) {
  std::vector<Bytes> stored(entries.size());
  std::vector<Job> jobs;
  // The first entry refused before decoding; those after it are not read.
  size_t refused = entries.size();
  Messages refusal;
  for (size_t i = 0; i < entries.size() && refused == entries.size(); ++i) {
    const Codec codec = entry_codec(state, entries[i]);
    if (read_stored(state, entries[i], &stored[i], &refusal) != 0 ||
        (codec != Codec::kStored &&
         prepare(entries[i], codec, stored[i], i, target, &jobs, &refusal) != 0)) {
      refused = i;
    } else if (codec == Codec::kStored && stored_data != nullptr) {
      (*stored_data)[i] = std::move(stored[i]);
    }
  }
  run_jobs(jobs);
  size_t failed = refused;
  for (const Job& job : jobs) {
    if (job.failure.empty() || job.entry >= failed) continue;
    failed = job.entry;
    *messages = decoding_failure(entries[failed], job.codec, job.failure);
  }
  if (failed == entries.size()) return -1;
  if (failed == refused) *messages = refusal;
  return static_cast<int>(failed);
}

int read_stored_data(const LauncherState& state, const TocEntry& entry, Bytes* data) {
  Messages messages;
  if (read_stored(state, entry, data, &messages) == 0) return 0;
  show_all(state, messages);
  return -1;
}

int read_entry_data(const LauncherState& state, const TocEntry& entry, Bytes* data) {
  std::vector<Bytes> unpacked;
  Messages messages;
  if (unpack_entries(state, {entry}, &unpacked, &messages) >= 0) {
    show_all(state, messages);
    return -1;
  }
  *data = std::move(unpacked[0]);
  return 0;
}

int inflate_entry(const LauncherState& state, const Bytes& stored, const TocEntry& entry,
                  Bytes* unpacked) {
  std::vector<Job> jobs;
  Messages messages;
  const UnpackTarget buffer = [unpacked](size_t, size_t size) -> unsigned char* {
    static unsigned char empty = 0;
    unpacked->resize(size);
    return size == 0 ? &empty : unpacked->data();
  };
  if (prepare(entry, Codec::kZlib, stored, 0, buffer, &jobs, &messages) == 0) {
    inflate_job(&jobs[0]);
    if (jobs[0].failure.empty()) return 0;
    messages = {jobs[0].failure};
  }
  // Only zlib's own line: the caller names the entry.
  show_error(*state.platform, messages.front());
  unpacked->clear();
  return -1;
}
