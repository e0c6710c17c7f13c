// The table of common mistakes in docs/format.md against the real binary:
// for each row, inputs that make the mistake are run, and every message the
// row quotes (a code span that begins with "zundervik:", "..." standing for
// any text) must be a line that one of them printed on standard error. Each
// row has its inputs here and each input here has its row; every input gets
// at least one message (no silent slip).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zundervik::testing::EnvironmentSetting;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;
using zundervik::testing::writeFile;

// One input that makes a mistake, with what running it must give.
struct Slip {
  std::string input;
  // The exit status expected. The default of 0 is for inputs that the binary reports but still
  // works through; the inputs it must give up on write 1.
  int status = 0;
  // Run as another user in a working directory it cannot write.
  bool readOnlyDirectory = false;
};

// What one run left behind. The status stays -1 until the child has been waited for.
struct SlipRun {
  int status = -1;
  std::string err;
};

// Runs the binary on one input in a fresh working directory and returns its exit status and all it
// wrote on standard error. Standard output is dropped, since the table quotes messages only.
SlipRun runSlip(const Slip& slip) {
  // The logs have a directory of their own, as the working directory may be made read-only while
  // standard error must still be written to a file.
  ScratchDir dir, logs;
  writeFile(dir.path() / "in.txt", slip.input);
  // Readable by everyone whatever the umask is, for the run that goes on as another user.
  fs::permissions(dir.path() / "in.txt", fs::perms(0644));
  std::string output = "out.txt";
  if (slip.readOnlyDirectory) {
    // Only after in.txt is written: from here on no file can be created in the directory without
    // root's rights.
    fs::permissions(dir.path(), fs::perms(0555));
    // The child may run as another user, and it has to create out.txt here. The output moves here
    // as well, so that the working directory is the one place the job cannot write.
    fs::permissions(logs.path(), fs::perms(0777));
    output = (logs.path() / "out.txt").string();
  }
  const std::string errors = (logs.path() / "err.txt").string();
  // Permission bits do not hold root back, so a test run as root has to change the user. For
  // anyone else the mode 0555 is enough.
  const bool asNobody = slip.readOnlyDirectory && ::geteuid() == 0;
  const pid_t pid = zundervik::testing::spawnPrepared(
      {ZUNDERVIK_BINARY, "in.txt", output}, dir.path(), [&] {
        // These steps set up the child's own descriptors before the binary takes over, so the
        // test's output is left as it is.
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // _exit and not exit: the child must not run the exit handlers or flush the buffers it has
        // copied from the test.
        if (out < 0 || err < 0) ::_exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Last, so that the error file is opened with the rights of the test's own user.
        if (asNobody) zundervik::testing::becomeNobody();
      });
  bool timedOut = false;
  SlipRun run;
  // A run that hangs fails its row after two minutes instead of holding up the whole test.
  run.status = zundervik::testing::waitWithin(pid, 120s, &timedOut);
  EXPECT_FALSE(timedOut);
  // Read only after the wait, when the child has written all it will.
  run.err = readFile(errors);
  // Removing files from a directory needs write permission on it, so it is given back before the
  // scratch directories go out of scope. The check above is an EXPECT, which lets a failed run
  // reach this line too.
  fs::permissions(dir.path(), fs::perms(0755));
  return run;
}

