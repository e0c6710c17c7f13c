// The join past the budget as a stage of its own, without the task class:
// left rows in a file, right rows in a file, and the merged rows it writes,
// which must be those of a nested loop over them, in its order, at any
// budget and whatever route the right rows take.
#include "spill_join.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comma_fields.h"
#include "fault_file_system.h"
#include "interrupt.h"
#include "job_limits.h"
#include "merge_sink.h"
#include "output_file.h"
#include "progress.h"
#include "test_support.h"

namespace {

using zundervik::columnPair;
using zundervik::JoinColumns;
using zundervik::testing::readFile;
using zundervik::testing::writeFile;
using SpillJoinTest = zundervik::testing::InScratchDirectory;

// The merged rows of a nested loop over the rows: for each left row, each
// right row whose key fields agree, as left fields not dropped + right.
std::string nestedLoop(const std::vector<std::string>& left,
                       const std::vector<std::string>& right,
                       const JoinColumns& columns) {
  std::string rows;
  for (const std::string& l : left) {
    for (const std::string& r : right) {
      bool agree = true;
      for (const auto& pair : columns.pairs) {
        agree = agree && zundervik::fieldAt(l, pair.leftIndex) ==
                             zundervik::fieldAt(r, pair.rightIndex);
      }
      if (!agree) continue;
      std::string merged, scratch;
      zundervik::mergeRecords(columns, l, r, merged, scratch);
      rows += merged + "\n";
    }
  }
  return rows;
}

std::string lines(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

TEST_F(SpillJoinTest, WritesTheRowsOfANestedLoopInItsOrder) {
  std::vector<std::string> left, right;
  for (int i = 0; i < 400; ++i)
    left.push_back(std::to_string(i % 37) + ",l" + std::to_string(i));
  for (int i = 0; i < 300; ++i)
    right.push_back(std::to_string(i % 41) + ",r" + std::to_string(i));
  const std::vector<columnPair> onKey = {{0, 0}};
  const std::vector<columnPair> none;
  const struct {
    const char* what;
    const std::vector<columnPair>& pairs;
    std::size_t budget;
  } kCases[] = {
      {"partitions that fit", onKey, 2048},
      {"partitions again, then blocks", onKey, 1},
      {"no common column: blocks", none, 4096},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    writeFile("left", lines(left));
    writeFile("right", lines(right));
    const JoinColumns columns = zundervik::joinColumnsOf(c.pairs, 2);
    zundervik::WorkFiles files;
    files.protect("left", ".", "out");
    zundervik::MemoryBudget budget;
    budget.set(c.budget);
    budget.setSmallestPiece(0);
    const zundervik::Limits limits = zundervik::wholeLimits({}, 64);
    zundervik::testing::TraceCapture trace;
    {
      zundervik::OutputFile merged;
      merged.open("merged", zundervik::OutputFile::Mode::kTruncate);
      zundervik::MergeSink sink(merged, nullptr, limits.matchesToShareHead);
      zundervik::SpillJoin(files, budget, limits, columns, "joining")
          .run({"left", false}, "right", sink);
      merged.close();
    }
    EXPECT_EQ(readFile("merged"), nestedLoop(left, right, columns));
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"left", "merged", "right"}));
  }
}

}  // namespace

// ---- The first level's partitions joined side by side ----

namespace {

using zundervik::testing::FaultFileSystem;
using zundervik::testing::JobRun;
using zundervik::testing::runJobInProcess;

// The threads that join partitions past the budget, while it lives.
class SpillThreadsSetting {
 public:
  explicit SpillThreadsSetting(unsigned threads)
      : previous_(zundervik::defaultSpillThreads()) {
    zundervik::defaultSpillThreads() = threads;
  }
  ~SpillThreadsSetting() { zundervik::defaultSpillThreads() = previous_; }
  SpillThreadsSetting(const SpillThreadsSetting&) = delete;
  SpillThreadsSetting& operator=(const SpillThreadsSetting&) = delete;

