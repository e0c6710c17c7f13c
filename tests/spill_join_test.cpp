// The join past the budget as a stage of its own, without the task class:
// left rows in a file, right rows in a file, and the merged rows it writes,
// which must be those of a nested loop over them, in its order, at any
// budget and whatever route the right rows take.
#include "spill_join.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "comma_fields.h"
#include "merge_sink.h"
#include "output_file.h"
#include "test_support.h"

namespace {

using zundervik::columnPair;
using zundervik::JoinColumns;
using zundervik::testing::readFile;
using zundervik::testing::writeFile;
using SpillJoinTest = zundervik::testing::InScratchDirectory;

// The merged rows of a nested loop over the rows: for each left row, each
// right row whose key fields agree, as left fields not dropped + right.
std::string nestedLoop(const std::vector<std::string>& left,
                       const std::vector<std::string>& right,
                       const JoinColumns& columns) {
  std::string rows;
  for (const std::string& l : left) {
    for (const std::string& r : right) {
      bool agree = true;
      for (const auto& pair : columns.pairs) {
        agree = agree && zundervik::fieldAt(l, pair.leftIndex) ==
                             zundervik::fieldAt(r, pair.rightIndex);
      }
      if (!agree) continue;
      std::string merged, scratch;
      zundervik::mergeRecords(columns, l, r, merged, scratch);
      rows += merged + "\n";
    }
  }
  return rows;
}

std::string lines(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

TEST_F(SpillJoinTest, WritesTheRowsOfANestedLoopInItsOrder) {
  std::vector<std::string> left, right;
  for (int i = 0; i < 400; ++i)
    left.push_back(std::to_string(i % 37) + ",l" + std::to_string(i));
  for (int i = 0; i < 300; ++i)
    right.push_back(std::to_string(i % 41) + ",r" + std::to_string(i));
  const std::vector<columnPair> onKey = {{0, 0}};
  const std::vector<columnPair> none;
  const struct {
    const char* what;
    const std::vector<columnPair>& pairs;
    std::size_t budget;
  } kCases[] = {
      {"partitions that fit", onKey, 2048},
      {"partitions again, then blocks", onKey, 1},
      {"no common column: blocks", none, 4096},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    writeFile("left", lines(left));
    writeFile("right", lines(right));
    const JoinColumns columns = zundervik::joinColumnsOf(c.pairs, 2);
    zundervik::WorkFiles files;
    files.protect("left", ".", "out");
    zundervik::MemoryBudget budget;
    budget.set(c.budget);
    budget.setSmallestPiece(0);
    const zundervik::Limits limits = zundervik::wholeLimits({}, 64);
    zundervik::testing::TraceCapture trace;
    {
      zundervik::OutputFile merged;
      merged.open("merged", zundervik::OutputFile::Mode::kTruncate);
      zundervik::MergeSink sink(merged, nullptr, limits.matchesToShareHead);
      zundervik::SpillJoin(files, budget, limits, columns, "joining")
          .run({"left", false}, "right", sink);
      merged.close();
    }
    EXPECT_EQ(readFile("merged"), nestedLoop(left, right, columns));
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"left", "merged", "right"}));
  }
}

}  // namespace
