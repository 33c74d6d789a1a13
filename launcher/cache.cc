// The decisions of the binary cache: where it lies, which set a package
// uses, when a set is damaged or made, and what goes when it grows old or
// large. Every file-system step goes through CacheDisk (cache.h).

#include "launcher/cache.h"

#include <algorithm>
#include <cstring>

#include "launcher/entry_reader.h"
#include "launcher/file_tree.h"
#include "launcher/launcher_state.h"
#include "launcher/package.h"
#include "launcher/paths.h"
#include "launcher/platform.h"

const char kCacheVariable[] = "ZOK_CACHE";
const char kCacheDirName[] = "zok";

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;

uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t mix_lane(uint64_t acc, uint64_t input) {
  acc += input * kPrime2;
  return rotl(acc, 31) * kPrime1;
}

uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  return h ^ (h >> 32);
}

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void append_hex(std::string* out, uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out->push_back(kDigits[(v >> shift) & 15]);
}

bool absolute(const std::optional<std::string>& path) {
  return path && !path->empty() && path->front() == '/';
}

std::string with_slash(std::string dir) {
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

}  // namespace

ContentHash::ContentHash()
    : lanes_{kPrime1 + kPrime2, kPrime2, 0, 0ULL - kPrime1} {}

void ContentHash::stripe(const unsigned char* p) {
  for (int i = 0; i < 4; ++i) lanes_[i] = mix_lane(lanes_[i], load64(p + 8 * i));
}

void ContentHash::update(const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += length;
  if (pending_length_ > 0) {
    const size_t take = length < 32 - pending_length_ ? length : 32 - pending_length_;
    std::memcpy(pending_ + pending_length_, p, take);
    pending_length_ += take;
    p += take;
    length -= take;
    if (pending_length_ < 32) return;
    stripe(pending_);
    pending_length_ = 0;
  }
  for (; length >= 32; p += 32, length -= 32) stripe(p);
  std::memcpy(pending_, p, length);
  pending_length_ = length;
}

void ContentHash::update_number(uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  update(bytes, 8);
}

std::string ContentHash::hex() {
  // The tail and the length go into one last stripe, so that inputs that
  // differ only in trailing zero bytes differ.
  unsigned char last[32] = {};
  std::memcpy(last, pending_, pending_length_);
  stripe(last);
  const uint64_t a = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) +
                     rotl(lanes_[3], 18) + total_ * kPrime4;
  const uint64_t b = (lanes_[0] * kPrime3) ^ rotl(lanes_[1] * kPrime4, 23) ^
                     rotl(lanes_[2] * kPrime1, 41) ^ (lanes_[3] + total_);
  std::string out;
  append_hex(&out, avalanche(a));
  append_hex(&out, avalanche(b ^ a));
  return out;
}

std::vector<std::string> cache_dir_candidates(const std::optional<std::string>& xdg_cache_home,
                                              const std::optional<std::string>& home) {
  std::vector<std::string> candidates;
  // As the XDG rules say: a relative value is ignored.
  if (absolute(xdg_cache_home)) candidates.push_back(with_slash(*xdg_cache_home));
  if (absolute(home)) candidates.push_back(with_slash(*home) + ".cache/");
  return candidates;
}

bool cache_turned_off(const std::optional<std::string>& value) {
  return value && (*value == "off" || *value == "0");
}

namespace {

const char kManifestName[] = ".files";
const char kTreeManifestName[] = ".tree";
const char kStagingPrefix[] = "new-";
const char kLinkPrefix[] = "x-";
constexpr size_t kKeyLength = 32;
// A set's last use is recorded at most this often (a write on every start
// would cost more than it tells).
constexpr int64_t kTouchSeconds = 3600;

bool is_key(const std::string& name) {
  return name.size() == kKeyLength &&
         name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash + 1);
}

