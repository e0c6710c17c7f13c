// The warnings about the input: the messages on standard error for the
// mistakes people make when they write tables by hand (each input, run as a
// whole job, gives exactly these lines and this exit status; the trace is
// the golden cases' business), and each kind of warning bounded however
// often it comes.
#include "input_diagnostics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fault_file_system.h"
#include "message_text.h"
#include "test_support.h"

namespace {

using zundervik::InputDiagnostics;
using zundervik::PairwiseJoin;
using zundervik::testing::FaultFileSystem;
using zundervik::testing::FileSystemInUse;
using zundervik::testing::JobRun;
using zundervik::testing::runJobInProcess;

// Messages keep UTF-8 (or not) while it lives, whatever the locale.
class KeepsUtf8 {
 public:
  // The current setting is read in the initializer list, so it is taken before the body changes
  // it. In the other order before_ would hold the new value and the destructor would restore
  // nothing. Passing the value already in force is harmless: it is set again and later restored to
  // the same.
  explicit KeepsUtf8(bool keep) : before_(zundervik::keepsUtf8InMessages()) {
    zundervik::setKeepsUtf8InMessages(keep);
  }
  // The setting is reached through free functions, so it outlives this object and is shared with
  // whatever runs next in the process. Restoring it here covers each way out of the scope, an
  // early return or an exception included. Nested guards end in reverse order, so each gives back
  // what it found.
  ~KeepsUtf8() { zundervik::setKeepsUtf8InMessages(before_); }
  // A copy would carry the same before_ and restore it a second time when the copy ends, perhaps
  // while another guard still wants its own value. Exactly one object answers for each change of
  // the setting.
  KeepsUtf8(const KeepsUtf8&) = delete;
  KeepsUtf8& operator=(const KeepsUtf8&) = delete;

