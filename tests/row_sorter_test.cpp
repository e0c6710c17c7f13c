/*
 * Checks the sorting and merging of text rows against plain library results: std::string::compare
 * for the order, std::sort with std::unique or a std::set for the distinct rows. A SortedWholeRows
 * is built from a text, its count of line feeds and a Limits, then read to its end either row by
 * row or as blocks handed to a writer. Merging runs on a small in-memory cursor, so that a test
 * chooses where each row is split into head and tail. The signal test sets the global
 * pendingSignal, which has to be 0 again before the next sort, since a sort throws while it is
 * set.
 */
#include "row_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "interrupt.h"

namespace {

using zundervik::compareParts;
using zundervik::Limits;
using zundervik::mergeDistinct;
using zundervik::RowCursor;
using zundervik::SortedWholeRows;

// Reduces a comparison result to -1, 0 or 1, because only the sign of such a result has a meaning:
// 7 and 1 both say "greater".
int sign(int value) { return (value > 0) - (value < 0); }

TEST(CompareParts, AgreesWithTheJoinedRows) {
  struct Case {
    const char* aHead;
    const char* aTail;
    const char* bHead;
    const char* bTail;
  };
  // Several pairs join to the same row but split it at different places: "1," + "2,3" and "1,2" +
  // ",3" are both "1,2,3" and must compare equal. The row "\xff" must come after "a", which holds
  // only if bytes compare as unsigned.
  const Case kCases[] = {
      {"1,2", "", "1,2", ""},     {"1,", "2", "1,2", ""}, {"1,2", "", "1,", "3"},
      {"1,", "2", "1,2,", ""},    {"", "1,2", "1,", "2"}, {"1,2,3", "", "1,", "2"},
      {"1,", "2,3", "1,2", ",3"}, {"a", "b", "ab", "c"},  {"ab", "", "a", ""},
      {"", "", "", ""},           {"\xff", "", "a", ""},  {"a", "\x01", "a", ""},
  };
  for (const Case& c : kCases) {
    const std::string a = std::string(c.aHead) + c.aTail;
    const std::string b = std::string(c.bHead) + c.bTail;
    EXPECT_EQ(sign(compareParts(c.aHead, c.aTail, c.bHead, c.bTail)), sign(a.compare(b)))
        << a << " vs " << b;
    // The swapped pair catches a comparison that is right only when one particular side has the
    // longer head.
    EXPECT_EQ(sign(compareParts(c.bHead, c.bTail, c.aHead, c.aTail)), sign(b.compare(a)))
        << b << " vs " << a;
  }
}

std::vector<std::string> wholeRowsOf(const std::string& text, const Limits& limits) {
  // Counts line feeds, not rows: a last row without one is not included, and the sorter has to
  // find it all the same.
  const std::size_t lineFeeds = std::count(text.begin(), text.end(), '\n');
  SortedWholeRows rows(text, lineFeeds, limits);
  std::vector<std::string> out;
  for (; !rows.done(); rows.advance()) out.emplace_back(rows.head());
  return out;
}

// The distinct rows of a text, written in blocks.
std::string blocksOf(const std::string& text, const Limits& limits, std::size_t* blocks) {
  const std::size_t lineFeeds = std::count(text.begin(), text.end(), '\n');
  SortedWholeRows rows(text, lineFeeds, limits);
  std::string out;
  *blocks = 0;
  // The writer appends to a plain string and raises a plain counter without a lock, so its calls
  // must come one at a time and in row order, also when several threads fill the blocks.
  rows.writeInBlocks([&](std::string_view block) {
    out += block;
    ++*blocks;
  });
  EXPECT_TRUE(rows.done());
  return out;
}

// The distinct non-empty rows of a text in byte order, as the library
// gives them.
std::vector<std::string> librarySorted(const std::string& text) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last row without a line feed ends with the text. The step below then moves start to size +
    // 1, which also ends the loop.
    if (end == std::string::npos) end = text.size();
    if (end > start) rows.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(rows.begin(), rows.end());  // std::string compares bytes unsigned
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::string joinedLines(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// Texts whose parts by value come out uneven or whose rows share their
// start: on one thread and on many, walked row by row and written in
// blocks, the rows come out as the library sorts them.
TEST(SortedWholeRows, PartsByValueGiveTheLibrarysOrder) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(11);
  auto digits = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += static_cast<char>('0' + random() % 10);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto row, int rows) {
    std::string text;
    for (int i = 0; i < rows; ++i) text += row(i) + "\n";
    cases.push_back({what, text});
  };
  add(
      "one row many times", [](int) { return std::string("same,row"); }, 20000);
  add(
      "half the rows one row",
      [&](int i) {
        // Odd i give "5,x" and even i a number with ",y", so the repeated row never equals one of
        // the others and has to land between them in the order.
        return i % 2 ? std::string("5,x") : std::to_string(random() % 100000) + ",y";
      },
      30000);
  add(
      "a long start shared by all",
      [&](int) { return std::string(100, 'k') + digits(1 + random() % 6); }, 30000);
  add(
      "a start of 12 bytes shared, then few values",
      [&](int) { return "0123456789ab" + std::to_string(random() % 50); }, 30000);
  add(
      "rows that are starts of each other, zero and high bytes",
      [&](int) {
        // The length runs from 0 to 11, so empty rows occur too; they are in the text but not in
        // the expected result.
        std::string row(random() % 12, '\0');
        for (char& c : row) c = "\0\x01a\xff"[random() % 4];
        return row;
      },
      30000);
  add(
      "unique numbers, shuffled",
      [&](int i) {
        // 7919 shares no factor with 40000, so the products modulo 40000 take each value from 0 to
        // 39999 once, in scattered order: 0, 7919, 15838 and so on.
        return "'v" + std::to_string((i * 7919) % 40000) + "'," + std::to_string(i);
      },
      40000);
  {
    std::string text = "\n\nb\n\na\n";
    // Every third row is followed by an empty line, and three digits allow at most 1000 distinct
    // rows among the 30000.
    for (int i = 0; i < 30000; ++i) text += digits(3) + (i % 3 ? "\n" : "\n\n");
    text += "last row, no line feed";
    cases.push_back({"empty lines and no last line feed", text});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> expected = librarySorted(c.text);
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      Limits limits;
      limits.sortThreads = threads;
      // Each text has at least 20000 lines, far above this limit.
      limits.parallelSortRows = 1000;
      // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of rows.
      EXPECT_TRUE(wholeRowsOf(c.text, limits) == expected);
      std::size_t blocks = 0;
      EXPECT_TRUE(blocksOf(c.text, limits, &blocks) == joinedLines(expected));
      if (threads > 1) {
        // Counts calls of the writer, not rows. The text of one repeated row leaves a single
        // distinct row, yet two threads must still give at least three blocks, so a block need not
        // hold a whole row.
        EXPECT_GT(blocks, threads);  // shared between threads
      }
    }
  }
}

