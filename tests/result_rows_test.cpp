#include "result_rows.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "output_file.h"
#include "test_support.h"

namespace {

using zundervik::OutputFile;
using zundervik::ResultRows;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;

// Result rows described as data: right rows (tails) split into groups,
// heads that each take one group, and rows kept whole.
struct RowsCase {
  const char* name;
  std::vector<std::string> tails;
  std::vector<std::vector<std::uint32_t>> groups;  // tail numbers
  std::vector<std::string> heads;
  std::vector<int> headGroups;  // the group of each head (empty: all group 0)
  std::vector<std::string> whole;
  const char* section;  // what writeSortedDistinct writes
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::uint32_t groupOf(const RowsCase& c, std::size_t head) {
  return c.headGroups.empty() ? 0 : static_cast<std::uint32_t>(c.headGroups[head]);
}

// The bytes of every row, duplicates included, each with its line feed.
std::uint64_t bytesOfAllRows(const RowsCase& c) {
  std::uint64_t bytes = joinLines(c.whole).size();
  for (std::size_t h = 0; h < c.heads.size(); ++h) {
    for (std::uint32_t tail : c.groups[groupOf(c, h)])
      bytes += c.heads[h].size() + c.tails[tail].size() + 1;
  }
  return bytes;
}

std::string writeSection(const RowsCase& c) {
  ResultRows rows;
  rows.takeTails(joinLines(c.tails));
  for (const std::vector<std::uint32_t>& members : c.groups) {
    const std::uint32_t group = rows.addGroup();
    for (std::uint32_t tail : members) rows.addToGroup(group, tail);
  }
  for (std::size_t h = 0; h < c.heads.size(); ++h)
    rows.addHead(c.heads[h], groupOf(c, h));
  rows.takeWholeRows(joinLines(c.whole), c.whole.size());
  EXPECT_EQ(rows.rowBytes(), bytesOfAllRows(c)) << c.name;

  ScratchDir dir;
  const std::string path = (dir.path() / "section").string();
  OutputFile output;
  output.open(path, OutputFile::Mode::kTruncate);
  zundervik::Limits oneThread;
  oneThread.sortThreads = 1;
  rows.writeSortedDistinct(output, oneThread);
  output.close();
  return readFile(path);
}

// The same rows, sorted and made distinct the plain way.
std::string expectedSection(const RowsCase& c) {
  std::set<std::string> rows;
  for (std::size_t h = 0; h < c.heads.size(); ++h) {
    for (std::uint32_t tail : c.groups[groupOf(c, h)])
      rows.insert(c.heads[h] + c.tails[tail]);
  }
  rows.insert(c.whole.begin(), c.whole.end());
  rows.erase("");
  return joinLines({rows.begin(), rows.end()});
}

TEST(ResultRows, SortedDistinctSection) {
  // Eight heads over a group of four tails make 32 rows, more than heads
  // plus tails: those cases take the sorted heads and tails.
  const std::vector<std::string> kFourTails = {"b", "a", "c", "a"};
  static const RowsCase kCases[] = {
      {"heads in order, tails sorted within each, duplicate tail once",
       kFourTails,
       {{0, 1, 2, 3}},
       {"2,", "1,", "3,", "10,", "4,", "5,", "6,", "7,"},
       {},
       {},
       "1,a\n1,b\n1,c\n10,a\n10,b\n10,c\n2,a\n2,b\n2,c\n3,a\n3,b\n3,c\n4,a\n4,b\n4,c\n"
       "5,a\n5,b\n5,c\n6,a\n6,b\n6,c\n7,a\n7,b\n7,c\n"},
      {"whole rows fall between and onto headed rows",
       kFourTails,
       {{0, 1, 2, 3}},
       {"2,", "1,", "3,", "4,", "5,", "6,", "7,", "8,"},
       {},
       {"1,b", "1,bb", "1", "0", "9", "2,", "1,b"},
       "0\n1\n1,a\n1,b\n1,bb\n1,c\n2,\n2,a\n2,b\n2,c\n3,a\n3,b\n3,c\n4,a\n4,b\n4,c\n"
       "5,a\n5,b\n5,c\n6,a\n6,b\n6,c\n7,a\n7,b\n7,c\n8,a\n8,b\n8,c\n9\n"},
      {"a head that starts another head: rows of both interleave",
       {"9", "3", "x", "0"},
       {{0, 1, 2, 3}},
       {"1,", "1,2,", "1,2", "5,", "6,", "7,", "8,", "9,"},
       {},
       {},
       nullptr},
      {"an empty head among others",
       {"1,a", "2", "1,", "3"},
       {{0, 1, 2, 3}},
       {"", "1,", "2,", "3,", "4,", "5,", "6,", "7,"},
       {},
       {},
       nullptr},
      {"equal heads of different groups merge their tails",
       {"c", "a", "b", "a", "d", "e", "f", "g"},
       {{0, 1, 2, 3}, {4, 5, 6, 7}},
       {"x,", "x,", "y,", "x,", "z,", "w,"},
       {0, 1, 1, 0, 1, 0},
       {},
       nullptr},
      {"an empty head with an empty tail makes no row",
       {"", "a", "b", "c"},
       {{0, 1, 2, 3}},
       {"", "", ""},
       {},
       {""},
       "a\nb\nc\n"},
      {"tails outside every group take no part; bytes compare unsigned",
       {"\xff", "\x01", "zz", "~", "\x7f"},
       {{0, 1, 3, 4}},
       {"a,", "b,", "c,", "\xc3\xa9,"},
       {},
       {"b,\x80"},
       nullptr},
      {"few rows: kept whole and sorted as texts",
       {"b", "a", "c", "d", "e", "f", "g", "h", "i", "j"},
       {{0, 1, 2, 3}},
       {"2,", "1,"},
       {},
       {"1,aa"},
       "1,a\n1,aa\n1,b\n1,c\n1,d\n2,a\n2,b\n2,c\n2,d\n"},
      {"no rows at all", {}, {}, {}, {}, {}, ""},
  };
  for (const RowsCase& c : kCases) {
    const std::string expected = c.section ? c.section : expectedSection(c);
    EXPECT_EQ(expectedSection(c), expected) << c.name << ": the case itself";
    EXPECT_EQ(writeSection(c), expected) << c.name;
  }
}

// Random heads, tails and whole rows over a small alphabet that makes
// prefixes, equal texts, commas and empty texts common.
RowsCase randomCase(std::mt19937& random) {
  static const char* const kPieces[] = {"", "a", "ab", ",", "1", "\xff", "a,"};
  auto text = [&](int pieces) {
    std::string t;
    for (int i = std::uniform_int_distribution<>(0, pieces)(random); i > 0; --i)
      t += kPieces[std::uniform_int_distribution<>(0, 6)(random)];
    return t;
  };
  RowsCase c{"random", {}, {}, {}, {}, {}, nullptr};
  const int tailCount = std::uniform_int_distribution<>(0, 30)(random);
  for (int i = 0; i < tailCount; ++i) c.tails.push_back(text(3));
  // Every tail in at most one group, like the rows of one key.
  std::vector<std::uint32_t> order(c.tails.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (std::size_t i = 0; i < order.size();) {
    std::size_t size = std::uniform_int_distribution<std::size_t>(1, 8)(random);
    std::vector<std::uint32_t> group(order.begin() + i,
                                     order.begin() + std::min(order.size(), i + size));
    std::sort(group.begin(), group.end());
    c.groups.push_back(group);
    i += size;
    if (std::uniform_int_distribution<>(0, 3)(random) == 0) ++i;  // a tail left out
  }
  if (!c.groups.empty()) {
    std::uniform_int_distribution<int> anyGroup(0, static_cast<int>(c.groups.size()) - 1);
    for (int i = std::uniform_int_distribution<>(0, 40)(random); i > 0; --i) {
      c.heads.push_back(text(3));
      c.headGroups.push_back(anyGroup(random));
    }
  }
  for (int i = std::uniform_int_distribution<>(0, 12)(random); i > 0; --i)
    c.whole.push_back(text(5));
  return c;
}

TEST(ResultRows, RandomRowsMatchAPlainSort) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 400; ++round) {
    const RowsCase c = randomCase(random);
    ASSERT_EQ(writeSection(c), expectedSection(c)) << "round " << round;
  }
}

// Bytes the process has taken from malloc and not given back.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The right rows of the last join stay in memory while its heads need
// them, and are freed at once when no head does.
TEST(ResultRows, TailsWithoutHeadsAreFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no malloc statistics";
#endif
  constexpr std::size_t kBytes = 16 << 20;
  ResultRows rows;
  const std::size_t before = heapInUse();
  std::string text;
  while (text.size() < kBytes) text += "12345,'a right row'\n";
  rows.takeTails(std::move(text));
  ASSERT_GT(heapInUse(), before + kBytes);  // the text and the views of its rows
  rows.releaseTailsIfUnused();
  EXPECT_LT(heapInUse(), before + kBytes / 16);
}

}  // namespace
