#include "launcher/entry_reader.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: a frame's header fields
#include <zlib.h>
#include <zstd.h>

#include <sys/mman.h>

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
// The piece of an entry stored as is that one thread hands to a sink.
constexpr size_t kStretch = size_t{1} << 20;

// One piece of unpacking: a whole zlib stream, one zstd frame of an entry,
// or (for a sink) a stretch of an entry stored as is.
struct Job {
  Codec codec;
  size_t entry;  // index into the entries being unpacked
  const unsigned char* in;
  size_t in_size;
  unsigned char* out;  // where the bytes go; nullptr: through the sink
  size_t out_size;
  uint64_t at = 0;      // where out_size bytes begin in the entry's data
  std::string failure;  // set by the decoder: the line to show, "" when it worked
  bool unwritten = false;  // set when the sink refused the bytes
};

// Memory for one thread's pieces on their way to a sink, reused from piece
// to piece. Its pages are made in one step, not one fault at a time, and it
// is never filled with zeros first.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch() { release(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Returns room for `size` bytes, or nullptr when there is no memory.
  unsigned char* room(size_t size) {
    if (size <= size_) return size == 0 ? &empty_ : bytes_;
    release();
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    bytes_ = static_cast<unsigned char*>(map);
    size_ = size;
    return bytes_;
  }

 private:
  void release() {
    if (size_ > 0) munmap(bytes_, size_);
    bytes_ = nullptr;
    size_ = 0;
  }
  unsigned char* bytes_ = nullptr;
  size_t size_ = 0;
  unsigned char empty_ = 0;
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

// Decodes (or for a stored stretch, takes) one job's bytes where they go:
// into job.out, or into `scratch` and on to `sink`.
void run_job(Job& job, ZSTD_DCtx** context, Scratch& scratch, const UnpackSink* sink) {
  unsigned char* out = job.out;
  if (out == nullptr && job.codec != Codec::kStored) {
    out = scratch.room(job.out_size);
    if (out == nullptr) {
      job.failure = "no memory for the unpacked data";
      return;
    }
  }
  Job decoding = job;
  decoding.out = out;
  if (job.codec == Codec::kZlib) {
    inflate_job(&decoding);
  } else if (job.codec == Codec::kZstd) {
    if (*context == nullptr && (*context = ZSTD_createDCtx()) == nullptr) {
      job.failure = "no memory for the decoder";
      return;
    }
    zstd_job(*context, &decoding);
  } else {
    out = const_cast<unsigned char*>(job.in);
  }
  job.failure = decoding.failure;
  if (job.failure.empty() && job.out == nullptr &&
      !(*sink)(job.entry, job.at, out, job.out_size)) {
    job.unwritten = true;
  }
}