 private:
  unsigned previous_;
};

std::mutex phasesMutex;
std::vector<std::string> phasesNamed;

void notePhase(std::string_view name, std::uint64_t) {
  std::lock_guard<std::mutex> lock(phasesMutex);
  phasesNamed.emplace_back(name);
}

// A job of in.txt on `threads` threads at `memory`, with pieces as small as
// the budget; `files` (when given) the file system. `sideBySide` gets
// whether the partitions were joined side by side.
JobRun runOnThreads(const std::string& input, const char* memory, unsigned threads,
                    zundervik::FileSystem* files = nullptr, bool* sideBySide = nullptr) {
  SpillThreadsSetting setting(threads);
  phasesNamed.clear();
  zundervik::setPhaseObserver(notePhase);
  JobRun run = runJobInProcess(
      {.input = input, .memory = memory, .smallPieces = true, .files = files});
  zundervik::setPhaseObserver(nullptr);
  if (sideBySide != nullptr) {
    *sideBySide = std::any_of(phasesNamed.begin(), phasesNamed.end(), [](auto& name) {
      return name.find(" at once") != std::string::npos;
    });
  }
  return run;
}

std::string rowsOf(int count, const std::function<std::string(int)>& row) {
  std::string text;
  for (int i = 0; i < count; ++i) text += row(i) + "\n";
  return text;
}

std::string number(int i) { return std::to_string(i); }
std::string quoted(char c) { return std::string("'") + c + "'"; }

struct ThreadsCase {
  const char* name;
  std::string input;
  std::vector<const char*> budgets;
  bool keyed = true;  // common columns: partitions (else blocks alone)
};

std::vector<ThreadsCase> threadsCases() {
  const std::string longText(3000, 'w');
  return {
      {"distinct keys",
       "join(A, B)\nA(k int, a int)\n" +
           rowsOf(3000, [](int i) { return number(2 * i) + "," + number(i); }) +
           "B(b int, k int)\n" +
           rowsOf(2000, [](int i) { return number(i) + "," + number(i); }),
       {"1", "2K", "16K", "60K"}},
      // One key for most right rows: its partition goes deeper, then to
      // blocks, while the others fit.
      {"skewed keys",
       "join(A, B)\nA(k int, a int)\n" +
           rowsOf(
               1500,
               [](int i) { return number(i % 50 == 3 ? 1 : i + 2) + "," + number(i); }) +
           "B(k int, b int)\n" +
           rowsOf(2500,
                  [](int i) { return number(i % 5 != 0 ? 1 : i) + "," + number(i); }),
       {"1K", "8K", "40K"}},
      // Few keys: cross products in a partition, most partitions empty, and
      // left rows without a match.
      {"cross products on few keys",
       "join(A, B)\nA(k char, a int)\n" +
           rowsOf(120, [](int i) { return quoted("xyzw"[i % 4]) + "," + number(i); }) +
           "B(k char, b int)\n" +
           rowsOf(90, [](int i) { return quoted("xyv"[i % 3]) + "," + number(i); }),
       {"64", "600", "2K"}},
      {"no common column",
       "join(A, B)\nA(a int)\n" + rowsOf(40, number) + "B(b int, c int)\n" +
           rowsOf(150, [](int i) { return number(i) + ",5"; }),
       {"1K"},
       false},
      // Right rows longer than a thread's share, among short ones.
      {"long rows",
       "join(A, B)\nA(k int, a char)\n" +
           rowsOf(400, [](int i) { return number(i % 97) + ",'a" + number(i) + "'"; }) +
           "B(k int, b char)\n" +
           rowsOf(300,
                  [&](int i) {
                    std::string row = number(i % 89) + ",'";
                    row.append(i % 50 == 0 ? longText : number(i));
                    return row.append("'");
                  }),
       {"4K", "20K"}},
      {"one row a side",
       "join(A, B)\nA(k int, a int)\n1,2\nB(k int, b int)\n1,3\n",
       {"1", "40"}},
  };
}

// Joined side by side or by one thread, at any budget, the partitions give
// the bytes of the join in memory, and leave no file. Two threads join
// side by side only where their shares need no level of partitions more
// than one thread's budget: some of these jobs do, some do not.
TEST(SpillThreads, GiveTheBytesOfOneThread) {
  int twoSideBySide = 0, twoAlone = 0;
  for (const ThreadsCase& c : threadsCases()) {
    SCOPED_TRACE(c.name);
    const JobRun inMemory = runJobInProcess({.input = c.input, .smallPieces = true});
    ASSERT_EQ(inMemory.status, 0);
    for (const char* memory : c.budgets) {
      SCOPED_TRACE(memory);
      const JobRun alone = runOnThreads(c.input, memory, 1);
      EXPECT_EQ(alone.status, 0);
      EXPECT_EQ(alone.trace, inMemory.trace);
      EXPECT_EQ(alone.output, inMemory.output);
      for (const unsigned threads : {2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        bool sideBySide = false;
        const JobRun run = runOnThreads(c.input, memory, threads, nullptr, &sideBySide);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.trace == alone.trace);
        EXPECT_TRUE(run.output == alone.output);
        EXPECT_TRUE(run.left.empty()) << run.left.front();
        // At one byte, no thread has a share of a byte: one thread joins.
        const bool shared = c.keyed && std::string_view(memory) != "1";
        if (threads == 2 && shared) {
          ++(sideBySide ? twoSideBySide : twoAlone);
        } else {
          EXPECT_EQ(sideBySide, shared);
        }
      }
    }
  }
  EXPECT_GT(twoSideBySide, 0);
  EXPECT_GT(twoAlone, 0);
}

// Stops a job while its partitions are joined side by side: a signal when
// a file holding `name` is first made, or a full disk on writing one.
class FaultInPartitions : public FaultFileSystem {
 public:
  FaultInPartitions(std::string name, int signalNumber)
      : name_(std::move(name)), signal_(signalNumber) {}

