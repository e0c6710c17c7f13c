// zundervik-export end to end: its refusals and warnings, the directory it
// writes, and the exported job run on real engines (sqlite3, a local Dask
// cluster of two worker processes) against zundervik's own output, byte
// for byte: every joining case of tests/cases and a few hundred generated
// inputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zundervik::testing::ProcessResult;
using zundervik::testing::readFile;
using zundervik::testing::runProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::Stdout;

const char kPython[] = "/usr/bin/python3";

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

ProcessResult exportInto(const fs::path& cwd, const std::string& dir,
                         const std::string& input = "in.txt") {
  return runProcess({ZUNDERVIK_EXPORT_BINARY, input, dir}, cwd, Stdout::kPipe);
}

ProcessResult inShell(const fs::path& cwd, const std::string& command) {
  return runProcess({"/bin/sh", "-c", command}, cwd, Stdout::kPipe);
}

// ---- Messages ----

struct MessageCase {
  const char* name;
  std::string input;  // in.txt ("" and noInput: none)
  bool noInput;
  int status;
  std::vector<std::string> stderrLines;  // exactly these lines
};

const char kNulInput[] = "join(A)\nA(x t, y t)\n1,a\0b\n";

TEST(ExportMessages, RefusalsAndWarningsAreTheReadersWithWhatWasNotExported) {
  const std::string kTool = "zundervik-export: ";
  const std::vector<MessageCase> cases = {
      {"rows of another width",
       "join(A, B)\nA(a t, p t)\n1,2\n2\n3,4,5\nB(p t)\n2\n",
       false,
       1,
       {kTool +
            "warning: in.txt:4: 2 rows of table 'A' (the first here) do not have 2 "
            "values, one per column; joined as they stand (write 2 values separated by "
            "commas)",
        kTool +
            "error: in.txt:4: a row of table 'A' has 1 value but the table has 2 "
            "columns; zundervik joins such rows by its own rules, which an SQL table "
            "of one value per column cannot hold (give every row of 'A' one value per "
            "column); nothing exported"}},
      {"not a join line",
       "JOIN(A)\nA(x int)\n1\n",
       false,
       1,
       {kTool +
        "error: in.txt:1: not a join line: found \"JOIN(A)\"; the first line must "
        "begin with \"join(\" in lower case, with no blank before the parenthesis, "
        "such as join(A, B); nothing exported"}},
      {"missing input",
       "",
       true,
       1,
       {kTool + "error: cannot open input in.txt: No such file or directory"}},
      {"a table without a section",
       "join(A, Dept)\nA(x int)\n1\nDpet(x int)\n1\n",
       false,
       0,
       {kTool +
            "warning: in.txt:4: table 'Dpet' is not on the join line; its rows are not "
            "joined (add the table to the join line, or remove its section)",
        kTool +
            "warning: in.txt:1: table 'Dept' of the join line has no table section; it "
            "is joined as a table without rows (did you mean 'Dpet' on line 4?)"}},
      {"equal names of different types",
       "join(A, B)\nA(k int)\n1\nB(k char)\n'1'\n",
       false,
       0,
       {kTool +
        "warning: in.txt:4: column 'k' has type 'int' in table 'A' but type 'char' "
        "in table 'B'; the join does not use it (columns are common only when name "
        "and type are equal: give both the same type); the join of 'A' (1 row) with "
        "'B' (1 row) has no common column, so its result is every combination of "
        "their rows (1 x 1 = 1 row)"}},
      // The export runs no join, so the rows of the result so far are not
      // counted: the warning comes without them.
      {"a later join without a common column",
       "join(A, B, C)\nA(k int)\n1\nB(k int)\n1\nC(z int)\n2\n",
       false,
       0,
       {kTool +
        "warning: in.txt:6: the join of the result of 'A' to 'B' with 'C' (1 row) has "
        "no common column, so its result is every combination of their rows"}},
      {"a NUL byte",
       std::string(kNulInput, sizeof kNulInput - 1),
       false,
       1,
       {kTool + "error: in.txt:3: a row of table 'A' holds a NUL byte, which CSV readers "
                "cut or refuse (remove it); nothing exported"}},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (!c.noInput) writeFile(dir.path() / "in.txt", c.input);
    const ProcessResult result = exportInto(dir.path(), "ex");
    EXPECT_EQ(result.status, c.status);
    std::string expected;
    for (const std::string& line : c.stderrLines) expected += line + "\n";
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(fs::exists(dir.path() / "ex"), c.status == 0);
    // Nothing but the input and the export: no temp file, no build directory.
    const std::vector<std::string> left = dir.listing();
    for (const std::string& name : left) {
      EXPECT_TRUE(name == "in.txt" || name.rfind("ex/", 0) == 0 || name == "ex") << name;
    }
  }
}

