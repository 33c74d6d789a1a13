#ifndef ZOK_LAUNCHER_POSIX_FILES_H_
#define ZOK_LAUNCHER_POSIX_FILES_H_

// File-system helpers that the Linux platform and the binary cache share:
// descriptors, whole reads and writes, directories emptied and made, and the
// checked walk by which every directory that will supply code is opened.

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "launcher/platform.h"

/// An open descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

/// Writes all `length` bytes to `fd`, retrying after signals. False on any
/// failure, with errno set (ENOSPC when the system wrote nothing and said
/// nothing: the disk is full).
bool write_all(int fd, const void* data, size_t length);

/// Removes everything inside directory `dir`: files, links (never followed)
/// and directories with what they hold. Failures are ignored.
void empty_dir(int dir);

/// Removes `name` inside directory `parent` with everything it holds; a link
/// is removed itself, never followed. Failures are ignored.
void remove_tree(int parent, const std::string& name);

/// Makes a new entry named `prefix` plus six letters and digits in directory
/// `parent`: a directory of mode 0700 (`directory`), else a file opened for
/// writing with mode `mode`. Returns the file's descriptor (0 for a
/// directory) and sets `name`, or -1 with errno set.
int make_unique_entry(int parent, const std::string& prefix, bool directory, mode_t mode,
                      std::string* name);

/// How the checked walk treats the directory it ends at.
enum class LastDir {
  kStrict,      ///< changeable by root and this user alone, like every other one
  kMayBeSticky, ///< also a sticky directory open to others (a parent such as /tmp)
  kMake,        ///< as kStrict, and made (mode 0700) when missing in a directory of this user's
};

/// Opens directory `path` (absolute) one name at a time from "/", each
/// directory checked before the next name is looked up in it, as OpenSSH
/// checks the path of a key file: owned by root or this user and writable by
/// no one else. A sticky directory on the way may be open to others: they can
/// add names to it but not move the ones of root or this user, which are all
/// the walk goes through. Symbolic links are followed when root or this user
/// made them. Returns an O_PATH descriptor, or -1 with the reason in `why`
/// ("/srv is open to other users", "/home/ann belongs to another user").
int open_checked_dir(const std::string& path, LastDir last, std::string* why);

/// A directory opened by the checked walk (or a cache set) as a CodeDir: its
/// files are opened through `dir` and loaded through their own descriptors;
/// the files in `held` (name to descriptor) were opened and checked already
/// and are loaded as they were then. `path` (ending in "/") names it in
/// messages. Takes over every descriptor.
std::unique_ptr<CodeDir> make_code_dir(Descriptor dir, const std::string& path,
                                       std::map<std::string, int> held);

#endif  // ZOK_LAUNCHER_POSIX_FILES_H_
