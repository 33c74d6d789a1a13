#include "launcher/posix_files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

void Descriptor::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool write_all(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Directories nested deeper than this are left (a file tree is at most 64
// names deep); the limit keeps the descriptors and the stack bounded.
constexpr int kRemoveDepth = 128;

void empty_dir_at(int dir, int depth) {
  DIR* listing = fdopendir(dup(dir));
  if (listing == nullptr) return;
  std::vector<std::string> subdirs;
  while (const dirent* item = readdir(listing)) {
    const std::string name = item->d_name;
    struct stat info {};
    if (name == "." || name == ".." ||
        fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      subdirs.push_back(name);
    } else {
      unlinkat(dir, name.c_str(), 0);
    }
  }
  closedir(listing);
  if (depth >= kRemoveDepth) return;
  for (const std::string& name : subdirs) {
    const int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    // A directory a program made read-only is emptied all the same.
    struct stat info {};
    if (fstat(sub, &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU) {
      fchmod(sub, (info.st_mode & 07777) | S_IRWXU);
    }
    empty_dir_at(sub, depth + 1);
    close(sub);
    unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void empty_dir(int dir) { empty_dir_at(dir, 0); }

void remove_tree(int parent, const std::string& name) {
  struct stat info {};
  if (fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    unlinkat(parent, name.c_str(), 0);
    return;
  }
  const int dir = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  if ((info.st_mode & S_IRWXU) != S_IRWXU) fchmod(dir, (info.st_mode & 07777) | S_IRWXU);
  empty_dir_at(dir, 1);
  close(dir);
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

namespace {

// Six characters as mkdtemp gives them.
std::string random_suffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness is what matters here, and O_EXCL keeps it.
    const uint64_t seed = static_cast<uint64_t>(getpid()) * 2654435761u ^
                          static_cast<uint64_t>(std::clock()) ^
                          static_cast<uint64_t>(time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(seed >> (8 * i));
    }
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix.push_back(kLetters[b % (sizeof kLetters - 1)]);
  return suffix;
}

bool trusted_owner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// The rule of the checked walk for one directory; "" when it passes.
std::string judge_dir(const struct stat& info, bool last, LastDir rule, const std::string& path) {
  if (!trusted_owner(info.st_uid)) return path + " belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  const bool sticky = (info.st_mode & S_ISVTX) != 0;
  if (sticky && (!last || rule == LastDir::kMayBeSticky)) return "";
  return path + " is open to other users";
}

std::vector<std::string> split_names(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& name : names) path += "/" + name;
  return path.empty() ? "/" : path;
}

// The checked walk's state: the directory reached, the names that led there
// (none of them a link), and the names still to go, next one last.
class Walk {
 public:
  Walk(const std::string& path, LastDir rule) : rule_(rule) {
    for (const std::string& name : split_names(path)) pending_.insert(pending_.begin(), name);
  }

  int run(std::string* why) {
    if (!start_at_root(why)) return -1;
    int links = 0;
    while (!pending_.empty()) {
      const std::string name = pending_.back();
      pending_.pop_back();
      if (name == ".") continue;
      if (name == "..") {
        // The names walked are no links, so going up is dropping one.
        if (!walked_.empty()) walked_.pop_back();
        for (auto it = walked_.rbegin(); it != walked_.rend(); ++it) pending_.push_back(*it);
        walked_.clear();
        if (!start_at_root(why)) return -1;
        continue;
      }
      Descriptor next = open_name(name, why);
      if (!next.valid()) return -1;
      struct stat info {};
      if (fstat(next.get(), &info) != 0) return fail(why, errno);
      if (S_ISLNK(info.st_mode)) {
        if (++links > 40) return fail(why, ELOOP);
        if (!follow(next.get(), info, name, why)) return -1;
        continue;
      }
      if (!S_ISDIR(info.st_mode)) return fail(why, ENOTDIR);
      walked_.push_back(name);
      const std::string problem = judge_dir(info, pending_.empty(), rule_, joined(walked_));
      if (!problem.empty()) {
        *why = problem;
        return -1;
      }
      dir_ = std::move(next);
    }
    return dir_.release();
  }

 private:
  bool start_at_root(std::string* why) {
    dir_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!dir_.valid() || fstat(dir_.get(), &info) != 0) return fail(why, errno) >= 0;
    const std::string problem = judge_dir(info, pending_.empty(), rule_, "/");
    if (problem.empty()) return true;
    *why = problem;
    return false;
  }

  // Opens `name` in the current directory without following a link; makes
  // it first when the rule says so and the directory is this user's.
  Descriptor open_name(const std::string& name, std::string* why) {
    Descriptor next(openat(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.valid() || errno != ENOENT || !pending_.empty() || rule_ != LastDir::kMake) {
      if (!next.valid()) fail(why, errno);
      return next;
    }
    struct stat here {};
    if (fstat(dir_.get(), &here) != 0 || here.st_uid != geteuid()) {
      // Nothing is made in a directory that is not this user's own.
      fail(why, ENOENT);
      return next;
    }
    if (mkdirat(dir_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      fail(why, errno);
      return next;
    }
    next.reset(openat(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) fail(why, errno);
    return next;
  }

  // Puts the target of link `name` in its place. Only a link of root's or
  // this user's is followed: in a sticky directory anyone may have made one.
  bool follow(int link, const struct stat& info, const std::string& name, std::string* why) {
    std::vector<std::string> here = walked_;
    here.push_back(name);
    if (!trusted_owner(info.st_uid)) {
      *why = joined(here) + " belongs to another user";
      return false;
    }
    std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t n = readlinkat(link, "", target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      return fail(why, n < 0 ? errno : ENAMETOOLONG) >= 0;
    }
    const std::string text(target.data(), static_cast<size_t>(n));
    const std::vector<std::string> names = split_names(text);
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending_.push_back(*it);
    if (!text.empty() && text[0] == '/') {
      walked_.clear();
      return start_at_root(why);
    }
    return true;
  }

  // Sets `why` to the system's reason; returns -1.
  int fail(std::string* why, int error) {
    *why = std::strerror(error);
    return -1;
  }

  LastDir rule_;
  Descriptor dir_;
  std::vector<std::string> walked_;
  std::vector<std::string> pending_;
};

// Reads a file through its own descriptor.
class DescriptorSource : public ByteSource {
 public:
  DescriptorSource(Descriptor fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}

  uint64_t size() const override { return size_; }
  int descriptor() const override { return fd_.get(); }

  bool read_at(uint64_t offset, void* out, size_t length) override {
    if (offset > size_ || length > size_ - offset) return false;
    auto* p = static_cast<unsigned char*>(out);
    while (length > 0) {
      const ssize_t n = pread(fd_.get(), p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  Descriptor fd_;
  uint64_t size_;
};

class PosixCodeDir : public CodeDir {
 public:
  PosixCodeDir(Descriptor dir, std::string path, std::map<std::string, int> held)
      : dir_(std::move(dir)), path_(std::move(path)) {
    for (auto& [name, fd] : held) held_.emplace(name, Descriptor(fd));
  }

  bool has_file(const std::string& name) override { return held(name) >= 0; }

  void* load_library(const std::string& name, std::string* reason) override {
    const int fd = held(name);
    if (fd < 0) {
      *reason = name + ": not a file that only root or this user can change";
      return nullptr;
    }
    // The name in /proc stands for the open file itself. It stays open until
    // the run ends: the loader knows libraries by the name they were loaded
    // under, so a number used again would pass for the library before.
    const std::string alias = "/proc/self/fd/" + std::to_string(fd);
    void* library = dlopen(alias.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
      const char* text = dlerror();
      *reason = text ? text : "";
      // The loader names the file by its alias; the user knows it by its path.
      if (reason->compare(0, alias.size() + 1, alias + ":") == 0) {
        reason->replace(0, alias.size(), path_ + name);
      }
    }
    return library;
  }

  std::string file_alias(const std::string& name) override {
    const int fd = held(name);
    return fd < 0 ? "" : "/proc/self/fd/" + std::to_string(fd);
  }

  std::unique_ptr<ByteSource> open_read(const std::string& name) override {
    Descriptor fd = open_checked_file(name);
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0) return nullptr;
    return std::make_unique<DescriptorSource>(std::move(fd), static_cast<uint64_t>(info.st_size));
  }

  bool write_file(const std::string& name, const Bytes& data) override {
    std::string temp;
    Descriptor out(make_unique_entry(dir_.get(), ".zok-", false, 0400, &temp));
    if (!out.valid()) return false;
    const bool ok = write_all(out.get(), data.data(), data.size()) && close(out.release()) == 0 &&
                    renameat(dir_.get(), temp.c_str(), dir_.get(), name.c_str()) == 0;
    if (!ok) unlinkat(dir_.get(), temp.c_str(), 0);
    return ok;
  }

 private:
  // Returns the descriptor of file `name`, opened and checked now or before.
  int held(const std::string& name) {
    auto it = held_.find(name);
    if (it != held_.end()) return it->second.get();
    Descriptor fd = open_checked_file(name);
    if (!fd.valid()) return -1;
    return held_.emplace(name, std::move(fd)).first->second.get();
  }

  // Non-blocking: a FIFO in the directory must not hold the run up.
  Descriptor open_checked_file(const std::string& name) {
    Descriptor fd(openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !trusted_owner(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Descriptor();
    }
    return fd;
  }

  Descriptor dir_;
  std::string path_;
  std::map<std::string, Descriptor> held_;
};

}  // namespace

int make_unique_entry(int parent, const std::string& prefix, bool directory, mode_t mode,
                      std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = prefix + random_suffix();
    if (directory) {
      if (mkdirat(parent, name->c_str(), 0700) == 0) return 0;
    } else {
      const int fd = openat(parent, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int open_checked_dir(const std::string& path, LastDir last, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = path + ": not an absolute path";
    return -1;
  }
  return Walk(path, last).run(why);
}

std::unique_ptr<CodeDir> make_code_dir(Descriptor dir, const std::string& path,
                                       std::map<std::string, int> held) {
  return std::make_unique<PosixCodeDir>(std::move(dir), path, std::move(held));
}