// The inputs of each row, by the start of its first cell.
const std::map<std::string, std::vector<Slip>>& slipsOfRows() {
  // Static, because the test keeps a pointer to the inputs of a row. A key must be the start of
  // one row's first cell only. Text with NUL bytes needs its length: the UTF-16 input is 2 + 8 * 2
  // = 18 bytes, and would end after three without it. A literal is split after an escape such as
  // \x98 when a hexadecimal digit like the A of Ann follows, or the digit would be read as part of
  // the escape.
  static const std::map<std::string, std::vector<Slip>> kSlips = {
      {"First line is not a join line",
       {{"JOIN(A)\nA(x int)\n1\n", 1}, {"join (A)\n", 1}}},
      {"An empty first line",
       {{"\njoin(A)\n", 1}, {"", 1}, {"\xEF\xBB\xBFjoin(A)\nA(x int)\n1\n", 1}}},
      {"A file saved as UTF-16",
       {{std::string("\xFF\xFEj\0o\0i\0n\0(\0A\0)\0\n\0", 18), 1}}},
      {"Lines that end in a carriage return alone",
       {{"join(A)\rA(x int)\r1\r"}, {"JOIN(A)\rA(x int)\r", 1}}},
      {"A join line without `)`", {{"join(A, Dept\nA(x int)\n1\n"}}},
      {"Blanks after the join line's `)`",
       {{"join(Emp, Dept) \nEmp(Name char, DeptId int)\n'Ann',1\nDept(DeptId "
         "int)\n1\n"}}},
      {"`join()`",
       {{"join()\nA(x int)\n1\n"}, {"join(A,,B)\nA(x int)\n1\nB(x int)\n1\n"}}},
      {"A table of the join line has no header",
       {{"join(Emp, Dept)\nEmp(x int)\n1\nDpet(x int)\n1\n"},
        {"join(Emp, Dept)\nEmp(x int)\n1\n"}}},
      {"Join-line names without commas",
       {{"join(Emp Dept)\nEmp(x int)\n1\nDept(x int)\n1\n"}}},
      {"A header whose table is not on the join line",
       {{"join(Emp, Dept)\nEmp(x int)\n1\nDept(x int)\n1\nDpet(x int)\n2\n"}}},
      {"A pasted CSV header",
       {{"join(Emp)\nEmp(Name char, DeptId int)\nName,DeptId\n'Ann',1\n"},
        {"join(Emp)\nEmp(Name char, DeptId int)\nAnn,1\n"}}},
      {"A row that begins with `-`",
       {{"join(A)\nA(x int, y int)\n-7,1\n"},
        {"join(A)\nA(x int, y int)\n+7,1\n"},
        {"join(A)\nA(x int, y int)\n,1\n"}}},
      {"Typographic quotes",
       {{"join(Emp)\nEmp(Name char, DeptId int)\n\xE2\x80\x98"
         "Ann\xE2\x80\x99,1\n"},
        {"join(Emp)\nEmp(DeptId int, Name char)\n1,\xE2\x80\x98"
         "Ann\xE2\x80\x99\n"}}},
      {"A header without its `)`", {{"join(A, B)\nA(k int, x int\n1,2\nB(k int)\n1\n"}}},
      {"A tab after a header's `)`", {{"join(A)\nA(x int)\t\n1\n"}}},
      {"A column without a type", {{"join(Emp)\nEmp(Name char, DeptId)\n'Ann',1\n"}}},
      {"A header without types",
       {{"join(Emp)\nEmp(Name, DeptId)\n'Ann',1\n"},
        {"join(Emp)\nEmp(Name,DeptId)\n'Ann',1\n"}}},
      {"A no-break space",
       {{"join(Emp)\nEmp(Name\xC2\xA0"
         "char, DeptId int)\n'Ann',1\n"}}},
      {"Equal column names of different types",
       {{"join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',1\n'Bob',2\n'Cy',1\n"
         "Dept(DeptId char, Title char)\n'1','Boss'\n'2','Clerk'\n"}}},
      {"A join without a common column",
       {{"join(Emp, Dept)\nEmp(Name char, DeptNo int)\n'Ann',1\n'Bob',2\n'Cy',1\n"
         "Dept(DeptId int, DName char)\n1,'Sales'\n2,'Lab'\n"},
        {"join(Emp, Dept)\nEmp(Name char, deptid int)\n'Ann',1\n'Bob',2\n'Cy',1\n"
         "Dept(DeptId int)\n1\n2\n"},
        {"join(Emp, Dept)\nEmp(Name char; DeptId int)\n'Ann';1\n'Bob';2\n'Cy';1\n"
         "Dept(DeptId int)\n1\n2\n"},
        {"join(Emp, Dept)\nEmp(Name, DeptId)\n'Ann',1\n'Bob',2\n'Cy',1\n"
         "Dept(DeptId, Title)\n1,'Boss'\n2,'Clerk'\n"},
        {"join(Emp, Dept)\nEmp(Name char, Salary int)\n'Ann',1\n'Bob',2\n'Cy',1\n"
         "Dept(Code int, Title char)\n1,'a'\n2,'b'\n"}}},
      {"A key written in another form",
       {{"join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',01\n'Bob',2\n"
         "Dept(DeptId int, DName char)\n1,'Sales'\n2,'Lab'\n"}}},
      {"A join that gives no row",
       {{"join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',1\n'Bob',2\n"
         "Dept(DeptId int, Name char)\n1,'Sales'\n2,'Lab'\n"},
        {"join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',01\n'Bob',02\n"
         "Dept(DeptId int, DName char)\n1,'Sales'\n2,'Lab'\n"},
        {"join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',5\n'Bob',6\n"
         "Dept(DeptId int, DName char)\n1,'Sales'\n2,'Lab'\n"}}},
      {"A second header for a table", {{"join(A)\nA(x int)\n1\nA(x int)\n2\n"}}},
      {"A row indented with a tab", {{"join(A)\nA(x int)\n\t1\n"}}},
      {"A line of only a tab",
       {{"join(Emp)\nEmp(Name char, DeptId int)\n'Ann',1\n\t\n'Bob',2\n'Cy',3\n"}}},
      {"Data rows before the first header", {{"join(A)\n1\nA(x int)\n2\n"}}},
      {"Rows with too few or too many values",
       {{"join(A)\nA(x int, y int, z int)\n1,2,3\n1,2\n4\n"},
        {"join(A)\nA(x int, y int)\n1\t2\n"},
        {"join(A)\nA(x int, y int)\n1;2\n"},
        {"join(A)\nA(n char, k int)\n'Smith, Ann',1\n"}}},
      {"A thousands separator",
       {{"join(Emp)\nEmp(Salary int)\n1,500\n"},
        {"join(Emp)\nEmp(Name char, Salary int)\n'Ann',1,500\n"}}},
      {"A comma missing between columns",
       {{"join(Emp, Dept)\nEmp(Name char DeptId int)\n'Ann',1\nDept(DeptId int)\n1\n"}}},
      {"Values that cannot be of their column's type",
       {{"join(A)\nA(k int, n char)\n'1','p'\n1.0,'q'\n1,r\n"},
        {"join(A)\nA(k int, n char)\n1, 'p'\n"},
        {"join(A)\nA(k int, n char, j int)\n1,'p', 2\n"}}},
      {"Names and values outside ASCII",
       {{"join(D\xC3\xA9partement)\nD\xC3\xA9partment(x int)\n1\n"}}},
      {"A table name longer than a file name allows",
       {{"join(A, " + std::string(300, 'T') + ")\nA(x int)\n1\n" + std::string(300, 'T') +
             "(x int)\n",
         1},
        {"join(" + std::string(90, '%') + ")\n" + std::string(90, '%') + "(x int)\n1\n",
         1}}},
      {"A working directory the job cannot write", {{"join(A)\nA(x int)\n1\n", 1, true}}},
  };
  return kSlips;
}

