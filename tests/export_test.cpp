// zundervik-export end to end: its refusals and warnings, the directory it
// writes, and the exported job run on real engines (sqlite3, PostgreSQL, a
// server of the test's own, DuckDB through Node.js, a local Dask cluster of
// two worker processes) against zundervik's own output, byte for byte:
// every joining case of tests/cases and a few hundred generated inputs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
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
            "warning: in.txt:1: table 'Dept' of the join line has no table section, so "
            "it is joined as a table without rows and the whole result is empty (did "
            "you mean 'Dpet' on line 4? Spell the table alike in both places)"}},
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
        "no common column, so its result is every combination of their rows; the result "
        "of 'A' to 'B' has the column k int and 'C' has the column z int (to join them, "
        "give the column they share one name and one type in both tables)"}},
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

TEST(ExportMessages, DirectoryIsMadeTakenWhenEmptyOrRefused) {
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", "join(B)\nB(y int)\n2\n");
  ASSERT_EQ(exportInto(dir.path(), "ex/").status, 0);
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
  fs::create_directory_symlink("ex", dir.path() / "link");
  EXPECT_EQ(exportInto(dir.path(), "link").err,
            "zundervik-export: error: link is a symbolic link; name the directory it "
            "points to; nothing exported\n");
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

// Everything under `root`, links not followed: each name with what it is
// and, for a file, a hash of its text.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    const fs::file_status status = fs::symlink_status(entry.path());
    if (fs::is_symlink(status)) {
      found[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      found[name] =
          "file " + std::to_string(std::hash<std::string>{}(readFile(entry.path())));
    } else {
      found[name] = fs::is_directory(status) ? "directory" : "other";
    }
  }
  return found;
}

// A second export into a directory takes the first one's place only when
// the first holds nothing but the files it wrote: anything else there (the
// recipe's out.txt, notes, a FIFO, a link or a directory under the name of
// an export's file) is named, and left as it was with the earlier export.
TEST(ExportMessages, ASecondExportReplacesOnlyWhatTheFirstWrote) {
  const std::string kMark = "ex/.zundervik-export";
  const auto refusal = [](const std::string& what, bool one) {
    return "zundervik-export: error: ex holds " + what +
           "; replacing the export would remove " + (one ? "it" : "them") + " (move " +
           (one ? "it" : "them") + " out of ex, or name another directory); nothing " +
           "exported\n";
  };
  const auto one = [&](const std::string& entry) {
    return refusal("one entry that the earlier export there did not write: " + entry,
                   true);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;  // what the user did
    std::string err;                                  // "": replaced
  };
  const std::vector<Case> cases = {
      {"only what it wrote", [](const fs::path&) {}, ""},
      {"the recipe's out.txt",
       [](const fs::path& d) { writeFile(d / "ex/out.txt", "1\n"); }, one("'out.txt'")},
      {"a subdirectory",
       [](const fs::path& d) {
         fs::create_directory(d / "ex/notes");
         writeFile(d / "ex/notes/n.txt", "keep");
       },
       one("'notes' (a directory)")},
      {"a FIFO", [](const fs::path& d) { ::mkfifo((d / "ex/pipe").c_str(), 0600); },
       one("'pipe' (a FIFO)")},
      {"a link in place of an export's file",
       [](const fs::path& d) {
         writeFile(d / "mine.txt", "keep");
         fs::remove(d / "ex/README");
         fs::create_symlink("../mine.txt", d / "ex/README");
       },
       one("'README' (a symbolic link)")},
      {"a directory in place of an export's file",
       [](const fs::path& d) {
         fs::remove(d / "ex/a.csv");
         fs::create_directory(d / "ex/a.csv");
         writeFile(d / "ex/a.csv/inner", "keep");
       },
       one("'a.csv' (a directory)")},
      {"many files",
       [](const fs::path& d) {
         for (int i = 0; i < 10; ++i) writeFile(d / ("ex/f" + std::to_string(i)), "keep");
       },
       refusal("10 entries that the earlier export there did not write: 'f0', 'f1', "
               "'f2', 'f3', 'f4', 'f5', 'f6', 'f7' and 2 more",
               false)},
      // The mark of the first exports lists nothing: the CSV files are those
      // that its sqlite3.sql imports.
      {"an export of the first version",
       [&](const fs::path& d) { writeFile(d / kMark, "zundervik-export 1\n"); }, ""},
      {"an export of the first version with a CSV file of the user's",
       [&](const fs::path& d) {
         writeFile(d / kMark, "zundervik-export 1\n");
         writeFile(d / "ex/mine.csv", "keep\n");
       },
       one("'mine.csv'")},
      // Python's cache of job_dask.py, imported as a module (Debian's
      // python3 writes one unless told not to), is the export's own.
      {"job_dask.py imported",
       [](const fs::path& d) {
         ASSERT_EQ(inShell(d / "ex", "env -u PYTHONDONTWRITEBYTECODE " +
                                         std::string(kPython) + " -c 'import job_dask'")
                       .status,
                   0);
         ASSERT_TRUE(fs::exists(d / "ex/__pycache__"));
       },
       ""},
      {"a cache of another module beside it",
       [](const fs::path& d) {
         fs::create_directory(d / "ex/__pycache__");
         writeFile(d / "ex/__pycache__/job_dask.cpython-311.pyc", "");
         writeFile(d / "ex/__pycache__/mine.cpython-311.pyc", "keep");
       },
       one("'__pycache__' (a directory)")},
      // A mark that names a file out of the directory: never removed.
      {"a mark that names a file outside",
       [&](const fs::path& d) {
         writeFile(d / "outside.txt", "keep");
         writeFile(d / kMark, readFile(d / kMark) + "../outside.txt\n");
       },
       ""},
      {"a FIFO as the mark",
       [&](const fs::path& d) {
         fs::remove(d / kMark);
         ::mkfifo((d / kMark).c_str(), 0600);
       },
       refusal("11 entries that the earlier export there did not write: "
               "'.zundervik-export' (a FIFO), 'README', 'a.csv', 'duckdb.sql', "
               "'input_copy.txt', 'job_dask.py', 'join.sql', 'postgresql.sql' and 3 more",
               false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path d = dir.path();
    writeFile(d / "in.txt", "join(A)\nA(x int)\n1\n");
    ASSERT_EQ(exportInto(d, "ex").status, 0);
    c.change(d);
    writeFile(d / "in.txt", "join(B)\nB(y int)\n2\n");
    std::map<std::string, std::string> before = snapshot(d);
    const ProcessResult result = exportInto(d, "ex");
    EXPECT_EQ(result.err, c.err);
    std::map<std::string, std::string> after = snapshot(d);
    if (!c.err.empty()) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(after, before);  // the earlier export and all else as it was
      continue;
    }
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(d / "ex/b.csv"), "y_int\n2\n");
    EXPECT_FALSE(fs::exists(d / "ex/a.csv"));
    EXPECT_FALSE(fs::exists(d / "ex/__pycache__"));
    // Outside the export, nothing changed and nothing was left.
    std::erase_if(before, [](const auto& e) { return e.first.starts_with("ex"); });
    std::erase_if(after, [](const auto& e) { return e.first.starts_with("ex"); });
    EXPECT_EQ(after, before);
  }
}

