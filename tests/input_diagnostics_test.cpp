// The messages on standard error for the mistakes people make when they
// write tables by hand: each input, run as a whole job, gives exactly these
// lines and this exit status. The trace is the golden cases' business.
#include <gtest/gtest.h>

#include <string>

#include "fault_file_system.h"
#include "test_support.h"

namespace {

using zundervik::testing::FaultFileSystem;
using zundervik::testing::JobRun;
using zundervik::testing::runJobInProcess;

struct MessageCase {
  const char* what;
  std::string input;
  int status;
  std::string standardError;
};

TEST(InputMessages, EachMistakeSaysWhereAndWhat) {
  const std::string w = "zundervik: warning: in.txt:";
  const std::string e = "zundervik: error: in.txt:";
  const MessageCase kCases[] = {
      {"a pasted CSV header: its rows go to a table of that name",
       "join(Emp)\nEmp(Name char, DeptId int)\nName,DeptId\n'Ann',1\n", 0,
       w + "3: table 'Name,DeptId' is not on the join line; its rows are not joined (a "
           "data row must begin with a digit or ', such as 'Ann',1)\n"},
      {"unquoted strings are read as headers", "join(A)\nA(n char, k int)\nAnn,1\n", 0,
       w + "3: table 'Ann,1' is not on the join line; its rows are not joined (a data "
           "row "
           "must begin with a digit or ', such as 'Ann',1)\n"},
      {"a row that begins with a sign is read as a header", "join(A)\nA(x int)\n-5\n", 0,
       w + "3: table '-5' is not on the join line; its rows are not joined (a data row "
           "must begin with a digit or ', such as 'Ann',1)\n"},
      {"a table that is not joined", "join(A)\nA(x int)\n1\nB(x int)\n2\n", 0,
       w + "4: table 'B' is not on the join line; its rows are not joined\n"},
      {"a join-line table misspelt in its header",
       "join(Emp, Dept)\nEmp(DeptId int)\n1\nDpet(DeptId int)\n1\n", 0,
       w + "4: table 'Dpet' is not on the join line; its rows are not joined\n" +
           "zundervik: warning: in.txt: table 'Dept' of the join line has no table "
           "section; it is joined as a table without rows (did you mean 'Dpet' on line "
           "4?)\n"},
      {"a join-line table without a section and no near name",
       "join(Emp, Dept)\nEmp(DeptId int)\n1\nOffice(DeptId int)\n1\n", 0,
       w + "4: table 'Office' is not on the join line; its rows are not joined\n" +
           "zundervik: warning: in.txt: table 'Dept' of the join line has no table "
           "section; it is joined as a table without rows\n"},
      {"a column of equal name and different type",
       "join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',1\nDept(DeptId char, Title "
       "char)\n'1','Boss'\n",
       0,
       w + "4: column 'DeptId' has type 'int' in table 'Emp' but type 'char' in table "
           "'Dept'; the join does not use it (columns are common only when name and type "
           "are equal: give both the same type)\n"},
      {"two such columns, one of them from an earlier table of the chain",
       "join(A, B, C)\nA(x int)\n1\nB(y int)\n2\nC(x char, y char, z int)\n'1','2',3\n",
       0,
       w + "6: column 'x' has type 'int' in table 'A' but type 'char' in table 'C'; "
           "column 'y' has type 'int' in table 'B' but type 'char' in table 'C'; the "
           "join does not use them (columns "
           "are common only when name and type are equal: give both the same type)\n"},
      {"a header without its closing parenthesis",
       "join(A, B)\nA(k int, x int\n1,2\nB(k int)\n1\n", 0,
       w + "2: the header of table 'A' does not end with \")\"; its last character was "
           "dropped (end the line with \")\")\n"},
      {"a second header for a table", "join(A)\nA(x int)\n1\nA(x int)\n2\n", 0,
       w + "4: a second header for table 'A' (the first is on line 2); the rows of the "
           "first are dropped\n"},
      {"a row indented with a tab", "join(A)\nA(x int)\n\t1\n", 0,
       w +
           "3: the line begins with a tab; only spaces are trimmed, so it is read as a "
           "table header (indent with spaces)\n" +
           w + "3: table '\\x091' is not on the join line; its rows are not joined\n"},
      {"a join line without its closing parenthesis", "join(A, Dept\nA(x int)\n1\n", 0,
       w +
           "1: the join line does not end with \")\"; its last character was dropped, so "
           "its last table is 'Dep' (end the line with \")\")\n" +
           "zundervik: warning: in.txt: table 'Dep' of the join line has no table "
           "section; "
           "it is joined as a table without rows\n"},
      {"a join line of no table", "join()\nA(x int)\n1\n", 0,
       w + "1: the join line names no table; write join(A, B)\n" + w +
           "2: table 'A' is not on the join line; its rows are not joined\n"},
      {"many tables not on the join line: five, then how many more",
       "join(A)\nA(x int)\n1\nB1(x int)\nB2(x int)\nB3(x int)\nB4(x int)\nB5(x int)\n"
       "B6(x int)\nB7(x int)\n",
       0,
       w + "4: table 'B1' is not on the join line; its rows are not joined\n" + w +
           "5: table 'B2' is not on the join line; its rows are not joined\n" + w +
           "6: table 'B3' is not on the join line; its rows are not joined\n" + w +
           "7: table 'B4' is not on the join line; its rows are not joined\n" + w +
           "8: table 'B5' is not on the join line; its rows are not joined\n" +
           "zundervik: warning: in.txt: 2 more tables not on the join line, not shown "
           "one "
           "by one\n"},
      {"an empty file", "", 1,
       e + "1: the file is empty; its first line must be a join line such as join(A, B); "
           "no join and no result section\n"},
      {"an empty first line", "\njoin(A)\n", 1,
       e + "1: the first line is empty; it must be a join line such as join(A, B); no "
           "join and no result section\n"},
      {"a join line in capitals", "JOIN(A)\nA(x int)\n1\n", 1,
       e + "1: not a join line: found \"JOIN(A)\"; the first line must begin with "
           "\"join(\" in lower case, with no blank before the parenthesis, such as "
           "join(A, B); no join and no result section\n"},
      {"a blank before the parenthesis", "join (A)\n", 1,
       e + "1: not a join line: found \"join (A)\"; the first line must begin with "
           "\"join(\" in lower case, with no blank before the parenthesis, such as "
           "join(A, B); no join and no result section\n"},
      {"a binary file",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10) +
           "\n",
       1,
       e + "1: not a join line (the file looks binary, not a text of tables); no join "
           "and "
           "no result section\n"},
      {"a table name too long for a file name",
       "join(A)\nA(x int)\n1\n" + std::string(300, 'T') + "(x int)\n", 1,
       e +
           "4: table name longer than 243 bytes (its temp file name would be too long): "
           "'" +
           std::string(100, 'T') + "...'; give the table a shorter name; job stopped\n"},
      {"a binary file with a line like a long header",
       "\x7f"
       "ELF\n" +
           std::string(300, 'x') + "\n",
       1,
       e +
           "2: table name longer than 243 bytes (its temp file name would be too long): "
           "'" +
           std::string(100, 'x') +
           "...'; line 1 is not a join line either: is this a file of tables?; job "
           "stopped\n"},
  };
  for (const MessageCase& c : kCases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem files;  // no faults: it keeps standard error
    const JobRun run = runJobInProcess({.input = c.input, .files = &files});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(files.standardError(), c.standardError);
    // Messages go to standard error only: the trace holds none of them.
    EXPECT_EQ(run.trace.find("zundervik:"), std::string::npos) << run.trace;
  }
}

}  // namespace