TEST(ExportMessages, DirectoryIsMadeReplacedWholeOrRefused) {
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", "join(A)\nA(x int)\n1\n");
  // Made, then replaced whole: a file of the earlier export is gone.
  ASSERT_EQ(exportInto(dir.path(), "ex").status, 0);
  writeFile(dir.path() / "ex" / "left_over.txt", "x");
  writeFile(dir.path() / "in.txt", "join(B)\nB(y int)\n2\n");
  ASSERT_EQ(exportInto(dir.path(), "ex/").status, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "ex" / "left_over.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "ex" / "a.csv"));
  EXPECT_EQ(readFile(dir.path() / "ex" / "b.csv"), "y_int\n2\n");
  EXPECT_EQ(fs::status(dir.path() / "ex").permissions() & fs::perms::others_read,
            fs::perms::others_read);

  // An empty directory is taken; one with files and no mark is refused.
  fs::create_directory(dir.path() / "empty");
  EXPECT_EQ(exportInto(dir.path(), "empty").status, 0);
  fs::create_directory(dir.path() / "mine");
  writeFile(dir.path() / "mine" / "notes.txt", "keep");
  ProcessResult refused = exportInto(dir.path(), "mine");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      "zundervik-export: error: mine holds files and no earlier export (no "
      ".zundervik-export in it); name a new or empty directory; nothing exported\n");
  EXPECT_EQ(readFile(dir.path() / "mine" / "notes.txt"), "keep");
  writeFile(dir.path() / "plain", "x");
  EXPECT_EQ(exportInto(dir.path(), "plain").err,
            "zundervik-export: error: plain is not a directory; name a new or empty "
            "directory; nothing exported\n");
  // A refused input leaves an earlier export as it was.
  writeFile(dir.path() / "in.txt", "join(A, B)\nA(a t, p t)\n1\nB(p t)\n2\n");
  EXPECT_EQ(exportInto(dir.path(), "ex").status, 1);
  EXPECT_EQ(readFile(dir.path() / "ex" / "b.csv"), "y_int\n2\n");
  for (const std::string& name : dir.listing()) {
    EXPECT_EQ(name.find(".zundervik-export-"), std::string::npos) << name;
  }
  EXPECT_EQ(
      runProcess({ZUNDERVIK_EXPORT_BINARY, "in.txt"}, dir.path(), Stdout::kPipe).err,
      "zundervik-export: error: expected two arguments, the input file and a "
      "directory; usage: zundervik-export INPUT DIR\n");
}

// True when process `pid` holds a flock() lock on `path` (from /proc/locks).
bool holdsLockOn(pid_t pid, const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  std::istringstream locks(readFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 6748 08:01:123456 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder, device;
    fields >> number >> kind >> mode >> access >> holder >> device;
    if (kind != "FLOCK" || holder != std::to_string(pid)) continue;
    if (device.substr(device.rfind(':') + 1) == std::to_string(info.st_ino)) return true;
  }
  return false;
}

// Starts an export of a large input and waits until it builds its
// directory beside "ex" and holds it locked; false when it ended first.
bool startLargeExport(const fs::path& dir, zundervik::testing::Child* child) {
  {
    std::ofstream input(dir / "in.txt", std::ios::binary);
    input << "join(A, B)\nA(k int, a char)\n";
    for (int i = 0; i < 2000000; ++i) input << i << ",'a" << i << "'\n";
    input << "B(k int, b char)\n1,'b'\n";
  }
  *child = zundervik::testing::startProcess({ZUNDERVIK_EXPORT_BINARY, "in.txt", "ex"},
                                            dir, Stdout::kPipe);
  // However long a busy machine takes to get it there. The directory is
  // made a moment before it is locked: stopped in between, it is not yet
  // held, which only a directory as young as that may be.
  bool building = false;
  zundervik::testing::waitFor([&] {
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(".zundervik-export-") &&
          holdsLockOn(child->pid, entry.path())) {
        building = true;
        return true;
      }
    return zundervik::testing::processState(child->pid) == 'Z';
  });
  return building;
}