// Exports into one directory at once, each from a working directory of
// its own, take turns to put theirs in place: each one finds the export
// that the one before put there and takes its place.
TEST(ExportMessages, ExportsIntoOneDirectoryAtOnceAllSucceed) {
  ScratchDir dir;
  constexpr int kExports = 8;
  std::vector<zundervik::testing::Child> children;
  for (int i = 0; i < kExports; ++i) {
    const fs::path work = dir.path() / ("w" + std::to_string(i));
    fs::create_directory(work);
    writeFile(work / "in.txt", "join(A)\nA(x int)\n" + std::to_string(i) + "\n");
    children.push_back(zundervik::testing::startProcess(
        {ZUNDERVIK_EXPORT_BINARY, "in.txt", "../ex"}, work, Stdout::kPipe));
  }
  for (const zundervik::testing::Child& child : children) {
    const ProcessResult result = zundervik::testing::finishProcess(child);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  // One whole export of one of them, and nothing left beside it.
  const std::string rows = readFile(dir.path() / "ex" / "a.csv");
  EXPECT_TRUE(std::regex_match(rows, std::regex("x_int\n[0-7]\n"))) << rows;
  EXPECT_TRUE(readFile(dir.path() / "ex" / "input_copy.txt")
                  .starts_with("join(A)\nA(x int)\n" + rows.substr(6)));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zundervik-export-"))
        << entry.path();
}

// A DIR where a file system is mounted (a tmpfs, a bind mount), which no
// rename can replace, is filled in place: made an export, replaced by the
// next one, taken by eight exports at once, and refused when it holds a
// file of its own, as any DIR. Mounts are made in a mount namespace of the
// test's own (unshare -m), which takes root.
TEST(ExportMessages, AMountPointIsFilledInPlace) {
  ScratchDir dir;
  if (::geteuid() != 0 || inShell(dir.path(), "unshare -m true 2>/dev/null").status != 0)
    GTEST_SKIP() << "a mount needs root and unshare -m";
  fs::create_directories(dir.path() / "mnt");
  fs::create_directories(dir.path() / "shared");
  fs::create_directories(dir.path() / "bind");
  writeFile(dir.path() / "inB.txt", "join(B)\nB(y int)\n2\n");
  writeFile(dir.path() / "inA.txt", "join(A)\nA(x int)\n1\n");
  for (int i = 0; i < 8; ++i) {
    fs::create_directory(dir.path() / ("w" + std::to_string(i)));
    writeFile(dir.path() / ("w" + std::to_string(i)) / "in.txt",
              "join(A)\nA(x int)\n" + std::to_string(i) + "\n");
  }
  const std::string exporter = ZUNDERVIK_EXPORT_BINARY;
  const std::string script =
      "mount -t tmpfs none mnt && mount --bind shared bind || exit 9\n"
      "for d in mnt bind; do\n"
      "  " +
      exporter +
      " inB.txt $d; echo \"$d B $?\"\n"
      "  " +
      exporter +
      " inA.txt $d; echo \"$d A $?\"\n"
      "  echo \"$d:\" $(ls -A $d)\n"
      "  (cd $d && sqlite3 < sqlite3.sql)\n"
      "done\n"
      "for i in 0 1 2 3 4 5 6 7; do (cd w$i && " +
      exporter +
      " in.txt ../mnt; echo \"eight $?\") & done; wait\n"
      "echo \"after eight:\" $(ls -A mnt) $(cat mnt/a.csv)\n"
      "echo notes > mnt/notes.txt\n" +
      exporter +
      " inB.txt mnt; echo \"refused $?\"\n"
      "echo \"kept:\" $(ls -A mnt)\n";
  const ProcessResult run = inShell(dir.path(), "unshare -m sh -c '" + script + "'");
  const std::string files =
      ".zundervik-export README %s duckdb.sql input_copy.txt job_dask.py join.sql "
      "postgresql.sql result_header.txt schema.sql sqlite3.sql";
  const auto listing = [&](const std::string& csv) {
    std::string text = files;
    return text.replace(text.find("%s"), 2, csv);
  };
  EXPECT_EQ(run.out.substr(0, run.out.find("eight ")),
            "mnt B 0\nmnt A 0\nmnt: " + listing("a.csv") + "\n1\n" +
                "bind B 0\nbind A 0\nbind: " + listing("a.csv") + "\n1\n");
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\n(eight 0\n){8}after eight: " +
                                                    listing("a.csv") + " x_int [0-7]\n")))
      << run.out;
  std::string kept = listing("a.csv");
  kept.insert(kept.find(" postgresql.sql"), " notes.txt");
  EXPECT_NE(run.out.find("refused 1\nkept: " + kept + "\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.err,
            "zundervik-export: error: mnt holds one entry that the earlier export there "
            "did not write: 'notes.txt'; replacing the export would remove it (move it "
            "out of mnt, or name another directory); nothing exported\n");
  // The bind mount's files stay in the directory mounted there.
  EXPECT_EQ(readFile(dir.path() / "shared" / "a.csv"), "x_int\n1\n");
  EXPECT_FALSE(fs::exists(dir.path() / "shared" / "b.csv"));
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

// True when the text is valid UTF-8 (PostgreSQL and DuckDB load nothing
// else).
bool validUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xc2 && lead <= 0xdf ? 2
                         : lead >= 0xe0 && lead <= 0xef ? 3
                         : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i)
      if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return false;
    at += length;
  }
  return true;
}

