#ifndef ZOK_LAUNCHER_CACHE_H_
#define ZOK_LAUNCHER_CACHE_H_

// The per-user cache of packages' binaries.
//
// Layout of <cache>/zok/ (mode 0700, the user's own):
//   <key>/        one complete set: every file entry of a package (its
//                 binaries, and its module archive when the package stores
//                 it compressed), unpacked, its file tree as a directory
//                 when it has one (file_tree.h), ".files", what the set's
//                 files were when it was made, and ".tree", what the tree's
//                 were
//   new-XXXXXX/   a set being written; renamed to <key> once complete, so a
//                 half-written set never has a key's name
//   x-<id>        a symbolic link to <key>: the key of an executable file
//                 known by its identity, so that later starts need not read
//                 the package to find its key
// The key is a digest of the package's file entries (names, lengths and
// bytes as stored), so programs that carry the same binaries share one set.
// A set's modification time is its last use; every run that uses a set holds
// a shared lock on its directory, and a set is removed only under an
// exclusive one.
//
// The decisions live in cache.cc and reach the file system only through
// CacheDisk and the CacheDir handles it gives out, so that tests can run them
// against a fake; cache_posix.cc is the real one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/byte_source.h"

class CodeDir;
struct FileTree;
struct LauncherState;

/// Environment variable that turns the binary cache off ("off" or "0").
extern const char kCacheVariable[];
/// Directory of the cache inside the user's cache directory.
extern const char kCacheDirName[];
/// Sets unused this long (by any program) are removed.
constexpr int64_t kCacheUnusedSeconds = 14 * 24 * 3600;
/// Beyond this many bytes, the sets used longest ago are removed.
constexpr uint64_t kCacheMaxBytes = uint64_t{512} << 20;
/// A staging directory this old belongs to a run that was killed.
constexpr int64_t kStaleStagingSeconds = 600;

/// A 128-bit digest of bytes, fed piece by piece. Not a cryptographic hash:
/// it tells packages apart for a cache that only its owner can write.
class ContentHash {
 public:
  ContentHash();
  void update(const void* data, size_t length);
  void update_number(uint64_t value);
  /// The digest as 32 lowercase hex digits.
  std::string hex();

 private:
  void stripe(const unsigned char* p);
  uint64_t lanes_[4];
  unsigned char pending_[32];
  size_t pending_length_ = 0;
  uint64_t total_ = 0;
};

/// What a file in the cache is now, as the system reports it (links are
/// never followed).
struct CacheFileFacts {
  bool regular = false;           ///< a regular file
  bool ours = false;              ///< owned by this user
  bool others_may_write = false;  ///< group or world write permission
  uint64_t size = 0;
  uint64_t inode = 0;
  /// The change time, which any change of the file's bytes moves and which
  /// no one but the system sets.
  int64_t change_seconds = 0;
  int64_t change_nanoseconds = 0;
};

/// One name in a cache directory.
struct CacheItem {
  enum class Kind { kDirectory, kLink, kOther };
  std::string name;
  Kind kind = Kind::kOther;
  int64_t modified = 0;  ///< modification time, in seconds
};

/// A directory of the cache held open. Every name is looked up in it, never
/// through a path, so it stays the directory that was checked. A lock taken
/// on it is held until the handle goes.
class CacheDir {
 public:
  virtual ~CacheDir() = default;

  /// True when it is this user's, no one else may enter or change it, and it
  /// has not been removed.
  virtual bool is_private() = 0;
  /// True when it has been removed (by a run that cleaned it up while this
  /// one waited for its lock).
  virtual bool removed() = 0;
  /// Its modification time, in seconds: for a set, its last use.
  virtual int64_t modified() = 0;
  /// Sets its modification time to now.
  virtual void touch() = 0;
  /// False when its file system refuses to run code from it (noexec).
  virtual bool allows_code() = 0;
  /// Takes a shared lock, waiting while another run holds an exclusive one.
  virtual bool lock_shared() = 0;
  /// Takes an exclusive lock if no other run holds any; never waits.
  virtual bool try_lock_exclusive() = 0;

  /// Every name in it but "." and "..".
  virtual std::vector<CacheItem> list() = 0;
  /// The disk space its regular files take, those of its file tree too.
  virtual uint64_t file_bytes() = 0;
  /// Opens directory `name` in it (never through a link); nullptr when there
  /// is none, with `missing` telling whether nothing has that name.
  virtual std::unique_ptr<CacheDir> open_dir(const std::string& name, bool* missing) = 0;
  /// Makes directory `name` (mode 0700) in it and opens it.
  virtual std::unique_ptr<CacheDir> make_dir(const std::string& name) = 0;
  /// Makes a new directory (mode 0700) named `prefix` plus six characters,
  /// sets `name` and opens it.
  virtual std::unique_ptr<CacheDir> make_unique_dir(const std::string& prefix,
                                                    std::string* name) = 0;
  /// Renames directory `from` to `to`. kTaken when `to` is a directory that
  /// is not empty (another run renamed its set into place first).
  enum class Renamed { kDone, kTaken, kFailed };
  virtual Renamed rename_dir(const std::string& from, const std::string& to) = 0;
  /// Removes everything in it (directories with what they hold).
  virtual void empty() = 0;
  /// Removes the empty directory `name`.
  virtual void remove_dir(const std::string& name) = 0;
  /// Removes `name`, which is not a directory.
  virtual void remove(const std::string& name) = 0;

