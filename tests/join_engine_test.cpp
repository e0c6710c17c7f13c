// The join engine: field operations, common columns, the merge of rows,
// and Feladat::join in memory and past the memory budget, where each of its
// routes (partitions, a second partitioning, blocks of one key, blocks
// without a common column, merges of many parts) must give the bytes of the
// join in memory.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault_file_system.h"
#include "feladat.h"
#include "job_limits.h"
#include "posix_file.h"
#include "progress.h"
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

// ---- The join past the memory budget ----

namespace {

using zundervik::FileSystem;
using zundervik::testing::FaultFileSystem;
using zundervik::testing::FileSystemInUse;
using zundervik::testing::JobRun;
using zundervik::testing::runJobInProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::writeFile;

// The system's file system, noting the names of the files a job creates.
class CreatedFiles : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(path);
    }
    return FileSystem::open(path, flags, mode);
  }
  // One hash key for every job: the route a job takes past its budget
  // depends on where its keys land, and these tests name the routes.
  ssize_t random(void* buffer, std::size_t size) override {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<unsigned char>(i * 37 + 11);
    return static_cast<ssize_t>(size);
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  // How many created names hold `part`.
  int count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int found = 0;
    for (const std::string& name : names_) found += name.find(part) != std::string::npos;
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

std::string rows(int count, const std::function<std::string(int)>& row) {
  std::string text;
  for (int i = 0; i < count; ++i) text += row(i) + "\n";
  return text;
}

// Partitions past the budget joined by one thread while it lives.
class OneSpillThread {
 public:
  OneSpillThread() : previous_(zundervik::defaultSpillThreads()) {
    zundervik::defaultSpillThreads() = 1;
  }
  ~OneSpillThread() { zundervik::defaultSpillThreads() = previous_; }
  OneSpillThread(const OneSpillThread&) = delete;
  OneSpillThread& operator=(const OneSpillThread&) = delete;

 private:
  unsigned previous_;
};

struct Case {
  const char* name;
  std::string input;
  const char* memory;
  // Created file names that must and must not appear.
  std::vector<std::string> routes, notTaken;
};

std::vector<Case> cases() {
  // A key with a thousand right rows, among keys of one row: its
  // partition never fits, even after two more partitionings, and its
  // blocks are more parts than are merged at once. Three left rows match
  // it, between rows that match one row or nothing.
  const std::string skewed =
      "join(A, B)\nA(k int, a int)\n" +
      rows(300,
           [](int i) {
             return std::to_string(i % 100 == 7 ? 1 : i + 2) + "," + std::to_string(i);
           }) +
      "B(k int, b int)\n" + rows(1300, [](int i) {
        return std::to_string(i % 4 == 0 || i >= 1000 ? 1 : i) + "," + std::to_string(i);
      });
  // Distinct keys: the first partitions are too large, the second fit.
  const std::string distinct =
      "join(A, B)\nA(k int, a int)\n" +
      rows(2500, [](int i) { return std::to_string(2 * i) + "," + std::to_string(i); }) +
      "B(b int, k int)\n" +
      rows(2000, [](int i) { return std::to_string(i) + "," + std::to_string(i); });
  // Two keys for 32 partitions: most stay empty, left rows without a
  // match are not spilled at all.
  const std::string fewKeys =
      "join(A, B)\nA(k char, a int)\n" +
      rows(50,
           [](int i) {
             return std::string(i % 5 == 0   ? "'x'"
                                : i % 5 == 1 ? "'y'"
                                             : "'z'") +
                    "," + std::to_string(i);
           }) +
      "B(k char, b int)\n" + rows(40, [](int i) {
        return std::string(i % 2 ? "'x'" : "'y'") + "," + std::to_string(i);
      });
  // No common column: the right rows in blocks, each with every left row.
  const std::string crossProduct =
      "join(A, B)\nA(a int)\n" + rows(30, [](int i) { return std::to_string(i); }) +
      "B(b int, c int)\n" + rows(200, [](int i) { return std::to_string(i) + ",5"; });
  // Three tables: the second join's left input is the result file; rows
  // with fewer fields than a common column's position take the general
  // merge.
  const auto chain = [](int n) {
    return "join(A, B, C)\nA(k int, m int)\n" +
           rows(4 * n,
                [n](int i) {
                  return std::to_string(i % (n / 2)) + "," + std::to_string(i % 7);
                }) +
           "1\n" + "B(k int, b int)\n" +
           rows(3 * n,
                [n](int i) {
                  return std::to_string(i % (n / 2 + 10)) + "," + std::to_string(i);
                }) +
           "C(m int, c int)\n" +
           rows(n, [](int i) { return std::to_string(i % 9) + "," + std::to_string(i); });
  };
  // The last join with right rows that fit but left rows of many matches
  // each: their heads are kept only while the budget beside the right rows
  // allows, and when their rows must be made whole (four matches a left
  // row do not pay off) and do not fit, they go to the result file's runs.
  const std::string payload(200, 'p');
  const std::string manyHeads =
      "join(A, B)\nA(k int, p char)\n" +
      rows(1000,
           [&](int i) {
             return std::to_string(i) + "," + payload + std::to_string(i % 7);
           }) +
      "B(k int, b int)\n" + rows(4000, [](int i) {
        return std::to_string(i / 4) + "," + std::to_string(i % 4);
      });
  const std::string sharedGroups =
      "join(A, B)\nA(k int, a int)\n" +
      rows(3000, [](int i) { return std::to_string(i % 30) + "," + std::to_string(i); }) +
      "B(k int, b int)\n" +
      rows(300, [](int i) { return std::to_string(i % 30) + "," + std::to_string(i); });
  return {
      {"heads_made_whole_past_the_budget", manyHeads, "400K", {"run "}, {"spill"}},
      {"heads_kept_while_they_fit", sharedGroups, "40K", {}, {"spill"}},
      {"skewed", skewed, "1K", {"level 2 right", "block index", "merged index"}, {}},
      {"distinct",
       distinct,
       "3K",
       {"level 1 right", "partition index"},
       {"level 2", "block"}},
      {"few_keys", fewKeys, "64", {"level 0 right", "block index"}, {}},
      {"cross_product", crossProduct, "1K", {"block index"}, {"level 0"}},
      {"chain", chain(100), "2K", {"level 0 right", "partition index"}, {}},
      {"chain_at_one_byte", chain(20), "1", {"level 2 right", "block index"}, {}},
  };
}

TEST(JoinPastBudget, GivesTheBytesOfTheJoinInMemory) {
  // The routes named are those of one thread, whose piece is the budget.
  const OneSpillThread routesOfOneThread;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    CreatedFiles inMemoryFiles, spilledFiles;
    const JobRun inMemory = runJobInProcess({.input = c.input,
                                             .memory = nullptr,
                                             .smallPieces = true,
                                             .files = &inMemoryFiles});
    const JobRun spilled = runJobInProcess({.input = c.input,
                                            .memory = c.memory,
                                            .smallPieces = true,
                                            .files = &spilledFiles});
    ASSERT_EQ(inMemory.status, 0);
    EXPECT_EQ(inMemoryFiles.count("spill"), 0);
    EXPECT_EQ(spilled.status, 0);
    EXPECT_EQ(spilled.trace, inMemory.trace);
    EXPECT_EQ(spilled.output, inMemory.output);
    EXPECT_TRUE(spilled.left.empty()) << spilled.left.front();
    for (const std::string& route : c.routes) {
      EXPECT_GT(spilledFiles.count(route), 0) << "no file named ..." << route << "...";
    }
    for (const std::string& route : c.notTaken) {
      EXPECT_EQ(spilledFiles.count(route), 0) << "a file named ..." << route << "...";
    }
  }
}