// A random input of the kinds the export must carry over exactly.
class InputMaker {
 public:
  // `utf8Only`: no value that is not UTF-8 (which PostgreSQL and DuckDB
  // refuse).
  explicit InputMaker(unsigned seed, bool utf8Only = false)
      : random_(seed), utf8Only_(utf8Only) {}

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
    std::string picked;
    do picked = values[pick(values.size())];
    while (utf8Only_ && !validUtf8(picked));
    return picked;
  }
  std::string value() {
    const std::vector<std::string> values = {
        "1",        "2",   "10",      "'p'",          "",         " 'p'",     "\"q\"",
        "'a\"\"b'", "x y", "'it''s'", "\xe2\x82\xac", "\xc3\xa9", "\x80\xff", "'p' ",
        "NULL",     "nan"};
    std::string picked;
    do picked = values[pick(values.size())];
    while (utf8Only_ && !validUtf8(picked));
    return picked;
  }

  std::mt19937 random_;
  bool utf8Only_;
};

// The export runs no join, so it cannot count the rows of the result of
// the joins before a join: its warning of such a join without a common
// column gives no counts, and comes even when that result has no rows. The
// warnings with those clauses taken out, and the clauses apart.
struct SplitWarnings {
  std::string others;
  std::vector<std::string> laterCrossProducts;
};

// Nor can it tell what the rows of a join came to: the tool's warnings
// about them (a join that gives no row, rows without a partner that equal
// one up to form) are not the export's.
bool isAboutRowsOfAJoin(const std::string& line) {
  return line.find(" gives no row, so the whole result is empty") != std::string::npos ||
         line.find(" up to form: ") != std::string::npos ||
         line.find(" more joins that give no row, or whose rows") != std::string::npos;
}