  /// The target of symbolic link `name`, or "" when it is none.
  virtual std::string read_link(const std::string& name) = 0;
  /// Makes `name` a symbolic link to `target`, replacing it at once.
  virtual void write_link(const std::string& name, const std::string& target) = 0;
  /// Reads file `name`, a regular file of this user's of at most 16 MiB (a
  /// large tree's manifest).
  virtual bool read_file(const std::string& name, std::string* text) = 0;
  /// Creates file `name`, which must not exist yet, holding `data`: read-only,
  /// and runnable when `runnable`. False (with the file perhaps half written)
  /// on any failure.
  virtual bool write_file(const std::string& name, const Bytes& data, bool runnable) = 0;
  /// Creates file `name` as write_file does, to be written piece by piece
  /// (from several threads at once); nullptr when it cannot be made. A file
  /// whose writing failed stays half written: the caller removes it.
  virtual std::unique_ptr<OutputFile> create_file(const std::string& name, bool runnable) = 0;
  /// As write_file (runnable), holding `length` bytes of `source` from
  /// `offset`: copied in the kernel where it can be.
  virtual bool copy_file(const std::string& name, ByteSource& source, uint64_t offset,
                         uint64_t length) = 0;

  /// Writes file tree `tree` (read from `data`) as new directory `name`, as
  /// write_file_tree does (file_tree.h), and sets `manifest`. False, with
  /// nothing of it left, on any failure.
  virtual bool write_tree(const std::string& name, const Bytes& data, const FileTree& tree,
                          std::string* manifest) = 0;
  /// True when directory `name` holds the files of `manifest` as they were
  /// written (check_file_tree in file_tree.h).
  virtual bool check_tree(const std::string& name, const std::string& manifest) = 0;

  /// Opens file `name` (never through a link) and keeps it open; returns
  /// what it is now, or nullopt when there is none.
  virtual std::optional<CacheFileFacts> hold_file(const std::string& name) = 0;
  /// Gives this directory, whose path is `path`, up as the run's work
  /// directory, with its lock and the files it holds: those are loaded as
  /// they were when held.
  virtual std::unique_ptr<CodeDir> into_code_dir(const std::string& path) = 0;
};

/// Whose a directory is, for choosing where the cache lies.
enum class DirOwner { kMissing, kUser, kOther };

/// What the binary cache asks of the operating system.
class CacheDisk {
 public:
  virtual ~CacheDisk() = default;

  /// This user's home directory as the password database gives it, or
  /// nullopt when it has none.
  virtual std::optional<std::string> user_home() = 0;
  /// Whose directory `path` is (links followed); nothing more is checked.
  virtual DirOwner owner(const std::string& path) = 0;
  /// Opens directory `path`, which must end in "/", making it (mode 0700)
  /// when it is missing and the directory above it is this user's. Every
  /// directory on the way is checked (see open_checked_dir in
  /// posix_files.h); nullptr when one fails.
  virtual std::unique_ptr<CacheDir> open_base(const std::string& path) = 0;

  /// The time now, in seconds.
  virtual int64_t now() = 0;
  /// Numbers that change whenever the file behind `file` is changed or
  /// replaced (device, inode, size, times); empty when there are none.
  virtual std::vector<uint64_t> identity(const ByteSource& file) = 0;
  /// Feeds `length` bytes of `source` from `offset` to `hash`; false when
  /// they cannot be read.
  virtual bool feed(ByteSource& source, uint64_t offset, uint64_t length, ContentHash* hash) = 0;
};

/// The cache's file system on this machine.
CacheDisk& system_cache_disk();

/// Given $XDG_CACHE_HOME and the home directory, returns the places the
/// user's cache directory may be, first choice first, each ending in "/":
/// $XDG_CACHE_HOME when absolute, then <home>/.cache/ when absolute.
std::vector<std::string> cache_dir_candidates(const std::optional<std::string>& xdg_cache_home,
                                              const std::optional<std::string>& home);

/// True when the value of kCacheVariable turns the cache off.
bool cache_turned_off(const std::optional<std::string>& value);

/// Makes this package's binaries ready in the user's cache, or finds them
/// there from an earlier run, checked to be complete and the package's own.
/// The cache lies in a directory of the user's own: $XDG_CACHE_HOME when it
/// is this user's, else ~/.cache, where ~ is $HOME when that is this user's
/// directory and the home the password database gives when it is another's
/// (nothing is ever made in a directory of another user's). Returns
/// true with state.work_dir set to the set's directory and state.work_dir_files
/// holding it (and its shared lock); false (having shown nothing) when the
/// cache is off or cannot be used here, so the caller extracts for this run
/// alone.
bool open_binary_cache(LauncherState& state);

#endif  // ZOK_LAUNCHER_CACHE_H_
