/*
 * Checks access to fields by position in comma-separated text, then the joining of two tables'
 * schemas and rows on their common columns. The join tests follow a fixed order: setUpTables
 * registers both tables, saveSameColumns stores the pairs of matching positions and builds the
 * joined schema, and same_columns_are_equal and trim_same_columns then use those pairs on rows.
 * Merging puts the left text before the right and removes the left copy of each common column.
 * Removal blanks a field but keeps its commas, so the remaining positions stay valid until the
 * blanked places are dropped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "feladat.h"
#include "test_support.h"

namespace {

using zundervik::testing::TraceCapture;

// Positions count from 0, and the same expected value serves getColumnValue and getColumnName.
struct FieldCase {
  const char* text;
  int index;
  const char* value;
};

// A closing comma opens one more, empty field, so in "A int,B char," position 2 and those beyond
// give "". Quotes do not protect a comma: "'a,b',2" starts with the field "'a". Blanks are kept.
// The longer texts put the comma at offset 7, the last byte of the first eight, and at offset 8,
// just after them.
TEST(FieldOperations, GetColumnValue) {
  static const FieldCase kCases[] = {
      {"1,2,3", 0, "1"},
      {"1,2,3", 2, "3"},
      {"1,2,3", 3, "3"},  // past the last field: the last field again
      {"1,2,3", 7, "3"},
      {"1,,3", 1, ""},
      {"A int,B char,", 1, "B char"},
      {"A int,B char,", 2, ""},
      {"A int,B char,", 9, ""},
      {"", 0, ""},
      {"", 4, ""},
      {"1, 'x y' ,3", 1, " 'x y' "},
      {"'a,b',2", 0, "'a"},
      // Commas found in words of eight bytes and in the bytes after them.
      {"0123456,89", 1, "89"},
      {"01234567,9", 1, "9"},
      {"012345678,", 0, "012345678"},
      {"'a long value',12345678,x", 1, "12345678"},
      {"'a long value',12345678,x", 2, "x"},
      {"\xac\xac\xac\xac\xac\xac\xac\xac\xac,z", 0,
       "\xac\xac\xac\xac\xac\xac\xac\xac\xac"},  // 0xAC is ',' | 0x80
      {"\xac\xac\xac\xac\xac\xac\xac\xac\xac,z", 1, "z"},
  };
  for (const FieldCase& c : kCases) {
    EXPECT_EQ(Feladat::getColumnValue(c.text, c.index), c.value)
        << c.text << " [" << c.index << "]";
    EXPECT_EQ(Feladat::getColumnName(c.text, c.index), c.value);
  }
}

// Texts of random length over bytes near ',' (and ',' with its high bit
// set), against a plain split at commas.
TEST(FieldOperations, GetColumnValueMatchesPlainSplit) {
  // Comma is listed twice to make many short and empty fields. '+' and '-' are its neighbours 0x2B
  // and 0x2D, and the last entry, 0x2C ^ 0x01, is 0x2D again.
  const char kBytes[] = {',', ',', 'a', '+', '-', '\xac', '\x2c' ^ 0x01};
  // The fixed seed makes a failing text come back on the next run.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 39, so texts hold up to four full groups of eight bytes plus a
    // remainder of up to seven.
    std::string text(random() % 40, ' ');
    for (char& c : text) c = kBytes[random() % sizeof kBytes];
    // Starting with one empty field gives n commas n + 1 fields and keeps fields.size() - 1 from
    // wrapping around on an empty text.
    std::vector<std::string> fields(1);
    for (char c : text) {
      if (c == ',') {
        fields.emplace_back();
      } else {
        fields.back().push_back(c);
      }
    }
    // The two extra positions lie past the end, where std::min picks the last field, as
    // getColumnValue does.
    for (std::size_t i = 0; i < fields.size() + 2; ++i) {
      const std::string& expected = fields[std::min(i, fields.size() - 1)];
      ASSERT_EQ(Feladat::getColumnValue(text, static_cast<int>(i)), expected)
          << text << " [" << i << "]";
    }
  }
}

// The result is the number of commas, which equals the number of columns only when the text has
// its closing comma: "A int,B char," gives 2, but so does "1,2,3".
TEST(FieldOperations, GetNumberOfColumns) {
  EXPECT_EQ(Feladat::getNumberOfColumns("A int,B char,"), 2);
  EXPECT_EQ(Feladat::getNumberOfColumns(""), 0);
  EXPECT_EQ(Feladat::getNumberOfColumns("1,2,3"), 2);
  EXPECT_EQ(Feladat::getNumberOfColumns(",,,"), 3);
}

struct RemoveCase {
  const char* text;
  int index;
  const char* result;
};

// The field is blanked by position, not by its text: of the two "Y char" entries, only the one at
// position 1 goes. Unlike getColumnValue, a position past the end does not fall back to the last
// field.
TEST(FieldOperations, RemoveColumnValueAndItsTraceLine) {
  static const RemoveCase kCases[] = {
      {"1,2,3", 0, ",2,3"},
      {"1,2,3", 1, "1,,3"},
      {"1,2,3", 2, "1,2,"},
      {"X int,Y char,,Y char,Z int,", 1, "X int,,,Y char,Z int,"},
      {"7", 0, ""},
      {"", 0, ""},
      // An empty field or one past the end leaves the text as it is.
      {"1,,3,4", 1, "1,,3,4"},
      {"1,,3", 1, "1,,3"},
      {"1,2,3,", 3, "1,2,3,"},
      {"1,2", 5, "1,2"},
      {",2", 0, ",2"},
  };
  for (const RemoveCase& c : kCases) {
    TraceCapture trace;
    EXPECT_EQ(Feladat::removeColumnValue(c.text, c.index), c.result)
        << c.text << " [" << c.index << "]";
    // The trace line is written even when the text stays unchanged.
    EXPECT_EQ(trace.take(), std::string("removeColumnValue:") + c.text + "[" +
                                std::to_string(c.index) + "]->" + c.result + "\n");
  }
}

// A task whose join line names L and R with the given header lines.
void setUpTables(Feladat& task, const std::string& left, const std::string& right) {
  // This comes before the headers because it creates their slots: L gets 0 and R gets 1, the
  // arguments later given to saveSameColumns.
  task.analyze_join_line("join(L, R)");
  task.get_table_schema("L(" + left + ")");
  task.get_table_schema("R(" + right + ")");
}

// Column x is at 0 on the left and 2 on the right, z at 2 and 0, hence the pairs 0:2 and 2:0. The
// left copies go, so the result starts with y and then follows the right table's order.
TEST(CommonColumns, WorkedExampleTrace) {
  TraceCapture trace;
  Feladat task;
  setUpTables(task, "x int, y char, z int", "z int, w char, x int");
  trace.take();
  task.saveSameColumns(0, 1);
  ASSERT_EQ(task.pairs().size(), 2u);
  EXPECT_EQ(task.schemaOfResult(), "y char,z int,w char,x int,");
  EXPECT_TRUE(task.same_columns_are_equal("1,'p',7", "7,'q',1"));
  // z agrees with 7 on both sides, but x is 2 against 1; one differing pair is enough to refuse
  // the rows.
  EXPECT_FALSE(task.same_columns_are_equal("2,'r',7", "7,'q',1"));
  EXPECT_EQ(task.trim_same_columns("1,'p',7", "7,'q',1"), "'p',7,'q',1");
  EXPECT_EQ(trace.take(),
            "samecols:\n0:2\n2:0\n"
            "removeColumnValue:x int,y char,z int,,z int,w char,x int,[0]->"
            ",y char,z int,,z int,w char,x int,\n"
            "removeColumnValue:,y char,z int,,z int,w char,x int,[2]->"
            ",y char,,,z int,w char,x int,\n"
            "removeColumnValue:1,'p',7,7,'q',1[0]->,'p',7,7,'q',1\n"
            "removeColumnValue:,'p',7,7,'q',1[2]->,'p',,7,'q',1\n");
}

// pairLines holds one "left:right" line of positions for each match.
struct SchemaCase {
  const char* left;
  const char* right;
  const char* joined;
  const char* pairLines;
};

// A column is common when name and type both match, so "x int" and "x char" both stay. With "a x"
// against "a x, a x", left position 0 is in two pairs but is removed once, leaving both right
// columns.
TEST(CommonColumns, JoinedSchemas) {
  static const SchemaCase kCases[] = {
      {"x int", "y int", "x int,y int,", ""},
      {"x int", "x char", "x int,x char,", ""},
      {"y char, x int", "y char, z int", "x int,y char,z int,", "0:0\n"},
      {"a t, b t", "a t, b t", "a t,b t,", "0:0\n1:1\n"},
      {"x int, y char", "z int", "x int,y char,z int,", ""},
      {"", "x int", "x int,", ""},
      {"x int", "", "x int,", ""},
      // A repeated column entry: each left position goes once.
      {"a x", "a x, a x", "a x,a x,", "0:0\n0:1\n"},
      {"a x, a x", "a x", "a x,", "0:0\n1:0\n"},
  };
  for (const SchemaCase& c : kCases) {
    TraceCapture trace;
    Feladat task;
    setUpTables(task, c.left, c.right);
    trace.take();
    task.saveSameColumns(0, 1);
    EXPECT_EQ(task.schemaOfResult(), c.joined) << c.left << " / " << c.right;
    std::string shown = trace.take();
    // Without a common column nothing is removed, find() returns npos and substr() takes the whole
    // trace.
    EXPECT_EQ(shown.substr(0, shown.find("removeColumnValue")),
              std::string("samecols:\n") + c.pairLines);
  }
}

// The headers decide which positions are common; the rows need not have as many values as the
// headers have columns.
struct MergeCase {
  const char* leftHeader;
  const char* rightHeader;
  const char* leftRow;
  const char* rightRow;
  const char* merged;
};

// Dropping a blanked field must not swallow values that were empty to begin with. "1,,p" and "p,5"
// join to "1,,p,p,5"; blanking position 2 and dropping its place gives "1,,p,5", with the empty b
// intact. A surplus left value such as 99 stays, and a closing comma on the left row adds no
// field.
TEST(RowMerge, EmptyValuesKeepTheirPlace) {
  static const MergeCase kCases[] = {
      {"a t, b t, p t", "p t, q t", "1,,p", "p,5", "1,,p,5"},
      {"a t, p t", "p t, q t", "1,", ",5", "1,,5"},
      {"a t, p t", "p t, q t", "1,'p',", "'p',10", "1,'p',10"},
      {"a t, p t", "p t, q t", "1,'p',99", "'p',10", "1,99,'p',10"},
      {"a t, p t", "p t, q t", "1,'p'", "'p',10", "1,'p',10"},
      {"p t, a t", "p t, q t", "'p',1", "'p',10", "1,'p',10"},
      {"a t, p t", "p t, q t", ",", ",", ",,"},
      {"a t", "b t", "1", "2", "1,2"},
      {"a t", "b t", "1,", "2", "1,2"},
      // Fewer values than columns: the position falls on a right field.
      {"a t, p t", "p t, q t", "1", "p,5", "1,5"},
      {"a x", "a x, a x", "1", "1,1", "1,1"},
  };
  for (const MergeCase& c : kCases) {
    TraceCapture trace;
    Feladat task;
    setUpTables(task, c.leftHeader, c.rightHeader);
    task.saveSameColumns(0, 1);
    EXPECT_EQ(task.trim_same_columns(c.leftRow, c.rightRow), c.merged)
        << c.leftRow << " with " << c.rightRow;
  }
}

// Schema texts pass through the same merge as rows. The left closing comma makes no difference,
// while the right one is kept at the end.
TEST(RowMerge, SchemaTextsWithTheirClosingCommas) {
  TraceCapture trace;
  Feladat task;
  setUpTables(task, "x int, y char", "y char, z int");
  task.saveSameColumns(0, 1);
  EXPECT_EQ(task.trim_same_columns("x int,y char,", "y char,z int,"),
            "x int,y char,z int,");
  EXPECT_EQ(task.trim_same_columns("x int,y char", "y char,z int,"),
            "x int,y char,z int,");
}

struct AgreeCase {
  const char* left;
  const char* right;
  bool agree;
};

// The common column y is field 1 on the left and field 0 on the right. Its values are compared as
// text, so a leading blank, another case or 01 against 1 counts as different, while two empty
// values agree.
TEST(RowMerge, AgreementIsExactText) {
  static const AgreeCase kCases[] = {
      {"1,'p'", "'p',10", true}, {"1, 'p'", "'p',10", false}, {"1,'P'", "'p',10", false},
      {"1,01", "1,10", false},   {"1,", ",10", true},         {"1", "'p',10", false},
  };
  TraceCapture trace;
  Feladat task;
  setUpTables(task, "x int, y char", "y char, z int");
  task.saveSameColumns(0, 1);
  for (const AgreeCase& c : kCases) {
    EXPECT_EQ(task.same_columns_are_equal(c.left, c.right), c.agree)
        << c.left << " / " << c.right;
  }
}

// With no pairs there is nothing to disagree on, so any two rows match and the merge keeps all
// values of both.
TEST(RowMerge, NoCommonColumnAgreesAlways) {
  TraceCapture trace;
  Feladat task;
  setUpTables(task, "x int", "y int");
  task.saveSameColumns(0, 1);
  EXPECT_TRUE(task.same_columns_are_equal("1", "2"));
  EXPECT_EQ(task.trim_same_columns("1", "2"), "1,2");
}

}  // namespace
