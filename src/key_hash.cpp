#include "key_hash.h"

#include <time.h>
#include <unistd.h>

#include "posix_file.h"

namespace zundervik {

namespace {

// A 64-bit mix whose every output bit depends on every input bit.
std::uint64_t mixed(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

}  // namespace

HashKey randomHashKey() {
  HashKey key;
  // Without waiting: early in a boot the pool may not be ready, and a key
  // that only has to be unknown to whoever wrote the input need not wait.
  if (fileSystem().random(&key, sizeof key) == static_cast<ssize_t>(sizeof key))
    return key;
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto stack = reinterpret_cast<std::uintptr_t>(&now);
  const auto code = reinterpret_cast<std::uintptr_t>(&randomHashKey);
  key.k0 = mixed(static_cast<std::uint64_t>(now.tv_nsec) ^
                 static_cast<std::uint64_t>(now.tv_sec) << 30 ^ stack);
  key.k1 = mixed(key.k0 ^ static_cast<std::uint64_t>(::getpid()) << 40 ^ code);
  return key;
}

namespace {

HashKey& keyOfThisJob() {
  static HashKey key = randomHashKey();
  return key;
}

}  // namespace

void drawJobHashKey() { keyOfThisJob() = randomHashKey(); }

const HashKey& jobHashKey() { return keyOfThisJob(); }

}  // namespace zundervik
