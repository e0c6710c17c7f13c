#include "memory_limit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using zundervik::MemorySources;
using zundervik::usableMemory;

constexpr std::size_t kMiB = std::size_t{1} << 20;

MemorySources sources(std::optional<std::size_t> available,
                      std::optional<std::size_t> cgroupMax,
                      std::optional<std::size_t> cgroupCurrent,
                      std::optional<std::size_t> addressSpace, std::size_t mapped,
                      std::optional<std::size_t> data, std::size_t dataUsed) {
  MemorySources s;
  s.memAvailable = available;
  s.cgroupMax = cgroupMax;
  s.cgroupCurrent = cgroupCurrent;
  s.addressSpaceLimit = addressSpace;
  s.mapped = mapped;
  s.dataLimit = data;
  s.data = dataUsed;
  return s;
}

TEST(UsableMemory, SmallestRoomOfEverySource) {
  struct Case {
    const char* what;
    MemorySources sources;
    std::size_t usable;
  };
  const Case kCases[] = {
      {"nothing known", sources({}, {}, {}, {}, 0, {}, 0), SIZE_MAX},
      {"available memory", sources(800 * kMiB, {}, {}, {}, 10 * kMiB, {}, 0), 800 * kMiB},
      {"cgroup room", sources(800 * kMiB, 500 * kMiB, 200 * kMiB, {}, 0, {}, 0),
       300 * kMiB},
      {"cgroup over its limit", sources(800 * kMiB, 100 * kMiB, 150 * kMiB, {}, 0, {}, 0),
       0},
      {"address space less what is mapped",
       sources(800 * kMiB, {}, {}, 256 * kMiB, 56 * kMiB, {}, 0), 200 * kMiB},
      {"data limit less data", sources({}, {}, {}, {}, 0, 100 * kMiB, 30 * kMiB),
       70 * kMiB},
      {"all of them",
       sources(90 * kMiB, 500 * kMiB, 420 * kMiB, 256 * kMiB, 56 * kMiB, 100 * kMiB,
               30 * kMiB),
       70 * kMiB},
  };
  for (const Case& c : kCases) EXPECT_EQ(usableMemory(c.sources), c.usable) << c.what;
}

TEST(UsableMemory, ThisProcessHasSome) { EXPECT_GT(zundervik::usableMemoryBytes(), 0u); }

}  // namespace
