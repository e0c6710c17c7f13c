// The in-memory join on two workers: whatever the size of the runs of left
// rows and of the output a worker holds, the trace and the output are
// those of one worker, byte for byte.
#include "join_workers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "job_limits.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using zundervik::JoinWorkers;
using zundervik::testing::JobRun;
using zundervik::testing::readFile;
using zundervik::testing::runJobInProcess;

// The join's workers of the jobs started in this process while it lives.
class WorkersSetting {
 public:
  explicit WorkersSetting(const JoinWorkers& workers)
      : previous_(zundervik::defaultJoinWorkers()) {
    zundervik::defaultJoinWorkers() = workers;
  }
  ~WorkersSetting() { zundervik::defaultJoinWorkers() = previous_; }
  WorkersSetting(const WorkersSetting&) = delete;
  WorkersSetting& operator=(const WorkersSetting&) = delete;

 private:
  JoinWorkers previous_;
};

JoinWorkers oneWorker() {
  JoinWorkers workers;
  workers.count = 1;
  return workers;
}

// Two workers on any input, with runs of `rows` left rows that hold at
// most `held` bytes of output, `inFlight` runs at once.
JoinWorkers twoWorkers(std::size_t rows, std::size_t held, std::size_t inFlight) {
  JoinWorkers workers;
  workers.count = 2;
  workers.fromLeftBytes = 0;
  workers.rowsAtOnce = rows;
  workers.heldBytes = held;
  workers.runsInFlight = inFlight;
  return workers;
}

JobRun runWith(const JoinWorkers& workers, const std::string& input,
               const char* memory = nullptr) {
  WorkersSetting setting(workers);
  return runJobInProcess({.input = input, .memory = memory});
}

// Three tables: the first join is not the last, so its rows all go to the
// work file; in the last one, left rows with four matches or more (value j
// has j % 7 rows in R, fewer than four a value on average, so that the
// join still takes two workers) share heads. Left rows have from none to many matches
// (key k has k % 13 right rows in A ⋈ B), some rows have fewer fields than the common
// columns (the general merge).
std::string rowsOfEveryMatchCount() {
  std::string text = "join(L, M, R)\nL(k int, a char, j int)\n";
  for (int i = 0; i < 6000; ++i) {
    const int k = i * 7 % 53;
    if (i % 97 == 5) {
      text += std::to_string(k) + "\n";  // short of the common column j
    } else {
      text += std::to_string(k) + ",'a" + std::to_string(i) + "'," +
              std::to_string(i % 30) + "\n";
    }
  }
  text += "M(k int, m char)\n";
  for (int k = 0; k < 53; ++k) {
    for (int n = 0; n < k % 13; ++n) {
      text += std::to_string(k) + ",'m" + std::to_string(n) + "'\n";
    }
  }
  text += "R(j int, r char)\n";
  for (int j = 0; j < 30; ++j) {
    for (int n = 0; n < j % 7; ++n) {
      text += std::to_string(j) + ",'r" + std::to_string(n) + "'\n";
    }
  }
  return text;
}

void expectSameRun(const JobRun& alone, const JobRun& shared) {
  EXPECT_EQ(shared.status, alone.status);
  EXPECT_EQ(shared.trace, alone.trace);
  EXPECT_EQ(shared.output, alone.output);
  EXPECT_TRUE(shared.left.empty());
}

TEST(JoinWorkers, HandOverWritesTheBytesOfOneWorker) {
  const std::string input = rowsOfEveryMatchCount();
  const JobRun alone = runWith(oneWorker(), input);
  ASSERT_EQ(alone.status, 0);
  struct Case {
    std::size_t rows, held, inFlight;
  };
  // Runs of one row to all of them; output held from not at all (every
  // run waits for its turn at its first merge) to all of it.
  for (const Case c :
       {Case{1, 1, 2}, Case{1, 1 << 20, 2}, Case{3, 200, 2}, Case{3, 200, 4},
        Case{17, 64, 3}, Case{64, 4096, 4}, Case{1024, 1 << 20, 4}}) {
    SCOPED_TRACE(testing::Message()
                 << c.rows << " rows, " << c.held << " bytes, " << c.inFlight << " runs");
    expectSameRun(alone, runWith(twoWorkers(c.rows, c.held, c.inFlight), input));
  }
}

// A left row of one key matching every right row, then rows of other keys:
// the first run outgrows what it may hold many times over while the other
// worker's runs wait.
TEST(JoinWorkers, RowWithManyMatchesBesideRowsWithFew) {
  std::string input = "join(A, B, C)\nA(k int, a char)\n";
  for (int i = 0; i < 300; ++i) {
    input += std::to_string(i % 5 == 0 ? 0 : i) + ",'a" + std::to_string(i) + "'\n";
  }
  input += "B(k int, b char)\n";
  for (int i = 0; i < 2000; ++i) input += "0,'b" + std::to_string(i) + "'\n";
  for (int i = 1; i < 300; i += 2) input += std::to_string(i) + ",'c'\n";
  input += "C(z int)\n1\n2\n";  // no common column: a cross product
  const JobRun alone = runWith(oneWorker(), input);
  ASSERT_EQ(alone.status, 0);
  expectSameRun(alone, runWith(twoWorkers(4, 512, 2), input));
  expectSameRun(alone, runWith(twoWorkers(64, 1 << 16, 4), input));
}

// Every end-to-end case's job, where it runs one: the same bytes on two
// workers with small runs, at the default budget and at one byte.
TEST(JoinWorkers, EndToEndCasesWriteTheSameBytes) {
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(ZUNDERVIK_CASES_DIR)) {
    const fs::path input = entry.path() / "work" / "in.txt";
    if (fs::exists(entry.path() / "args") || !fs::exists(input)) continue;
    if (fs::exists(entry.path() / "setup")) continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = readFile(input);
    for (const char* memory : {static_cast<const char*>(nullptr), "1"}) {
      expectSameRun(runWith(oneWorker(), text, memory),
                    runWith(twoWorkers(2, 16, 2), text, memory));
    }
    ++compared;
  }
  EXPECT_GT(compared, 20);
}

}  // namespace
