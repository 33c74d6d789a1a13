#include "launcher/cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string digest(const std::string& text, size_t piece) {
  ContentHash hash;
  for (size_t at = 0; at < text.size(); at += piece) {
    hash.update(text.data() + at, std::min(piece, text.size() - at));
  }
  return hash.hex();
}

TEST(ContentHash, SameBytesSameDigestWhateverThePieces) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 7);
  const std::string whole = digest(text, text.size());
  EXPECT_EQ(whole.size(), 32u);
  for (size_t piece : {1, 5, 31, 32, 33, 64, 999}) EXPECT_EQ(digest(text, piece), whole) << piece;
}

TEST(ContentHash, AnyChangeChangesTheDigest) {
  const std::string base(100, 'a');
  const std::string digests[] = {
      digest(base, 100), digest(base + std::string(1, '\0'), 101),
      digest(base.substr(0, 99) + "b", 100), digest("b" + base.substr(1), 100),
      digest(base.substr(0, 99), 99), digest("", 1)};
  for (size_t i = 0; i < 6; ++i) {
    for (size_t j = i + 1; j < 6; ++j) EXPECT_NE(digests[i], digests[j]) << i << " " << j;
  }
}

TEST(UserCacheDir, XdgFirstThenHome) {
  struct Case {
    std::optional<std::string> xdg, home, expected;
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache/"},
      {"/x/cache/", "/home/u", "/x/cache/"},
      {"relative", "/home/u", "/home/u/.cache/"},
      {"", "/home/u/", "/home/u/.cache/"},
      {std::nullopt, "/home/u", "/home/u/.cache/"},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_cache_dir(c.xdg, c.home), c.expected) << c.xdg.value_or("(unset)");
  }
}

TEST(CacheTurnedOff, OnlyOffAndZero) {
  EXPECT_TRUE(cache_turned_off(std::string("off")));
  EXPECT_TRUE(cache_turned_off(std::string("0")));
  for (const char* value : {"", "1", "on", "OFF2"}) {
    EXPECT_FALSE(cache_turned_off(std::string(value))) << value;
  }
  EXPECT_FALSE(cache_turned_off(std::nullopt));
}

}  // namespace
