#include "memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using zundervik::memoryBudgetFor;
using zundervik::parseMemorySize;

TEST(MemorySize, Accepted) {
  struct Case {
    const char* text;
    std::size_t bytes;
  };
  const Case kCases[] = {
      {"1", 1},
      {"4096", 4096},
      {"1K", 1024},
      {"64M", std::size_t{64} << 20},
      {"2G", std::size_t{2} << 30},
      {"007", 7},
      {"18446744073709551615", SIZE_MAX},
  };
  for (const Case& c : kCases) EXPECT_EQ(parseMemorySize(c.text), c.bytes) << c.text;
}

TEST(MemorySize, Refused) {
  const char* kRefused[] = {
      "",
      "lots",
      "0",
      "0K",
      "-5M",
      "+5M",
      "12Q",
      "5m",
      "5 M",
      " 5",
      "5MB",
      "1.5G",
      "M",
      "18446744073709551616",  // one more than the largest size
      "17179869184G",          // overflows when scaled
  };
  for (const char* text : kRefused)
    EXPECT_FALSE(parseMemorySize(text).has_value()) << text;
}

TEST(MemoryBudget, DefaultIsHalfOfWhatMayBeUsedLessWhatIsKeptAside) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  EXPECT_EQ(memoryBudgetFor(nullptr, 1000 * kMiB), 476 * kMiB);
  EXPECT_EQ(memoryBudgetFor("", 148 * kMiB), 50 * kMiB);
  EXPECT_EQ(memoryBudgetFor(nullptr, 80 * kMiB), 20 * kMiB);  // under 96 MiB: a quarter
  EXPECT_EQ(memoryBudgetFor(nullptr, 2), 1u);
  EXPECT_EQ(memoryBudgetFor(nullptr, SIZE_MAX), (SIZE_MAX - 48 * kMiB) / 2);
  EXPECT_EQ(memoryBudgetFor("3K", 1000), 3072u);
  EXPECT_FALSE(memoryBudgetFor("lots", 1000).has_value());
}

}  // namespace