// At a budget of one byte, with runs and blocks of their usual smallest
// size, a job makes few work files at any moment and gives the bytes of
// the job at the default budget: a four-way cross product of 1.5 million
// result rows, and 9,000 result rows on ten keys.
TEST(JoinPastBudget, FewWorkFilesAtOneByte) {
  std::string cross = "join(P, Q, R, S)\n";
  for (const char* table : {"P(p int)\n", "Q(q int)\n", "R(r int)\n", "S(s int)\n"}) {
    cross += table;
    cross += rows(35, [](int i) { return std::to_string(100 + i); });
  }
  const std::string tenKeys =
      "join(A, B)\nA(k int, a int)\n" +
      rows(300, [](int i) { return std::to_string(i % 10) + "," + std::to_string(i); }) +
      "B(k int, b int)\n" +
      rows(300, [](int i) { return std::to_string(i % 10) + "," + std::to_string(i); });
  for (const std::string& input : {cross, tenKeys}) {
    zundervik::testing::CrowdWatch atDefault, atOneByte;
    const JobRun reference =
        runJobInProcess({.input = input, .memory = nullptr, .files = &atDefault});
    const JobRun job =
        runJobInProcess({.input = input, .memory = "1", .files = &atOneByte});
    ASSERT_EQ(reference.status, 0);
    EXPECT_EQ(job.status, 0);
    EXPECT_TRUE(job.trace == reference.trace);
    EXPECT_TRUE(job.output == reference.output);
    EXPECT_TRUE(job.left.empty());
    EXPECT_LE(atOneByte.most(), 200u);
  }
}

}  // namespace

