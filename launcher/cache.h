#ifndef ZOK_LAUNCHER_CACHE_H_
#define ZOK_LAUNCHER_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct LauncherState;

/// Environment variable that turns the binary cache off ("off" or "0").
extern const char kCacheVariable[];
/// Directory of the cache inside the user's cache directory.
extern const char kCacheDirName[];
/// Sets unused this long (by any program) are removed.
constexpr int64_t kCacheUnusedSeconds = 14 * 24 * 3600;
/// Beyond this many bytes, the sets used longest ago are removed.
constexpr uint64_t kCacheMaxBytes = uint64_t{512} << 20;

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

/// Given $XDG_CACHE_HOME and $HOME, returns the user's cache directory
/// (ending in "/"), or nullopt when neither gives an absolute one.
std::optional<std::string> user_cache_dir(const std::optional<std::string>& xdg_cache_home,
                                          const std::optional<std::string>& home);

/// True when the value of kCacheVariable turns the cache off.
bool cache_turned_off(const std::optional<std::string>& value);

/// Makes this package's binaries ready in the user's cache, or finds them
/// there from an earlier run, checked to be complete and the package's own.
/// Returns true with state.work_dir set to their directory and its shared
/// lock held; false (having shown nothing) when the cache is off or
/// cannot be used here, so the caller extracts for this run alone.
bool open_binary_cache(LauncherState& state);

#endif  // ZOK_LAUNCHER_CACHE_H_