SplitWarnings splitLaterCrossProducts(const std::string& err) {
  static const std::regex kLeftCount{R"( \(\d+ rows?\) with )"};
  static const std::regex kProduct{R"( \(\d+ x \d+( = \d+ rows?)?\))"};
  constexpr std::string_view kClause = "the join of the result of ";
  SplitWarnings split;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (isAboutRowsOfAJoin(line)) continue;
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
  // `exportOnly`: warnings of the export that the tool does not give (the
  // scripts it leaves out), which must be there.
  bool prepare(const std::string& name, const std::string& input, Job* job,
               const std::string& exportOnly = "") {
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
    std::string exportWarnings = exported.err;
    if (!exportOnly.empty()) {
      const std::size_t at = exportWarnings.find(exportOnly);
      EXPECT_NE(at, std::string::npos) << name << ": " << exported.err;
      if (at != std::string::npos) exportWarnings.erase(at, exportOnly.size());
    }
    const SplitWarnings fromExport = splitLaterCrossProducts(exportWarnings);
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
    // The whole output file, rebuilt beside the export as docs/sql.md says.
    const ProcessResult rebuilt =
        inShell(job.dir,
                "(cd ex && { cat input_copy.txt; echo; cat result_header.txt; sqlite3 < "
                "sqlite3.sql; }) > rebuilt.txt");
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(readFile(job.dir / "rebuilt.txt"),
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
  EXPECT_EQ(readFile(spread.dir / "ex" / "dask_workers.txt"), "2 2\n");
}

// Two tables of `rows` rows on unique keys, each value about 200 bytes.
std::string wideUniqueKeys(int rows) {
  const std::string pad(200, 'x');
  std::string text = "join(A, B)\nA(k int, a char)\n";
  for (int i = 0; i < rows; ++i)
    text += std::to_string(i) + ",'a" + pad + std::to_string(i) + "'\n";
  text += "B(k int, b char)\n";
  for (int i = 0; i < rows; ++i)
    text += std::to_string(rows - 1 - i) + ",'b" + pad + std::to_string(i) + "'\n";
  return text;
}

// The job as it runs on a cluster: a scheduler and two workers as processes
// of their own, the job a client of theirs. The rows come from the part
// files the workers write, so the client's peak does not grow with the
// result: 10 times the rows (about 65 MB of row text more) leave it within
// 40 MiB, where a client that gathers the rows grows by more than 100 MiB.
TEST_F(ExportedJobs, OnSeparateSchedulerAndWorkersTheClientsPeakStaysFlat) {
  Job small, large;
  ASSERT_TRUE(prepare("small", wideUniqueKeys(15000), &small));
  ASSERT_TRUE(prepare("large", wideUniqueKeys(150000), &large));
  writeFile(scratch_.path() / "jobs.txt",
            (small.dir / "ex").string() + "\n" + (large.dir / "ex").string() + "\n");
  const ProcessResult dask = runProcess({kPython, ZUNDERVIK_DASK_DRIVER, "--separate",
                                         (scratch_.path() / "jobs.txt").string()},
                                        scratch_.path(), Stdout::kPipe);
  ASSERT_EQ(dask.status, 0) << dask.err;
  long peak[2] = {0, 0};
  int at = 0;
  for (const Job* job : {&small, &large}) {
    EXPECT_EQ(readFile(job->dir / "ex" / "dask_rows.txt"), job->rows) << job->name;
    peak[at++] = std::stol(readFile(job->dir / "ex" / "client_peak.txt"));
  }
  EXPECT_GT(large.rows.size(), 9 * small.rows.size());
  EXPECT_LT(peak[1], peak[0] + 40 * 1024)
      << "client peaks (KiB): " << peak[0] << ", " << peak[1];
}

TEST(ExportedJob, RunsOnItsOwnLocalCluster) {
  ScratchDir dir;
  writeFile(dir.path() / "in.txt",
            readFile(fs::path(ZUNDERVIK_CASES_DIR) / "rst_example" / "work" / "in.txt"));
  ASSERT_EQ(exportInto(dir.path(), "ex").status, 0);
  // A local cluster of no worker would wait for one for good: refused.
  const ProcessResult none =
      inShell(dir.path() / "ex",
              "timeout 120 " + std::string(kPython) + " job_dask.py --workers 0");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("job_dask.py: error: --workers 0: the local cluster needs at "
                          "least 1 worker process (give --workers 1 or more)\n"),
            std::string::npos)
      << none.err;
  const ProcessResult dask =
      inShell(dir.path() / "ex", std::string(kPython) + " job_dask.py --workers 2");
  EXPECT_EQ(dask.status, 0) << dask.err;
  EXPECT_EQ(dask.out, "1,'p',10,'u'\n");
  // With --out the parts stay, in order, and nothing is printed; without
  // it the job leaves nothing in its directory.
  const ProcessResult kept = inShell(
      dir.path() / "ex",
      std::string(kPython) + " job_dask.py --workers 2 --out ../parts --blocksize 16");
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "");
  std::string parts;
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir.path() / "parts"))
    names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  for (const fs::path& name : names) parts += readFile(name);
  EXPECT_GT(names.size(), 1u);
  EXPECT_EQ(parts, "1,'p',10,'u'\n");
  for (const auto& entry : fs::directory_iterator(dir.path() / "ex"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".job_dask-parts-"))
        << entry.path();
}

// ---- The SQL scripts on sqlite3, PostgreSQL and DuckDB ----

// The CSV files of an export, all in one text.
std::string csvFilesOf(const fs::path& ex) {
  std::string text;
  for (const auto& entry : fs::directory_iterator(ex))
    if (entry.path().extension() == ".csv") text += readFile(entry.path());
  return text;
}

