// The memory bound that README and the manual page give, held by the built
// binary: for each shape of input and each budget, the job's peak resident
// set is at most the budget (at least 4 MiB) + 16 MiB + three times the
// longest row. The peak is the child's ru_maxrss from wait4; it also counts
// what the forked test process had resident, which only makes the check
// stricter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace {

using zundervik::testing::MemorySetting;
using zundervik::testing::ScratchDir;
using zundervik::testing::spawnPrepared;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Wide values: a row costs more in bytes than in per-row bookkeeping, so
// that a few megabytes of rows are written and read quickly.
const std::string kPad(180, 'x');

class InputWriter {
 public:
  explicit InputWriter(const std::string& path) : out_(path, std::ios::binary) {}
  void line(const std::string& text) {
    out_ << text << '\n';
    longest_ = std::max(longest_, text.size());
  }
  std::size_t longest() const { return longest_; }

 private:
  std::ofstream out_;
  std::size_t longest_ = 0;
};

// "'<prefix><number>'": a quoted text.
std::string quoted(std::string_view prefix, long number) {
  std::string text = "'";
  text += prefix;
  text += std::to_string(number);
  text += '\'';
  return text;
}

// "<key>,<value>": a row of a key and a value.
std::string keyed(long key, std::string_view value) {
  std::string row = std::to_string(key);
  row += ',';
  row += value;
  return row;
}

// Many duplicate result rows: every wide left row matches four right rows,
// so the last join keeps left rows as heads of groups, and the rest of the
// rows go to the result file.
void writeSharedHeads(InputWriter& in) {
  in.line("join(L, R)");
  in.line("L(k int, a char)");
  for (int i = 0; i < 120000; ++i) in.line(keyed(i % 1000, quoted(kPad, i)));
  in.line("R(k int, b char)");
  for (int i = 0; i < 4000; ++i) in.line(keyed(i % 1000, quoted("r", i)));
}

// One key holds nine in ten of the wide right rows: its rows are more than
// a budget of 24M holds, though their text is less.
void writeSkewedKey(InputWriter& in) {
  in.line("join(A, B)");
  in.line("A(k int, a char)");
  for (int i = 0; i < 1000; ++i) in.line(keyed(i, quoted("", i)));
  in.line("B(k int, b char)");
  for (int i = 0; i < 100000; ++i) {
    const int key = i % 10 != 0 ? 0 : i % 1000;
    in.line(keyed(key, quoted(kPad, i)));
  }
}

// Unique keys, in different orders on the two sides.
void writeUniqueKeys(InputWriter& in) {
  constexpr long kRows = 100000;
  in.line("join(A, B)");
  in.line("A(k int, a char)");
  for (long i = 0; i < kRows; ++i) in.line(keyed(i * 7919 % kRows, quoted("a", i)));
  in.line("B(k int, b char)");
  for (long i = 0; i < kRows; ++i) in.line(keyed(i * 104729 % kRows, quoted(kPad, i)));
}

// No common column: every row of one side with every row of the other.
void writeCrossProduct(InputWriter& in) {
  in.line("join(A, B)");
  in.line("A(x int)");
  for (int i = 0; i < 300; ++i) in.line(std::to_string(i));
  in.line("B(y char)");
  for (int i = 0; i < 300; ++i) in.line(quoted(kPad, i));
}

// No common column, with a left input large enough for the join to take
// several workers: three rows for each wide left row, collected by each.
void writeCrossProductOfALargeLeft(InputWriter& in) {
  in.line("join(A, B)");
  in.line("A(x int, a char)");
  for (int i = 0; i < 30000; ++i) in.line(keyed(i, quoted(kPad, i)));
  in.line("B(y char)");
  for (int i = 0; i < 3; ++i) in.line(quoted(kPad, i));
}

// Three tables, each neighbour pair sharing a column, ten rows a key.
void writeChain(InputWriter& in) {
  constexpr int kRows = 20000, kKeys = 2000;
  in.line("join(P, Q, R)");
  in.line("P(a int, pv char)");
  for (int i = 0; i < kRows; ++i) in.line(keyed(i % kKeys, quoted(kPad, i)));
  in.line("Q(a int, b int)");
  for (int i = 0; i < kRows; ++i) in.line(keyed(i % kKeys, std::to_string(i % kKeys)));
  in.line("R(b int, c char)");
  for (int i = 0; i < kRows / 10; ++i) in.line(keyed(i % kKeys, quoted("r", i)));
}

