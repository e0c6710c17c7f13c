/*
 * Pins down the exact results and trace text of Feladat's text helpers and of its two input
 * parsers, the one for the join line and the one for table headers. The helpers are called without
 * an object, on tables of input and expected text. The parser tests build a fresh Feladat, give it
 * a join line, then in some tests header lines, and read back names(), schemas() and the text held
 * by TraceCapture. The join line has to come first, because it creates the schema slots that
 * get_table_schema fills; a slot not yet filled reads "<>".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feladat.h"
#include "test_support.h"

namespace {

using zundervik::testing::TraceCapture;

// Both texts are C strings, so a row cannot hold an input with a zero byte inside; such an input
// needs its own std::string check.
struct TextCase {
  const char* in;
  const char* out;
};

// Trimming removes the space character and stops at anything else, tabs and carriage returns
// included: " \ta" loses its space and keeps the tab.
TEST(TextUtilities, TrimString) {
  static const TextCase kCases[] = {
      {"", ""},         {"   ", ""},
      {" ", ""},        {"  a b  ", "a b"},
      {"a  b", "a  b"}, {"\t a \r", "\t a \r"},  // only blanks at the very ends go
      {" \ta", "\ta"},  {"a\r ", "a\r"},
  };
  for (const TextCase& c : kCases) {
    EXPECT_EQ(Feladat::trimString(c.in), c.out) << "input [" << c.in << "]";
  }
}

// Each run of spaces shrinks to one space, but the ends are not trimmed, so "  a  " becomes " a ".
// A tab ends a run: in "a \t  b" the single space before it stays and the two after it become one.
TEST(TextUtilities, SokSpaceBolEgymarad) {
  static const TextCase kCases[] = {
      {"", ""},           {"a    b", "a b"},     {"  a  ", " a "},
      {"a b c", "a b c"}, {"a \t  b", "a \t b"}, {"    ", " "},
  };
  for (const TextCase& c : kCases) {
    EXPECT_EQ(Feladat::sokSpaceBolEgymarad(c.in), c.out) << "input [" << c.in << "]";
  }
}

// Slashes, backslashes, parentheses, control bytes and 0x7F turn into % and two upper-case hex
// digits, so a table name cannot lead into another directory. The % sign is escaped too, which
// keeps a name that literally contains %2F apart from one with a slash. Spaces and dots stay.
TEST(TextUtilities, FileNameFromTableName) {
  static const TextCase kCases[] = {
      {"A", "tmp_tovrenk_A"},
      {"", "tmp_tovrenk_"},
      {"Big Table", "tmp_tovrenk_Big Table"},
      {"..", "tmp_tovrenk_.."},
      {"../etc/passwd", "tmp_tovrenk_..%2Fetc%2Fpasswd"},
      {"a\\b%c", "tmp_tovrenk_a%5Cb%25c"},
      {"f(x)", "tmp_tovrenk_f%28x%29"},
      {"tab\there\r", "tmp_tovrenk_tab%09here%0D"},
      {"del\x7f", "tmp_tovrenk_del%7F"},
      {"\xc3\xa1rv\xc3\xadz", "tmp_tovrenk_\xc3\xa1rv\xc3\xadz"},  // UTF-8 stays
  };
  for (const TextCase& c : kCases) {
    EXPECT_EQ(Feladat::fileNameFromTableName(c.in), c.out) << "input [" << c.in << "]";
  }
  // The explicit length 3 is needed: built from the pointer alone, the string would end after "a"
  // and the zero byte would not be tested.
  EXPECT_EQ(Feladat::fileNameFromTableName(std::string("a\0b", 3)), "tmp_tovrenk_a%00b");
}

// An empty names list stands for a rejected line, while {""} is an accepted line with one table
// whose name is empty.
struct JoinLineCase {
  const char* line;
  std::vector<std::string> names;
  const char* trace;
};

// The line has to begin with exactly "join(", in lower case and without a leading space. Its last
// character is then dropped whatever it is, so "join(A,B" yields "A" and "", and "join(A,B)x"
// yields "A" and "B)". Names are trimmed at the ends, keep inner double spaces and may repeat. The
// rejection message quotes at most the first four characters of the line.
TEST(JoinLine, AcceptedAndRejectedLines) {
  static const JoinLineCase kCases[] = {
      {"join(A,B)",
       {"A", "B"},
       "Found table in join query: [A]\nFound table in join query: [B]\nFound 2 "
       "tables.\n"},
      {"join( A , B )",
       {"A", "B"},
       "Found table in join query: [A]\nFound table in join query: [B]\nFound 2 "
       "tables.\n"},
      {"join(A)", {"A"}, "Found table in join query: [A]\nFound 1 tables.\n"},
      {"join()", {""}, "Found table in join query: []\nFound 1 tables.\n"},
      {"join(", {""}, "Found table in join query: []\nFound 1 tables.\n"},
      {"join(A,,B)",
       {"A", "", "B"},
       "Found table in join query: [A]\nFound table in join query: []\n"
       "Found table in join query: [B]\nFound 3 tables.\n"},
      {"join(A,A)",
       {"A", "A"},
       "Found table in join query: [A]\nFound table in join query: [A]\nFound 2 "
       "tables.\n"},
      {"join(A,B",
       {"A", ""},
       "Found table in join query: [A]\nFound table in join query: []\nFound 2 "
       "tables.\n"},
      {"join(A,B)x",
       {"A", "B)"},
       "Found table in join query: [A]\nFound table in join query: [B)]\nFound 2 "
       "tables.\n"},
      {"join(Big  Table,B)",
       {"Big  Table", "B"},
       "Found table in join query: [Big  Table]\nFound table in join query: [B]\n"
       "Found 2 tables.\n"},
      {"join(A,B) ",
       {"A", "B)"},
       "Found table in join query: [A]\nFound table in join query: [B)]\nFound 2 "
       "tables.\n"},
      // Rejected: the two lines, no table.
      {"JOIN(A,B)",
       {},
       "Invalid join line:JOIN\nFirst line of file should start with: 'join(' !\n"},
      {" join(A,B)",
       {},
       "Invalid join line: joi\nFirst line of file should start with: 'join(' !\n"},
      {"", {}, "Invalid join line:\nFirst line of file should start with: 'join(' !\n"},
      {"join",
       {},
       "Invalid join line:join\nFirst line of file should start with: 'join(' !\n"},
      {"jo",
       {},
       "Invalid join line:jo\nFirst line of file should start with: 'join(' !\n"},
  };
  for (const JoinLineCase& c : kCases) {
    TraceCapture trace;
    Feladat task;
    task.analyze_join_line(c.line);
    EXPECT_EQ(task.names(), c.names) << "line [" << c.line << "]";
    // There is one "<>" slot for each name, duplicates included; for a rejected line this compares
    // with an empty list.
    EXPECT_EQ(task.schemas(), std::vector<std::string>(c.names.size(), "<>"));
    EXPECT_EQ(trace.take(), c.trace) << "line [" << c.line << "]";
  }
}

// Each call discards the earlier lists before reading its line, so a rejected line leaves both
// lists empty instead of keeping "C".
TEST(JoinLine, CallingAgainStartsFromEmptyLists) {
  TraceCapture trace;
  Feladat task;
  task.analyze_join_line("join(A,B)");
  task.analyze_join_line("join(C)");
  EXPECT_EQ(task.names(), std::vector<std::string>{"C"});
  task.analyze_join_line("nope");
  EXPECT_TRUE(task.names().empty());
  EXPECT_TRUE(task.schemas().empty());
}

// The trace covers the header call alone.
struct HeaderCase {
  const char* header;
  std::vector<std::string> schemas;  // after the call, for Emp, Dept, Emp
  const char* trace;
};

// A stored schema is "name type," per column, closing comma included. Runs of spaces are collapsed
// first, then a column name runs to the next space and its type to the next comma. That is why
// "Name, DeptId int" is one column named "Name," and not two. The last character of the header is
// dropped unseen, so a missing parenthesis turns "int" into "in". Table names must match in case;
// an unknown one leaves all slots at "<>", while "Emp()" stores an empty text.
TEST(TableHeader, SchemaTextsAndTraceLines) {
  static const HeaderCase kCases[] = {
      {"Emp(Name char, DeptId int)",
       {"Name char,DeptId int,", "<>", "Name char,DeptId int,"},
       "TABLE_SCHEME:Emp(Name,DeptId,)\n"},
      {"Dept(DeptId int, DName varchar(20))",
       {"<>", "DeptId int,DName varchar(20),", "<>"},
       "TABLE_SCHEME:Dept(DeptId,DName,)\n"},
      {"Proj(P int)",
       {"<>", "<>", "<>"},
       "TABLE_SCHEME:Proj(FAIL: table not found in join query!\n"},
      {"Emp ( Name   char ,DeptId  int )",
       {"Name char,DeptId int,", "<>", "Name char,DeptId int,"},
       "TABLE_SCHEME:Emp(Name,DeptId,)\n"},
      {"Dept(DeptId int, DName varchar   20)",
       {"<>", "DeptId int,DName varchar 20,", "<>"},
       "TABLE_SCHEME:Dept(DeptId,DName,)\n"},
      {"Emp(Name char, DeptId int,)",
       {"Name char,DeptId int,", "<>", "Name char,DeptId int,"},
       "TABLE_SCHEME:Emp(Name,DeptId,)\n"},
      {"Emp()", {"", "<>", ""}, "TABLE_SCHEME:Emp()\n"},
      {"emp(A int)",
       {"<>", "<>", "<>"},
       "TABLE_SCHEME:emp(FAIL: table not found in join query!\n"},
      {"Emp(Name char, DeptId int",
       {"Name char,DeptId in,", "<>", "Name char,DeptId in,"},
       "TABLE_SCHEME:Emp(Name,DeptId,)\n"},
      {"Emp(Name char)x",
       {"Name char),", "<>", "Name char),"},
       "TABLE_SCHEME:Emp(Name,)\n"},
      {"Emp(Name char DeptId int)",
       {"Name char DeptId int,", "<>", "Name char DeptId int,"},
       "TABLE_SCHEME:Emp(Name,)\n"},
      {"Emp(Name, DeptId int)",
       {"Name, DeptId int,", "<>", "Name, DeptId int,"},
       "TABLE_SCHEME:Emp(Name,,)\n"},
      {"Big  Table(A int)",
       {"<>", "<>", "<>"},
       "TABLE_SCHEME:Big Table(FAIL: table not found in join query!\n"},
      {"Plain words",
       {"<>", "<>", "<>"},
       "TABLE_SCHEME:Plain words(FAIL: table not found in join query!\n"},
      // A column without a type is kept as a whole entry with an empty type.
      {"Emp(Name char, DeptId)",
       {"Name char,DeptId ,", "<>", "Name char,DeptId ,"},
       "TABLE_SCHEME:Emp(Name,DeptId,)\n"},
      {"Emp(A)", {"A ,", "<>", "A ,"}, "TABLE_SCHEME:Emp(A,)\n"},
      {"Emp(A\tint)", {"A\tint ,", "<>", "A\tint ,"}, "TABLE_SCHEME:Emp(A\tint,)\n"},
  };
  for (const HeaderCase& c : kCases) {
    TraceCapture trace;
    Feladat task;
    // Emp is named twice to show that one header fills each slot of that name, here 0 and 2.
    task.analyze_join_line("join(Emp, Dept, Emp)");
    // Discards the lines traced for the join line, which would otherwise precede the header's own
    // trace in the comparison below.
    trace.take();
    task.get_table_schema(c.header);
    EXPECT_EQ(task.schemas(), c.schemas) << "header [" << c.header << "]";
    EXPECT_EQ(trace.take(), c.trace) << "header [" << c.header << "]";
  }
}

TEST(TableHeader, SecondHeaderReplacesTheFirst) {
  TraceCapture trace;
  Feladat task;
  task.analyze_join_line("join(A)");
  task.get_table_schema("A(x int)");
  // The new columns replace the old text and are not appended to it, so "x int," is gone
  // afterwards.
  task.get_table_schema("A(y char, z int)");
  EXPECT_EQ(task.schemas(), std::vector<std::string>{"y char,z int,"});
}

TEST(TableHeader, HeaderWithoutParenthesisNamingATable) {
  TraceCapture trace;
  Feladat task;
  // Naming the whole header text as a table makes the lookup succeed; the same header fails in the
  // table of cases above, where the join line lacks it.
  task.analyze_join_line("join(Plain words)");
  trace.take();
  task.get_table_schema("Plain words");
  // The whole line is the name and the column list: "Plain" typed "words".
  EXPECT_EQ(task.schemas(), std::vector<std::string>{"Plain word,"});
  // The name is traced in full, since the last character is cut from the column list alone.
  EXPECT_EQ(trace.take(), "TABLE_SCHEME:Plain words(Plain,)\n");
}

}  // namespace