// A signal during the sort or the write stops every thread, and the one
// that called sees Interrupted; so does an exception from the writer.
TEST(SortedWholeRows, SignalOrWriterErrorStopsAllThreads) {
  std::string text;
  // All 200000 rows are distinct, so dropping repeats does not shrink the output. The largest
  // product, 199999 * 7919, is about 1.58 billion and still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) text += std::to_string((i * 7919) % 200000) + ",x\n";
  Limits limits;
  limits.sortThreads = 6;
  limits.parallelSortRows = 1000;
  // Must equal the number of rows built above, each of which ends in one line feed.
  const std::size_t lineFeeds = 200000;

  // Setting the variable stands for a signal that arrived before the sort began; here the
  // constructor itself has to throw.
  zundervik::pendingSignal = SIGINT;
  EXPECT_THROW(SortedWholeRows(text, lineFeeds, limits), zundervik::Interrupted);
  zundervik::pendingSignal = 0;

  {
    SortedWholeRows rows(text, lineFeeds, limits);
    // The bound on blocks below counts helper threads, so the test ends here if the write would
    // not be shared.
    ASSERT_TRUE(rows.writesInParallel());
    std::size_t blocks = 0;
    EXPECT_THROW(rows.writeInBlocks([&](std::string_view) {
      if (++blocks == 3) zundervik::pendingSignal = SIGINT;
    }),
                 zundervik::Interrupted);
    zundervik::pendingSignal = 0;
    // Within a block of the signal: the helpers had filled at most their
    // four blocks each ahead of the writer.
    EXPECT_LE(blocks, 3u + 4 * limits.sortThreads);
  }
  {
    SortedWholeRows rows(text, lineFeeds, limits);
    std::size_t blocks = 0;
    EXPECT_THROW(rows.writeInBlocks([&](std::string_view) {
      if (++blocks == 2) throw std::runtime_error("disk full");
    }),
                 std::runtime_error);
    // The writer must not be called again once it has thrown, not even for blocks that are already
    // filled.
    EXPECT_EQ(blocks, 2u);
  }
}

// Random rows, many of them sharing long starts and many repeated: the
// radix sort on one and on several threads agrees with std::sort + unique.
TEST(SortedWholeRows, SortsAndDropsRepeatsLikeTheLibrary) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // Ten rounds stay below the limit of 1000 rows set further down and ten go far above it, so
    // four threads are asked for on both sides of it.
    const int rows = round < 10 ? 300 : 70000;
    std::vector<std::string> expected;
    std::string text;
    for (int i = 0; i < rows; ++i) {
      // About a third of the rows have 70 bytes and the rest 0 to 11. Each byte stays 'p' about
      // three times in four, which gives the shared starts and the repeats.
      std::string row(random() % 3 == 0 ? 70 : random() % 12, 'p');
      for (char& c : row) {
        if (random() % 4 == 0) c = static_cast<char>(random() % 256);
      }
      // A line feed inside the row would split it into two rows in the text, while the expected
      // list would hold it as one.
      if (row.find('\n') != std::string::npos) continue;
      text += row + "\n";
      if (!row.empty()) expected.push_back(row);
    }
    std::sort(
        expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
          return std::lexicographical_compare(
              a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
              });
        });
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    for (unsigned threads : {1u, 4u}) {
      Limits limits;
      limits.sortThreads = threads;
      limits.parallelSortRows = 1000;
      EXPECT_TRUE(wholeRowsOf(text, limits) == expected) << "round " << round;
    }
  }
}