// Runs every job, on up to kMaxThreads threads when there is enough to do.
void run_jobs(std::vector<Job>& jobs, const UnpackSink* sink = nullptr) {
  size_t output = 0;
  for (const Job& job : jobs) output += job.out_size;
  std::atomic<size_t> next{0};
  auto work = [&jobs, &next, sink] {
    ZSTD_DCtx* context = nullptr;
    Scratch scratch;
    for (size_t i = next++; i < jobs.size(); i = next++) run_job(jobs[i], &context, scratch, sink);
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
std::string plan_frames(const unsigned char* data, size_t stored_size, size_t entry,
                        unsigned char* out, size_t size, std::vector<Job>* jobs) {
  size_t at = 0;
  uint64_t made = 0;
  if (stored_size == 0) return "no zstd frame";
  while (at < stored_size) {
    ZSTD_frameHeader header{};
    const size_t left = stored_size - at;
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
    jobs->push_back({Codec::kZstd, entry, data + at, length, out ? out + made : nullptr,
                     static_cast<size_t>(header.frameContentSize), made, {}});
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

// An entry's stored bytes: where they lie in the file when the package can
// show them in place, else read into `copy`.
struct Stored {
  const unsigned char* data = nullptr;
  size_t size = 0;
  Bytes copy;
};

int read_stored(const LauncherState& state, const TocEntry& entry, Stored* stored,
                Messages* messages) {
  const uint64_t start = state.package_start + entry.data_position;
  if (start > state.file_length || entry.stored_length > state.file_length - start) {
    messages->push_back("Data of " + entry.name + " lie outside the file\n");
    return -1;
  }
  stored->size = entry.stored_length;
  stored->data = state.package->view(start, entry.stored_length);
  if (stored->data != nullptr) return 0;
  try {
    stored->copy.resize(entry.stored_length);
  } catch (const std::bad_alloc&) {
    messages->push_back("Could not allocate read buffer\n");
    return -1;
  }
  if (!state.package->read_at(start, stored->copy.data(), stored->copy.size())) {
    messages->push_back("Could not read data of " + entry.name + "\n");
    return -1;
  }
  stored->data = stored->copy.data();
  return 0;
}

// Makes the jobs that unpack an entry, into the memory `target` gives or
// (without one) through a sink. Returns 0, or -1 with the messages for an
// entry whose numbers cannot be right (refused before anything is allocated
// for them).
int prepare(const TocEntry& entry, Codec codec, const Stored& stored, size_t index,
            const UnpackTarget* target, std::vector<Job>* jobs, Messages* messages) {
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
  unsigned char* out = target ? (*target)(index, entry.unpacked_length) : nullptr;
  if (target != nullptr && out == nullptr) {
    *messages = decoding_failure(entry, codec,
                                 codec == Codec::kZlib ? "Error allocating decompression buffer\n"
                                                       : "no room for the unpacked data");
    return -1;
  }
  if (codec == Codec::kZlib) {
    jobs->push_back(
        {codec, index, stored.data, stored.size, out, entry.unpacked_length, 0, {}});
    return 0;
  }
  const std::string why =
      plan_frames(stored.data, stored.size, index, out, entry.unpacked_length, jobs);
  if (why.empty()) return 0;
  *messages = decoding_failure(entry, codec, why);
  return -1;
}

// Cuts an entry stored as is into stretches for the sink, so that a large
// one is written on several threads too.
void plan_stretches(const Stored& stored, size_t index, std::vector<Job>* jobs) {
  size_t at = 0;
  do {
    const size_t length = std::min(kStretch, stored.size - at);
    jobs->push_back({Codec::kStored, index, stored.data + at, length, nullptr, length, at, {}});
    at += length;
  } while (at < stored.size);
}

// The index of the first entry whose jobs failed, before `failed`, with its
// messages (none for bytes the sink refused); `failed` when none did.
size_t first_failure(const std::vector<TocEntry>& entries, const std::vector<Job>& jobs,
                     size_t failed, Messages* messages, bool* unwritten) {
  for (const Job& job : jobs) {
    if ((job.failure.empty() && !job.unwritten) || job.entry >= failed) continue;
    failed = job.entry;
    *unwritten = job.failure.empty();
    *messages = *unwritten ? Messages{} : decoding_failure(entries[failed], job.codec, job.failure);
  }
  return failed;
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
  std::vector<Stored> stored(entries.size());
  std::vector<Job> jobs;
  // The first entry refused before decoding; those after it are not read.
  size_t refused = entries.size();
  Messages refusal;
  for (size_t i = 0; i < entries.size() && refused == entries.size(); ++i) {
    const Codec codec = entry_codec(state, entries[i]);
    if (read_stored(state, entries[i], &stored[i], &refusal) != 0 ||
        (codec != Codec::kStored &&
         prepare(entries[i], codec, stored[i], i, &target, &jobs, &refusal) != 0)) {
      refused = i;
    } else if (codec == Codec::kStored && stored_data != nullptr) {
      (*stored_data)[i].assign(stored[i].data, stored[i].data + stored[i].size);
    }
  }
  run_jobs(jobs);
  bool unwritten = false;
  const size_t failed = first_failure(entries, jobs, refused, messages, &unwritten);
  if (failed == entries.size()) return -1;
  if (failed == refused) *messages = refusal;
  return static_cast<int>(failed);
}

int unpack_entries_into(const LauncherState& state, const std::vector<TocEntry>& entries,
                        const UnpackSink& sink, Messages* messages) {
  std::vector<Stored> stored(entries.size());
  std::vector<Job> jobs;
  size_t refused = entries.size();
  Messages refusal;
  for (size_t i = 0; i < entries.size() && refused == entries.size(); ++i) {
    const Codec codec = entry_codec(state, entries[i]);
    if (read_stored(state, entries[i], &stored[i], &refusal) != 0 ||
        (codec != Codec::kStored &&
         prepare(entries[i], codec, stored[i], i, nullptr, &jobs, &refusal) != 0)) {
      refused = i;
    } else if (codec == Codec::kStored) {
      plan_stretches(stored[i], i, &jobs);
    }
  }
  run_jobs(jobs, &sink);
  bool unwritten = false;
  const size_t failed = first_failure(entries, jobs, refused, messages, &unwritten);
  if (failed == entries.size()) return -1;
  if (failed == refused) *messages = refusal;
  return static_cast<int>(failed);
}

int read_stored_data(const LauncherState& state, const TocEntry& entry, Bytes* data) {
  Messages messages;
  Stored stored;
  if (read_stored(state, entry, &stored, &messages) == 0) {
    data->assign(stored.data, stored.data + stored.size);
    return 0;
  }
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
  Stored in;
  in.data = stored.data();
  in.size = stored.size();
  if (prepare(entry, Codec::kZlib, in, 0, &buffer, &jobs, &messages) == 0) {
    inflate_job(&jobs[0]);
    if (jobs[0].failure.empty()) return 0;
    messages = {jobs[0].failure};
  }
  // Only zlib's own line: the caller names the entry.
  show_error(*state.platform, messages.front());
  unpacked->clear();
  return -1;
}