// A PostgreSQL server of the test's own, from Debian's postgresql: a new
// cluster (initdb) in a temp directory, listening on a unix socket there
// only, its database in en-US order (ICU) so that a script that sorts in
// the database's collation shows it. The server cannot run as root: when
// the test is root it runs as nobody.
class PostgresServer {
 public:
  PostgresServer() {
    glob_t found;
    if (::glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0) {
      bin_ = fs::path(found.gl_pathv[found.gl_pathc - 1]).parent_path();
    }
    ::globfree(&found);
    if (bin_.empty()) {
      problem_ =
          "no PostgreSQL server under /usr/lib/postgresql (scripts/setup --tests "
          "installs Debian's postgresql)";
      return;
    }
    std::string pattern = "/tmp/zundervik-pg-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      problem_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    if (::geteuid() == 0 && ::chown(dir_.c_str(), zundervik::testing::kNobody,
                                    zundervik::testing::kNobody) != 0) {
      problem_ = "cannot give the server's directory to nobody";
      return;
    }
    if (run("\"$0\" -D \"$1\" -U zundervik --auth=trust --encoding=UTF8 "
            "--locale=C.UTF-8 --locale-provider=icu --icu-locale=en-US --no-sync",
            {(bin_ / "initdb").string(), (dir_ / "data").string()}) != 0) {
      problem_ = "initdb failed: " + readFile(dir_ / "command.log");
      return;
    }
    if (run("\"$0\" -D \"$1\" -w -l \"$2\" -o \"$3\" start",
            {(bin_ / "pg_ctl").string(), (dir_ / "data").string(),
             (dir_ / "log").string(),
             "-k " + dir_.string() + " -c listen_addresses='' -c fsync=off"}) != 0) {
      problem_ = "the server did not start: " + readFile(dir_ / "command.log") +
                 readFile(dir_ / "log");
      return;
    }
    started_ = true;
  }
  ~PostgresServer() {
    if (started_)
      run("\"$0\" -D \"$1\" -m immediate stop",
          {(bin_ / "pg_ctl").string(), (dir_ / "data").string()});
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // "" when the server runs, else why not.
  const std::string& problem() const { return problem_; }

  // psql with `args` in directory `cwd`, connected to the server.
  ProcessResult psql(const fs::path& cwd, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"psql",      "-h", dir_.string(), "-U",
                                     "zundervik", "-d", "postgres"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, cwd, Stdout::kPipe);
  }

 private:
  // A shell command with its arguments, as nobody when the test is root,
  // its output in command.log; no descriptor of the test is left open in
  // it, so the server it starts holds none. Its exit status.
  int run(const std::string& command, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "exec " + command + " < /dev/null > \"" +
                                         (dir_ / "command.log").string() + "\" 2>&1"};
    argv.insert(argv.end(), args.begin(), args.end());
    const bool root = ::geteuid() == 0;
    const pid_t pid = zundervik::testing::spawnPrepared(argv, dir_, [root] {
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      if (root) zundervik::testing::becomeNobody();
    });
    bool timedOut = false;
    return zundervik::testing::waitWithin(pid, std::chrono::minutes(2), &timedOut);
  }

  fs::path bin_, dir_;
  std::string problem_;
  bool started_ = false;
};

// DuckDB through the npm package beside tests/duckdb/driver.mjs: every
// listed export in one Node.js process.
void runDuckdb(const fs::path& scratch, const std::string& listing) {
  ASSERT_TRUE(fs::exists(fs::path(ZUNDERVIK_DUCKDB_DRIVER).parent_path() /
                         "node_modules/@duckdb/node-api"))
      << "the npm package @duckdb/node-api is not installed beside "
      << ZUNDERVIK_DUCKDB_DRIVER << " (scripts/setup --tests installs it)";
  writeFile(scratch / "duckdb_jobs.txt", listing);
  const ProcessResult node = runProcess(
      {"node", ZUNDERVIK_DUCKDB_DRIVER, (scratch / "duckdb_jobs.txt").string()}, scratch,
      Stdout::kPipe);
  ASSERT_EQ(node.status, 0) << node.err;
}

// The inputs that passed a limit of an engine, or a name it reserves, or
// that were built to break the scripts' quoting.
std::vector<std::pair<std::string, std::string>> hostileInputs() {
  const auto columns = [](int n, const std::string& prefix) {
    std::string header, row;
    for (int c = 0; c < n; ++c) {
      header += (c > 0 ? "," : "") + prefix + std::to_string(c) + " int";
      row += (c > 0 ? "," : "") + std::to_string(c % 7);
    }
    return std::make_pair(header, row);
  };
  std::vector<std::pair<std::string, std::string>> inputs;
  {
    const auto [header, row] = columns(500, "c");
    inputs.push_back({"500 result columns", "join(A, B)\nA(" + header + ")\n" + row +
                                                "\n" + row.substr(2) +
                                                ",9\nB(c0 int, b char)\n0,'b'\n1,'c'\n"});
  }
  {
    const auto [header, row] = columns(1000, "k");
    inputs.push_back({"1000 common columns", "join(A, B)\nA(" + header + ")\n" + row +
                                                 "\nB(" + header + ")\n" + row + "\n"});
  }
  {
    std::string text = "join(";
    for (int i = 0; i < 64; ++i) text += (i > 0 ? ", T" : "T") + std::to_string(i);
    text += ")\n";
    for (int i = 0; i < 64; ++i)
      text += std::string("T").append(std::to_string(i)) + "(k int, v" +
              std::to_string(i) + " char)\n1,'" + std::to_string(i) + "'\n2,'x'\n";
    inputs.push_back({"64 tables", text});
  }
  // DuckDB reads a CSV line of at most 2,000,000 bytes unless told more.
  inputs.push_back({"a line of 2,100,004 bytes",
                    "join(A, B)\nA(k int, v char)\n1,'" + std::string(2'100'000, 'v') +
                        "'\n2,'b'\nB(k int, w char)\n1,'x'\n2,'y'\n"});
  inputs.push_back(
      {"reserved names",
       "join(sqlite_stat1, SQLite_Data, Result, t_sqlite_stat1)\n"
       "sqlite_stat1(xmin, k int)\n'a',1\n'b',2\nSQLite_Data(ctid, k int)\n'c',1\n"
       "Result(tableoid, cmin, cmax, k int)\n1,2,3,1\n"
       "t_sqlite_stat1(xmax, result_row, k int)\n'x','y',1\n"});
  inputs.push_back({"header bytes",
                    std::string("join(A, B)\nA(k\0ey int, n\xff int)\n1,'\xc3\xa9'\n2,3\n"
                                "B(k\0ey int, \xe2\x82\xac char)\n1,'p'\n",
                                70)});
  inputs.push_back(
      {"hostile names",
       "join(\"q\"uote, back\\slash, semi;colon, dash--dash, T, t, Meta)\n"
       "\"q\"uote(a\"b; -- c int, x\\y int, :psql_var int)\n1,2,3\n"
       "back\\slash(a\"b; -- c int, /* open char)\n1,'/*'\n"
       "semi;colon(x\\y int, \xc3\x89 int, \xc3\xa9 int, .import char)\n2,4,5,'.'\n"
       "dash--dash(\xc3\x89 int, " +
           std::string(200, 'L') +
           " int)\n4,'--'\n5,6\n"
           "T(" +
           std::string(200, 'L') +
           " int, X int)\n6,'x'\n"
           "t(x int, ';' int)\n'x',7\n"
           // psql's meta-commands and variables, dollar quotes, two names
           // alike in their first 63 bytes.
           "Meta(\\! touch pwned int, :'v' int, :\"v\" int, $$ int, \\copy int, " +
           std::string(100, 'M') + " int, " + std::string(100, 'M') +
           " char)\n1,2,3,4,5,6,'7'\n"});
  return inputs;
}

