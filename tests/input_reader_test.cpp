#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "feladat.h"
#include "job_export.h"
#include "test_support.h"
#include "trace.h"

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

// ---- Malformed headers, whole jobs ----

// A column written without a type and with a comma after it gives a column
// name that holds the comma, and the schema text then has more fields than
// the header has columns. Every part of the job must take that in its
// stride: the job finishes with its result section, and so does an export.
TEST(MalformedHeader, ColumnNameHoldingACommaJoinsAsItStands) {
  struct ShapeCase {
    const char* header;
    const char* resultHeader;
  };
  const ShapeCase kCases[] = {
      {"Emp(Name, DeptId int, Salary int)",
       "result(Name, DeptId int,Salary int,DeptId int,DName char)"},
      {"Emp(k, c int, b char)", "result(k, c int,b char,DeptId int,DName char)"},
      {"Emp(a, b int, c char)", "result(a, b int,c char,DeptId int,DName char)"},
      {"Emp(Name, DeptId int)", "result(Name, DeptId int,DeptId int,DName char)"},
  };
  for (const ShapeCase& c : kCases) {
    SCOPED_TRACE(c.header);
    const std::string input = std::string("join(Emp, Dept)\n") + c.header +
                              "\n'Ann',1\n'Bob',1,x,'y'\nDept(DeptId int, DName char)\n"
                              "1,'Sales'\n";
    zundervik::testing::FaultFileSystem files;  // no faults: it keeps standard error
    const zundervik::testing::JobRun run =
        zundervik::testing::runJobInProcess({.input = input, .files = &files});
    EXPECT_EQ(run.status, 0) << files.standardError();
    EXPECT_EQ(files.standardError().find("error:"), std::string::npos)
        << files.standardError();
    EXPECT_NE(run.output.find(std::string("\n") + c.resultHeader + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(run.left.empty());
  }
}

// The export of the same shape: its rows have the header's two values but
// the schema text three fields, which an SQL table cannot hold, so the
// export refuses the job with its message, never an internal error.
TEST(MalformedHeader, ColumnNameHoldingACommaIsRefusedByTheExport) {
  zundervik::testing::ScratchDir dir;
  zundervik::testing::WorkingDirectory here(dir.path());
  zundervik::testing::writeFile(
      "in.txt",
      "join(Emp, Dept)\nEmp(Name, DeptId int, Salary int)\n'Ann',1\n"
      "Dept(DeptId int, DName char)\n1,'Sales'\n");
  zundervik::testing::FaultFileSystem files;
  int status;
  {
    zundervik::testing::FileSystemInUse use(&files);
    status = zundervik::exportJob("in.txt", "ex");
    zundervik::traceCaptureInto(nullptr);
  }
  EXPECT_EQ(status, 1) << files.standardError();
  EXPECT_NE(
      files.standardError().find("error: in.txt:3: a row of table 'Emp' has 2 values "
                                 "but the table has 3 columns"),
      std::string::npos)
      << files.standardError();
  EXPECT_EQ(files.standardError().find("internal error"), std::string::npos);
}

// The header rules written out a second time, as a scanner over the
// collapsed line, with nothing shared with the reader: the schema text a
// header gives and its trace line. A column whose text holds no blank is a
// column without a type: its name, a blank and the comma, and nothing of
// the header after it.
struct ModelHeader {
  std::string traceLine;
  std::string schema;
  bool found = false;
};

ModelHeader modelHeader(std::string line, const std::string& joinedName) {
  // The splitter hands a header over without the blanks at its ends.
  line.erase(0, line.find_first_not_of(' '));
  line.erase(line.find_last_not_of(' ') + 1);
  std::string collapsed;
  for (char c : line) {
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  auto trimmed = [](std::string text) {
    std::size_t from = 0, to = text.size();
    while (from < to && text[from] == ' ') ++from;
    while (to > from && text[to - 1] == ' ') --to;
    return text.substr(from, to - from);
  };
  const std::size_t open = collapsed.find('(');
  const std::string name = trimmed(collapsed.substr(0, open));
  std::string columns =
      open == std::string::npos ? collapsed : collapsed.substr(open + 1);
  if (!columns.empty()) columns.pop_back();
  columns = trimmed(columns);
  ModelHeader model;
  model.traceLine = "TABLE_SCHEME:" + name + "(";
  if (name != joinedName) {
    model.traceLine += "FAIL: table not found in join query!";
    return model;
  }
  model.found = true;
  std::size_t at = 0;
  while (at < columns.size()) {
    std::size_t nameEnd = at;
    while (nameEnd < columns.size() && columns[nameEnd] != ' ') ++nameEnd;
    const std::string columnName = columns.substr(at, nameEnd - at);
    model.traceLine += columnName + ",";
    if (nameEnd == columns.size()) {
      model.schema += columnName + " ,";
      break;
    }
    std::size_t typeStart = nameEnd;
    while (typeStart < columns.size() && columns[typeStart] == ' ') ++typeStart;
    std::size_t typeEnd = typeStart;
    while (typeEnd < columns.size() && columns[typeEnd] != ',') ++typeEnd;
    model.schema +=
        columnName + " " + trimmed(columns.substr(typeStart, typeEnd - typeStart)) + ",";
    at = typeEnd + 1;
    while (at < columns.size() && columns[at] == ' ') ++at;
  }
  model.traceLine += ")";
  return model;
}

// Headers drawn from the pieces people get wrong (a missing type or
// parenthesis, a comma in the wrong place, a tab or a run of blanks for the
// blank, parentheses in a type), each joined alone and beside a second
// table, against the model above: the job ends as a job (never with an
// internal error), its trace line is the model's, and a single table's
// result header is its schema text.
TEST(MalformedHeader, GeneratedHeadersFollowTheHeaderRules) {
  const char* const kPieces[] = {"Name", "DeptId", "a",  "b",           " ",    "  ",
                                 ",",    ", ",     " ,", "int",         "char", "(",
                                 ")",    "\t",     "x",  "varchar(20)", "'",    "1"};
  const char* const kRows[] = {"'Ann',1",   "1",     "'Ann',1,2",
                               "1,'x',3,4", "'a,b'", "01,'p'"};
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  auto next = [&seed](std::size_t below) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<std::size_t>(seed % below);
  };
  constexpr int kInputs = 1500;
  for (int i = 0; i < kInputs; ++i) {
    std::string header = next(8) == 0 ? "U" : "T";
    if (next(3) == 0) header += " ";
    header += "(";
    const std::size_t pieces = next(9);
    for (std::size_t p = 0; p < pieces; ++p) header += kPieces[next(std::size(kPieces))];
    if (next(5) != 0) header += ")";
    const bool twoTables = next(2) == 0;
    std::string input = twoTables ? "join(T, S)\n" : "join(T)\n";
    input += header + "\n";
    const std::size_t rows = next(4);
    std::vector<std::string> rowTexts;
    for (std::size_t r = 0; r < rows; ++r) {
      rowTexts.emplace_back(kRows[next(std::size(kRows))]);
      input += rowTexts.back() + "\n";
    }
    if (twoTables) input += "S(Name char, b int)\n'Ann',1\n";
    SCOPED_TRACE(input);

    const ModelHeader model = modelHeader(header, "T");
    zundervik::testing::FaultFileSystem files;
    const zundervik::testing::JobRun run =
        zundervik::testing::runJobInProcess({.input = input, .files = &files});
    ASSERT_NE(run.status, static_cast<int>(zundervik::ExitStatus::kInternalError))
        << files.standardError();
    ASSERT_EQ(run.status, 0) << files.standardError();
    ASSERT_TRUE(run.left.empty());
    EXPECT_NE(run.trace.find("\n" + model.traceLine + "\n"), std::string::npos)
        << run.trace;
    if (twoTables || !model.found) continue;
    std::string expected =
        "\nresult(" +
        model.schema.substr(0, model.schema.empty() ? 0 : model.schema.size() - 1) +
        ")\n";
    std::sort(rowTexts.begin(), rowTexts.end());
    rowTexts.erase(std::unique(rowTexts.begin(), rowTexts.end()), rowTexts.end());
    for (const std::string& row : rowTexts) expected += row + "\n";
    const std::size_t section = run.output.rfind("\nresult(");
    ASSERT_NE(section, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(section), expected);
  }
}
