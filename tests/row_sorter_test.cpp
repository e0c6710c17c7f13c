/*
 * Checks three parts of a sort: comparing rows given in two pieces, sorting the whole rows of a
 * text, and merging sorted cursors. Expected results come from fixed tables or from the standard
 * library's string comparison, sort and sets, so each order is checked against independent code.
 * Both merge tests feed ListCursor objects to mergeDistinct through base pointers and collect what
 * its callback receives. The random inputs use fixed seeds, so a failing round or cursor count
 * comes back on the next run.
 */
#include "row_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using zundervik::compareParts;
using zundervik::Limits;
using zundervik::mergeDistinct;
using zundervik::RowCursor;
using zundervik::SortedWholeRows;

// Reduces a comparison to -1, 0 or 1, since std::string::compare promises just the sign of its
// result and the magnitudes may differ.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(CompareParts, AgreesWithTheJoinedRows) {
  struct Case {
    const char* aHead;
    const char* aTail;
    const char* bHead;
    const char* bTail;
  };
  // The split must not matter: "1," + "2" against "1,2" + "" has to give 0. The "\xff" row checks
  // that bytes compare as unsigned, which puts 0xff after 'a'.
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
    // Swapping the sides catches a comparison that is right in one direction only, as when one
    // head is a prefix of the other.
    EXPECT_EQ(sign(compareParts(c.bHead, c.bTail, c.aHead, c.aTail)), sign(b.compare(a)))
        << b << " vs " << a;
  }
}

std::vector<std::string> wholeRowsOf(const std::string& text, const Limits& limits) {
  const std::size_t lineFeeds = std::count(text.begin(), text.end(), '\n');
  SortedWholeRows rows(text, lineFeeds, limits);
  std::vector<std::string> out;
  for (; !rows.done(); rows.advance()) out.emplace_back(rows.head());
  return out;
}

// Random rows, many of them sharing long starts and many repeated: the
// radix sort on one and on several threads agrees with std::sort + unique.
TEST(SortedWholeRows, SortsAndDropsRepeatsLikeTheLibrary) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    // The row counts lie on both sides of the parallelSortRows value of 1000 set below.
    const int rows = round < 10 ? 300 : 70000;
    std::vector<std::string> expected;
    std::string text;
    for (int i = 0; i < rows; ++i) {
      // About a third of the rows are 70 bytes long and the others 0 to 11. With three quarters of
      // the bytes left as 'p', long shared starts and short repeated rows are common.
      std::string row(random() % 3 == 0 ? 70 : random() % 12, 'p');
      for (char& c : row) {
        if (random() % 4 == 0) c = static_cast<char>(random() % 256);
      }
      // A line feed inside would split the row in two, so such a row is left out of both the text
      // and the expected list.
      if (row.find('\n') != std::string::npos) continue;
      text += row + "\n";
      // Empty rows stay in the text but are not expected back: the sorter has to drop them.
      if (!row.empty()) expected.push_back(row);
    }
    std::sort(
        expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
          return std::lexicographical_compare(
              a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                // Plain char may be signed, which would put bytes from 0x80 up before the ASCII
                // ones.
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
  explicit ListCursor(std::vector<std::pair<std::string, std::string>> rows)
      : rows_(std::move(rows)) {}
  bool done() const override { return next_ == rows_.size(); }
  // Valid only while done() is false, as next_ is not checked here. The view points into rows_,
  // which advance() leaves untouched.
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
    // Pointers are taken only once every cursor is in place, because a growing vector moves its
    // elements and would leave earlier pointers dangling.
    std::vector<RowCursor*> pointers;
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
    std::set<std::string> all;
    // Restarting from the same seed gives each cursor count the same sequence of draws. The 3000
    // draws hold at most 500 distinct rows, so repeats are certain.
    unsigned seed = 12345;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 1103515245u + 12345u;
      const std::string row = std::to_string(seed % 500) + ",v";
      const int cursor = static_cast<int>((seed >> 16) % cursorCount);
      // Cursor 0 holds only the smallest rows, so it runs out first.
      if (cursor == 0 && seed % 500 > 50) continue;
      // The set gives each cursor the sorted, distinct rows a merge needs. The order is that of
      // text, so "10,v" comes before "2,v".
      rowsOf[cursor].insert(row);
      all.insert(row);
    }
    std::vector<ListCursor> cursors;
    for (const auto& rows : rowsOf) {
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