TEST_F(ExportedJobs, GiveTheToolsRowsOnPostgresqlAndDuckdbAsOnSqlite) {
  const PostgresServer server;
  ASSERT_EQ(server.problem(), "");
  Job job;
  std::vector<Job> jobs;
  for (const fs::path& c : joiningCases()) {
    if (prepare(c.filename().string(), readFile(c / "work" / "in.txt"), &job))
      jobs.push_back(job);
  }
  InputMaker maker(31, true);
  for (int i = 0; i < 250; ++i) {
    if (prepare("generated " + std::to_string(i), maker.make(), &job))
      jobs.push_back(job);
  }
  for (const auto& [name, input] : hostileInputs()) {
    ASSERT_TRUE(prepare(name, input, &job)) << name;
    jobs.push_back(job);
  }
  EXPECT_GE(jobs.size(), 250u);

  // The jobs of UTF-8 values in one psql session, each script run in its
  // directory after a line that names it, its tables dropped after it.
  std::string listing, batch;
  std::vector<const Job*> batched;
  for (const Job& j : jobs) {
    checkSqlite(j);
    const fs::path ex = j.dir / "ex";
    listing += ex.string() + "\n";
    if (validUtf8(csvFilesOf(ex))) {
      batch += "\\cd '" + ex.string() + "'\n\\echo '-- job " +
               std::to_string(batched.size()) + "'\n\\i postgresql.sql\nDISCARD TEMP;\n";
      batched.push_back(&j);
      continue;
    }
    // Values that are not UTF-8 stop the load, as documented.
    const ProcessResult psql =
        server.psql(ex, {"-X", "-q", "-A", "-t", "-f", "postgresql.sql"});
    EXPECT_NE(psql.status, 0) << j.name;
    EXPECT_NE(psql.err.find("invalid byte sequence for encoding \"UTF8\""),
              std::string::npos)
        << j.name << ": " << psql.err;
  }
  EXPECT_GE(batched.size(), 240u);
  writeFile(scratch_.path() / "psql_jobs.sql", batch);
  const ProcessResult psql = server.psql(
      scratch_.path(),
      {"-X", "-q", "-A", "-t", "-f", (scratch_.path() / "psql_jobs.sql").string()});
  EXPECT_EQ(psql.status, 0) << psql.err;
  EXPECT_EQ(psql.err, "");
  std::vector<std::string> rows(batched.size());
  std::istringstream lines(psql.out);
  int at = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line == "-- job " + std::to_string(at + 1)) {
      ++at;
    } else if (at >= 0) {
      rows[at] += line + "\n";
    }
  }
  for (std::size_t b = 0; b < batched.size(); ++b) {
    // No name ran as a command (the hostile names' "\\! touch pwned").
    EXPECT_FALSE(fs::exists(batched[b]->dir / "ex" / "pwned")) << batched[b]->name;
    EXPECT_EQ(rows[b], batched[b]->rows) << batched[b]->name << "\n"
                                         << readFile(batched[b]->dir / "in.txt");
  }
  runDuckdb(scratch_.path(), listing);
  for (const Job& j : jobs) {
    const fs::path ex = j.dir / "ex";
    if (validUtf8(csvFilesOf(ex))) {
      EXPECT_FALSE(fs::exists(ex / "duckdb_error.txt"))
          << j.name << ": " << readFile(ex / "duckdb_error.txt");
      EXPECT_EQ(readFile(ex / "duckdb_rows.txt"), j.rows) << j.name << "\n"
                                                          << readFile(j.dir / "in.txt");
    } else {
      EXPECT_NE(readFile(ex / "duckdb_error.txt").find("UTF"), std::string::npos)
          << j.name << ": " << readFile(ex / "duckdb_error.txt");
    }
  }
}

