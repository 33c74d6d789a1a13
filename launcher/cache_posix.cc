// The per-user cache of packages' binaries, on Linux.
//
// Layout of <cache>/zok/ (mode 0700, the user's own):
//   <key>/        one complete set: every binary entry of a package, and
//                 ".files", what the set's files were when it was made
//   new-XXXXXX/   a set being written; renamed to <key> once complete, so a
//                 half-written set never has a key's name
//   x-<id>        a symbolic link to <key>: the key of an executable file
//                 known by its identity, so that later starts need not read
//                 the package to find its key
// The key is a digest of the package's binary entries (names, lengths and
// bytes as stored), so programs that carry the same binaries share one set.
// A set's modification time is its last use; every run that uses a set holds
// a shared lock on its directory, and a set is removed only under an
// exclusive one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "launcher/cache.h"
#include "launcher/entry_reader.h"
#include "launcher/launcher_state.h"
#include "launcher/package.h"
#include "launcher/paths.h"
#include "launcher/platform.h"

namespace {

const char kManifestName[] = ".files";
const char kStagingPrefix[] = "new-";
const char kLinkPrefix[] = "x-";
constexpr size_t kKeyLength = 32;
constexpr size_t kChunk = 1 << 20;
// A staging directory this old belongs to a run that was killed.
constexpr int64_t kStaleStagingSeconds = 600;
// A set's last use is recorded at most this often (a write on every start
// would cost more than it tells).
constexpr int64_t kTouchSeconds = 3600;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A set's directory, locked shared while this run uses its files.
class SetLock : public DirLock {
 public:
  explicit SetLock(int fd) : fd_(fd) {}
  ~SetLock() override { close(fd_); }
  SetLock(const SetLock&) = delete;
  SetLock& operator=(const SetLock&) = delete;
  // Cached files outlive the run: no run ever removes them on its way out.
  bool sole_user() override { return false; }

 private:
  int fd_;
};

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool is_key(const std::string& name) {
  return name.size() == kKeyLength &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A directory of ours that no one else can enter or change.
bool is_private_dir(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0 &&
         info.st_nlink > 0;
}

// A directory that only its owner (this user or root) can change.
bool is_trusted_dir(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         (info.st_uid == geteuid() || info.st_uid == 0) && (info.st_mode & 022) == 0;
}

std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Names the cache can hold: plain file names, none of its own.
bool cacheable_names(const LauncherState& state) {
  for (const TocEntry& entry : TocEntries(state.toc, {kBinaryEntry})) {
    if (!is_plain_file_name(entry.name) || entry.name[0] == '.' ||
        entry.name.find('\n') != std::string::npos) {
      return false;
    }
  }
  return true;
}

// The stored bytes of `entry` lie inside the file.
bool stored_range(const LauncherState& state, const TocEntry& entry, uint64_t* start) {
  *start = state.package_start + entry.data_position;
  return *start <= state.file_length && entry.stored_length <= state.file_length - *start;
}

// Feeds `length` bytes of the package file at `start` to `hash`, read in
// place from a mapping of the file (or through the package's reader).
bool hash_range(const LauncherState& state, uint64_t start, uint64_t length, ContentHash* hash) {
  const int fd = state.package->descriptor();
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t base = start / page * page;
  void* map = length == 0 || fd < 0 ? MAP_FAILED
                                    : mmap(nullptr, start - base + length, PROT_READ,
                                           MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(base));
  if (map != MAP_FAILED) {
    hash->update(static_cast<const unsigned char*>(map) + (start - base), length);
    munmap(map, start - base + length);
    return true;
  }
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(kChunk, length)));
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
    if (!state.package->read_at(start + done, buffer.data(), n)) return false;
    hash->update(buffer.data(), n);
    done += n;
  }
  return true;
}

// Returns the package's key, or "" when its bytes cannot be read.
std::string content_key(const LauncherState& state) {
  ContentHash hash;
  hash.update_number(state.trailer.python_version);
  for (const TocEntry& entry : TocEntries(state.toc, {kBinaryEntry})) {
    uint64_t start = 0;
    if (!stored_range(state, entry, &start)) return "";
    hash.update(entry.name.c_str(), entry.name.size() + 1);
    hash.update_number(entry.compression_flag);
    hash.update_number(entry.unpacked_length);
    hash.update_number(entry.stored_length);
    if (!hash_range(state, start, entry.stored_length, &hash)) return "";
  }
  return hash.hex();
}