// The part of a Markdown text from a heading up to the next one of level two, or to the end; empty
// when the heading is not there. The heading must fill its line and have a line before it. Deeper
// headings such as "### " do not end the section.
std::string sectionOf(const std::string& text, const std::string& heading) {
  const std::size_t start = text.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  // From start + 1, because the section's own heading also matches "\n## "; a search from start
  // would find it and give an empty section.
  const std::size_t end = text.find("\n## ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The cells of a table row "| a | b |".
std::vector<std::string> cellsOf(const std::string& row) {
  std::vector<std::string> cells;
  // For "| a | b |" the first cell runs from 1 to the bar at 4, the second from 5 to the bar at 8.
  // Text after the last bar is dropped, and a row without a bar gives no cells. A bar inside a
  // code span would split its cell too.
  std::size_t start = row.find('|') + 1;
  for (std::size_t bar = row.find('|', start); bar != std::string::npos;
       bar = row.find('|', start)) {
    std::string cell = row.substr(start, bar - start);
    const std::size_t first = cell.find_first_not_of(' ');
    const std::size_t last = cell.find_last_not_of(' ');
    // A blank cell has no first character, and substr would throw if given npos.
    cells.push_back(first == std::string::npos ? ""
                                               : cell.substr(first, last - first + 1));
    start = bar + 1;
  }
  return cells;
}

// The code spans of a cell that quote a message.
std::vector<std::string> messagesOf(const std::string& cell) {
  std::vector<std::string> messages;
  // Backticks are taken in pairs: the search goes on behind the closing one, so the text between
  // two spans is not mistaken for a span. A backtick without a partner ends the search.
  for (std::size_t open = cell.find('`'); open != std::string::npos;) {
    const std::size_t close = cell.find('`', open + 1);
    if (close == std::string::npos) break;
    const std::string span = cell.substr(open + 1, close - open - 1);
    if (span.rfind("zundervik:", 0) == 0) messages.push_back(span);
    open = cell.find('`', close + 1);
  }
  return messages;
}

// True when `line` is `pattern`, each "..." of it standing for any text.
bool matches(const std::string& pattern, const std::string& line) {
  // "a...b...c" becomes the pieces a, b and c. Dots at either end of the pattern leave an empty
  // piece there, which fits anywhere.
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t dots = pattern.find("...", start);
    pieces.push_back(pattern.substr(start, dots - start));
    if (dots == std::string::npos) break;
    start = dots + 3;
  }
  // Without dots there is nothing to stand for other text, so the line must be equal.
  if (pieces.size() == 1) return line == pattern;
  if (line.rfind(pieces.front(), 0) != 0) return false;
  std::size_t at = pieces.front().size();
  // Each middle piece is taken at its first place after the one before. That leaves the most text
  // for the pieces to come, so no other place has to be tried.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    at = line.find(pieces[i], at);
    if (at == std::string::npos) return false;
    at += pieces[i].size();
  }
  const std::string& last = pieces.back();
  // The last piece must end the line and may not overlap what is already matched: "ab...bc" does
  // not fit "abc", as 2 + 2 characters are more than 3.
  return line.size() >= at + last.size() &&
         line.compare(line.size() - last.size(), last.size(), last) == 0;
}