TEST(ExportMessages, SignalLeavesNothingBehind) {
  ScratchDir dir;
  zundervik::testing::Child child;
  // Stopped while it builds the export beside "ex".
  ASSERT_TRUE(startLargeExport(dir.path(), &child));
  kill(child.pid, SIGTERM);
  const ProcessResult result = zundervik::testing::finishProcess(child);
  if (result.status == 0) GTEST_SKIP() << "the export ended before the signal came";
  EXPECT_EQ(result.status, 128 + SIGTERM);
  EXPECT_EQ(result.err,
            "zundervik-export: error: interrupted by signal 15; nothing exported\n");
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.txt"});
}

// What a killed export left beside its directory is removed by the next
// export once it is old enough; nothing else of a like name is.
TEST(ExportMessages, WhatAKilledExportLeftIsRemovedByTheNextOne) {
  ScratchDir dir;
  zundervik::testing::Child child;
  ASSERT_TRUE(startLargeExport(dir.path(), &child));
  kill(child.pid, SIGKILL);
  zundervik::testing::finishProcess(child);
  std::string killed;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().starts_with(".zundervik-export-"))
      killed = entry.path().filename().string();
  ASSERT_TRUE(
      std::regex_match(killed, std::regex(R"(\.zundervik-export-[1-9][0-9]*-\w{6})")))
      << killed;

  // Beside it, names of the same form (or nearly) that are not its kind.
  const fs::path d = dir.path();
  fs::create_directory(d /
                       ".zundervik-export-1-aside1");  // an earlier export moved aside
  writeFile(d / ".zundervik-export-1-aside1" / ".zundervik-export",
            "zundervik-export 1\n");
  writeFile(d / ".zundervik-export-1-aside1" / "a.csv", "k_int\n");
  fs::create_directory(d / "target");
  writeFile(d / "target" / "notes.txt", "keep");
  fs::create_directory_symlink("target", d / ".zundervik-export-2-link22");
  fs::create_directory(d / ".zundervik-export-3-subdir");
  fs::create_directory(d / ".zundervik-export-3-subdir" / "inner");
  writeFile(d / ".zundervik-export-3-subdir" / "a.csv", "k_int\n");
  fs::create_directory(d / ".zundervik-export-notes");
  writeFile(d / ".zundervik-export-notes" / "a.csv", "k_int\n");
  // Too young yet: the next export may have just made it.
  writeFile(d / "in.txt", "join(A)\nA(x int)\n1\n");
  ASSERT_EQ(exportInto(d, "ex").status, 0);
  EXPECT_TRUE(fs::exists(d / killed));

  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const char* name : {".zundervik-export-1-aside1", ".zundervik-export-3-subdir",
                           ".zundervik-export-notes"})
    fs::last_write_time(d / name, old);
  fs::last_write_time(d / killed, old);
  ASSERT_EQ(exportInto(d, "ex").status, 0);
  EXPECT_FALSE(fs::exists(d / killed));
  EXPECT_TRUE(fs::exists(d / ".zundervik-export-1-aside1" / "a.csv"));
  EXPECT_TRUE(fs::is_symlink(d / ".zundervik-export-2-link22"));
  EXPECT_EQ(readFile(d / "target" / "notes.txt"), "keep");
  EXPECT_TRUE(fs::exists(d / ".zundervik-export-3-subdir" / "a.csv"));
  EXPECT_TRUE(fs::exists(d / ".zundervik-export-notes" / "a.csv"));
  EXPECT_EQ(readFile(d / "ex" / "a.csv"), "x_int\n1\n");
}