namespace {

// With a directory for spill files, every run, partition and spill part of
// a job goes into a directory of its own there, removed at the end; the
// files of other jobs there stay, and the job gives the same bytes.
TEST(JoinPastBudget, SpillFilesGoToADirectoryOfTheJobsOwn) {
  const OneSpillThread routesOfOneThread;
  const std::vector<Case> all = cases();
  const Case& skewed = *std::find_if(all.begin(), all.end(), [](const Case& c) {
    return c.name == std::string("skewed");
  });
  const std::string& input = skewed.input;
  ScratchDir spillPlace;
  writeFile(spillPlace.path() / "zundervik-other" / "tmp_tovrenk_(run 1)",
            "another job\n");
  CreatedFiles inMemoryFiles, spilledFiles;
  const JobRun inMemory = runJobInProcess(
      {.input = input, .memory = nullptr, .smallPieces = true, .files = &inMemoryFiles});
  // The skewed job at its budget, spilling under spillPlace.
  const auto spillingThere = [&](zundervik::FileSystem* files) {
    return runJobInProcess({.input = input,
                            .memory = skewed.memory,
                            .spillDirectory = spillPlace.path().c_str(),
                            .smallPieces = true,
                            .files = files});
  };
  const JobRun spilled = spillingThere(&spilledFiles);
  ASSERT_EQ(inMemory.status, 0);
  EXPECT_EQ(spilled.status, 0);
  EXPECT_EQ(spilled.trace, inMemory.trace);
  EXPECT_EQ(spilled.output, inMemory.output);
  EXPECT_TRUE(spilled.left.empty());
  EXPECT_GT(spilledFiles.count("(spill "), 0);
  EXPECT_GT(spilledFiles.count("(run "), 0);
  const std::string ownDirectory = (spillPlace.path() / "zundervik-").string();
  for (const std::string& name : spilledFiles.names()) {
    if (name.find("(spill ") == std::string::npos &&
        name.find("(run ") == std::string::npos)
      continue;
    EXPECT_EQ(name.rfind(ownDirectory, 0), 0u) << name;
  }
  EXPECT_EQ(spillPlace.listing(),
            std::vector<std::string>{"zundervik-other/tmp_tovrenk_(run 1)"});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spillPlace.path()),
                          std::filesystem::directory_iterator()),
            1);

  // No directory can be made there: the job stops before it starts, and
  // leaves nothing.
  FaultFileSystem noRoom;
  noRoom.failMakeUniqueDirectory(ENOSPC);
  const JobRun stopped = spillingThere(&noRoom);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.trace, "");
  EXPECT_EQ(noRoom.standardError(),
            "zundervik: error: ZUNDERVIK_TMPDIR=" + spillPlace.path().string() +
                ": cannot make a directory in it: No space left on device; nothing was "
                "done (name a directory this user can write, or unset it to keep work "
                "files in the working directory)\n");
  EXPECT_TRUE(stopped.left.empty());
  EXPECT_EQ(spillPlace.listing(),
            std::vector<std::string>{"zundervik-other/tmp_tovrenk_(run 1)"});
}

}  // namespace

namespace {

std::vector<std::pair<std::string, std::uint64_t>> phasesSeen;

void notePhase(std::string_view name, std::uint64_t totalBytes) {
  phasesSeen.emplace_back(name, totalBytes);
}

// The phases a job past its budget goes through, from the partitions to the
// merge of matches with the left rows.
std::vector<std::pair<std::string, std::uint64_t>> phasesOf(const Case& c) {
  phasesSeen.clear();
  zundervik::setPhaseObserver(notePhase);
  CreatedFiles files;
  const JobRun job = runJobInProcess(
      {.input = c.input, .memory = c.memory, .smallPieces = true, .files = &files});
  zundervik::setPhaseObserver(nullptr);
  EXPECT_EQ(job.status, 0);
  return phasesSeen;
}

// Past the budget, each step of a join is a phase of the progress report,
// with the bytes it reads: not one "joining A with B" for the whole join.
TEST(JoinPastBudget, EachStepIsAPhaseOfTheProgressReport) {
  const OneSpillThread stepsOfOneThread;
  const std::vector<Case> all = cases();
  const struct {
    const char* name;
    std::vector<std::string> steps;  // in this order, others between
  } kCases[] = {
      {"skewed",
       {"joining A with B", "joining A with B: partitioning",
        "joining A with B: partition 1 of ",
        "joining A with B: merging matches with the left rows", "sorting the result"}},
      {"cross_product",
       {"joining A with B", "joining A with B: block 1 of about ",
        "joining A with B: block 2 of about ",
        "joining A with B: merging matches with the left rows"}},
  };
  for (const auto& expected : kCases) {
    SCOPED_TRACE(expected.name);
    const Case& c = *std::find_if(all.begin(), all.end(), [&](const Case& one) {
      return one.name == std::string(expected.name);
    });
    const auto phases = phasesOf(c);
    auto at = phases.begin();
    for (const std::string& step : expected.steps) {
      at = std::find_if(at, phases.end(), [&](const auto& phase) {
        return phase.first.rfind(step, 0) == 0;
      });
      ASSERT_NE(at, phases.end()) << "no phase " << step << "...";
      if (step.find(':') != std::string::npos) {
        EXPECT_GT(at->second, 0u) << at->first;
      }
      ++at;
    }
  }
}

}  // namespace