// A newline at the end adds no empty line, and a last line without one still counts.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gathers what all inputs of a row print and only then looks for the row's messages, so a message
// may come from any one of them.
TEST(MistakesTable, EveryRowQuotesWhatTheBinaryPrints) {
  // A UTF-8 locale: names outside ASCII are shown as they are written.
  const EnvironmentSetting locale("LC_ALL", "C.UTF-8");
  const std::string table = sectionOf(
      readFile(fs::path(ZUNDERVIK_DOCS_DIR) / "format.md"), "## Common mistakes");
  ASSERT_FALSE(table.empty()) << "no section \"## Common mistakes\" in docs/format.md";
  // Counts the rows each key was found for, to be checked once the table is read.
  std::map<std::string, int> rowsOfKey;
  int rows = 0;
  for (const std::string& line : linesOf(table)) {
    // Rows begin with a bar and a blank. This passes over the text around the table, a separator
    // such as "|---|---|" and the line of column titles.
    if (line.rfind("| ", 0) != 0 || line.rfind("| Mistake", 0) == 0) continue;
    const std::vector<std::string> cells = cellsOf(line);
    // An ASSERT, since both cells are used by index below.
    ASSERT_EQ(cells.size(), 2u) << line;
    ++rows;
    SCOPED_TRACE(cells[0]);
    const std::vector<Slip>* slips = nullptr;
    // The loop does not stop at a match, so every key that fits the row is counted.
    for (const auto& [key, inputs] : slipsOfRows()) {
      if (cells[0].rfind(key, 0) != 0) continue;
      slips = &inputs;
      ++rowsOfKey[key];
    }
    ASSERT_NE(slips, nullptr) << "a row of the table without inputs in this test";
    const std::vector<std::string> messages = messagesOf(cells[1]);
    EXPECT_FALSE(messages.empty()) << "the row quotes no message";
    std::vector<std::string> printed;
    bool unchecked = false;
    for (const Slip& slip : *slips) {
      const SlipRun run = runSlip(slip);
      SCOPED_TRACE(slip.input.substr(0, 200));
      // Asked before the checks, as such a status says nothing about how the binary treats the
      // input.
      if (slip.readOnlyDirectory && zundervik::testing::couldNotRunAsNobody(run.status)) {
        // Root cannot be kept out of a directory but as another user.
        std::cout << "not checked here, the binary cannot be run as another user: "
                  << cells[0] << "\n";
        unchecked = true;
        continue;
      }
      EXPECT_EQ(run.status, slip.status) << run.err;
      EXPECT_FALSE(run.err.empty()) << "a slip that gets no message";
      for (const std::string& printedLine : linesOf(run.err))
        printed.push_back(printedLine);
    }
    // A message missing here might be one that the input left out would have printed, so none of
    // the row's messages are looked for.
    if (unchecked) continue;
    std::string all;
    for (const std::string& printedLine : printed) all += printedLine + "\n";
    for (const std::string& message : messages) {
      bool found = false;
      for (const std::string& printedLine : printed)
        found = found || matches(message, printedLine);
      EXPECT_TRUE(found) << "not printed: " << message << "\nprinted:\n" << all;
    }
  }
  EXPECT_GE(rows, 30) << "the table of the thirty mistakes";
  // A key that no row matched is created here with a count of 0, so unused inputs fail just as a
  // key that fits two rows does.
  for (const auto& [key, inputs] : slipsOfRows()) {
    EXPECT_EQ(rowsOfKey[key], 1) << "inputs for no row, or for several: " << key;
  }
}