// A job that passes an engine's limit leaves out that engine's script,
// says so, and the others give the tool's rows.
TEST_F(ExportedJobs, ScriptsLeftOutWhereTheirEngineCannotHoldTheJob) {
  const PostgresServer server;
  ASSERT_EQ(server.problem(), "");
  const auto wide = [](int n) {
    std::string header, row;
    for (int c = 0; c < n; ++c) {
      header.append(c > 0 ? ",c" : "c").append(std::to_string(c)).append(" int");
      if (c > 0) row.append(",").append(std::to_string(c));
    }
    row.insert(0, "0");
    return "join(A, B)\nA(c0 int)\n0\n5\nB(" + header + ")\n" + row + "\n" + row + "9\n";
  };
  std::string manyTables = "join(";
  for (int i = 0; i < 65; ++i) manyTables += (i > 0 ? ", T" : "T") + std::to_string(i);
  manyTables += ")\n";
  for (int i = 0; i < 65; ++i)
    manyTables.append("T").append(std::to_string(i)).append("(k int)\n1\n");
  const std::string sqliteTable =
      "zundervik-export: warning: in.txt:5: table 'B' has 2001 columns, more than "
      "sqlite3 "
      "holds in a table (2000); sqlite3.sql is not written (the other scripts are; to "
      "run "
      "the job on sqlite3, give each table at most 2000 columns)\n";
  const std::string postgresqlTable =
      "zundervik-export: warning: in.txt:5: table 'B' has 2001 columns, more than "
      "PostgreSQL holds in a table (1600); postgresql.sql is not written (the other "
      "scripts are; to run the job on PostgreSQL, give each table at most 1600 "
      "columns)\n";
  const std::string postgresqlView =
      "zundervik-export: warning: in.txt:1: the result has 1600 columns, more than "
      "PostgreSQL holds in the view of the result beside its row text (1599); "
      "postgresql.sql is not written (the other scripts are; to run the job on "
      "PostgreSQL, give the result at most 1599 columns)\n";
  const std::string sqliteJoin =
      "zundervik-export: warning: in.txt:1: the join line has 65 tables, more than "
      "sqlite3 "
      "joins in one query (64); sqlite3.sql is not written (the other scripts are; to "
      "run "
      "the job on sqlite3, join at most 64 tables)\n";
  struct Case {
    std::string name, input, warnings;
    bool sqlite, postgresql;
  };
  const std::vector<Case> cases = {
      {"2001 columns", wide(2001), sqliteTable + postgresqlTable, false, false},
      {"1600 result columns", wide(1600), postgresqlView, true, false},
      {"1599 result columns", wide(1599), "", true, true},
      {"65 tables", manyTables, sqliteJoin, false, true},
  };
  std::string listing;
  std::vector<Job> jobs;
  for (const Case& c : cases) {
    Job job;
    ASSERT_TRUE(prepare(c.name, c.input, &job, c.warnings));
    jobs.push_back(job);
    const fs::path ex = job.dir / "ex";
    EXPECT_EQ(fs::exists(ex / "sqlite3.sql"), c.sqlite) << c.name;
    EXPECT_EQ(fs::exists(ex / "postgresql.sql"), c.postgresql) << c.name;
    // The export's README says the same.
    std::istringstream warnings(c.warnings);
    for (std::string line; std::getline(warnings, line);) {
      EXPECT_NE(readFile(ex / "README")
                    .find("Not written: " + line.substr(line.find("in.txt:")) + "\n"),
                std::string::npos)
          << c.name << ": " << line;
    }
    if (c.sqlite) checkSqlite(job);
    if (c.postgresql) {
      const ProcessResult psql =
          server.psql(ex, {"-X", "-q", "-A", "-t", "-f", "postgresql.sql"});
      EXPECT_EQ(psql.status, 0) << c.name << ": " << psql.err;
      EXPECT_EQ(psql.out, job.rows) << c.name;
    }
    listing += ex.string() + "\n";
  }
  runDuckdb(scratch_.path(), listing);
  for (const Job& job : jobs) {
    EXPECT_EQ(readFile(job.dir / "ex" / "duckdb_rows.txt"), job.rows) << job.name;
  }
}