// Returns the name of the key link of the executable file as it is now
// (its device, inode, size and times), or "".
std::string identity_link(const LauncherState& state) {
  struct stat info {};
  const int fd = state.package->descriptor();
  if (fd < 0 || fstat(fd, &info) != 0) return "";
  ContentHash hash;
  for (uint64_t value :
       {uint64_t(info.st_dev), uint64_t(info.st_ino), uint64_t(info.st_size),
        uint64_t(info.st_mtim.tv_sec), uint64_t(info.st_mtim.tv_nsec),
        uint64_t(info.st_ctim.tv_sec), uint64_t(info.st_ctim.tv_nsec),
        uint64_t(state.package_start)}) {
    hash.update_number(value);
  }
  return kLinkPrefix + hash.hex();
}

std::string read_link_key(int root, const std::string& link) {
  char target[kKeyLength + 2];
  const ssize_t n = readlinkat(root, link.c_str(), target, sizeof target);
  if (n != static_cast<ssize_t>(kKeyLength)) return "";
  const std::string key(target, kKeyLength);
  return is_key(key) ? key : "";
}

void write_link(int root, const std::string& link, const std::string& key) {
  const std::string temp = link + "." + std::to_string(getpid());
  unlinkat(root, temp.c_str(), 0);
  if (symlinkat(key.c_str(), root, temp.c_str()) != 0) return;
  if (renameat(root, temp.c_str(), root, link.c_str()) != 0) unlinkat(root, temp.c_str(), 0);
}

// What the manifest says of the files of a set as they are now: one line per
// binary entry, in TOC order; "" when a file is missing, not a regular file of
// ours that only we can change, or not of the entry's length.
std::string describe_files(const LauncherState& state, int dir) {
  std::string text;
  for (const TocEntry& entry : TocEntries(state.toc, {kBinaryEntry})) {
    struct stat info {};
    if (fstatat(dir, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return "";
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 022) != 0 ||
        static_cast<uint64_t>(info.st_size) != entry.unpacked_length) {
      return "";
    }
    // Any change to a file's bytes changes its change time, which no one but
    // the system sets.
    text += std::to_string(info.st_size) + " " + std::to_string(info.st_ino) + " " +
            std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec) +
            " " + entry.name + "\n";
  }
  return text;
}

bool read_small_file(int dir, const char* name, std::string* text) {
  Descriptor fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid() || info.st_size > (1 << 20)) {
    return false;
  }
  text->assign(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text->size()) {
    const ssize_t n = read(fd.get(), &(*text)[done], text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Copies stored bytes from the package file to `out`, in the kernel where it
// can.
bool copy_stored(const LauncherState& state, const TocEntry& entry, int out) {
  uint64_t start = 0;
  if (!stored_range(state, entry, &start)) return false;
  const int in = state.package->descriptor();
  off64_t offset = static_cast<off64_t>(start);
  uint64_t left = entry.stored_length;
  while (in >= 0 && left > 0) {
    const ssize_t n = copy_file_range(in, &offset, out, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<uint64_t>(n);
  }
  std::vector<unsigned char> buffer(left > 0 ? kChunk : 0);
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, left));
    if (!state.package->read_at(static_cast<uint64_t>(offset), buffer.data(), n) ||
        !write_all(out, buffer.data(), n)) {
      return false;
    }
    offset += static_cast<off64_t>(n);
    left -= n;
  }
  return true;
}

bool write_entry(const LauncherState& state, const TocEntry& entry, int dir) {
  // Read-only: the files are loaded, never written again.
  Descriptor out(openat(dir, entry.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0500));
  if (out.get() < 0) return false;
  if (entry.compression_flag != kCompressedFlag) {
    if (!copy_stored(state, entry, out.get())) return false;
  } else {
    Bytes data;
    if (read_entry_data(state, entry, &data) != 0) return false;
    if (!write_all(out.get(), data.data(), data.size())) return false;
  }
  return close(out.release()) == 0;
}

