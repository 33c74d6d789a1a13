// The binary cache's file system on Linux: directories held open as
// descriptors, every name looked up in the directory it belongs to.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <vector>

#include "launcher/cache.h"
#include "launcher/file_tree.h"
#include "launcher/posix_files.h"

namespace {

// One MiB, the most that feed() and copy_file() read into memory at a time when they have to go
// through a buffer.
constexpr size_t kChunk = 1 << 20;

// A file written with pwrite, which several threads may do at once: no
// mapping to fault in page by page, and a disk that fills up fails a write
// instead of ending the run with SIGBUS.
class PosixOutputFile : public OutputFile {
 public:
  explicit PosixOutputFile(Descriptor fd) : fd_(std::move(fd)) {}

  // pwrite takes its offset with each call and leaves the descriptor's own position alone, so
  // threads writing separate ranges do not disturb one another. It may write less than asked,
  // hence the loop.
  bool write_at(uint64_t offset, const void* data, size_t length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
      const ssize_t n = pwrite(fd_.get(), p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = ENOSPC;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  // Some file systems report a failed write only at close, so its result counts. release() gives
  // the descriptor up first, so that fd_ does not close it again.
  bool finish() override { return fd_.valid() && close(fd_.release()) == 0; }

 private:
  Descriptor fd_;
};

// The disk space the regular files in directory `dir` and below it take; no
// link is followed.
uint64_t bytes_below(int dir, int depth) {
  uint64_t total = 0;
  DIR* listing = fdopendir(dup(dir));
  if (listing == nullptr) return 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    struct stat info {};
    if (name == "." || name == ".." ||
        fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // st_blocks counts units of 512 bytes whatever the block size of the disk: a one-byte file on
    // 4 KiB blocks has 8 of them and counts as 4096.
    if (S_ISREG(info.st_mode)) total += static_cast<uint64_t>(info.st_blocks) * 512;
    // Each level keeps descriptors open while it descends, so the depth is bounded: files 64
    // directories below the first still count, deeper ones do not.
    if (!S_ISDIR(info.st_mode) || depth >= 64) continue;
    Descriptor sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) total += bytes_below(sub.get(), depth + 1);
  }
  closedir(listing);
  return total;
}

// fd_ is the base of the lookups and also carries the lock. flock belongs to the open directory,
// not to its name, so handle and lock outlast the rename from staging name to key.
class PosixCacheDir : public CacheDir {
 public:
  explicit PosixCacheDir(Descriptor fd) : fd_(std::move(fd)) {}
  ~PosixCacheDir() override {
    for (auto& [name, fd] : held_) close(fd);
  }
  PosixCacheDir(const PosixCacheDir&) = delete;
  PosixCacheDir& operator=(const PosixCacheDir&) = delete;