// Names the cache can hold: plain file names, none of its own.
bool cacheable_names(std::vector<TocEntry> entries, const std::optional<TocEntry>& tree) {
  if (tree) entries.push_back(*tree);
  for (const TocEntry& entry : entries) {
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

// Returns the package's key, or "" when its bytes cannot be read.
std::string content_key(const LauncherState& state, CacheDisk& disk) {
  ContentHash hash;
  hash.update_number(state.trailer.python_version);
  for (const TocEntry& entry : file_entries(state)) {
    uint64_t start = 0;
    if (!stored_range(state, entry, &start)) return "";
    // Binaries hash as they did before archives came into the cache too, so
    // the sets of packages made before stay theirs.
    if (entry.type_code != kBinaryEntry) hash.update_number(uint64_t{0} + entry.type_code);
    hash.update(entry.name.c_str(), entry.name.size() + 1);
    hash.update_number(entry.compression_flag);
    hash.update_number(entry.unpacked_length);
    hash.update_number(entry.stored_length);
    if (!disk.feed(*state.package, start, entry.stored_length, &hash)) return "";
  }
  // After the file entries, so that a package without a tree keeps its key.
  if (const std::optional<TocEntry> tree = file_tree_entry(state)) {
    uint64_t start = 0;
    if (!stored_range(state, *tree, &start)) return "";
    hash.update_number(uint64_t{0} + tree->type_code);
    hash.update(tree->name.c_str(), tree->name.size() + 1);
    hash.update_number(tree->compression_flag);
    hash.update_number(tree->unpacked_length);
    hash.update_number(tree->stored_length);
    if (!disk.feed(*state.package, start, tree->stored_length, &hash)) return "";
  }
  return hash.hex();
}

// Returns the name of the key link of the executable file as it is now, or "".
std::string identity_link(const LauncherState& state, CacheDisk& disk) {
  const std::vector<uint64_t> identity = disk.identity(*state.package);
  if (identity.empty()) return "";
  ContentHash hash;
  for (uint64_t value : identity) hash.update_number(value);
  hash.update_number(state.package_start);
  return kLinkPrefix + hash.hex();
}

std::string read_link_key(CacheDir& root, const std::string& link) {
  const std::string key = root.read_link(link);
  return is_key(key) ? key : "";
}

// What the manifest says of the files of a set as they are now: one line per
// file entry, in TOC order; "" when a file is missing, not a regular file of
// ours that only we can change, or not of the entry's length. The files stay
// held, so that they are loaded (and the archive read) as they were described.
std::string describe_files(const LauncherState& state, CacheDir& dir) {
  std::string text;
  for (const TocEntry& entry : file_entries(state)) {
    const std::optional<CacheFileFacts> file = dir.hold_file(entry.name);
    if (!file || !file->regular || !file->ours || file->others_may_write ||
        file->size != entry.unpacked_length) {
      return "";
    }
    text += std::to_string(file->size) + " " + std::to_string(file->inode) + " " +
            std::to_string(file->change_seconds) + "." +
            std::to_string(file->change_nanoseconds) + " " + entry.name + "\n";
  }
  return text;
}

bool runnable(const TocEntry& entry) { return entry.type_code == kBinaryEntry; }

// Writes every file entry into `dir`: stored ones copied, the others
// unpacked all at once (their frames decoded side by side, each written to
// its place in its file as soon as it is made). False, having shown nothing,
// at the first that fails: a damaged entry is reported by the extracting run
// that follows, and never cached.
bool write_entries(const LauncherState& state, CacheDir& dir) {
  std::vector<TocEntry> packed;
  for (const TocEntry& entry : file_entries(state)) {
    if (entry_codec(state, entry) != Codec::kStored) {
      packed.push_back(entry);
      continue;
    }
    uint64_t start = 0;
    if (!stored_range(state, entry, &start) ||
        !dir.copy_file(entry.name, *state.package, start, entry.stored_length)) {
      return false;
    }
  }
  std::vector<std::unique_ptr<OutputFile>> files;
  for (const TocEntry& entry : packed) {
    if (!unpacked_length_possible(state, entry)) return false;
    files.push_back(dir.create_file(entry.name, runnable(entry)));
    if (!files.back()) return false;
  }
  const UnpackSink sink = [&files](size_t index, uint64_t offset, const unsigned char* data,
                                   size_t length) {
    return files[index]->write_at(offset, data, length);
  };
  Messages ignored;
  if (!packed.empty() && unpack_entries_into(state, packed, sink, &ignored) >= 0) return false;
  for (const std::unique_ptr<OutputFile>& file : files) {
    if (!file->finish()) return false;
  }
  return true;
}

// Writes the package's file tree into `dir` with its manifest beside it.
// True when there is none; false, having shown nothing, when it cannot be
// read or written: the extracting run that follows says why.
bool write_tree_of(const LauncherState& state, CacheDir& dir) {
  const std::optional<TocEntry> entry = file_tree_entry(state);
  if (!entry) return true;
  std::vector<Bytes> data;
  Messages ignored;
  FileTree tree;
  std::string manifest;
  return unpack_entries(state, {*entry}, &data, &ignored) < 0 &&
         parse_file_tree(data[0], &tree).empty() &&
         dir.write_tree(entry->name, data[0], tree, &manifest) &&
         dir.write_file(kTreeManifestName, Bytes(manifest.begin(), manifest.end()), false);
}

// True when the package has no file tree, or set `dir` holds it as it was made.
bool tree_intact(const LauncherState& state, CacheDir& dir) {
  const std::optional<TocEntry> entry = file_tree_entry(state);
  if (!entry) return true;
  std::string manifest;
  return dir.read_file(kTreeManifestName, &manifest) && dir.check_tree(entry->name, manifest);
}

// Removes directory `name`, opened as `dir`, with its files.
void remove_set(CacheDir& root, const std::string& name, CacheDir& dir) {
  dir.empty();
  root.remove_dir(name);
}

// Removes set or staging directory `name` unless a run uses it. Returns true
// when it is gone.
bool remove_unused(CacheDir& root, const std::string& name) {
  bool missing = false;
  std::unique_ptr<CacheDir> dir = root.open_dir(name, &missing);
  if (!dir || !dir->is_private() || !dir->try_lock_exclusive()) return false;
  remove_set(root, name, *dir);
  return true;
}

// Writes the package's binaries into a new staging directory and gives it the
// key's name. True when a complete set has the key's name afterwards (this
// run's, or one another run finished first).
bool make_set(const LauncherState& state, CacheDir& root, const std::string& key) {
  std::string name;
  std::unique_ptr<CacheDir> dir = root.make_unique_dir(kStagingPrefix, &name);
  if (!dir) return false;
  // In use: a run cleaning up leaves it alone however long this one takes.
  dir->lock_shared();
  bool ok = write_entries(state, *dir) && write_tree_of(state, *dir);
  const std::string manifest = ok ? describe_files(state, *dir) : "";
  ok = !manifest.empty() &&
       dir->write_file(kManifestName, Bytes(manifest.begin(), manifest.end()), false);
  const CacheDir::Renamed renamed = ok ? root.rename_dir(name, key) : CacheDir::Renamed::kFailed;
  if (renamed == CacheDir::Renamed::kDone) return true;
  // A set that another run renamed into place first is as good as this one.
  remove_set(root, name, *dir);
  return renamed == CacheDir::Renamed::kTaken;
}

enum class SetState { kReady, kMissing, kUnusable };

// Opens set `key`, takes its shared lock and checks its files. A damaged set
// that no run uses is removed (and reported missing, so it is made again).
SetState open_set(LauncherState& state, CacheDisk& disk, CacheDir& root,
                  const std::string& root_path, const std::string& key) {
  bool missing = false;
  std::unique_ptr<CacheDir> dir = root.open_dir(key, &missing);
  if (!dir) return missing ? SetState::kMissing : SetState::kUnusable;
  if (!dir->lock_shared()) return SetState::kUnusable;
  // Removed while this run waited for the lock.
  if (dir->removed()) return SetState::kMissing;
  if (!dir->is_private()) return SetState::kUnusable;
  std::string recorded;
  const std::string now = describe_files(state, *dir);
  if (now.empty() || !dir->read_file(kManifestName, &recorded) || recorded != now ||
      !tree_intact(state, *dir)) {
    if (!dir->try_lock_exclusive()) return SetState::kUnusable;
    remove_set(root, key, *dir);
    return SetState::kMissing;
  }
  if (disk.now() - dir->modified() > kTouchSeconds) dir->touch();
  state.work_dir = root_path + key + "/";
  state.work_dir_is_private = false;
  state.work_dir_is_cache = true;
  state.work_dir_files = dir->into_code_dir(*state.work_dir);
  return SetState::kReady;
}

struct SetInfo {
  std::string name;
  int64_t last_use;
  uint64_t bytes;
};

uint64_t set_bytes(CacheDir& root, const std::string& name) {
  bool missing = false;
  std::unique_ptr<CacheDir> dir = root.open_dir(name, &missing);
  return dir ? dir->file_bytes() : 0;
}

// Removes what no run uses and no longer pays: sets unused for long, the
// sets used longest ago beyond the size limit, staging directories of killed
// runs and key links whose set is gone. `current` is kept.
void trim_cache(CacheDisk& disk, CacheDir& root, const std::string& current) {
  std::vector<SetInfo> sets;
  std::vector<std::string> links;
  const int64_t now = disk.now();
  for (const CacheItem& item : root.list()) {
    const int64_t age = now - item.modified;
    if (item.kind == CacheItem::Kind::kLink && starts_with(item.name, kLinkPrefix)) {
      links.push_back(item.name);
    } else if (item.kind != CacheItem::Kind::kDirectory) {
      continue;
    } else if (starts_with(item.name, kStagingPrefix)) {
      if (age > kStaleStagingSeconds) remove_unused(root, item.name);
    } else if (is_key(item.name) && item.name != current) {
      if (age > kCacheUnusedSeconds && remove_unused(root, item.name)) continue;
      sets.push_back({item.name, item.modified, set_bytes(root, item.name)});
    }
  }
  uint64_t total = set_bytes(root, current);
  for (const SetInfo& set : sets) total += set.bytes;
  std::sort(sets.begin(), sets.end(),
            [](const SetInfo& a, const SetInfo& b) { return a.last_use < b.last_use; });
  for (const SetInfo& set : sets) {
    if (total <= kCacheMaxBytes) break;
    if (remove_unused(root, set.name)) total -= set.bytes;
  }
  for (const std::string& link : links) {
    const std::string key = read_link_key(root, link);
    bool missing = false;
    if (key.empty() || (!root.open_dir(key, &missing) && missing)) root.remove(link);
  }
}

// True when the cache directory may lie at `base`: a directory of this
// user's, or one that is missing in a directory of this user's (it is made).
// Nothing is ever made in a directory of another user's, such as the home
// that `sudo -E` leaves in $HOME.
bool users_own(CacheDisk& disk, const std::string& base) {
  switch (disk.owner(base)) {
    case DirOwner::kUser:
      return true;
    case DirOwner::kMissing:
      return disk.owner(parent_of(base)) == DirOwner::kUser;
    case DirOwner::kOther:
      return false;
  }
  return false;
}

// Opens the cache directory, making it (and the user's cache directory) when
// missing. Returns it with its path, or nullptr when there is none that this
// user alone controls on a file system that may hold code.
std::unique_ptr<CacheDir> open_cache_root(LauncherState& state, CacheDisk& disk,
                                          std::string* path) {
  Platform& platform = *state.platform;
  // A $HOME of another user's (as `sudo -E` leaves it) is not this user's
  // home: the password database says which is.
  std::optional<std::string> home = platform.get_env("HOME");
  if (home && !home->empty() && home->front() == '/' && disk.owner(*home) != DirOwner::kUser) {
    home = disk.user_home();
  }
  for (const std::string& base : cache_dir_candidates(platform.get_env("XDG_CACHE_HOME"), home)) {
    if (!users_own(disk, base)) continue;
    // The user's own, so no other place is tried: it must be safe itself.
    std::unique_ptr<CacheDir> cache = disk.open_base(base);
    if (!cache) return nullptr;
    bool missing = false;
    std::unique_ptr<CacheDir> root = cache->open_dir(kCacheDirName, &missing);
    if (!root && missing) root = cache->make_dir(kCacheDirName);
    // Libraries on a noexec file system cannot be loaded.
    if (!root || !root->is_private() || !root->allows_code()) return nullptr;
    *path = base + kCacheDirName + "/";
    return root;
  }
  return nullptr;
}

}  // namespace

bool open_binary_cache(LauncherState& state) {
  CacheDisk* disk = state.platform->cache_disk();
  const std::vector<TocEntry> files = file_entries(state);
  const std::optional<TocEntry> tree = file_tree_entry(state);
  // A package of scripts alone (with at most a tree) has no code to cache.
  if (disk == nullptr || files.empty() || !cacheable_names(files, tree)) return false;
  if (cache_turned_off(state.platform->get_env(kCacheVariable))) return false;
  std::string root_path;
  std::unique_ptr<CacheDir> root = open_cache_root(state, *disk, &root_path);
  if (!root) return false;
  state.cache_root = root_path;
  const std::string link = identity_link(state, *disk);
  if (link.empty()) return false;
  const std::string known = read_link_key(*root, link);
  if (!known.empty() &&
      open_set(state, *disk, *root, root_path, known) == SetState::kReady) {
    return true;
  }
  const std::string key = content_key(state, *disk);
  if (key.empty()) return false;
  SetState result = open_set(state, *disk, *root, root_path, key);
  const bool made = result == SetState::kMissing && make_set(state, *root, key);
  if (made) result = open_set(state, *disk, *root, root_path, key);
  if (result != SetState::kReady) return false;
  root->write_link(link, key);
  if (made) trim_cache(*disk, *root, key);
  return true;
}