// One row of 10 MB joined with a one-row table: its trace lines and its
// merged row are each longer than it.
void writeLongRow(InputWriter& in) {
  in.line("join(A, B)");
  in.line("A(k int, t char)");
  in.line(keyed(1, quoted(std::string(10'000'000, 'x'), 0)));
  in.line("B(k int, u char)");
  in.line("1,'u'");
}

// The same with five common columns: a trace line for each.
void writeLongRowOfFiveColumns(InputWriter& in) {
  in.line("join(A, B)");
  in.line("A(k int, t char, j int, m int, n int, o int)");
  in.line(keyed(1, quoted(std::string(10'000'000, 'x'), 0)) + ",5,6,7,8");
  in.line("B(o int, n int, m int, j int, k int, u char)");
  in.line("8,7,6,5,1,'u'");
}

// A chain whose first join makes 1,950,000 narrow rows: what zundervik-explain
// keeps of them, to follow the result rows back to their input lines.
void writeLongIntermediate(InputWriter& in) {
  in.line("join(A, B, C)");
  in.line("A(k int, a int)");
  for (int i = 0; i < 650000; ++i) in.line(keyed(1, std::to_string(i)));
  in.line("B(k int, b int)");
  for (int i = 0; i < 3; ++i) in.line(keyed(1, std::to_string(i)));
  in.line("C(b int, c int)");
  for (int i = 0; i < 3; ++i) in.line(keyed(i, std::to_string(i)));
}

struct Shape {
  const char* name;
  void (*write)(InputWriter&);
};

const Shape kShapes[] = {
    {"shared_heads", writeSharedHeads},
    {"skewed_key", writeSkewedKey},
    {"unique_keys", writeUniqueKeys},
    {"cross_product", writeCrossProduct},
    {"cross_product_of_a_large_left", writeCrossProductOfALargeLeft},
    {"chain", writeChain},
    {"long_row", writeLongRow},
    {"long_row_of_five_columns", writeLongRowOfFiveColumns},
    {"long_intermediate", writeLongIntermediate},
};

struct Case {
  const char* shape;
  const char* budget;  // ZUNDERVIK_MEMORY
  std::uint64_t budgetBytes;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.shape) + "_at_" + info.param.budget;
}

// The peak resident set of a run of the binary on `input` in `dir`, in
// bytes, with its exit status.
std::uint64_t peakOfRun(const ScratchDir& dir, int* status,
                        const std::vector<std::string>& argv = {ZUNDERVIK_BINARY,
                                                                "in.txt", "out.txt"}) {
  const pid_t pid = spawnPrepared(argv, dir.path(), [] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
  });
  int raw = 0;
  struct rusage usage {};
  if (::wait4(pid, &raw, 0, &usage) != pid) return UINT64_MAX;
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // KiB on Linux
}

class MemoryBound : public ::testing::TestWithParam<Case> {};

// The peak of zundervik (or of `argv`) on the case's shape at its budget
// against the bound.
void checkPeak(const Case& c, const std::vector<std::string>& argv) {
  ScratchDir dir;
  const Shape* shape =
      std::find_if(std::begin(kShapes), std::end(kShapes),
                   [&](const Shape& s) { return std::string(s.name) == c.shape; });
  ASSERT_NE(shape, std::end(kShapes));
  std::size_t longestRow = 0;
  {
    InputWriter in((dir.path() / "in.txt").string());
    shape->write(in);
    longestRow = in.longest();
  }
  MemorySetting budget(c.budget);
  int status = -1;
  const std::uint64_t peak = peakOfRun(dir, &status, argv);
  EXPECT_EQ(status, 0);
  const std::uint64_t bound =
      std::max(c.budgetBytes, 4 * kMiB) + 16 * kMiB + 3 * longestRow;
  EXPECT_LE(peak, bound) << "peak " << peak / 1024 << " KiB, bound " << bound / 1024
                         << " KiB";
}

TEST_P(MemoryBound, PeakStaysWithinBudgetSlackAndThreeLongestRows) {
  checkPeak(GetParam(), {ZUNDERVIK_BINARY, "in.txt", "out.txt"});
}

// zundervik-explain runs the same job and keeps, beside it, what its page
// lists (capped) and what follows the rows back to their lines: the same
// bound holds.
class MemoryBoundOfTheExplain : public ::testing::TestWithParam<Case> {};