  // An open directory can still be queried after its removal, hence the link count. The mask 077
  // covers the rights of group and others: 0700 leaves 0 and passes, 0750 leaves 050 and does not.
  bool is_private() override {
    struct stat info {};
    return fstat(fd_.get(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 077) == 0 && info.st_nlink > 0;
  }

  bool removed() override {
    struct stat info {};
    return fstat(fd_.get(), &info) == 0 && info.st_nlink == 0;
  }

  int64_t modified() override {
    struct stat info {};
    return fstat(fd_.get(), &info) == 0 ? static_cast<int64_t>(info.st_mtim.tv_sec) : 0;
  }

  void touch() override { futimens(fd_.get(), nullptr); }

  bool allows_code() override {
    struct statvfs volume {};
    return fstatvfs(fd_.get(), &volume) == 0 && (volume.f_flag & ST_NOEXEC) == 0;
  }

  bool lock_shared() override {
    while (flock(fd_.get(), LOCK_SH) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  // A second handle opened by this same process competes like another run's. On a handle that
  // already holds the shared lock this is a conversion, which is not atomic: a failed try can lose
  // the shared lock.
  bool try_lock_exclusive() override { return flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }

  std::vector<CacheItem> list() override {
    std::vector<CacheItem> items;
    DIR* listing = fdopendir(dup(fd_.get()));
    if (listing == nullptr) return items;
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      struct stat info {};
      if (name == "." || name == ".." ||
          fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      CacheItem item;
      item.name = name;
      item.kind = S_ISDIR(info.st_mode)   ? CacheItem::Kind::kDirectory
                  : S_ISLNK(info.st_mode) ? CacheItem::Kind::kLink
                                          : CacheItem::Kind::kOther;
      item.modified = static_cast<int64_t>(info.st_mtim.tv_sec);
      items.push_back(item);
    }
    closedir(listing);
    return items;
  }

  uint64_t file_bytes() override { return bytes_below(fd_.get(), 0); }

  std::unique_ptr<CacheDir> open_dir(const std::string& name, bool* missing) override {
    // A link or a plain file under that name fails with an error other than ENOENT, so `missing`
    // stays false and the caller can tell a free name from a taken one.
    Descriptor fd(openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    *missing = !fd.valid() && errno == ENOENT;
    if (!fd.valid()) return nullptr;
    return std::make_unique<PosixCacheDir>(std::move(fd));
  }

  std::unique_ptr<CacheDir> make_dir(const std::string& name) override {
    // EEXIST is no failure, since another run may have made the directory a moment ago. It keeps
    // the mode it had, though, which is for is_private() to judge.
    if (mkdirat(fd_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return nullptr;
    bool missing = false;
    return open_dir(name, &missing);
  }

  std::unique_ptr<CacheDir> make_unique_dir(const std::string& prefix, std::string* name) override {
    if (make_unique_entry(fd_.get(), prefix, true, 0700, name) < 0) return nullptr;
    bool missing = false;
    return open_dir(*name, &missing);
  }

  Renamed rename_dir(const std::string& from, const std::string& to) override {
    if (renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0) return Renamed::kDone;
    // rename replaces an empty directory but not one with files in it, and POSIX allows either
    // error for that. When two runs finish the same key, the second gets kTaken.
    return errno == ENOTEMPTY || errno == EEXIST ? Renamed::kTaken : Renamed::kFailed;
  }

  void empty() override { empty_dir(fd_.get()); }
  void remove_dir(const std::string& name) override {
    unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR);
  }
  void remove(const std::string& name) override { unlinkat(fd_.get(), name.c_str(), 0); }

  std::string read_link(const std::string& name) override {
    char target[256];
    const ssize_t n = readlinkat(fd_.get(), name.c_str(), target, sizeof target);
    // readlinkat cuts a long target without saying so and adds no terminating zero. A result that
    // fills all 256 bytes may have been cut, so it counts as no link.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
    return std::string(target, static_cast<size_t>(n));
  }

  void write_link(const std::string& name, const std::string& target) override {
    // symlinkat cannot replace a name, but renameat does so in one step, so a reader finds the old
    // link or the new one. Process 4242 makes link x-1 as x-1.4242 first.
    const std::string temp = name + "." + std::to_string(getpid());
    // A killed process with the same number may have left this name, and symlinkat would fail on
    // it.
    unlinkat(fd_.get(), temp.c_str(), 0);
    if (symlinkat(target.c_str(), fd_.get(), temp.c_str()) != 0) return;
    if (renameat(fd_.get(), temp.c_str(), fd_.get(), name.c_str()) != 0) {
      unlinkat(fd_.get(), temp.c_str(), 0);
    }
  }

  bool read_file(const std::string& name, std::string* text) override {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is
    // checked on the open file, which no one can swap for another afterwards.
    Descriptor fd(openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid() || info.st_size > (16 << 20)) {
      return false;
    }
    text->assign(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text->size()) {
      const ssize_t n = read(fd.get(), &(*text)[done], text->size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file is now shorter than fstat said; `text` is incomplete and must not be
      // used.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool write_file(const std::string& name, const Bytes& data, bool runnable) override {
    Descriptor out(create(name, runnable));
    return out.valid() && write_all(out.get(), data.data(), data.size()) &&
           close(out.release()) == 0;
  }

  std::unique_ptr<OutputFile> create_file(const std::string& name, bool runnable) override {
    Descriptor fd(create(name, runnable));
    if (!fd.valid()) return nullptr;
    return std::make_unique<PosixOutputFile>(std::move(fd));
  }

  bool copy_file(const std::string& name, ByteSource& source, uint64_t offset,
                 uint64_t length) override {
    Descriptor out(create(name, true));
    if (!out.valid()) return false;
    const int in = source.descriptor();
    // The kernel advances `at` and leaves the source's own position alone, so the loop below can
    // take over at any point. With offset 4096 and length 3 MiB, a kernel copy that stops after 1
    // MiB leaves `at` at 1052672 and 2 MiB to read in two pieces.
    off64_t at = static_cast<off64_t>(offset);
    uint64_t left = length;
    while (in >= 0 && left > 0) {
      const ssize_t n = copy_file_range(in, &at, out.get(), nullptr, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left -= static_cast<uint64_t>(n);
    }
    // Where the kernel cannot copy (another file system, an old kernel).
    std::vector<unsigned char> buffer(left > 0 ? kChunk : 0);
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, left));
      if (!source.read_at(static_cast<uint64_t>(at), buffer.data(), n) ||
          !write_all(out.get(), buffer.data(), n)) {
        return false;
      }
      at += static_cast<off64_t>(n);
      left -= n;
    }
    return close(out.release()) == 0;
  }

  bool write_tree(const std::string& name, const Bytes& data, const FileTree& tree,
                  std::string* manifest) override {
    std::string why;
    return write_file_tree(fd_.get(), name, data, tree, manifest, &why);
  }

  bool check_tree(const std::string& name, const std::string& manifest) override {
    return check_file_tree(fd_.get(), name, manifest);
  }

  std::optional<CacheFileFacts> hold_file(const std::string& name) override {
    // The facts come from the very descriptor that is kept, so a file put under this name later
    // does not change what was checked or what is loaded.
    Descriptor fd(openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0) return std::nullopt;
    CacheFileFacts facts;
    facts.regular = S_ISREG(info.st_mode);
    facts.ours = info.st_uid == geteuid();
    facts.others_may_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    facts.size = static_cast<uint64_t>(info.st_size);
    facts.inode = static_cast<uint64_t>(info.st_ino);
    facts.change_seconds = static_cast<int64_t>(info.st_ctim.tv_sec);
    facts.change_nanoseconds = static_cast<int64_t>(info.st_ctim.tv_nsec);
    auto it = held_.find(name);
    if (it != held_.end()) close(it->second);
    held_[name] = fd.release();
    return facts;
  }

  std::unique_ptr<CodeDir> into_code_dir(const std::string& path) override {
    std::map<std::string, int> held;
    // The swap empties held_, so the destructor closes none of the descriptors handed on. fd_ is
    // moved out as well, lock included: this handle must not be used afterwards.
    held.swap(held_);
    return make_code_dir(std::move(fd_), path, std::move(held));
  }

 private:
  // Read-only: the files are loaded, never written again.
  int create(const std::string& name, bool runnable) {
    // O_EXCL refuses a name that exists, even a link that leads nowhere. Permissions are checked
    // at opening, so this descriptor can write to a file whose mode is read-only.
    return openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  runnable ? 0500 : 0400);
  }

  Descriptor fd_;
  std::map<std::string, int> held_;
};

class PosixCacheDisk : public CacheDisk {
 public:
  std::optional<std::string> user_home() override {
    // The strings of `entry` lie in this buffer, so the directory is copied out before it goes. An
    // entry too large for it counts as no home.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  }

  DirOwner owner(const std::string& path) override {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      // Another error, such as a directory on the way that may not be searched, leaves the owner
      // unknown and counts as someone else's.
      return errno == ENOENT ? DirOwner::kMissing : DirOwner::kOther;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() ? DirOwner::kUser : DirOwner::kOther;
  }

  std::unique_ptr<CacheDir> open_base(const std::string& path) override {
    std::string why;
    Descriptor walked(open_checked_dir(path, LastDir::kMake, &why));
    if (!walked.valid()) return nullptr;
    // Opening "." from the checked descriptor reaches that same directory without walking the path
    // again, and gives a handle opened for reading, which listing needs.
    Descriptor fd(openat(walked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    return std::make_unique<PosixCacheDir>(std::move(fd));
  }

  int64_t now() override { return static_cast<int64_t>(std::time(nullptr)); }

  std::vector<uint64_t> identity(const ByteSource& file) override {
    struct stat info {};
    const int fd = file.descriptor();
    if (fd < 0 || fstat(fd, &info) != 0) return {};
    return {uint64_t(info.st_dev),        uint64_t(info.st_ino),
            uint64_t(info.st_size),       uint64_t(info.st_mtim.tv_sec),
            uint64_t(info.st_mtim.tv_nsec), uint64_t(info.st_ctim.tv_sec),
            uint64_t(info.st_ctim.tv_nsec)};
  }

  // Read in place from a mapping of the file where it is one.
  bool feed(ByteSource& source, uint64_t offset, uint64_t length, ContentHash* hash) override {
    const int fd = source.descriptor();
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap needs an offset at a page boundary. For offset 10000 and pages of 4096, base is 8192:
    // the mapping is 1808 bytes longer than asked and hashing starts 1808 bytes into it.
    const uint64_t base = offset / page * page;
    // A mapping of length zero is an error, so an empty range goes to the loop below, which does
    // nothing and returns true.
    void* map = length == 0 || fd < 0 ? MAP_FAILED
                                      : mmap(nullptr, offset - base + length, PROT_READ,
                                             MAP_PRIVATE | MAP_POPULATE, fd,
                                             static_cast<off_t>(base));
    if (map != MAP_FAILED) {
      hash->update(static_cast<const unsigned char*>(map) + (offset - base), length);
      munmap(map, offset - base + length);
      return true;
    }
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(kChunk, length)));
    for (uint64_t done = 0; done < length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, length - done));
      if (!source.read_at(offset + done, buffer.data(), n)) return false;
      hash->update(buffer.data(), n);
      done += n;
    }
    return true;
  }
};

}  // namespace

CacheDisk& system_cache_disk() {
  // Made on first use, which C++ guards against two threads at once, and never deleted, so code
  // that runs during exit can still use it.
  static PosixCacheDisk* disk = new PosixCacheDisk;
  return *disk;
}