// A live export's directory is left alone, however old, while it is held.
TEST(ExportMessages, ALiveExportKeepsItsDirectory) {
  ScratchDir dir;
  zundervik::testing::Child child;
  std::string live;
  // On a busy machine the export may end between the test's look and the
  // stop; such a run shows nothing and is tried again.
  for (int attempt = 0; attempt < 5 && live.empty(); ++attempt) {
    if (attempt > 0) {
      zundervik::testing::finishProcess(child);
      fs::remove_all(dir.path() / "ex");
    }
    if (!startLargeExport(dir.path(), &child)) continue;
    kill(child.pid, SIGSTOP);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with(".zundervik-export-"))
        live = entry.path().filename().string();
  }
  ASSERT_FALSE(live.empty()) << "every export ended before it was stopped";
  fs::last_write_time(dir.path() / live,
                      fs::file_time_type::clock::now() - std::chrono::minutes(5));
  fs::create_directory(dir.path() / "other");
  writeFile(dir.path() / "other" / "in.txt", "join(A)\nA(x int)\n1\n");
  EXPECT_EQ(exportInto(dir.path() / "other", "../ex2", "in.txt").status, 0);
  EXPECT_TRUE(fs::exists(dir.path() / live));
  kill(child.pid, SIGCONT);
  const ProcessResult result = zundervik::testing::finishProcess(child);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::exists(dir.path() / "ex" / "a.csv"));
}

// ---- The exported job on sqlite3 and Dask against the tool ----

// A random input of the kinds the export must carry over exactly.
class InputMaker {
 public:
  explicit InputMaker(unsigned seed) : random_(seed) {}

  std::string make() {
    const std::vector<std::string> tables = {"A", "B", "C", "D"};
    const int count = 2 + pick(3);
    std::vector<std::string> joined;
    for (int i = 0; i < count; ++i) {
      // Now and then a table listed twice.
      joined.push_back(i > 0 && pick(6) == 0 ? joined[pick(i)] : tables[i]);
    }
    std::string text = "join(";
    for (std::size_t i = 0; i < joined.size(); ++i)
      text += (i > 0 ? ", " : "") + joined[i];
    text += ")\n";
    for (int i = 0; i < count; ++i) {
      if (std::find(joined.begin(), joined.end(), tables[i]) == joined.end()) continue;
      if (pick(25) == 0) continue;  // a table without a section
      text += section(tables[i]);
    }
    return text;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string section(const std::string& table) {
    const std::vector<std::string> names = {"k", "a", "b", "K"};
    const std::vector<std::string> types = {"int", "char", "varchar(20)"};
    const int columns = 1 + pick(3);
    std::vector<std::string> entries;
    while (static_cast<int>(entries.size()) < columns) {
      std::string entry =
          names[pick(names.size())] + " " + types[pick(2) == 0 ? 0 : pick(3)];
      if (std::find(entries.begin(), entries.end(), entry) == entries.end() ||
          pick(10) == 0)
        entries.push_back(entry);
    }
    std::string text = table + "(";
    for (std::size_t c = 0; c < entries.size(); ++c)
      text += (c > 0 ? ", " : "") + entries[c];
    text += ")\n";
    const int rows = pick(7);
    for (int r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < entries.size(); ++c) {
        if (c > 0) text += ",";
        text += c == 0 ? firstValue() : value();
      }
      text += pick(8) == 0 ? "\r\n" : "\n";
      if (pick(10) == 0) text += "\n";
    }
    return text;
  }

  // A data row begins with a digit or an apostrophe.
  std::string firstValue() {
    const std::vector<std::string> values = {
        "1",          "2",     "10", "'p'", "'it''s'", "'a b'", "'\xc3\xa9t\xc3\xa9'",
        "'\xff\xfe'", "0\"q\""};
    return values[pick(values.size())];
  }
  std::string value() {
    const std::vector<std::string> values = {
        "1",        "2",   "10",      "'p'",          "",         " 'p'",     "\"q\"",
        "'a\"\"b'", "x y", "'it''s'", "\xe2\x82\xac", "\xc3\xa9", "\x80\xff", "'p' ",
        "NULL",     "nan"};
    return values[pick(values.size())];
  }

