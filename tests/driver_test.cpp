#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "feladat.h"
#include "test_support.h"

namespace {

using zundervik::testing::JobRun;
using zundervik::testing::runJobInProcess;

// Runs `zundervik in.txt out.txt` on `input` in a scratch directory, in
// this process.
JobRun runJob(const std::string& input) { return runJobInProcess({.input = input}); }

TEST(Driver, SingleTableJobInProcess) {
  JobRun job = runJob("join(A)\nA(x int, y char)\n2,'q'\n10,'s'\n1,'p'\n2,'q'\n'z',5\n");
  EXPECT_EQ(job.status, 0);
  EXPECT_EQ(job.output,
            "join(A)\nA(x int, y char)\n2,'q'\n10,'s'\n1,'p'\n2,'q'\n'z',5\n\n"
            "\nresult(x int,y char)\n'z',5\n1,'p'\n10,'s'\n2,'q'\n");
  EXPECT_EQ(job.files, (std::vector<std::string>{"in.txt", "out.txt"}));
  EXPECT_EQ(job.trace.substr(job.trace.size() - 34),
            "Removing temp file: tmp_tovrenk_A\n");
}

struct SectionCase {
  const char* rows;     // data rows of table A
  const char* section;  // the result rows the output ends with
};

// The rows of the result section: what follows the output's last
// "result(<schema>)" header line; nothing when there is no such line.
std::optional<std::string> resultRows(const std::string& output,
                                      const std::string& schema) {
  const std::string header = "\nresult(" + schema + ")\n";
  std::size_t at = output.rfind(header);
  if (at == std::string::npos) return std::nullopt;
  return output.substr(at + header.size());
}

// The result section lists whole rows, distinct, ascending by unsigned bytes.
TEST(Driver, ResultSectionOrder) {
  static const SectionCase kCases[] = {
      {"1,'John Smith'\n1,'Ann'\n", "1,'Ann'\n1,'John Smith'\n"},
      {"1,'\xc3\xa9'\n1,'z'\n1,'a'\n", "1,'a'\n1,'z'\n1,'\xc3\xa9'\n"},
      {"10,'s'\n2,'q'\n10,'s'\n'z',5\n", "'z',5\n10,'s'\n2,'q'\n"},
      {"1,'a\tb'\n1,'a b'\n", "1,'a\tb'\n1,'a b'\n"},
      {"", ""},
  };
  for (const SectionCase& c : kCases) {
    JobRun job = runJob(std::string("join(A)\nA(x int, y char)\n") + c.rows);
    std::optional<std::string> got = resultRows(job.output, "x int,y char");
    ASSERT_TRUE(got) << job.output;
    EXPECT_EQ(*got, c.section) << c.rows;
  }
}

// Data rows (a digit or a quote first) made of a head and a random tail;
// some heads are prefixes of others and tails hold bytes above 0x7F, NULs
// and duplicates. Sizes reach past the point where the sort splits its
// work between threads, with the first bytes spread out or one long head
// shared by almost every row.
TEST(Driver, LargeResultSectionIsSortedAndDistinct) {
  struct Shape {
    const char* name;
    int rows;
    std::vector<std::string> heads;  // drawn uniformly; repeats weigh more
  };
  const std::string shared = "1,'the same words in every row";
  const Shape kShapes[] = {
      {"few first bytes", 20000, {"0", "1", "2"}},
      {"spread first bytes", 120000, {"0", "1", "2", "9", "'a", "'\x80", "'\xff", "'"}},
      {"one long shared head",
       120000,
       {shared, shared, shared, shared, shared, shared, shared, shared.substr(0, 5),
        shared.substr(0, 11), shared + "'"}},
  };
  const std::string alphabet = std::string("0'1,9a \x7f\x80\xff\0", 12);
  for (const Shape& shape : kShapes) {
    std::mt19937 random(7);
    std::string rows;
    std::set<std::string> expected;
    for (int i = 0; i < shape.rows; ++i) {
      std::string row = shape.heads[random() % shape.heads.size()];
      int length = static_cast<int>(random() % 24);
      for (int j = 0; j < length; ++j) row += alphabet[random() % alphabet.size()];
      row = Feladat::trimString(row);
      rows += row + "\n";
      expected.insert(row);
    }
    JobRun job = runJob("join(A)\nA(x int)\n" + rows);
    std::string section;
    for (const std::string& row : expected) section += row + "\n";
    std::optional<std::string> got = resultRows(job.output, "x int");
    ASSERT_TRUE(got) << shape.name;
    EXPECT_TRUE(*got == section) << shape.name;
  }
}

// Short rows whose missing bytes look like the NULs that every longer row
// has there: a row that ends first still sorts first.
TEST(Driver, RowsEndingInsideSharedNulBytes) {
  const std::string head = "1,'x";
  const std::string nuls(4, '\0');
  std::set<std::string> expected = {head, head + '\0', head + nuls};
  for (int i = 0; i < 300; ++i) expected.insert(head + nuls + std::to_string(i));
  std::string rows;
  for (auto row = expected.rbegin(); row != expected.rend(); ++row) rows += *row + "\n";
  JobRun job = runJob("join(A)\nA(x int, y char)\n" + rows);
  std::string section;
  for (const std::string& row : expected) section += row + "\n";
  std::optional<std::string> got = resultRows(job.output, "x int,y char");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == section);
}

// Many copies of long rows, and long rows that differ only at their end:
// sorting them must neither fail nor take a frame per byte.
TEST(Driver, LongDuplicateRowsSortWithoutDeepRecursion) {
  const std::string longRow = "1," + std::string(20000, 'x');
  std::string rows;
  for (int i = 0; i < 600; ++i) rows += longRow + "\n";
  for (int i = 0; i < 300; ++i) rows += longRow + std::to_string(i % 10) + "\n";
  JobRun job = runJob("join(A)\nA(x int, y char)\n" + rows);
  std::string section = longRow + "\n";
  for (int i = 0; i < 10; ++i) section += longRow + std::to_string(i) + "\n";
  std::optional<std::string> got = resultRows(job.output, "x int,y char");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, section);
}

// Rows longer than the sort keeps a length for (16 MiB) sort and compare
// by their whole text.
TEST(Driver, RowsLongerThanSixteenMebibytes) {
  const std::string body(std::size_t{1} << 24, 'x');
  const std::string first = "1," + body + "a";
  const std::string second = "1," + body;
  JobRun job = runJob("join(A)\nA(x int, y char)\n" + first + "\n" + second + "\n" +
                      first + "\n2\n");
  std::optional<std::string> got = resultRows(job.output, "x int,y char");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == second + "\n" + first + "\n2\n");
}

}  // namespace