// Whether messages keep UTF-8 is decided by the locale that LC_ALL, LC_CTYPE
// and LANG name, as a C program takes it: the first set of them wins, and a
// locale that is not installed counts as "C". The trace is the same.
TEST(MistakesTable, NamesOutsideAsciiAreEscapedOnlyOutsideAUtf8Locale) {
  const std::string input = "join(D\xC3\xA9partement)\nD\xC3\xA9partement(x int)\n\t1\n";
  // Expected in every case: the tab is a control character and is escaped under any locale. The
  // name is \x09 followed by the digit 1 of the input's third line.
  const std::string kept =
      "zundervik: warning: in.txt:3: table '\\x091' is not on the join line; its rows "
      "are not joined (add the table to the join line, or remove its section)\n";
  // A null pointer stands for a variable that is not set, shown as "-" in the trace. An empty
  // value is passed over like an unset one: with "", "" and "C.utf8" it is LANG that decides.
  struct Case {
    const char* all;
    const char* ctype;
    const char* lang;
    bool utf8;
  } kCases[] = {
      {"C.UTF-8", nullptr, nullptr, true},
      {"C", nullptr, "C.UTF-8", false},
      {nullptr, "C.UTF-8", "C", true},
      {nullptr, nullptr, "C.UTF-8", true},
      {nullptr, nullptr, nullptr, false},
      {"", "", "C.utf8", true},
      {nullptr, nullptr, "xx_NOWHERE.UTF-8", false},
  };
  // Standard output of the first case, which the other cases must repeat byte for byte.
  std::string trace;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.all ? c.all : "-") + " " + (c.ctype ? c.ctype : "-") +
                 " " + (c.lang ? c.lang : "-"));
    // Named objects, so that the settings are still in force when the binary is started below.
    const EnvironmentSetting all("LC_ALL", c.all), ctype("LC_CTYPE", c.ctype),
        lang("LANG", c.lang);
    ScratchDir dir;
    // The table on the join line gets no warning, so a second header with a shorter name is added
    // to have a name outside ASCII in a message.
    writeFile(dir.path() / "in.txt", input + "D\xC3\xA9part(x int)\n");
    const zundervik::testing::ProcessResult run =
        zundervik::testing::runProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"},
                                       dir.path(), zundervik::testing::Stdout::kPipe);
    EXPECT_EQ(run.status, 0);
    // The same two bytes, either as they are or as two escapes of four characters each.
    const std::string name = c.utf8 ? "D\xC3\xA9part" : "D\\xC3\\xA9part";
    EXPECT_NE(run.err.find("table '" + name + "' is not on the join line"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(kept), std::string::npos) << run.err;
    if (trace.empty()) trace = run.out;
    EXPECT_EQ(run.out, trace);
  }
}

}  // namespace
