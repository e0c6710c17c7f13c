#include "key_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using zundervik::HashKey;
using zundervik::keyedHash;

constexpr HashKey kSomeKey{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};

// Texts that differ only in their length or their last bytes (a word and a
// part of one, trailing zero bytes, lengths on both sides of a 16-byte
// step), and the same texts under another key: every hash differs.
TEST(KeyedHash, TellsLengthsBytesAndKeysApart) {
  std::set<std::string> texts;
  for (std::size_t length = 0; length <= 40; ++length) {
    texts.insert(std::string(length, 'a'));
    texts.insert(std::string(length, '\0'));
    if (length > 0) texts.insert(std::string(length - 1, 'a') + 'b');
  }
  const HashKey other{kSomeKey.k0, kSomeKey.k1 + 1};
  std::set<std::uint64_t> hashes;
  for (const std::string& text : texts) {
    hashes.insert(keyedHash(text, kSomeKey));
    hashes.insert(keyedHash(text, other));
  }
  EXPECT_EQ(hashes.size(), 2 * texts.size());
}

TEST(KeyedHash, EachKeyIsDrawnAnew) {
  const HashKey a = zundervik::randomHashKey();
  const HashKey b = zundervik::randomHashKey();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
  const HashKey& job = zundervik::jobHashKey();
  EXPECT_EQ(&job, &zundervik::jobHashKey()) << "one key for the whole job";
}

}  // namespace