TEST_P(MemoryBoundOfTheExplain, PeakStaysWithinBudgetSlackAndThreeLongestRows) {
  checkPeak(GetParam(), {ZUNDERVIK_EXPLAIN_BINARY, "in.txt", "steps.html"});
}

INSTANTIATE_TEST_SUITE_P(
    BudgetsByShape, MemoryBoundOfTheExplain,
    ::testing::Values(Case{"shared_heads", "8M", 8 * kMiB},
                      Case{"skewed_key", "24M", 24 * kMiB}, Case{"unique_keys", "1", 1},
                      Case{"cross_product", "8M", 8 * kMiB},
                      Case{"chain", "16M", 16 * kMiB}, Case{"long_row", "8M", 8 * kMiB},
                      Case{"long_row_of_five_columns", "8M", 8 * kMiB},
                      Case{"long_intermediate", "8M", 8 * kMiB},
                      Case{"long_intermediate", "32M", 32 * kMiB}),
    caseName);

// For each shape, budgets at which its job goes past the budget in the way
// the shape is made for, and for some one at which it fits.
INSTANTIATE_TEST_SUITE_P(
    BudgetsByShape, MemoryBound,
    ::testing::Values(
        Case{"shared_heads", "8M", 8 * kMiB}, Case{"shared_heads", "16M", 16 * kMiB},
        Case{"shared_heads", "24M", 24 * kMiB}, Case{"shared_heads", "1G", 1024 * kMiB},
        Case{"skewed_key", "1", 1}, Case{"skewed_key", "24M", 24 * kMiB},
        Case{"unique_keys", "1", 1}, Case{"unique_keys", "24M", 24 * kMiB},
        Case{"cross_product", "1", 1}, Case{"cross_product", "8M", 8 * kMiB},
        Case{"cross_product_of_a_large_left", "8M", 8 * kMiB},
        Case{"cross_product_of_a_large_left", "1G", 1024 * kMiB}, Case{"chain", "1", 1},
        Case{"chain", "16M", 16 * kMiB}, Case{"long_row", "1", 1},
        Case{"long_row", "8M", 8 * kMiB},
        Case{"long_row_of_five_columns", "8M", 8 * kMiB}),
    caseName);

// A join line of `tables` tables T0, T1, ..., each of two columns, one
// common to all, and one row.
std::string manyTablesOfTwoColumns(int tables) {
  std::string input = "join(";
  for (int i = 0; i < tables; ++i) input += (i > 0 ? ", T" : "T") + std::to_string(i);
  input += ")\n";
  for (int i = 0; i < tables; ++i) {
    const std::string n = std::to_string(i);
    input += "T" + n + "(k int, v" + n + " int)\n1," + n + "\n";
  }
  return input;
}

// An export of a join of many tables keeps nothing of each join: not the
// result schema after each (the square of the tables' columns), nor the
// trace it does not show. 5,000 tables of two columns took 270 MB so.
TEST(MemoryBoundOfTheExport, ManyTablesKeepNothingOfEachJoin) {
  ScratchDir dir;
  zundervik::testing::writeFile(dir.path() / "in.txt", manyTablesOfTwoColumns(5000));
  int status = -1;
  const std::uint64_t peak =
      peakOfRun(dir, &status, {ZUNDERVIK_EXPORT_BINARY, "in.txt", "ex"});
  EXPECT_EQ(status, 0);
  EXPECT_LT(peak, 64 * kMiB) << peak / kMiB << " MiB";
}

// An explain of a join of many tables draws the first steps and counts
// the rest: each step's tables are as wide as the steps before made them,
// and 5,000 tables of two columns took 7 GB and a page of 2.3 GB so.
TEST(MemoryBoundOfTheExplain, ManyTablesDrawTheFirstStepsOnly) {
  ScratchDir dir;
  zundervik::testing::writeFile(dir.path() / "in.txt", manyTablesOfTwoColumns(5000));
  int status = -1;
  const std::uint64_t peak =
      peakOfRun(dir, &status, {ZUNDERVIK_EXPLAIN_BINARY, "in.txt", "steps.html"});
  EXPECT_EQ(status, 0);
  EXPECT_LT(peak, 64 * kMiB) << peak / kMiB << " MiB";
  EXPECT_LT(std::filesystem::file_size(dir.path() / "steps.html"), 16 * kMiB);
}

}  // namespace