 private:
  // The value found on entry, not a fixed default: a guard made while another one lives must hand
  // back the outer guard's choice.
  bool before_;
};

// One job and everything it may say. A case is a whole input, not a fragment, so the expected text
// must also hold the warnings that follow from the mistake under test. A table misspelt in its
// header, for example, gives two: its rows are not joined, and the join-line name has no section.
struct MessageCase {
  // Shown by SCOPED_TRACE when a check fails, and the only thing that tells which of the many
  // inputs it was.
  const char* what;
  // A std::string and not a const char*, because some inputs hold zero bytes. Those are built with
  // an explicit length, since building from the pointer alone would stop at the first zero. The
  // UTF-16 input with a byte order mark has 2 bytes for the mark and 8 characters of 2 bytes each,
  // 18 in all; the one without it has 16. Miscounting here cuts the input short or reads past the
  // literal.
  std::string input;
  // In these cases 0 goes with warnings, where the job runs on and still joins, and 1 goes with a
  // single error that ends the job. No case here expects a warning and an error together.
  int status;
  std::string standardError;
};

TEST(InputMessages, EachMistakeSaysWhereAndWhat) {
  // Ends at the colon, with no blank, because the line number follows at once: w + "3: ..." gives
  // "in.txt:3: ...". A message that counts the rest has no line number but a blank after the
  // colon, so the case with seven extra tables spells that prefix out instead of using w.
  const std::string w = "zundervik: warning: in.txt:";
  // Same form as the warning prefix, for the messages that come with status 1.
  const std::string e = "zundervik: error: in.txt:";
  // Several texts carry derived numbers. A name of 300 bytes is over the limit of 243 and is shown
  // as its first 100 bytes and "...". A name of 90 '%' is under the limit, but each takes three
  // bytes once escaped, 270 in all, so it fails too and is shown whole. Literals are split after
  // some escapes, as in "\x7f" "ELF", because a hex escape runs on over any hex digit that
  // follows, here the E.
  const MessageCase kCases[] = {
      {"a pasted CSV header: its rows go to a table of that name",
       "join(Emp)\nEmp(Name char, DeptId int)\nName,DeptId\n'Ann',1\n", 0,
       w + "3: table 'Name,DeptId' is not on the join line; its rows are not joined (a "
           "data row must begin with a digit or ': put strings in apostrophes, such as "
           "'Ann',1, and remove a line of column names, which the header gives)\n"},
      {"unquoted strings are read as headers", "join(A)\nA(n char, k int)\nAnn,1\n", 0,
       w + "3: table 'Ann,1' is not on the join line; its rows are not joined (a data "
           "row must begin with a digit or ': put strings in apostrophes, such as "
           "'Ann',1, and remove a line of column names, which the header gives)\n"},
      {"a row that begins with a sign is read as a header", "join(A)\nA(x int)\n-5\n", 0,
       w + "3: table '-5' is not on the join line; its rows are not joined (a row cannot "
           "begin with '-': put a column whose values never do first, in the header and "
           "in every row)\n"},
      {"a row that begins with '+'", "join(A)\nA(x int)\n+5\n", 0,
       w + "3: table '+5' is not on the join line; its rows are not joined (a row cannot "
           "begin with '+': write the number without it)\n"},
      {"an empty first value cannot start a row", "join(A)\nA(x int, y int)\n,1\n", 0,
       w + "3: table ',1' is not on the join line; its rows are not joined (a row cannot "
           "begin with an empty value: write its first value, or put a column that "
           "always has a value first, in the header and in every row)\n"},
      {"a row in typographic quotes",
       "join(A)\nA(n char, k int)\n\xE2\x80\x98"
       "Ann\xE2\x80\x99,1\n",
       0,
       w + "3: table '\\xE2\\x80\\x98Ann\\xE2\\x80\\x99,1' is not on the join line; its "
           "rows are not joined (it begins with a typographic quote (U+2018), not an "
           "apostrophe: write ' instead, such as 'Ann',1)\n"},
      {"a table that is not joined", "join(A)\nA(x int)\n1\nB(x int)\n2\n", 0,
       w + "4: table 'B' is not on the join line; its rows are not joined (add the table "
           "to the join line, or remove its section)\n"},
      {"a join-line table misspelt in its header",
       "join(Emp, Dept)\nEmp(DeptId int)\n1\nDpet(DeptId int)\n1\n", 0,
       w +
           "4: table 'Dpet' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
           w +
           "1: table 'Dept' of the join line has no table section, so it is joined as a "
           "table without rows and the whole result is empty (did you mean 'Dpet' on "
           "line 4? Spell the table alike in both places)\n"},
      {"a join-line table without a section and no near name",
       "join(Emp, Dept)\nEmp(DeptId int)\n1\nOffice(DeptId int)\n1\n", 0,
       w +
           "4: table 'Office' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
           w +
           "1: table 'Dept' of the join line has no table section, so it is joined as a "
           "table without rows and the whole result is empty (write its section, a "
           "header such as Dept(x int) and its rows, or take it off the join line)\n"},
      {"a column of equal name and different type",
       "join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',1\nDept(DeptId char, Title "
       "char)\n'1','Boss'\n",
       0,
       w + "4: column 'DeptId' has type 'int' in table 'Emp' but type 'char' in table "
           "'Dept'; the join does not use it (columns are common only when name and type "
           "are equal: give both the same type); the join of 'Emp' (1 row) with 'Dept' "
           "(1 "
           "row) has no common column, so its result is every combination of their rows "
           "(1 x 1 = 1 row)\n"},
      {"two such columns, one of them from an earlier table of the chain",
       "join(A, B, C)\nA(x int)\n1\nB(y int)\n2\nC(x char, y char, z int)\n'1','2',3\n",
       0,
       w +
           "4: the join of 'A' (1 row) with 'B' (1 row) has no common column, so its "
           "result is every combination of their rows (1 x 1 = 1 row); 'A' has the "
           "column x int and 'B' has the column y int (to join them, give the column "
           "they share one name and one type in both tables)\n" +
           w +
           "6: column 'x' has type 'int' in table 'A' but type 'char' in table 'C'; "
           "column 'y' has type 'int' in table 'B' but type 'char' in table 'C'; the "
           "join does not use them (columns "
           "are common only when name and type are equal: give both the same type); the "
           "join of the result of 'A' to 'B' (1 row) with 'C' (1 row) has no common "
           "column, so its result is every combination of their rows (1 x 1 = 1 row)\n"},
      {"a header without its closing parenthesis",
       "join(A, B)\nA(k int, x int\n1,2\nB(k int)\n1\n", 0,
       w + "2: the header of table 'A' does not end with \")\"; its last character was "
           "dropped (end the line with \")\")\n"},
      {"a second header for a table", "join(A)\nA(x int)\n1\nA(x int)\n2\n", 0,
       w + "4: a second header for table 'A' (the first is on line 2); the 1 row after "
           "the first header is dropped (put all rows of 'A' under one header, or give "
           "the second table another name)\n"},
      {"a second header right after the first", "join(A)\nA(x int)\nA(x int)\n2\n", 0,
       w + "3: a second header for table 'A' (the first is on line 2); no row came after "
           "the first (remove one of the two headers)\n"},
      {"a line of only a tab takes the rows after it",
       "join(A)\nA(n char, k int)\n'Ann',1\n\t\n'Bob',2\n\n'Cy',3\n", 0,
       w + "4: the line holds only a tab, so it is read as a table header (only spaces "
           "are trimmed), and the 2 rows on lines 5 to 7 go to that table, not to table "
           "'A', and are not joined (delete the tab, leaving an empty line)\n"},
      {"a line of only a tab before the next header",
       "join(A, B)\nA(k int)\n1\n\t \t\n2\nB(k int)\n1\n", 0,
       w + "4: the line holds only a tab, so it is read as a table header (only spaces "
           "are trimmed), and the 1 row on line 5 goes to that table, not to table 'A', "
           "and is not joined (delete the tab, leaving an empty line)\n"},
      {"a line of only a tab at the end", "join(A)\nA(k int)\n1\n\t", 0,
       w + "4: the line holds only a tab, so it is read as a table header (only spaces "
           "are trimmed) (delete the tab, leaving an empty line)\n"},
      {"a row indented with a tab", "join(A)\nA(x int)\n\t1\n", 0,
       w +
           "3: the line begins with a tab; only spaces are trimmed, so it is read as a "
           "table header (indent with spaces)\n" +
           w +
           "3: table '\\x091' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n"},
      {"a join line without its closing parenthesis", "join(A, Dept\nA(x int)\n1\n", 0,
       w +
           "1: the join line does not end with \")\"; its last character was dropped, so "
           "its last table is 'Dep' (end the line with \")\")\n" +
           w +
           "1: table 'Dep' of the join line has no table section, so it is joined as a "
           "table without rows and the whole result is empty (end the join line with "
           "\")\")\n"},
      {"a join line without its parenthesis, and the header of its last table",
       "join(A, Dept\nA(x int)\n1\nDept(x int)\n1\n", 0,
       w +
           "1: the join line does not end with \")\"; its last character was dropped, so "
           "its last table is 'Dep' (end the line with \")\")\n" +
           w +
           "4: table 'Dept' is not on the join line; its rows are not joined (the join "
           "line names it 'Dep': end the join line with \")\")\n" +
           w +
           "1: table 'Dep' of the join line has no table section, so it is joined as a "
           "table without rows and the whole result is empty (end the join line with "
           "\")\")\n"},
      {"a blank after the join line's parenthesis",
       "join(A, B) \nA(k int)\n1\nB(k int)\n1\n", 0,
       w +
           "1: the join line has 1 blank after \")\"; the last character of the line is "
           "dropped, not \")\", so its last table is 'B)' (remove the blank after \")\" "
           "on line 1)\n" +
           w +
           "4: table 'B' is not on the join line; its rows are not joined (the join "
           "line names it 'B)': remove the blank after \")\" on line 1)\n" +
           w +
           "1: table 'B)' of the join line has no table section, so it is joined as a "
           "table without rows and the whole result is empty (remove the blank after "
           "\")\" on line 1)\n"},
      {"blanks and a tab after the join line's parenthesis", "join(A) \t \nA(k int)\n1\n",
       0,
       w +
           "1: the join line has 3 blanks and tabs after \")\"; the last character of "
           "the line is dropped, not \")\", so its last table is 'A) \\x09' (remove "
           "the 3 blanks and tabs after \")\" on line 1)\n" +
           w +
           "2: table 'A' is not on the join line; its rows are not joined (the join "
           "line names it 'A) \\x09': remove the 3 blanks and tabs after \")\" on line "
           "1)\n" +
           w +
           "1: table 'A) \\x09' of the join line has no table section, so it is joined "
           "as a table without rows and the whole result is empty (remove the 3 blanks "
           "and tabs after \")\" on line 1)\n"},
      {"a join line of no table", "join()\nA(x int)\n1\n", 0,
       w + "1: the join line names no table; write join(A, B)\n" + w +
           "2: table 'A' is not on the join line; its rows are not joined (add the table "
           "to "
           "the join line, or remove its section)\n"},
      {"many tables not on the join line: five, then how many more",
       "join(A)\nA(x int)\n1\nB1(x int)\nB2(x int)\nB3(x int)\nB4(x int)\nB5(x int)\n"
       "B6(x int)\nB7(x int)\n",
       0,
       w +
           "4: table 'B1' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
           w +
           "5: table 'B2' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
           w +
           "6: table 'B3' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
           w +
           "7: table 'B4' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
           w +
           "8: table 'B5' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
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
      {"a table name too long for a file name, on the join line",
       "join(A, " + std::string(300, 'T') + ")\nA(x int)\n1\n" + std::string(300, 'T') +
           "(x int)\n",
       1,
       e +
           "4: table name longer than 243 bytes (its temp file name would be too long): "
           "'" +
           std::string(100, 'T') + "...'; give the table a shorter name; job stopped\n"},
      {"a table name too long for a file name, not on the join line: never joined",
       "join(A)\nA(x int)\n1\n" + std::string(300, 'T') + "(x int)\n5\n", 0,
       w + "4: table '" + std::string(100, 'T') +
           "...' is not on the join line; its rows are not joined (add the table to the "
           "join line, or remove its section)\n"},
      {"a table name too long only once escaped",
       "join(" + std::string(90, '%') + ")\n" + std::string(90, '%') + "(x int)\n1\n", 1,
       e +
           "2: table name of 90 bytes is 270 bytes once escaped for its temp file name "
           "('/', '\\', '%', '(', ')' and control bytes take three bytes each), longer "
           "than 243: '" +
           std::string(90, '%') + "'; give the table a shorter name; job stopped\n"},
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
      // Joins without a common column: a cross product, with the nearest miss.
      {"columns separated by semicolons",
       "join(Emp, Dept)\nEmp(Name char; DeptId int)\n'Ann';1\nDept(DeptId int, Title "
       "char)\n1,'Boss'\n",
       0,
       w + "4: the join of 'Emp' (1 row) with 'Dept' (1 row) has no common column, so "
           "its "
           "result is every combination of their rows (1 x 1 = 1 row); column 'Name' of "
           "'Emp' has type 'char; DeptId int' (columns are separated by commas)\n"},
      {"a column missing its comma", "join(A, B)\nA(x int y int)\n1\n2\nB(y int)\n2\n", 0,
       w + "5: the join of 'A' (2 rows) with 'B' (1 row) has no common column, so its "
           "result is every combination of their rows (2 x 1 = 2 rows); column 'x' of "
           "'A' "
           "has type 'int y int' (columns are separated by commas)\n"},
      {"names equal but for letter case",
       "join(Emp, Dept)\nEmp(Name char, deptid int)\n'Ann',1\n'Bob',2\nDept(DeptId "
       "int)\n1\n2\n3\n",
       0,
       w + "5: the join of 'Emp' (2 rows) with 'Dept' (3 rows) has no common column, so "
           "its result is every combination of their rows (2 x 3 = 6 rows); column "
           "'deptid' of 'Emp' and 'DeptId' of 'Dept' differ only in letter case (write "
           "the "
           "names alike)\n"},
      {"keys of different names: the columns of both, and the nearest miss",
       "join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',1\nDept(Id int)\n1\n", 0,
       w + "4: the join of 'Emp' (1 row) with 'Dept' (1 row) has no common column, so "
           "its "
           "result is every combination of their rows (1 x 1 = 1 row); 'Emp' has the "
           "columns Name char, DeptId int and 'Dept' has the column Id int; if 'DeptId' "
           "of 'Emp' and 'Id' of 'Dept' are one key, give it one name in both (such as "
           "DeptId int)\n"},
      {"headers without types",
       "join(Emp, Dept)\nEmp(Name, DeptId)\n'Ann',1\nDept(DeptId, Title)\n1,'Boss'\n", 0,
       w +
           "2: column 'Name' of table 'Emp' has no type, so the comma after it is read "
           "into a name: 'Name, DeptId' is one column, named 'Name,' (a column is a "
           "name, a blank and a type); mend the header, not the rows: write a blank and "
           "a type after each name, such as 'Name char' or 'Name int'\n" +
           w +
           "3: 1 row of table 'Emp' (the first here) does not have 1 value, one per "
           "column; joined as they stand (its header has a column without a type, so it "
           "has 1 column: mend the header, not the rows)\n" +
           w +
           "4: column 'DeptId' of table 'Dept' has no type, so the comma after it is "
           "read into a name: 'DeptId, Title' is one column, named 'DeptId,' (a column "
           "is a name, a blank and a type); mend the header, not the rows: write a blank "
           "and a type after each name, such as 'DeptId char' or 'DeptId int'\n" +
           w +
           "5: 1 row of table 'Dept' (the first here) does not have 1 value, one per "
           "column; joined as they stand (its header has a column without a type, so it "
           "has 1 column: mend the header, not the rows)\n" +
           w +
           "4: the join of 'Emp' (1 row) with 'Dept' (1 row) has no common column, so "
           "its "
           "result is every combination of their rows (1 x 1 = 1 row); the columns of "
           "'Emp' have no types (write a name and a type for each column, such as "
           "R(Name char, DeptId int))\n"},
      {"a header without types or blanks",
       "join(Emp)\nEmp(Name,DeptId,Title)\n'Ann',1,'Boss'\n", 0,
       w +
           "2: column 'Name' of table 'Emp' has no type, so the comma after it is read "
           "into a name: 'Name,DeptId,Title' is one column, named 'Name,DeptId,Title' "
           "(a column is a name, a blank and a type); mend the header, not the rows: "
           "write a blank and a type after each name, such as 'Name char' or 'Name "
           "int'\n" +
           w +
           "3: 1 row of table 'Emp' (the first here) does not have 1 value, one per "
           "column; joined as they stand (its header has a column without a type, so it "
           "has 1 column: mend the header, not the rows)\n"},
      {"the last column without a type", "join(Emp)\nEmp(Name char, DeptId)\n'Ann',1\n",
       0,
       w + "2: column 'DeptId' of table 'Emp' has no type; it is stored with an empty "
           "type, which no column with a type matches (write a blank and a type after "
           "the name, such as 'DeptId int' or 'DeptId char')\n"},
      {"a no-break space between a name and its type",
       "join(Emp)\nEmp(Name\xC2\xA0"
       "char, DeptId int)\n'Ann',1\n",
       0,
       w +
           "2: the header of table 'Emp' has a no-break space (U+00A0) after 'Name'; "
           "only a plain space ends a column name, so its columns are not those written "
           "(type a plain space there; the rows are not at fault)\n" +
           w +
           "3: 1 row of table 'Emp' (the first here) does not have 1 value, one per "
           "column; joined as they stand (its header has a no-break space, so it has 1 "
           "column: mend the header, not the rows)\n"},
      {"a narrow no-break space in a one-column header",
       "join(Emp)\nEmp(Name\xE2\x80\xAF"
       "char)\n'Ann'\n",
       0,
       w + "2: the header of table 'Emp' has a narrow no-break space (U+202F) after "
           "'Name'; only a plain space ends a column name, so its columns are not those "
           "written (type a plain space there; the rows are not at fault)\n"},
      {"a join with a table without rows: no cross product to warn about",
       "join(A, B)\nA(x int)\n1\nB(y int)\n", 0, ""},
      {"a join of the result so far without a common column",
       "join(A, B, C)\nA(x int)\n1\n2\nB(x int)\n1\n2\nC(y int)\n7\n", 0,
       w + "8: the join of the result of 'A' to 'B' (2 rows) with 'C' (1 row) has no "
           "common column, so its result is every combination of their rows (2 x 1 = 2 "
           "rows); the result of 'A' to 'B' has the column x int and 'C' has the column "
           "y int (to join them, give the column they share one name and one type in "
           "both tables)\n"},
      // Values whose form cannot match their column's.
      {"int and char values of the wrong form, one warning per column",
       "join(A)\nA(k int, n char, f float)\n'1','a',1.5\n1.0,'b',x\n2, 'c',\n3,d,\n0,,\n"
       "4-2,'e',\n",
       0,
       w +
           "3: 3 values of column 'k' (int) of table 'A' (the first here: \"'1'\") are "
           "not an optional - and digits; such a value matches only the same text (write "
           "an int such as 42, without apostrophes)\n" +
           w +
           "5: 2 values of column 'n' (char) of table 'A' (the first here: \" 'c'\") "
           "are not in apostrophes; such a value matches only the same text (write a "
           "char such as 'p', with no blank before it)\n"},
      {"a char value with a blank in front; rows warned for their width are not checked",
       "join(A)\nA(k int, n char)\n1, 'p'\n'x'\n", 0,
       w +
           "4: 1 row of table 'A' (the first here) does not have 2 values, one per "
           "column; "
           "joined as they stand (write 2 values separated by commas)\n" +
           w +
           "3: 1 value of column 'n' (char) of table 'A' (the first here: \" 'p'\") is "
           "not in apostrophes; such a value matches only the same text (write a char "
           "such as 'p', with no blank before it)\n"},
      {"int values after a blank, or with a point; char values in typographic quotes",
       "join(A)\nA(k int, n char, j int)\n1,\xE2\x80\x9C"
       "p\xE2\x80\x9D, 2\n2,'q',2.0\n",
       0,
       w +
           "3: 1 value of column 'n' (char) of table 'A' (the first here: "
           "\"\\xE2\\x80\\x9Cp\\xE2\\x80\\x9D\") is not in apostrophes; such a value "
           "matches "
           "only the same text (it has typographic quotes: write ' instead, such as "
           "'p')\n" +
           w +
           "3: 2 values of column 'j' (int) of table 'A' (the first here: \" 2\") are "
           "not an optional - and digits; such a value matches only the same text "
           "(write an int such as 42, with no blank before it)\n"},
      {"a point in an int", "join(A)\nA(k int)\n1.5\n", 0,
       w + "3: 1 value of column 'k' (int) of table 'A' (the first here: \"1.5\") is not "
           "an optional - and digits; such a value matches only the same text (write an "
           "int such as 42: digits only)\n"},
      // The cause of odd rows, headers and lines.
      {"a thousands separator under a one-column int table",
       "join(A)\nA(Salary int)\n1,500\n", 0,
       w + "3: 1 row of table 'A' (the first here) does not have 1 value, one per "
           "column; joined as they stand (\"1,500\" is a number with a thousands "
           "separator, and every comma separates values: write 1500, with no comma)\n"},
      {"thousands separators under an int column among others",
       "join(A)\nA(n char, Salary int, k int)\n'Ann',-1,250,000,7\n", 0,
       w + "3: 1 row of table 'A' (the first here) does not have 3 values, one per "
           "column; joined as they stand (\"-1,250,000\" is a number with a thousands "
           "separator, and every comma separates values: write -1250000, with no "
           "comma)\n"},
      {"a comma missing between columns makes rows wider than the header",
       "join(Emp)\nEmp(Name char DeptId int)\n'Ann',1\n", 0,
       w + "3: 1 row of table 'Emp' (the first here) does not have 1 value, one per "
           "column; joined as they stand (its column 'Name' has type 'char DeptId int', "
           "so it has 1 column: if a comma is missing between columns, mend the header, "
           "not the rows)\n"},
      {"a type with a blank in one header is not held against the next",
       "join(A, B)\nA(x unsigned int)\n1\nB(y int)\n1,2\n", 0,
       w +
           "5: 1 row of table 'B' (the first here) does not have 1 value, one per "
           "column; joined as they stand (write one value, with no comma)\n" +
           w +
           "4: the join of 'A' (1 row) with 'B' (1 row) has no common column, so its "
           "result is every combination of their rows (1 x 1 = 1 row); column 'x' of "
           "'A' has type 'unsigned int' (columns are separated by commas)\n"},
      {"three digits after a comma under a char column are no thousands separator",
       "join(A)\nA(n char)\n1,500\n", 0,
       w + "3: 1 row of table 'A' (the first here) does not have 1 value, one per "
           "column; joined as they stand (write one value, with no comma)\n"},
      {"values separated by tabs", "join(A)\nA(x int, y int)\n1\t2\n", 0,
       w + "3: 1 row of table 'A' (the first here) does not have 2 values, one per "
           "column; "
           "joined as they stand (its values are separated by tabs: separate them with "
           "commas)\n"},
      {"values separated by semicolons", "join(A)\nA(x int, y int)\n1;2\n3;4\n", 0,
       w + "3: 2 rows of table 'A' (the first here) do not have 2 values, one per "
           "column; "
           "joined as they stand (its values are separated by ';': separate them with "
           "commas)\n"},
      {"a comma inside apostrophes", "join(A)\nA(n char, k int)\n'Smith, Ann',1\n", 0,
       w + "3: 1 row of table 'A' (the first here) does not have 2 values, one per "
           "column; "
           "joined as they stand (it has a comma inside apostrophes, which separates "
           "values too: there is no quoting, so leave the comma out of the value)\n"},
      {"a tab after the header's parenthesis", "join(A)\nA(x int)\t\n1\n", 0,
       w + "2: the header of table 'A' has a tab after its \")\"; only spaces are "
           "trimmed, so \")\" is read into its last column (end the line with \")\")\n"},
      {"join-line names separated by blanks only",
       "join(Emp Dept)\nEmp(x int)\n1\nDept(x int)\n1\n", 0,
       w +
           "2: table 'Emp' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
           w +
           "4: table 'Dept' is not on the join line; its rows are not joined (add the "
           "table to the join line, or remove its section)\n" +
           w +
           "1: table 'Emp Dept' of the join line has no table section, so it is joined "
           "as a table without rows and the whole result is empty (separate the names "
           "on the join line with commas: join(Emp, Dept))\n"},
      {"lines that end in a carriage return alone", "join(A)\rA(x int)\r1\r", 0,
       w + "1: the lines end in a carriage return alone (an old Mac file), so lines run "
           "together and names hold \\x0D; save the file with line feeds\n"},
      {"a carriage return alone, and no join line", "JOIN(A)\rA(x int)\r", 1,
       e + "1: not a join line (the lines end in a carriage return alone, an old Mac "
           "file, so the whole file is read as its first line; save it with line feeds); "
           "no join and no result section\n"},
      {"a UTF-16 file with its byte order mark",
       std::string("\xFF\xFEj\0o\0i\0n\0(\0A\0)\0\n\0", 18), 1,
       e + "1: not a join line (the file is UTF-16 text; save it as UTF-8); no join and "
           "no result section\n"},
      {"a UTF-16 file without a byte order mark",
       std::string("\0j\0o\0i\0n\0(\0A\0)\0\n", 16), 1,
       e + "1: not a join line (the file is UTF-16 text; save it as UTF-8); no join and "
           "no result section\n"},
  };
  // Bytes outside ASCII are written as \xNN here, whatever the locale.
  const KeepsUtf8 ascii(false);
  // Cases share nothing but the guard above, which lives until the test ends and so covers each
  // job. Their order has no meaning, and a new case can go wherever it reads best.
  for (const MessageCase& c : kCases) {
    // Lives for one pass of the loop, so a failure is labelled with its own case and not with
    // earlier ones.
    SCOPED_TRACE(c.what);
    // Made anew for each case: the text it keeps would otherwise grow from job to job, and the
    // comparison for equality below would fail from the second message on. It is declared before
    // the run and read after it, so it must outlive the call that gets its address.
    FaultFileSystem files;  // no faults: it keeps standard error
    // Only the input and the file system are named; the other fields of the request keep their
    // defaults. The input goes in as bytes with its length, so zero bytes reach the job.
    const JobRun run = runJobInProcess({.input = c.input, .files = &files});
    // An EXPECT and not an ASSERT, so that a wrong status still lets the text be compared, which
    // usually tells why, and the remaining cases still run.
    EXPECT_EQ(run.status, c.status);
    // Equality, not a search: a warning too many, one missing, two in another order or a changed
    // word all fail. This is also what proves the case with an empty expected text, a join with a
    // table without rows, which must not be reported as a cross product.
    EXPECT_EQ(files.standardError(), c.standardError);
    // Messages go to standard error only: the trace holds none of them.
    EXPECT_EQ(run.trace.find("zundervik:"), std::string::npos) << run.trace;
  }
}

// The lines of a text.
std::vector<std::string> linesOf(const std::string& text) {
  // Splits at line feeds and leaves them out. "a\nb\n" gives "a" and "b", with no empty string for
  // the end of the text, so the size of the result is the number of messages. An empty text gives
  // an empty vector, because the loop is never entered.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // The length end - start stops just before the line feed. Two line feeds in a row make it 0,
    // so an empty line in the middle is kept as an empty string and counted.
    lines.push_back(text.substr(start, end - start));
    // Steps over the line feed itself. After the last one, start equals the size of the text and
    // the loop ends.
    start = end + 1;
  }
  return lines;
}

// The summaries below are literals worked out from this number: 200000 found less 5 shown leaves
// 199995. Changing it means changing each of those texts too.
constexpr long kMany = 200000;

// "T7" of ("T", 7).
std::string numbered(const char* prefix, long number) {
  // Gives the loops a different name for each round, where a repeated name would be a mistake of
  // another kind, such as a second header for the same table.
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

// Each kind of warning, found 200,000 times: five shown, then one line that
// counts the rest.
TEST(InputDiagnostics, EveryKindIsShownFiveTimesThenCounted) {
  // Declared before the table of cases because the lambda of the join case captures by reference.
  // These locals must live as long as kCases, which they do, being destroyed after it.
  const std::vector<std::string> names{"A", "B"};
  // Written with a comma after each column, the form that startTable is given below as well. One
  // table has x int and the other y int, so the two have no column in common, by name or by type
  // and name together.
  const std::vector<std::string> schemas{"x int,", "y int,"};
  const std::string rightFile = "tmp_tovrenk_B";
  // One kind of warning with the calls that provoke it. Each kind is driven directly on the class,
  // without a job around it, so 200,000 finds need no input text and no temp files.
  struct KindCase {
    const char* what;
    // Makes the mistake once. The second argument is the number of the round, from 0; kinds that
    // need no fresh name leave it unnamed. One call must give one warning of the kind and none of
    // another, since the test allows six lines in all.
    std::function<void(InputDiagnostics&, long)> find;
    // Only the part that differs between kinds: the text between "in.txt: " and ", not shown one
    // by one", both of which the check adds.
    std::string summary;
  };
  // Most kinds are found once a round, so 199995 are left after the five shown. Second headers are
  // the exception: the first round gives the first header, which is no mistake, so 199999 are
  // found and 199994 are left.
  const KindCase kCases[] = {
      {"data rows before the first header",
       [](InputDiagnostics& d, long) { d.rowBeforeHeader(); },
       "199995 more data rows before the first table header"},
      {"lines that begin with a tab",
       [](InputDiagnostics& d, long i) {
         // The third argument changes with the round. The case of second headers passes the same
         // "tA" each time and is warned for it; here such a warning would add lines and break the
         // count of six.
         d.header("\tA(x int)", "\tA", numbered("t", i), 1, true);
       },
       "199995 more lines that begin with a tab"},
      {"tables not on the join line",
       [](InputDiagnostics& d, long i) {
         // The reverse of the case above: the second argument changes and the third stays "t",
         // with -1 as the fourth. With -1 the repeated "t" must not count as a second header, or
         // more than six lines would come out.
         d.header("B(x int)", numbered("B", i), "t", -1, true);
       },
       "199995 more tables not on the join line"},
      {"second headers",
       [](InputDiagnostics& d, long) { d.header("A(x int)", "A", "tA", 1, true); },
       "199994 more second headers of a table"},
      {"headers without their parenthesis",
       [](InputDiagnostics& d, long i) {
         // The text lacks only its last parenthesis; the name and the remaining arguments are
         // those of a sound header, so this is the one mistake in the round.
         d.header("A(x int", "A", numbered("t", i), 1, true);
       },
       "199995 more headers that do not end with \")\""},
      {"columns without a type",
       [](InputDiagnostics& d, long i) {
         // Comes before the header call, and the order matters: these arguments do not say which
         // table the column belongs to, while the message names it. The header call that follows
         // brings the table's name.
         d.columnWithoutType("x", "");
         d.header("A(x)", "A", numbered("t", i), 1, true);
       },
       "199995 more columns without a type"},
      {"headers with a no-break space",
       [](InputDiagnostics& d, long i) {
         // The two bytes C2 A0 are the no-break space U+00A0 in UTF-8. The text does end with ")",
         // so no warning about a missing parenthesis joins in.
         d.header("A(x\xC2\xA0int)", "A", numbered("t", i), 1, true);
       },
       "199995 more headers with a no-break space"},
      {"lines of only a tab",
       [](InputDiagnostics& d, long i) {
         // A line of only a tab is counted with the lines that begin with a tab: the summary
         // expected here is the same as for that kind, so the two share one limit of five.
         d.header("\t", "\t", numbered("t", i), -1, true);
         // The message for such a line tells how many rows went to the table it started, which is
         // known only when that table ends. Hence this kind needs both calls in a round, where a
         // line such as a tab and "A(x int)" needs the header call alone.
         d.endTable("\t", numbered("t", i), 1);
       },
       "199995 more lines that begin with a tab"},
      {"tables with odd rows",
       [](InputDiagnostics& d, long) { d.rowWidths("A", 1, 3, "1,2", 1); },
       "199995 more tables with rows of another number of values"},
      {"values of another form",
       [](InputDiagnostics& d, long) {
         // Each round is a whole table, because values of the wrong form are reported once per
         // column with a count. 200,000 bad values in one table would be a single line, and the
         // limit of five would never be reached.
         d.startTable("x int,");
         // The column is int and the value stands in apostrophes, so it is not an optional minus
         // sign and digits.
         d.checkValues("'1'");
         d.endTable("A", "tA", 1);
       },
       "199995 more columns with values that cannot be of their type"},
      {"joins without a common column",
       [&](InputDiagnostics& d, long) {
         // Joins x int with y int, which share no name, so each round is a join without a common
         // column. Its summary also speaks of columns of equal name and different type: both
         // findings about one join go into one message and are counted as one kind.
         d.columnsOfJoin({0, 1, names, schemas, schemas[0], schemas[1], rightFile, false,
                          [] { return std::uint64_t{3}; }, 2});
       },
       "199995 more joins with columns of equal name and different type, or without a "
       "common column"},
  };
  // Each kind gets its own InputDiagnostics, so the counts of one cannot use up the five lines of
  // another.
  for (const KindCase& c : kCases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem files;  // no faults: it keeps standard error
    // Puts files in use for the rest of this pass, before the diagnostics are made or write
    // anything. Declared after files and before diagnostics, it ends between them: nothing is left
    // using files when files is destroyed.
    FileSystemInUse use(&files);
    InputDiagnostics diagnostics;
    // Gives the name that the messages carry after "warning:". It comes before any find, as the
    // first five are written with it.
    diagnostics.startInput("in.txt");
    for (long i = 0; i < kMany; ++i) {
      diagnostics.setLine(i + 2);
      c.find(diagnostics, i);
    }
    diagnostics.endOfInput();
    // Follows endOfInput on purpose. Whichever of the two calls writes the summary, the pair may
    // add one line only; a second summary would make seven lines and fail the check below.
    diagnostics.summarizeCapped();  // said once
    const std::vector<std::string> lines = linesOf(files.standardError());
    // Five shown and one that counts the rest. An ASSERT, because lines.back() below needs a line
    // to be there. The failure message is cut to 2000 characters, since a limit that does not hold
    // could leave 200,000 lines to print.
    ASSERT_EQ(lines.size(), 6u) << files.standardError().substr(0, 2000);
    // Only the last line is compared word for word, which also proves that the summary comes after
    // the five. The wording of single warnings is left to the test of whole jobs above.
    EXPECT_EQ(lines.back(),
              "zundervik: warning: in.txt: " + c.summary + ", not shown one by one");
  }
}

// Apart from the table of kinds because this kind is found all at once: a single call gets the
// whole list of names, and no line is set and no end of input is announced. The summary must
// therefore be written by that call itself.
TEST(InputDiagnostics, JoinLineTablesWithoutSectionAreCounted) {
  FaultFileSystem files;
  FileSystemInUse use(&files);
  InputDiagnostics diagnostics;
  diagnostics.startInput("in.txt");
  std::vector<std::string> names;
  // The names T0 to T199999 are all different, so each stands for a table of its own.
  for (long i = 0; i < kMany; ++i) names.push_back(numbered("T", i));
  // The function is asked about a name and answers false for each, meaning that the table has no
  // section. All 200,000 are therefore reported: five by name and 199995 in the summary.
  diagnostics.tablesWithoutSection(names, [](const std::string&) { return false; });
  const std::vector<std::string> lines = linesOf(files.standardError());
  // Stops the test before lines.back() is used on an empty vector.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(
      lines.back(),
      "zundervik: warning: in.txt: 199995 more tables of the join line without a table "
      "section, not shown one by one");
}

// Whole jobs with many mistakes of a kind: standard error stays a few
// lines a kind. (Each header makes or empties a temp file: 20,000 of them
// keep the test short; the class above is driven 200,000 times a kind.)
TEST(InputMessages, ManyMistakesOfAKindStayAFewLines) {
  // One line repeated under a join line. Unlike the direct test, a line in a whole job can be a
  // mistake of two kinds at once, so a case lists several summaries.
  struct ManyCase {
    const char* what;
    // Holds its own line feed, as it is appended as it stands.
    std::string repeated;
    long times;
    // One entry for each kind that the repeated line sets off more than five times. The number of
    // entries also sets how many lines the job may write, so a kind left out here makes the limit
    // too tight.
    std::vector<std::string> summaries;
  };
  // Traced for "A(x int" 20,000 times: each header lacks its parenthesis, 20000 - 5 = 19995, and
  // each but the first is a second header, 19999 - 5 = 19994. The line of a tab and "1" gives
  // 19995 twice, since each is both an indented line and a table that is not on the join line;
  // being off the join line, its repeats are not second headers.
  const ManyCase kCases[] = {
      {"data rows before the first header",
       "1\n",
       kMany,
       {"199995 more data rows before the first table header"}},
      {"headers of the join-line table without \")\"",
       "A(x int\n",
       20000,
       {"19995 more headers that do not end with \")\"",
        "19994 more second headers of a table"}},
      {"columns without a type",
       "A(x)\n",
       20000,
       {"19995 more columns without a type", "19994 more second headers of a table"}},
      {"lines that begin with a tab",
       "\t1\n",
       20000,
       {"19995 more lines that begin with a tab",
        "19995 more tables not on the join line"}},
  };
  for (const ManyCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string input = "join(A)\n";
    for (long i = 0; i < c.times; ++i) input += c.repeated;
    FaultFileSystem files;
    const JobRun run = runJobInProcess({.input = input, .files = &files});
    // However many there are, mistakes of these kinds stay warnings and do not turn into a failed
    // job.
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = linesOf(files.standardError());
    // Six lines a kind, and one more for a warning that comes once: where no line is a header of
    // A, as with the data rows and the lines with a tab, table A of the join line has no section
    // and is reported. With two kinds the bound is 2 * 6 + 1 = 13.
    EXPECT_LE(lines.size(), 6 * c.summaries.size() + 1);
    for (const std::string& summary : c.summaries) {
      // Searched for anywhere, because the order of the summaries is not part of what this test
      // promises. The search starts at the prefix and ends at the line feed, so the number must
      // match whole: 19995 cannot be found inside 119995.
      EXPECT_NE(files.standardError().find("zundervik: warning: in.txt: " + summary +
                                           ", not shown one by one\n"),
                std::string::npos)
          << files.standardError().substr(0, 3000);
    }
  }
}

}  // namespace
