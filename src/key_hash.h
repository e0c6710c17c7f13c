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

// The low and the high half of the 128-bit product of a and b, folded.
inline std::uint64_t foldedProduct(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The first `size` (at most 8) bytes at `data`, zero-padded.
inline std::uint64_t wordOf(const char* data, std::size_t size) {
  std::uint64_t word = 0;
  std::memcpy(&word, data, size);
  return word;
}

// A hash of `text` under `key`, sixteen bytes to a step: each step folds the
// 128-bit product of two words of text, each first mixed with a secret
// word, into the state (as wyhash does, and as Go's maps do against keys
// made to collide). Whoever does not know the key cannot tell which texts
// share a hash; a 16-byte key costs two multiplications.
inline std::uint64_t keyedHash(std::string_view text, const HashKey& key) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::uint64_t state = foldedProduct(key.k0 ^ size, key.k1 ^ 0x9E3779B97F4A7C15ull);
  std::size_t i = 0;
  for (; size - i > 16; i += 16)
    state = foldedProduct(wordOf(data + i, 8) ^ key.k1, wordOf(data + i + 8, 8) ^ state);
  // The last 1 to 16 bytes (none for an empty text), as two words.
  const std::size_t rest = size - i;
  const std::uint64_t first = rest == 0 ? 0 : wordOf(data + i, rest < 8 ? rest : 8);
  const std::uint64_t second = rest > 8 ? wordOf(data + i + 8, rest - 8) : 0;
  return foldedProduct(key.k0 ^ size,
                       foldedProduct(first ^ key.k1, second ^ state ^ key.k0));
}

// keyedHash under the job's key, as a function object. Holds its own copy
// of the key, so that a call costs no look-up of it.
struct JobKeyHash {
  HashKey key = jobHashKey();
  std::uint64_t operator()(std::string_view text) const { return keyedHash(text, key); }
};

}  // namespace zundervik

#endif  // ZUNDERVIK_KEY_HASH_H_
