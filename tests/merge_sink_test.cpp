#include "merge_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "feladat.h"
#include "test_support.h"

namespace {

using zundervik::MergeSink;
using zundervik::OutputFile;
using zundervik::RightIndex;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;
using zundervik::testing::TraceCapture;

// The sink builds the left parts of a row's trace lines once and appends
// each right row to them. Its lines must be those of emptying each common
// column's left field of left + "," + right in turn, as the general merge
// prints them, and its row the fields that stay.
TEST(MergeSink, TracesLikeTheGeneralMergeAndKeepsTheRow) {
  struct Case {
    const char* left;
    const char* right;
    std::vector<columnPair> pairs;
    int leftColumnCount;
    const char* row;  // the merged row kept
  };
  const Case kCases[] = {
      {"1,'p'", "'p',10", {{1, 0}}, 2, "1,'p',10"},
      {"1,'p',7", "7,'p',x", {{1, 1}, {2, 0}}, 3, "1,7,'p',x"},
      {",,", "5,", {{0, 1}}, 2, ",5,"},  // the closing comma dropped
      {"a,b,c,d", "d,a", {{3, 0}, {0, 1}}, 4, "b,c,d,a"},
      {"x,y", "z", {}, 2, "x,y,z"},
      {"a,b", "b,b", {{1, 0}, {1, 1}}, 2, "a,b,b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.left) + " with " + c.right);
    const zundervik::JoinColumns columns =
        zundervik::joinColumnsOf(c.pairs, c.leftColumnCount);

    ScratchDir dir;
    const std::string path = (dir.path() / "merged").string();
    const std::vector<std::string_view> rightRows = {c.right};
    const RightIndex index(rightRows, columns.rightKeys);
    TraceCapture trace;
    {
      OutputFile out;
      out.open(path, OutputFile::Mode::kTruncate);
      MergeSink sink(out, nullptr, 4);
      const RightIndex::Matches matches{0, false};
      ASSERT_TRUE(sink.startLeftRow(c.left, columns, &matches, &index));
      sink.merge(0, c.right);
      out.close();
    }
    const std::string sinkTrace = trace.take();

    std::string emptied = std::string(c.left) + "," + c.right;
    for (const columnPair& pair : c.pairs) {
      emptied = Feladat::removeColumnValue(emptied, pair.leftIndex);
    }
    EXPECT_EQ(sinkTrace, trace.take());
    EXPECT_EQ(readFile(path), std::string(c.row) + "\n");
  }
}

// A row longer than a block of the trace: its lines are written from the
// row in place, a block at a time, and must read as the general merge's.
TEST(MergeSink, LongRowTracesLikeTheGeneralMerge) {
  const std::string left = "1,'" + std::string(700000, 'x') + "',7";
  const std::string right = "7,'" + std::string(300000, 'y') + "',1";
  const std::vector<columnPair> pairs = {{0, 2}, {2, 0}, {2, 1}};  // field 2 twice
  const zundervik::JoinColumns columns = zundervik::joinColumnsOf(pairs, 3);
  ScratchDir dir;
  const std::string path = (dir.path() / "merged").string();
  const std::vector<std::string_view> rightRows = {right};
  const RightIndex index(rightRows, columns.rightKeys);
  TraceCapture trace;
  {
    OutputFile out;
    out.open(path, OutputFile::Mode::kTruncate);
    MergeSink sink(out, nullptr, 4);
    const RightIndex::Matches matches{0, false};
    ASSERT_TRUE(sink.startLeftRow(left, columns, &matches, &index));
    sink.merge(0, right);
    out.close();
  }
  const std::string sinkTrace = trace.take();
  std::string emptied = left + "," + right;
  for (const columnPair& pair : pairs) {
    emptied = Feladat::removeColumnValue(emptied, pair.leftIndex);
  }
  EXPECT_TRUE(sinkTrace == trace.take()) << "the traces differ";
  EXPECT_EQ(readFile(path), "'" + std::string(700000, 'x') + "'," + right + "\n");
}

// A left row with fewer fields than a common column's position is not
// started: its merges take the general route, field by field.
TEST(MergeSink, ShortLeftRowTakesTheGeneralMerge) {
  ScratchDir dir;
  const std::string path = (dir.path() / "merged").string();
  const std::vector<columnPair> pairs = {{2, 0}};
  const zundervik::JoinColumns columns = zundervik::joinColumnsOf(pairs, 3);
  TraceCapture trace;
  {
    OutputFile out;
    out.open(path, OutputFile::Mode::kTruncate);
    MergeSink sink(out, nullptr, 4);
    EXPECT_FALSE(sink.startLeftRow("1", columns));
    EXPECT_EQ(trace.take(), "");
    sink.merge(0, "1,2");
    out.close();
  }
  EXPECT_EQ(trace.take(), "removeColumnValue:1,1,2[2]->1,1,\n");
  EXPECT_EQ(readFile(path), "1,1\n");
}

}  // namespace