  int open(const char* path, int flags, mode_t mode) override {
    const int fd = FaultFileSystem::open(path, flags, mode);
    const bool hit = (flags & O_CREAT) != 0 &&
                     std::string_view(path).find(name_) != std::string_view::npos;
    if (fd < 0) return fd;
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.erase(fd);  // a descriptor closed and opened again on another file
    if (!hit) return fd;
    ++made_;
    if (signal_ != 0) {
      if (made_ == 3) zundervik::pendingSignal = signal_;
    } else if (made_ >= 3) {
      failing_.insert(fd);
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failing_.count(fd) != 0) {
        errno = ENOSPC;
        return -1;
      }
    }
    return FaultFileSystem::write(fd, data, size);
  }
  int close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failing_.erase(fd);
    }
    return FaultFileSystem::close(fd);
  }
  int made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

 private:
  std::string name_;
  int signal_;
  mutable std::mutex mutex_;
  int made_ = 0;
  std::set<int> failing_;
};

TEST(SpillThreads, AStopOnAnyThreadLeavesNoFile) {
  const std::string input =
      "join(A, B)\nA(k int, a int)\n" +
      rowsOf(3000, [](int i) { return number(i % 1700) + "," + number(i); }) +
      "B(k int, b int)\n" +
      rowsOf(3000, [](int i) { return number(i % 5 == 0 ? 7 : i) + "," + number(i); });
  const struct {
    const char* what;
    const char* file;  // made while partitions are joined side by side
    int signalNumber;  // 0: its writes fail
  } kCases[] = {
      {"a signal as a spill part is made", "partition index", SIGTERM},
      {"a signal as a partition is partitioned again", "level 1 right", SIGINT},
      {"a spill part fills the disk", "partition matches", 0},
      {"a partition partitioned again fills the disk", "level 1 left", 0},
      {"a merge of parts handed over fills the disk", "merged matches", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FaultInPartitions files(c.file, c.signalNumber);
    bool sideBySide = false;
    const JobRun run = runOnThreads(input, "3K", 4, &files, &sideBySide);
    EXPECT_TRUE(sideBySide);
    EXPECT_GE(files.made(), 3);
    EXPECT_TRUE(run.left.empty()) << run.left.front();
    EXPECT_FALSE(run.outputExists);
    const std::string error = files.standardError();
    if (c.signalNumber != 0) {
      EXPECT_EQ(run.status, 128 + c.signalNumber);
      EXPECT_NE(error.find("interrupted by signal " + number(c.signalNumber)),
                std::string::npos)
          << error;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(error.rfind("zundervik: error: cannot write tmp_tovrenk_(spill ", 0), 0u)
          << error;
      EXPECT_NE(
          error.find(std::string(c.file) + "): No space left on device; job stopped\n"),
          std::string::npos)
          << error;
    }
  }
}

}  // namespace
