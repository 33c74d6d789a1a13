#include "launcher/cache.h"

#include <cstring>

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

std::optional<std::string> user_cache_dir(const std::optional<std::string>& xdg_cache_home,
                                          const std::optional<std::string>& home) {
  // As the XDG rules say: a relative value is ignored.
  if (absolute(xdg_cache_home)) return with_slash(*xdg_cache_home);
  if (absolute(home)) return with_slash(*home) + ".cache/";
  return std::nullopt;
}

bool cache_turned_off(const std::optional<std::string>& value) {
  return value && (*value == "off" || *value == "0");
}
