#include "sorted_runs.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "test_support.h"

namespace {

using zundervik::Limits;
using zundervik::LineReader;
using zundervik::mergeDistinct;
using zundervik::SortedRuns;
using zundervik::WorkFiles;
using zundervik::testing::ScratchDir;
using zundervik::testing::WorkingDirectory;
using zundervik::testing::writeFile;

// Sorts the rows of `text` through runs at the given budget and fan-in;
// returns the merged rows and how many run files stood in the directory
// before the merge, and at most while runs were written (when asked).
std::vector<std::string> sortThroughRuns(const std::string& text, std::size_t budget,
                                         std::size_t fanIn, std::size_t* runFiles,
                                         std::size_t* mostRunFiles = nullptr) {
  ScratchDir dir;
  WorkingDirectory here(dir.path());
  writeFile("rows", text);
  Limits limits;
  limits.runsMergedAtOnce = fanIn;
  zundervik::MemoryBudget memory;
  memory.set(budget);
  memory.setSmallestPiece(0);  // a run a row at a budget of one byte
  zundervik::testing::CrowdWatch watch;
  zundervik::testing::FileSystemInUse watched(&watch);
  WorkFiles files;
  files.protect("rows", ".", "out.txt");
  std::vector<std::string> merged;
  {
    SortedRuns runs(files, limits, memory);
    LineReader reader;
    EXPECT_TRUE(reader.open("rows"));
    runs.sort(reader);
    *runFiles = dir.listing().size() - 1;
    mergeDistinct(runs.cursors(), [&](std::string_view head, std::string_view tail) {
      merged.push_back(std::string(head) + std::string(tail));
    });
  }
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"rows"}) << "runs left behind";
  if (mostRunFiles != nullptr) *mostRunFiles = watch.most() - 1;
  return merged;
}

std::vector<std::string> sortedDistinct(const std::vector<std::string>& rows) {
  std::set<std::string> set;
  for (const std::string& row : rows) {
    if (!row.empty()) set.insert(row);
  }
  return {set.begin(), set.end()};
}

using SortedRunsTest = zundervik::testing::InScratchDirectory;

TEST_F(SortedRunsTest, Cases) {
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::size_t budget;
    std::size_t fanIn;
  };
  const Case kCases[] = {
      {"equal rows in several runs", {"b", "a", "b", "a", "b", "c", "a"}, 2, 64},
      {"no rows at all", {}, 1, 2},
      {"only empty lines", {"", "", ""}, 1, 2},
      {"rows that are prefixes of each other",
       {"1,2,3", "1,2", "1", "1,2,3,", "1,"},
       1,
       2},
      {"more runs than one pass takes",
       {"9", "8", "7", "6", "5", "4", "3", "2", "1", "0"},
       1,
       2},
      {"everything fits one run", {"z", "y", "x"}, 1 << 20, 2},
  };
  for (const Case& c : kCases) {
    std::string text;
    for (const std::string& row : c.rows) text += row + "\n";
    std::size_t runFiles = 0;
    EXPECT_EQ(sortThroughRuns(text, c.budget, c.fanIn, &runFiles), sortedDistinct(c.rows))
        << c.what;
    EXPECT_LE(runFiles, c.fanIn) << c.what;
  }
}

// A thousand runs of a row each: they are merged as they come, so that
// few stand on disk at any moment, not all thousand before the first merge.
TEST_F(SortedRunsTest, FewRunsOnDiskAtAnyMoment) {
  std::string text;
  std::vector<std::string> rows;
  for (int i = 0; i < 1000; ++i) {
    rows.push_back(std::to_string((i * 7919) % 1000));
    text += rows.back() + "\n";
  }
  std::size_t runFiles = 0, mostRunFiles = 0;
  EXPECT_EQ(sortThroughRuns(text, 1, 4, &runFiles, &mostRunFiles), sortedDistinct(rows));
  EXPECT_LE(runFiles, 4u);
  // Three of each tier wait for a fourth: five tiers for 1,000 runs.
  EXPECT_LE(mostRunFiles, 16u);
}

// However small the budget, a run holds at least the smallest piece.
TEST_F(SortedRunsTest, SmallestPieceHoldsManyRows) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + "\n";
  writeFile("rows", text);
  Limits limits;
  zundervik::MemoryBudget memory;
  memory.set(1);
  memory.setSmallestPiece(1 << 20);
  WorkFiles files;
  files.protect("rows", ".", "out.txt");
  SortedRuns runs(files, limits, memory);
  LineReader reader;
  ASSERT_TRUE(reader.open("rows"));
  runs.sort(reader);
  EXPECT_EQ(runs.cursors().size(), 1u);
}

TEST_F(SortedRunsTest, RandomRowsAtSmallBudgets) {
  std::mt19937 random(11);
  std::vector<std::string> rows;
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    std::string row =
        std::to_string(random() % 500) + "," + std::string(random() % 5, 'x');
    rows.push_back(row);
    text += row + "\n";
  }
  for (std::size_t budget : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    std::size_t runFiles = 0;
    EXPECT_TRUE(sortThroughRuns(text, budget, 16, &runFiles) == sortedDistinct(rows))
        << "budget " << budget;
  }
}

}  // namespace
