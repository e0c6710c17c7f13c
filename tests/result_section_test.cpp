// The result section's rows as a stage of their own, without the task
// class: the rows of the result file come out sorted and distinct, whether
// they fit the budget or go through runs on disk, and no run is left.
#include "result_section.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zundervik::testing::readFile;
using zundervik::testing::writeFile;
using ResultSectionTest = zundervik::testing::InScratchDirectory;

TEST_F(ResultSectionTest, RowsSortedAndDistinctAtEveryBudget) {
  std::string rows;
  std::set<std::string> sorted;
  for (int i = 0; i < 800; ++i) {
    const std::string row = std::to_string((i * 7919) % 300) + ",'v'";
    rows += row + "\n";
    sorted.insert(row);
  }
  std::string expected;
  for (const std::string& row : sorted) expected += row + "\n";
  for (const std::size_t budget : {std::size_t{1} << 30, std::size_t{1}}) {
    SCOPED_TRACE(budget);
    writeFile("result", rows);
    zundervik::WorkFiles files;
    files.protect("result", ".", "out");
    zundervik::MemoryBudget memory;
    memory.set(budget);
    memory.setSmallestPiece(0);
    const zundervik::Limits limits = zundervik::wholeLimits({}, 64);
    zundervik::ResultRows kept;
    std::vector<std::string> phases;
    {
      zundervik::OutputFile out;
      out.open("out", zundervik::OutputFile::Mode::kTruncate);
      zundervik::ResultSection(files, limits, memory, kept)
          .write("result", out,
                 [&phases](std::string name, std::uint64_t) { phases.push_back(name); });
      out.close();
    }
    EXPECT_EQ(readFile("out"), expected);
    EXPECT_EQ(phases,
              (std::vector<std::string>{"sorting the result", "writing the result"}));
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"out", "result"}));
  }
}

}  // namespace
