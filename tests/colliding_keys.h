// Keys built to collide: many distinct keys that share one 64-bit hash
// under the unkeyed hash the right index once used. That hash is invertible
// a word at a time, so for any first word of a 16-byte key the second word
// that leads to a chosen hash can be worked out; the keys kept are those
// whose second word is printable and holds no comma. Anyone who supplies
// key values could make them, which is why the index now uses a hash keyed
// per job. Shared by the index's test and the micro-benchmarks.
#ifndef ZUNDERVIK_TESTS_COLLIDING_KEYS_H_
#define ZUNDERVIK_TESTS_COLLIDING_KEYS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zundervik::testing {

constexpr std::uint64_t kUnkeyedMultiplier = 0x9E3779B97F4A7C15ull;

// The index's former hash: eight bytes at a time, no key.
inline std::uint64_t unkeyedHash(std::string_view text) {
  constexpr std::uint64_t kMultiplier = kUnkeyedMultiplier;
  std::uint64_t hash = text.size() * kMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  }
  if (i < text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, text.size() - i);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  }
  return hash * kMultiplier ^ (hash >> 32);
}

// unkeyedHash as a function object, for an index built on it.
struct UnkeyedHash {
  std::uint64_t operator()(std::string_view text) const { return unkeyedHash(text); }
};

// `count` distinct keys of 16 bytes, the first of them `first`, all of one
// unkeyedHash. Takes a few thousand tries per key.
inline std::vector<std::string> keysOfOneUnkeyedHash(std::size_t count, char first) {
  constexpr std::uint64_t k = kUnkeyedMultiplier;
  std::uint64_t inverse = k;  // k * inverse == 1 modulo 2^64, by Newton's steps
  for (int i = 0; i < 5; ++i) inverse *= 2 - k * inverse;
  // x ^= x >> 29, undone.
  const auto unshift = [](std::uint64_t y) { return y ^ (y >> 29) ^ (y >> 58); };
  // The state after both words that every key is steered to.
  constexpr std::uint64_t kTarget = 0x0123456789ABCDEFull;
  const std::uint64_t beforeSecond = unshift(kTarget) * inverse;  // (h1 ^ w2)
  const std::uint64_t start = 16 * k;
  std::string printable;
  bool allowed[256] = {};
  for (char c = ' '; c <= '~'; ++c) {
    if (c == ',') continue;
    printable += c;
    allowed[static_cast<unsigned char>(c)] = true;
  }
  const auto fits = [&](std::uint64_t word) {
    for (int b = 0; b < 8; ++b) {
      if (!allowed[(word >> (8 * b)) & 0xFF]) return false;
    }
    return true;
  };
  std::vector<std::string> keys;
  // The first word counts through the printable bytes like an odometer.
  char bytes[16];
  bytes[0] = first;
  std::size_t digits[8] = {};
  for (int b = 1; b < 8; ++b) bytes[b] = printable[0];
  while (keys.size() < count) {
    std::uint64_t firstWord;
    std::memcpy(&firstWord, bytes, 8);
    std::uint64_t state = (start ^ firstWord) * k;
    state ^= state >> 29;
    const std::uint64_t secondWord = state ^ beforeSecond;
    if (fits(secondWord)) {
      std::memcpy(bytes + 8, &secondWord, 8);
      keys.emplace_back(bytes, 16);
    }
    for (int b = 1; b < 8; ++b) {
      digits[b] = (digits[b] + 1) % printable.size();
      bytes[b] = printable[digits[b]];
      if (digits[b] != 0) break;
    }
  }
  return keys;
}

}  // namespace zundervik::testing

#endif  // ZUNDERVIK_TESTS_COLLIDING_KEYS_H_