// A cursor over a list of (head, tail) rows given in order.
class ListCursor : public RowCursor {
 public:
  // The rows must already be in order by head and tail joined, and distinct; nothing here sorts or
  // checks them.
  explicit ListCursor(std::vector<std::pair<std::string, std::string>> rows)
      : rows_(std::move(rows)) {}
  bool done() const override { return next_ == rows_.size(); }
  // May be called only while done() is false. The view points into rows_, so it lasts no longer
  // than the cursor's own list.
  std::string_view head() const override { return rows_[next_].first; }
  std::string_view tail() const override { return rows_[next_].second; }
  void advance() override { ++next_; }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
  std::size_t next_ = 0;
};

TEST(MergeDistinct, Cases) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::vector<Rows> cursors;
    std::vector<std::string> merged;
  };
  // In the case of rows split differently, "1,2" comes as "1,2" + "", "1," + "2" and "" + "1,2"
  // and must be merged into one. An empty head alone does not make a row empty: only the row with
  // both parts empty is left out.
  const Case kCases[] = {
      {"no cursor", {}, {}},
      {"an empty cursor", {Rows{}}, {}},
      {"a single row", {Rows{{"1,2", ""}}}, {"1,2"}},
      {"an empty cursor beside rows", {Rows{}, Rows{{"1", ""}, {"2", ""}}}, {"1", "2"}},
      {"equal rows across cursors, split differently",
       {Rows{{"1,2", ""}, {"3", ""}}, Rows{{"1,", "2"}, {"2", ""}}, Rows{{"", "1,2"}}},
       {"1,2", "2", "3"}},
      {"interleaved",
       {Rows{{"a", ""}, {"c", ""}}, Rows{{"b", ""}, {"d", ""}}},
       {"a", "b", "c", "d"}},
      {"an empty row is left out", {Rows{{"", ""}, {"x", ""}}}, {"x"}},
  };
  for (const Case& c : kCases) {
    std::vector<ListCursor> cursors;
    for (const Rows& rows : c.cursors) cursors.emplace_back(rows);
    std::vector<RowCursor*> pointers;
    // Pointers are taken once all cursors are in place, because a growing vector moves its
    // elements and would leave earlier pointers dangling.
    for (ListCursor& cursor : cursors) pointers.push_back(&cursor);
    std::vector<std::string> merged;
    mergeDistinct(pointers, [&](std::string_view head, std::string_view tail) {
      merged.push_back(std::string(head) + std::string(tail));
    });
    EXPECT_EQ(merged, c.merged) << c.what;
  }
}

// Any number of cursors, each sorted and distinct, some running out long
// before the others and most rows in several of them: the sorted union.
TEST(MergeDistinct, ManyCursorsGiveTheSortedUnion) {
  for (int cursorCount : {3, 4, 7, 64}) {
    SCOPED_TRACE(cursorCount);
    std::vector<std::set<std::string>> rowsOf(cursorCount);
    // A std::set keeps its strings distinct and in byte order, which is both what the merge needs
    // from each cursor and what the result must look like.
    std::set<std::string> all;
    unsigned seed = 12345;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 1103515245u + 12345u;
      const std::string row = std::to_string(seed % 500) + ",v";
      // The cursor comes from the upper bits of the seed and the row from the whole of it, so the
      // same row turns up in different cursors.
      const int cursor = static_cast<int>((seed >> 16) % cursorCount);
      // Cursor 0 holds only the smallest rows, so it runs out first.
      if (cursor == 0 && seed % 500 > 50) continue;
      rowsOf[cursor].insert(row);
      all.insert(row);
    }
    std::vector<ListCursor> cursors;
    for (const auto& rows : rowsOf) {
      // The head takes the row's length modulo 3: "7,v" has an empty head, "42,v" splits into "4"
      // and "2,v", "123,v" into "12" and "3,v". Equal rows are thus split alike in every cursor,
      // while neighbours in the merge may be split differently.
      std::vector<std::pair<std::string, std::string>> list;
      // Split each row between head and tail in one of two ways.
      for (const std::string& row : rows)
        list.emplace_back(row.substr(0, row.size() % 3), row.substr(row.size() % 3));
      cursors.emplace_back(list);
    }
    std::vector<RowCursor*> pointers;
    for (ListCursor& cursor : cursors) pointers.push_back(&cursor);
    std::vector<std::string> merged;
    mergeDistinct(pointers, [&](std::string_view head, std::string_view tail) {
      merged.push_back(std::string(head) + std::string(tail));
    });
    EXPECT_EQ(merged, std::vector<std::string>(all.begin(), all.end()));
  }
}

}  // namespace