// The view "result" of each engine: a column per result column, named as
// in the result header, beside the row text; what an analyst queries.
TEST(ExportedJob, LeavesTheResultAsAViewOnEveryEngine) {
  const PostgresServer server;
  ASSERT_EQ(server.problem(), "");
  ScratchDir dir;
  writeFile(dir.path() / "in.txt",
            "join(Emp, Dept)\nEmp(Name char, DeptId int)\n'Ann',1\n'Bob',2\n'Cid',1\n"
            "Dept(DeptId int, DName char, \"Quoted; -- name\" char)\n1,'Sales','x;y'\n"
            "2,'Support',''\n");
  ASSERT_EQ(exportInto(dir.path(), "ex").status, 0);
  const fs::path ex = dir.path() / "ex";
  const std::string query =
      "SELECT * FROM \"result\" WHERE \"DeptId int\" = '1' ORDER BY \"Name char\";";
  const std::string expected =
      "Name char|DeptId int|DName char|\"Quoted; -- name\" char|result_row\n"
      "'Ann'|1|'Sales'|'x;y'|'Ann',1,'Sales','x;y'\n"
      "'Cid'|1|'Sales'|'x;y'|'Cid',1,'Sales','x;y'\n";
  const std::string rows =
      "'Ann',1,'Sales','x;y'\n'Bob',2,'Support',''\n'Cid',1,'Sales','x;y'\n";
  // sqlite3: the tables and the view kept in a database file beside the
  // export, as docs/sql.md shows.
  const ProcessResult sqlite = inShell(
      ex, "sqlite3 ../job.db < sqlite3.sql && sqlite3 -header ../job.db '" + query + "'");
  EXPECT_EQ(sqlite.status, 0) << sqlite.err;
  EXPECT_EQ(sqlite.out, rows + expected);
  // PostgreSQL: in the script's session.
  const ProcessResult psql =
      server.psql(ex, {"-X", "-q", "-A", "-t", "-P", "footer=off", "-f", "postgresql.sql",
                       "-c", "\\pset tuples_only off", "-c", query});
  EXPECT_EQ(psql.status, 0) << psql.err;
  EXPECT_EQ(psql.out, rows + expected);
  runDuckdb(dir.path(), ex.string() + "\t" + query + "\n");
  EXPECT_EQ(readFile(ex / "duckdb_rows.txt"), expected)
      << readFile(ex / "duckdb_error.txt");
}

// ---- What the exported job listens on ----

// A process and all that descend from it, from the parents in /proc.
std::set<int> processTree(int root) {
  std::vector<std::pair<int, int>> parents;  // (pid, parent)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t end = text.rfind(')');  // the command may hold blanks
    if (end == std::string::npos) continue;
    std::istringstream rest(text.substr(end + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::set<int> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents)
      if (tree.count(parent) != 0 && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// The addresses ("127.0.0.1:41234", "[::1]:8787") of the TCP sockets on
// which the processes listen, from /proc/net/tcp{,6} and their descriptors.
std::vector<std::string> listeningAddresses(const std::set<int>& pids) {
  std::set<std::string> inodes;
  for (int pid : pids) {
    std::error_code error;
    for (const auto& fd :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
      const std::string target = fs::read_symlink(fd.path(), error).string();
      if (target.starts_with("socket:["))
        inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> addresses;
  for (const bool six : {false, true}) {
    std::ifstream table(six ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout,
          inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
      const std::size_t colon = local.find(':');
      const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      // Each 32-bit word as the kernel holds it, in this machine's order.
      unsigned char bytes[16];
      for (std::size_t word = 0; word < colon / 8; ++word) {
        const std::uint32_t value = static_cast<std::uint32_t>(
            std::stoul(local.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes + 4 * word, &value, 4);
      }
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(six ? AF_INET6 : AF_INET, bytes, text, sizeof text);
      std::string shown = six ? "[" : "";
      shown += text;
      if (six) shown += ']';
      shown += ':';
      shown += std::to_string(port);
      addresses.push_back(shown);
    }
  }
  return addresses;
}

bool onLoopback(const std::string& address) {
  return address.starts_with("127.") || address.starts_with("[::1]:") ||
         address.starts_with("[::ffff:127.");
}

// A listener on 127.0.0.1:8787, Dask's dashboard port: -1 when the port is
// taken already (by another program, which serves as well).
int takeDashboardPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8787);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The job on its own local cluster listens on loopback only, with no
// dashboard: held while its cluster is up, its processes' listening
// sockets are all on 127.0.0.1, and with port 8787 taken it says nothing.
TEST(ExportedJob, ItsLocalClusterListensOnLoopbackOnlyAndWantsNoPort) {
  ScratchDir dir;
  writeFile(dir.path() / "in.txt",
            readFile(fs::path(ZUNDERVIK_CASES_DIR) / "rst_example" / "work" / "in.txt"));
  ASSERT_EQ(exportInto(dir.path(), "ex").status, 0);
  ASSERT_EQ(::mkfifo((dir.path() / "go").c_str(), 0600), 0);
  const int dashboardPort = takeDashboardPort();
  zundervik::testing::Child job = zundervik::testing::startProcess(
      {kPython, ZUNDERVIK_DASK_PAUSED_JOB, "ex", "go", "--workers", "2"}, dir.path(),
      Stdout::kPipe);
  std::string out;
  zundervik::testing::readUntil(job, "cluster up\n", &out);
  std::vector<std::string> listening;
  if (out == "cluster up\n") {
    listening = listeningAddresses(processTree(job.pid));
    ::close(::open((dir.path() / "go").c_str(), O_WRONLY | O_CLOEXEC));  // go on
  }
  const ProcessResult result = zundervik::testing::finishProcess(job, out);
  if (dashboardPort >= 0) ::close(dashboardPort);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");  // no word of port 8787
  EXPECT_EQ(result.out, "cluster up\n1,'p',10,'u'\n");
  // At least the scheduler and the two workers.
  EXPECT_GE(listening.size(), 3u);
  for (const std::string& address : listening)
    EXPECT_TRUE(onLoopback(address)) << address;
}

}  // namespace
