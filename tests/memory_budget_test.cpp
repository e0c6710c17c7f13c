#include "memory_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using zundervik::memoryBudgetFor;
using zundervik::parseMemorySize;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The physical memory the cases below assume, for percentages.
constexpr std::size_t kPhysical = 1000 * kMiB;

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
      // Either case, an optional B or iB, blanks around: as people type it.
      {"64m", 64 * kMiB},
      {"64MB", 64 * kMiB},
      {"64MiB", 64 * kMiB},
      {"64mib", 64 * kMiB},
      {"3kb", 3072},
      {"1gIB", std::size_t{1} << 30},
      {"512B", 512},
      {"512b", 512},
      {" 64M", 64 * kMiB},
      {"5M ", 5 * kMiB},
      {"\t7\t", 7},
      // A percentage of physical memory.
      {"25%", 250 * kMiB},
      {"100%", kPhysical},
      {"1%", 10 * kMiB},
      {" 50% ", 500 * kMiB},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(parseMemorySize(c.text, kPhysical), c.bytes) << c.text;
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
      "5 M",
      "5MBB",
      "5Mi",
      "5iB",
      "5BB",
      "5KiBs",
      "1.5G",
      "0%",
      "101%",
      "25 %",
      "25%%",
      "%",
      "2.5%",
      "M",
      "18446744073709551616",  // one more than the largest size
      "17179869184G",          // overflows when scaled
  };
  for (const char* text : kRefused)
    EXPECT_FALSE(parseMemorySize(text, kPhysical).has_value()) << text;
}

TEST(MemorySize, TooLarge) {
  for (const char* text : {"18446744073709551616", "17179869184G", "99999999999gib"})
    EXPECT_TRUE(zundervik::isMemorySizeTooLarge(text)) << text;
  for (const char* text : {"64M", "lots", "0", "99999999999Q", "", "000"})
    EXPECT_FALSE(zundervik::isMemorySizeTooLarge(text)) << text;
}

TEST(MemoryBudget, DefaultIsHalfOfWhatMayBeUsedLessWhatIsKeptAside) {
  EXPECT_EQ(memoryBudgetFor(nullptr, 1000 * kMiB, kPhysical), 476 * kMiB);
  EXPECT_EQ(memoryBudgetFor("", 148 * kMiB, kPhysical), 50 * kMiB);
  EXPECT_EQ(memoryBudgetFor("  ", 148 * kMiB, kPhysical), 50 * kMiB);
  // Under 96 MiB: a quarter.
  EXPECT_EQ(memoryBudgetFor(nullptr, 80 * kMiB, kPhysical), 20 * kMiB);
  EXPECT_EQ(memoryBudgetFor(nullptr, 2, kPhysical), 1u);
  EXPECT_EQ(memoryBudgetFor(nullptr, SIZE_MAX, kPhysical), (SIZE_MAX - 48 * kMiB) / 2);
  EXPECT_EQ(memoryBudgetFor("3K", 1000, kPhysical), 3072u);
  EXPECT_EQ(memoryBudgetFor("10%", 1000, kPhysical), 100 * kMiB);
  EXPECT_FALSE(memoryBudgetFor("lots", 1000, kPhysical).has_value());
}

}  // namespace

namespace {

using zundervik::MemoryBudget;

// A set budget: what is past it, what is left beside what is held, the
// piece a run or block is given, and the switch made once.
TEST(MemoryBudgetObject, WeighsSizesAgainstTheBudget) {
  MemoryBudget budget;
  budget.set(1000);
  budget.setSmallestPiece(0);
  EXPECT_FALSE(budget.exceeds(1000));
  EXPECT_FALSE(budget.pastBudget());
  EXPECT_TRUE(budget.exceeds(1001));
  EXPECT_TRUE(budget.pastBudget());
  EXPECT_FALSE(budget.exceeds(10));  // a small size fits again; the switch stays
  EXPECT_TRUE(budget.pastBudget());
  EXPECT_EQ(budget.leftBeside(400, 0), 600u);
  EXPECT_EQ(budget.leftBeside(1000, 0), 0u);
  EXPECT_EQ(budget.leftBeside(5000, 0), 0u);
  EXPECT_EQ(budget.piece(), 1000u);
  EXPECT_EQ(budget.pieceBeside(400), 600u);  // what held rows leave
  EXPECT_EQ(budget.pieceBeside(5000), 1u);
  budget.setSmallestPiece(4096);
  EXPECT_EQ(budget.piece(), 4096u);
  EXPECT_EQ(budget.pieceBeside(400), 4096u);
  budget.set(0);
  budget.setSmallestPiece(0);
  EXPECT_EQ(budget.piece(), 1u);
}

// Without a setting, small sizes are weighed without a look at the
// system's memory: they always fit, and nothing limits what is left.
TEST(MemoryBudgetObject, SmallSizesFitABudgetNotWorkedOut) {
  MemoryBudget budget;
  EXPECT_FALSE(budget.exceeds(MemoryBudget::kAlwaysFits - 1));
  EXPECT_EQ(budget.leftBeside(0, MemoryBudget::kAlwaysFits - 1), SIZE_MAX);
  EXPECT_FALSE(budget.pastBudget());
}

// Limits are made whole once: every knob within its range, merges and
// partitions narrowed to the files a job may open.
TEST(WholeLimits, Cases) {
  using zundervik::Limits;
  const struct {
    const char* what;
    Limits limits;
    std::size_t openFiles;
    std::size_t batchRows, runs, partitions;
  } kCases[] = {
      {"the defaults, many files", Limits{}, 1024, zundervik::kMaxBatchRows, 64, 32},
      {"a knob out of range", Limits{.batchRows = 0, .partitionsAtOnce = 1000}, 1024, 1,
       64, 32},
      {"too many batch rows", Limits{.batchRows = 500}, 1024, zundervik::kMaxBatchRows,
       64, 32},
      {"few open files", Limits{}, zundervik::kOtherOpenFiles + 10,
       zundervik::kMaxBatchRows, 10, 5},
      {"the fewest open files", Limits{}, zundervik::kFewestOpenFiles,
       zundervik::kMaxBatchRows, 4, 2},
      {"fewer still: two side by side", Limits{}, 3, zundervik::kMaxBatchRows, 2, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Limits whole = zundervik::wholeLimits(c.limits, c.openFiles);
    EXPECT_EQ(whole.batchRows, c.batchRows);
    EXPECT_EQ(whole.runsMergedAtOnce, c.runs);
    EXPECT_EQ(whole.partitionsAtOnce, c.partitions);
    EXPECT_GE(whole.sortThreads, 1u);
  }
}

// The sort's threads follow the cores the process may run on (taskset -c 0
// gives one), not the cores the machine has.
TEST(WholeLimits, SortThreadsFollowTheAllowedCores) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned onOneCore = zundervik::Limits{}.sortThreads;
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(onOneCore, 1u);
  EXPECT_EQ(
      zundervik::Limits{}.sortThreads,
      std::min(static_cast<unsigned>(CPU_COUNT(&allowed)), zundervik::kMostSortThreads));
}

}  // namespace