  std::mt19937 random_;
};

// The export runs no join, so it cannot count the rows of the result of
// the joins before a join: its warning of such a join without a common
// column gives no counts, and comes even when that result has no rows. The
// warnings with those clauses taken out, and the clauses apart.
struct SplitWarnings {
  std::string others;
  std::vector<std::string> laterCrossProducts;
};

SplitWarnings splitLaterCrossProducts(const std::string& err) {
  static const std::regex kLeftCount{R"( \(\d+ rows?\) with )"};
  static const std::regex kProduct{R"( \(\d+ x \d+( = \d+ rows?)?\))"};
  constexpr std::string_view kClause = "the join of the result of ";
  SplitWarnings split;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(kClause);
    if (at == std::string::npos) {
      split.others += line + "\n";
      continue;
    }
    std::string clause = line.substr(at);
    clause = std::regex_replace(clause, kLeftCount, " with ",
                                std::regex_constants::format_first_only);
    clause =
        std::regex_replace(clause, kProduct, "", std::regex_constants::format_first_only);
    split.laterCrossProducts.push_back(clause);
    std::string rest = line.substr(0, at);
    if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "; ") == 0) {
      split.others += rest.substr(0, rest.size() - 2) + "\n";
    }
  }
  return split;
}

// One input run by the tool and exported.
struct Job {
  std::string name;
  fs::path dir;      // in.txt, out.txt, ex/
  std::string rows;  // the tool's result rows
};

class ExportedJobs : public ::testing::Test {
 protected:
  // Runs the tool and the export on `input`; false when the export refused
  // it (the test checks why).
  bool prepare(const std::string& name, const std::string& input, Job* job) {
    job->name = name;
    job->dir = scratch_.path() / std::to_string(jobs_.size() + refused_);
    fs::create_directory(job->dir);
    writeFile(job->dir / "in.txt", input);
    const ProcessResult tool =
        runProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, job->dir, Stdout::kPipe);
    EXPECT_EQ(tool.status, 0) << name << ": " << tool.err;
    const ProcessResult exported = exportInto(job->dir, "ex");
    if (exported.status != 0) {
      // Only rows of another width than their header's are refused, and
      // the tool warned about them.
      EXPECT_NE(exported.err.find("but the table has"), std::string::npos)
          << name << ": " << exported.err;
      EXPECT_NE(tool.err.find("one per column; joined as they stand"), std::string::npos)
          << name;
      ++refused_;
      return false;
    }
    // The warnings are the tool's, under the export's name.
    std::string toolWarnings = tool.err;
    for (std::size_t at = 0;
         (at = toolWarnings.find("zundervik: ", at)) != std::string::npos;)
      toolWarnings.replace(at, 11, "zundervik-export: ");
    const SplitWarnings fromExport = splitLaterCrossProducts(exported.err);
    const SplitWarnings fromTool = splitLaterCrossProducts(toolWarnings);
    EXPECT_EQ(fromExport.others, fromTool.others) << name;
    for (const std::string& clause : fromTool.laterCrossProducts) {
      EXPECT_NE(std::find(fromExport.laterCrossProducts.begin(),
                          fromExport.laterCrossProducts.end(), clause),
                fromExport.laterCrossProducts.end())
          << name << ": " << clause;
    }

    const std::string out = readFile(job->dir / "out.txt");
    const std::string copy = readFile(job->dir / "ex" / "input_copy.txt");
    const std::string header = readFile(job->dir / "ex" / "result_header.txt");
    EXPECT_EQ(out.substr(0, copy.size() + 1 + header.size()), copy + "\n" + header)
        << name;
    job->rows = out.substr(std::min(out.size(), copy.size() + 1 + header.size()));
    jobs_.push_back(*job);
    return true;
  }

  // sqlite3 < sqlite3.sql in the export gives the tool's rows.
  void checkSqlite(const Job& job) {
    const ProcessResult sqlite = inShell(job.dir / "ex", "sqlite3 < sqlite3.sql");
    EXPECT_EQ(sqlite.status, 0) << job.name << ": " << sqlite.err;
    EXPECT_EQ(sqlite.err, "") << job.name;
    EXPECT_EQ(sqlite.out, job.rows) << job.name << "\n" << readFile(job.dir / "in.txt");
  }

  ScratchDir scratch_;
  std::vector<Job> jobs_;
  int refused_ = 0;
};

