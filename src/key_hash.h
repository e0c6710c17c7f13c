// The hash of key texts: keyed with a random number drawn once per job, so
// that keys cannot be chosen to share a hash without knowing that number.
// Where a key lands (its slot in an index, its partition) changes from job
// to job; what a job writes never depends on it.
#ifndef ZUNDERVIK_KEY_HASH_H_
#define ZUNDERVIK_KEY_HASH_H_

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zundervik {

// The 128-bit secret of a keyed hash.
struct HashKey {
  std::uint64_t k0 = 0, k1 = 0;
};

// A key from the system's random source (getrandom, through the seam of
// posix_file.h), or, where it has none to give, one mixed from the clock,
// the process id and addresses.
HashKey randomHashKey();

// Draws a new key for the job that starts now.
void drawJobHashKey();

// The key of the job: the one drawn last (drawn on first use if none was).
const HashKey& jobHashKey();

// SipHash-1-3 of `text` under `key`: a pseudo-random function of the text
// for whoever does not know the key, at a few nanoseconds for a short key.
inline std::uint64_t keyedHash(std::string_view text, const HashKey& key) {
  std::uint64_t v0 = key.k0 ^ 0x736F6D6570736575ull;
  std::uint64_t v1 = key.k1 ^ 0x646F72616E646F6Dull;
  std::uint64_t v2 = key.k0 ^ 0x6C7967656E657261ull;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1;
    v1 = (v1 << 13 | v1 >> 51) ^ v0;
    v0 = v0 << 32 | v0 >> 32;
    v2 += v3;
    v3 = (v3 << 16 | v3 >> 48) ^ v2;
    v0 += v3;
    v3 = (v3 << 21 | v3 >> 43) ^ v0;
    v2 += v1;
    v1 = (v1 << 17 | v1 >> 47) ^ v2;
    v2 = v2 << 32 | v2 >> 32;
  };
  const auto absorb = [&](std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  };
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    absorb(word);
  }
  std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
  if (i < size) {
    std::uint64_t rest = 0;
    std::memcpy(&rest, text.data() + i, size - i);
    last |= rest;
  }
  absorb(last);
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// keyedHash under the job's key, as a function object. Holds its own copy
// of the key, so that a call costs no look-up of it.
struct JobKeyHash {
  HashKey key = jobHashKey();
  std::uint64_t operator()(std::string_view text) const { return keyedHash(text, key); }
};

}  // namespace zundervik

#endif  // ZUNDERVIK_KEY_HASH_H_
