// The analysis of why rows of a join do not meet: normal forms of values,
// the ways two values differ, rows without a partner found among the right
// keys in bounded memory, columns without which rows would meet, and keys
// named apart.
#include "near_miss.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "job_limits.h"
#include "test_support.h"

namespace {

using namespace zundervik;
using zundervik::testing::FaultFileSystem;
using zundervik::testing::JobRun;
using zundervik::testing::runJobInProcess;

TEST(NearMiss, NormalFormsAndTheWaysValuesDiffer) {
  const struct {
    const char* a;
    const char* b;
    const char* normal;  // of both
    unsigned differences;
  } kCases[] = {
      {"01", "1", "1", kLeadingZeros},
      {"-007", "-7", "-7", kLeadingZeros},
      {"000", "0", "0", kLeadingZeros},
      {"001", "01", "1", kLeadingZeros},
      {"'Ann'", "'ANN'", "'ann'", kLetterCase},
      {" 'p'", "'p'", "'p'", kBlanksAtEnds},
      {"'p'  ", " 'p'", "'p'", kBlanksAtEnds},
      {"'1'", "1", "1", kApostrophes},
      {"'01'", "1", "1", kApostrophes | kLeadingZeros},
      {"1\r", "1", "1", kCarriageReturn},
      {" 'x'\r", "'X'", "'x'", kCarriageReturn | kBlanksAtEnds | kLetterCase},
      {"7", "7", "7", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(normalForm(c.a), c.normal);
    EXPECT_EQ(normalForm(c.b), c.normal);
    EXPECT_EQ(formDifferences(c.a, c.b), c.differences);
    EXPECT_EQ(formDifferences(c.b, c.a), c.differences);
  }
  // Forms that stay apart: apostrophes around a word are part of it, a
  // sign is no zero, a number is not cut inside.
  const struct {
    const char* a;
    const char* b;
  } kApart[] = {{"'Ann'", "Ann"}, {"-1", "1"},  {"10", "1"}, {"'1 2'", "12"},
                {"0x1", "1"},     {"1.0", "1"}, {"''", ""}};
  for (const auto& c : kApart) EXPECT_NE(normalForm(c.a), normalForm(c.b)) << c.a;
  EXPECT_EQ(formDifferencesInWords(kLeadingZeros), "leading zeros");
  EXPECT_EQ(formDifferencesInWords(kLeadingZeros | kLetterCase | kBlanksAtEnds),
            "leading zeros, letter case and blanks at the ends");
}

// One join's rows, right ones first, each "row" of its key columns.
struct JoinCase {
  const char* what;
  std::vector<int> leftKeys, rightKeys;
  std::vector<std::string> right, left;
  std::uint64_t formMissRows;
  // The first example: left row, column, values, ways.
  std::string leftRow;
  std::size_t column;
  std::string leftValue, rightValue;
  unsigned differences;
};

TEST(NearMiss, RowsWithoutAPartnerThatEqualOneUpToForm) {
  const JoinCase kCases[] = {
      {"a leading zero",
       {1},
       {0},
       {"1,'Sales'"},
       {"'Ann',01"},
       1,
       "'Ann',01",
       0,
       "01",
       "1",
       kLeadingZeros},
      {"rows with partners are not misses, whatever the right holds",
       {0},
       {0},
       {"1", "01", "2"},
       {"1", "01", "002"},
       1,
       "002",
       0,
       "002",
       "2",
       kLeadingZeros},
      {"letter case in the second of two key columns",
       {0, 1},
       {1, 0},
       {"'Ann',1", "'Bob',2"},
       {"2,'BOB'", "1,'Ann'", "3,'Cy'"},
       1,
       "2,'BOB'",
       1,
       "'BOB'",
       "'Bob'",
       kLetterCase},
      {"equal rows: no miss", {0}, {0}, {"1", "2"}, {"2", "3"}, 0, "", 0, "", "", 0},
      {"a right key written in more ways than kept is not judged",
       {0},
       {0},
       {"1", "01", "001", "0001"},
       {"00001"},
       0,
       "",
       0,
       "",
       "",
       0},
  };
  for (const JoinCase& c : kCases) {
    SCOPED_TRACE(c.what);
    JoinMisses misses(c.leftKeys, c.rightKeys, false);
    for (const std::string& row : c.right) misses.addRightRow(row);
    for (const std::string& row : c.left) misses.addLeftRow(row);
    EXPECT_EQ(misses.rightRows(), c.right.size());
    EXPECT_EQ(misses.leftRows(), c.left.size());
    EXPECT_EQ(misses.formMissRows(), c.formMissRows);
    if (c.formMissRows == 0) {
      EXPECT_TRUE(misses.formMisses().empty());
      continue;
    }
    ASSERT_FALSE(misses.formMisses().empty());
    const FormMiss& first = misses.formMisses().front();
    EXPECT_EQ(first.leftRow, c.leftRow);
    EXPECT_EQ(first.column, c.column);
    EXPECT_EQ(first.leftValue, c.leftValue);
    EXPECT_EQ(first.rightValue, c.rightValue);
    EXPECT_EQ(first.differences, c.differences);
  }
}

std::string withLeadingZero(int number) {
  std::string text = "0";
  text += std::to_string(number);
  return text;
}

// A char value of `size` letters.
std::string quoted(std::size_t size, char letter) {
  std::string text(size + 2, letter);
  text.front() = text.back() = '\'';
  return text;
}

// Many rows: a few examples, every miss counted, and memory bounded by the
// right keys kept, not by the rows.
TEST(NearMiss, ExamplesAreCappedAndRightKeysBounded) {
  NearMissLimits limits;
  limits.keys = 100;
  JoinMisses misses({0}, {0}, false, limits);
  for (int i = 0; i < 10000; ++i) misses.addRightRow(std::to_string(i));
  EXPECT_FALSE(misses.keptEveryRightKey());
  for (int i = 0; i < 10000; ++i) misses.addLeftRow(withLeadingZero(i));
  // Only the first 100 right keys were kept: those are found.
  EXPECT_EQ(misses.formMissRows(), 100u);
  ASSERT_EQ(misses.formMisses().size(), limits.examples);
  EXPECT_EQ(misses.formMisses()[2].leftRow, "02");

  // A long value is shown cut, as a message shows it.
  JoinMisses longValues({0}, {0}, false);
  longValues.addRightRow(quoted(100, 'a'));
  longValues.addLeftRow(quoted(100, 'A'));
  ASSERT_EQ(longValues.formMissRows(), 1u);
  EXPECT_EQ(longValues.formMisses()[0].leftValue.size(), 101u);
  // Longer than the keys kept: not judged.
  JoinMisses tooLong({0}, {0}, false);
  tooLong.addRightRow(quoted(200, 'a'));
  tooLong.addLeftRow(quoted(200, 'A'));
  EXPECT_EQ(tooLong.formMissRows(), 0u);
}

// Keys of many columns are cut from a row split once, with a field past
// the last one read as the last, as the join reads them.
TEST(NearMiss, KeysOfManyColumns) {
  std::vector<int> fields;
  std::string right, left;
  for (int i = 0; i < 20; ++i) {
    fields.push_back(i);
    right += std::to_string(i) + ",";
    if (i == 13) left += "0";
    left += std::to_string(i) + ",";
  }
  right.pop_back();
  left.pop_back();
  fields.push_back(40);  // past the last field: the last field again
  JoinMisses misses(fields, fields, false);
  misses.addRightRow(right);
  misses.addLeftRow(left);
  ASSERT_EQ(misses.formMissRows(), 1u);
  EXPECT_EQ(misses.formMisses()[0].column, 13u);
  EXPECT_EQ(misses.formMisses()[0].leftValue, "013");
  EXPECT_EQ(misses.formMisses()[0].rightValue, "13");
  misses.addLeftRow(right);  // a partner
  EXPECT_EQ(misses.formMissRows(), 1u);
}

TEST(NearMiss, TheColumnWithoutWhichRowsWouldMeet) {
  const struct {
    const char* what;
    std::vector<int> leftKeys, rightKeys;
    std::vector<std::string> right, left;
    bool found;
    std::size_t column;
    std::uint64_t leftRows;
    std::string firstLeftRow;
  } kCases[] = {
      // Emp(Name char, DeptId int) and Dept(DeptId int, Name char).
      {"a name of a person and of a department",
       {0, 1},
       {1, 0},
       {"1,'Sales'", "2,'Lab'"},
       {"'Ann',1", "'Bob',2", "'Cy',3"},
       true,
       0,
       2,
       "'Ann',1"},
      {"the column that gives more partners wins",
       {0, 1, 2},
       {0, 1, 2},
       {"1,2,3"},
       {"1,2,9", "1,8,3", "1,7,3"},
       true,
       1,
       2,
       "1,8,3"},
      {"no column gives any", {0, 1}, {0, 1}, {"1,2"}, {"3,4"}, false, 0, 0, ""},
      {"one common column: nothing to leave out",
       {0},
       {0},
       {"1"},
       {"2"},
       false,
       0,
       0,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    JoinMisses misses(c.leftKeys, c.rightKeys, true);
    for (const std::string& row : c.right) misses.addRightRow(row);
    for (const std::string& row : c.left) misses.addLeftRow(row);
    const std::optional<WithoutColumn> best = misses.bestColumnLeftOut();
    ASSERT_EQ(best.has_value(), c.found);
    if (!best) continue;
    EXPECT_EQ(best->column, c.column);
    EXPECT_EQ(best->leftRows, c.leftRows);
    EXPECT_EQ(best->firstLeftRow, c.firstLeftRow);
  }
}

TEST(NearMiss, KeysNamedApart) {
  const struct {
    const char* left;
    const char* right;
    const char* leftEntry;  // "" for none
    const char* rightEntry;
  } kCases[] = {
      {"Name char,DeptNo int,", "DeptId int,DName char,", "DeptNo int", "DeptId int"},
      {"Name char,DeptId int,", "Id int,Title char,", "DeptId int", "Id int"},
      // A slip of the keys of the same type before a name inside another.
      {"Dept int,DeptNr int,", "DeptNo int,", "DeptNr int", "DeptNo int"},
      // The same type before another.
      {"EmpId char,EmpNo int,", "EmpID int,", "EmpNo int", "EmpID int"},
      {"x int,", "y char,", "", ""},
      // Equal names are told of elsewhere (type, letter case).
      {"Id int,", "id char,", "", ""},
      {"a,b,", "c,", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    const std::optional<ColumnMiss> miss = nearestColumnMiss(c.left, c.right);
    ASSERT_EQ(miss.has_value(), *c.leftEntry != '\0');
    if (!miss) continue;
    EXPECT_EQ(miss->leftEntry, c.leftEntry);
    EXPECT_EQ(miss->rightEntry, c.rightEntry);
  }
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g", "h"};
  EXPECT_EQ(commonColumnsInMessage(std::span(names).first(1)), "column 'a'");
  EXPECT_EQ(commonColumnsInMessage(std::span(names).first(2)), "columns 'a', 'b'");
  EXPECT_EQ(commonColumnsInMessage(names),
            "columns 'a', 'b', 'c', 'd', 'e', 'f' and 2 more");
  EXPECT_EQ(columnsInMessage("a int,b char,"), "a int, b char");
  EXPECT_EQ(columnsInMessage("a,b,c,d,e,f,g,h,"), "a, b, c, d, e, f and 2 more");
  EXPECT_EQ(columnNamesMissInWords("Name char,DeptNo int,", "DeptId int,DName char,",
                                   "'Emp'", "'Dept'"),
            "; 'Emp' has the columns Name char, DeptNo int and 'Dept' has the columns "
            "DeptId int, DName char; if 'DeptNo' of 'Emp' and 'DeptId' of 'Dept' are one "
            "key, give it one name in both (such as DeptId int)");
}

// A chain whose joins lose rows to values written in another form, and
// whose last join gives no row for a column common by accident: the
// warnings are the same whether the joins run in memory on one worker or
// on two, or past a budget of one byte in partitions and blocks, and come
// after the whole input (not a run or a partition) was looked at.
TEST(NearMiss, TheWarningsDoNotDependOnHowTheJoinRan) {
  std::string input = "join(Emp, Dept, Site)\nEmp(Name char, DeptId int)\n";
  for (int i = 0; i < 3000; ++i) {
    // Every 500th row's key has a leading zero; every 7th has no department.
    const int dept = i % 7 == 0 ? 1000 + i : i % 100;
    input += "'E" + std::to_string(i) + "'," + (i % 500 == 499 ? "0" : "") +
             std::to_string(dept) + "\n";
  }
  input += "Dept(DeptId int, DName char)\n";
  for (int d = 0; d < 100; ++d)
    input += std::to_string(d) + ",'D" + std::to_string(d) + "'\n";
  // Site shares Name (a person's in Emp) by accident besides DeptId.
  input += "Site(DeptId int, Name char, City char)\n";
  for (int d = 0; d < 100; ++d)
    input += std::to_string(d) + ",'D" + std::to_string(d) + "','C'\n";

  const auto warnings = [&](const JoinWorkers& workers, const char* memory,
                            bool smallPieces) {
    const JoinWorkers previous = defaultJoinWorkers();
    defaultJoinWorkers() = workers;
    FaultFileSystem files;  // no faults: it keeps standard error
    const JobRun run = runJobInProcess(
        {.input = input, .memory = memory, .smallPieces = smallPieces, .files = &files});
    defaultJoinWorkers() = previous;
    EXPECT_EQ(run.status, 0);
    return files.standardError();
  };
  JoinWorkers one;
  one.count = 1;
  JoinWorkers two;
  two.count = 2;
  two.fromLeftBytes = 0;
  two.leftBytesAtOnce = 640;
  const std::string expected = warnings(one, nullptr, false);
  // Rows 499, 999, ... 2999 less those without a department (2499 is one).
  EXPECT_NE(expected.find("5 rows of 'Emp' have no partner in 'Dept' but equal rows of "
                          "it up to form: 'E499',099 has \"099\" in column 'DeptId' "
                          "where 'Dept' has \"99\" (leading zeros)"),
            std::string::npos)
      << expected;
  EXPECT_NE(expected.find("on columns 'Name', 'DeptId' gives no row, so the whole result "
                          "is empty; without column 'Name', "),
            std::string::npos)
      << expected;
  EXPECT_EQ(warnings(two, nullptr, false), expected);
  EXPECT_EQ(warnings(one, "1", true), expected);
  EXPECT_EQ(warnings(two, "1", true), expected);
}

TEST(NearMiss, ColumnsThatLookCommonAndAreNot) {
  struct Case {
    const char* left;
    const char* right;
    bool haveCommonColumn;
    // Each miss as "left entry|right entry|a word of its reason".
    std::vector<std::string> expected;
  } cases[] = {
      {"Id int,Name char,", "Id char,City char,", false, {"Id int|Id char|another type"}},
      {"DeptId int,Name char,",
       "deptid int,Town char,",
       false,
       {"DeptId int|deptid int|letter case"}},
      {"a,b,",
       "a int,",
       false,
       {"a|a int|a type on one side only", "a||no name and type", "b||no name and type"}},
      {"Name char,DeptId int;Salary int,",
       "DeptId int,",
       true,
       {"DeptId int;Salary int|DeptId int|another type",
        "DeptId int;Salary int||a blank or ';'"}},
      // Near names count only where nothing is common.
      {"Name char,DeptId int,", "DeptId int,DName char,", true, {}},
      {"Name char,DeptNo int,",
       "DeptId int,DName char,",
       false,
       {"DeptNo int|DeptId int|names alike"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    std::vector<std::string> found;
    for (const ColumnNearMiss& miss :
         columnNearMisses(c.left, c.right, c.haveCommonColumn)) {
      const std::string shown =
          std::string(miss.leftEntry) + "|" + std::string(miss.rightEntry) + "|";
      const auto expected =
          std::find_if(c.expected.begin(), c.expected.end(),
                       [&](const std::string& e) { return e.rfind(shown, 0) == 0; });
      ASSERT_NE(expected, c.expected.end()) << "unexpected: " << shown << miss.reason;
      EXPECT_NE(miss.reason.find(expected->substr(shown.size())), std::string::npos)
          << miss.reason;
      found.push_back(shown);
    }
    EXPECT_EQ(found.size(), c.expected.size());
  }
}

}  // namespace