// Removes the files directly in `dir` and the directory `name` in `root`.
void remove_contents(int root, const std::string& name, int dir) {
  if (DIR* listing = fdopendir(dup(dir))) {
    while (const dirent* item = readdir(listing)) {
      struct stat info {};
      if (fstatat(dir, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
        unlinkat(dir, item->d_name, 0);
      }
    }
    closedir(listing);
  }
  unlinkat(root, name.c_str(), AT_REMOVEDIR);
}

// Removes set or staging directory `name` unless a run uses it. Returns true
// when it is gone.
bool remove_unused(int root, const std::string& name) {
  Descriptor dir(openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (dir.get() < 0 || fstat(dir.get(), &info) != 0 || !is_private_dir(info)) return false;
  if (flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return false;
  remove_contents(root, name, dir.get());
  return true;
}

// Writes the package's binaries into a new staging directory and gives it the
// key's name. True when a complete set has the key's name afterwards (this
// run's, or one another run finished first).
bool make_set(const LauncherState& state, int root, const std::string& root_path,
              const std::string& key) {
  std::string staging = root_path + kStagingPrefix + "XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) return false;
  const std::string name = staging.substr(root_path.size());
  Descriptor dir(openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  flock(dir.get(), LOCK_SH);
  bool ok = true;
  for (const TocEntry& entry : TocEntries(state.toc, {kBinaryEntry})) {
    if (!(ok = write_entry(state, entry, dir.get()))) break;
  }
  const std::string manifest = ok ? describe_files(state, dir.get()) : "";
  if (ok && !manifest.empty()) {
    Descriptor out(openat(dir.get(), kManifestName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
    ok = out.get() >= 0 &&
         write_all(out.get(), reinterpret_cast<const unsigned char*>(manifest.data()),
                   manifest.size()) &&
         close(out.release()) == 0;
  } else {
    ok = false;
  }
  // A set that another run renamed into place first is as good as this one.
  if (ok && renameat(root, name.c_str(), root, key.c_str()) == 0) return true;
  const bool taken = ok && (errno == ENOTEMPTY || errno == EEXIST);
  remove_contents(root, name, dir.get());
  return taken;
}

enum class SetState { kReady, kMissing, kUnusable };

// Opens set `key`, takes its shared lock and checks its files. A damaged set
// that no run uses is removed (and reported missing, so it is made again).
SetState open_set(LauncherState& state, int root, const std::string& root_path,
                  const std::string& key) {
  Descriptor dir(openat(root, key.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT ? SetState::kMissing : SetState::kUnusable;
  while (flock(dir.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return SetState::kUnusable;
  }
  struct stat info {};
  if (fstat(dir.get(), &info) != 0) return SetState::kUnusable;
  // Removed while this run waited for the lock.
  if (info.st_nlink == 0) return SetState::kMissing;
  if (!is_private_dir(info)) return SetState::kUnusable;
  std::string recorded;
  const std::string now = describe_files(state, dir.get());
  if (now.empty() || !read_small_file(dir.get(), kManifestName, &recorded) || recorded != now) {
    if (flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return SetState::kUnusable;
    remove_contents(root, key, dir.get());
    return SetState::kMissing;
  }
  if (now_seconds() - static_cast<int64_t>(info.st_mtim.tv_sec) > kTouchSeconds) {
    futimens(dir.get(), nullptr);
  }
  state.work_dir = root_path + key + "/";
  state.work_dir_is_private = false;
  state.work_dir_is_cache = true;
  state.work_dir_lock = std::make_unique<SetLock>(dir.release());
  return SetState::kReady;
}

struct SetInfo {
  std::string name;
  int64_t last_use;
  uint64_t bytes;
};

uint64_t dir_bytes(int root, const std::string& name) {
  Descriptor dir(openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  uint64_t total = 0;
  if (dir.get() < 0) return 0;
  if (DIR* listing = fdopendir(dup(dir.get()))) {
    while (const dirent* item = readdir(listing)) {
      struct stat info {};
      if (fstatat(dir.get(), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(info.st_mode)) {
        total += static_cast<uint64_t>(info.st_blocks) * 512;
      }
    }
    closedir(listing);
  }
  return total;
}

// Removes what no run uses and no longer pays: sets unused for long, the
// sets used longest ago beyond the size limit, staging directories of killed
// runs and key links whose set is gone. `current` is kept.
void trim_cache(int root, const std::string& current) {
  DIR* listing = fdopendir(dup(root));
  if (listing == nullptr) return;
  std::vector<SetInfo> sets;
  std::vector<std::string> links;
  const int64_t now = now_seconds();
  while (const dirent* item = readdir(listing)) {
    const std::string name = item->d_name;
    struct stat info {};
    if (fstatat(root, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const int64_t age = now - static_cast<int64_t>(info.st_mtim.tv_sec);
    if (S_ISLNK(info.st_mode) && starts_with(name, kLinkPrefix)) {
      links.push_back(name);
    } else if (S_ISDIR(info.st_mode) && starts_with(name, kStagingPrefix)) {
      if (age > kStaleStagingSeconds) remove_unused(root, name);
    } else if (S_ISDIR(info.st_mode) && is_key(name) && name != current) {
      if (age > kCacheUnusedSeconds && remove_unused(root, name)) continue;
      sets.push_back({name, static_cast<int64_t>(info.st_mtim.tv_sec), dir_bytes(root, name)});
    }
  }
  closedir(listing);
  uint64_t total = dir_bytes(root, current);
  for (const SetInfo& set : sets) total += set.bytes;
  std::sort(sets.begin(), sets.end(),
            [](const SetInfo& a, const SetInfo& b) { return a.last_use < b.last_use; });
  for (const SetInfo& set : sets) {
    if (total <= kCacheMaxBytes) break;
    if (remove_unused(root, set.name)) total -= set.bytes;
  }
  for (const std::string& link : links) {
    struct stat info {};
    const std::string key = read_link_key(root, link);
    if (key.empty() || fstatat(root, key.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      unlinkat(root, link.c_str(), 0);
    }
  }
}

// Opens the cache directory, making it (and the user's cache directory) when
// missing. Returns its descriptor and path, or -1 when there is none this
// user alone controls on a file system that may hold code.
int open_cache_root(LauncherState& state, std::string* path) {
  Platform& platform = *state.platform;
  const std::optional<std::string> base =
      user_cache_dir(platform.get_env("XDG_CACHE_HOME"), platform.get_env("HOME"));
  if (!base) return -1;
  mkdir(base->c_str(), 0700);
  // Whoever can change these directories could swap the cache for their own.
  if (!is_trusted_dir(*base) || !is_trusted_dir(parent_of(*base))) return -1;
  *path = *base + kCacheDirName + "/";
  mkdir(path->c_str(), 0700);
  Descriptor root(open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  struct statvfs volume {};
  if (root.get() < 0 || fstat(root.get(), &info) != 0 || !is_private_dir(info)) return -1;
  // Libraries on a noexec file system cannot be loaded.
  if (fstatvfs(root.get(), &volume) != 0 || (volume.f_flag & ST_NOEXEC) != 0) return -1;
  return root.release();
}

}  // namespace

bool open_binary_cache(LauncherState& state) {
  if (!has_entries_of(state, kBinaryEntry) || !cacheable_names(state)) return false;
  if (cache_turned_off(state.platform->get_env(kCacheVariable))) return false;
  std::string root_path;
  Descriptor root(open_cache_root(state, &root_path));
  if (root.get() < 0) return false;
  state.cache_root = root_path;
  const std::string link = identity_link(state);
  if (link.empty()) return false;
  const std::string known = read_link_key(root.get(), link);
  if (!known.empty() && open_set(state, root.get(), root_path, known) == SetState::kReady) {
    return true;
  }
  const std::string key = content_key(state);
  if (key.empty()) return false;
  SetState result = open_set(state, root.get(), root_path, key);
  const bool made = result == SetState::kMissing && make_set(state, root.get(), root_path, key);
  if (made) result = open_set(state, root.get(), root_path, key);
  if (result != SetState::kReady) return false;
  write_link(root.get(), link, key);
  if (made) trim_cache(root.get(), key);
  return true;
}