std::vector<fs::path> joiningCases() {
  std::vector<fs::path> cases;
  for (const auto& entry : fs::directory_iterator(ZUNDERVIK_CASES_DIR)) {
    const fs::path expected = entry.path() / "expected";
    if (fs::exists(entry.path() / "args") || fs::exists(entry.path() / "setup") ||
        !fs::exists(entry.path() / "work" / "in.txt") ||
        readFile(expected / "status") != "0\n" ||
        readFile(expected / "stdout").find("Joining:") == std::string::npos)
      continue;
    cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  return cases;
}

TEST_F(ExportedJobs, GiveTheToolsRowsOnSqliteAndOnATwoWorkerDaskCluster) {
  std::vector<fs::path> cases = joiningCases();
  ASSERT_GE(cases.size(), 15u);
  Job job;
  for (const fs::path& c : cases) {
    if (!prepare(c.filename().string(), readFile(c / "work" / "in.txt"), &job)) continue;
    checkSqlite(job);
    // The whole output file, rebuilt as docs/sql.md says.
    const ProcessResult rebuilt =
        inShell(job.dir / "ex",
                "{ cat input_copy.txt; echo; cat result_header.txt; sqlite3 < "
                "sqlite3.sql; } > out.txt");
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(readFile(job.dir / "ex" / "out.txt"),
              readFile(c / "expected" / "files" / "out.txt"))
        << job.name;
  }
  EXPECT_EQ(refused_, 2);  // many_matches_last_join, short_rows
  InputMaker maker(29);
  for (int i = 0; i < 250; ++i) {
    if (prepare("generated " + std::to_string(i), maker.make(), &job)) checkSqlite(job);
  }
  EXPECT_GE(jobs_.size(), 240u);

  // A larger job, in many partitions: its tasks must run on both workers.
  std::string large = "join(A, B)\nA(k int, a char)\n";
  for (int i = 0; i < 3000; ++i)
    large += std::to_string(i % 700) + ",'a" + std::to_string(i) + "'\n";
  large += "B(k int, b char)\n";
  for (int i = 0; i < 3000; ++i)
    large += std::to_string(i % 900) + ",'b" + std::to_string(i % 5) + "'\n";
  ASSERT_TRUE(prepare("large", large, &job));
  checkSqlite(job);
  const Job spread = job;

  std::string listing;
  for (const Job& j : jobs_) {
    if (j.dir == spread.dir) continue;
    listing +=
        (&j == &jobs_.front() ? "standalone " : "") + (j.dir / "ex").string() + "\n";
  }
  listing += "spread " + (spread.dir / "ex").string() + "\n";
  writeFile(scratch_.path() / "jobs.txt", listing);
  const ProcessResult dask = runProcess(
      {kPython, ZUNDERVIK_DASK_DRIVER, (scratch_.path() / "jobs.txt").string()},
      scratch_.path(), Stdout::kPipe);
  ASSERT_EQ(dask.status, 0) << dask.err;
  for (const Job& j : jobs_) {
    EXPECT_EQ(readFile(j.dir / "ex" / "dask_rows.txt"), j.rows)
        << j.name << "\n"
        << readFile(j.dir / "in.txt");
  }
  EXPECT_EQ(readFile(spread.dir / "ex" / "dask_workers.txt"), "2\n");
}

TEST(ExportedJob, RunsOnItsOwnLocalCluster) {
  ScratchDir dir;
  writeFile(dir.path() / "in.txt",
            readFile(fs::path(ZUNDERVIK_CASES_DIR) / "rst_example" / "work" / "in.txt"));
  ASSERT_EQ(exportInto(dir.path(), "ex").status, 0);
  const ProcessResult dask =
      inShell(dir.path() / "ex", std::string(kPython) + " job_dask.py --workers 2");
  EXPECT_EQ(dask.status, 0) << dask.err;
  EXPECT_EQ(dask.out, "1,'p',10,'u'\n");
}

}  // namespace
