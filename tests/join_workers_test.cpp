// The in-memory join on several workers: whatever their number, the size of
// the runs of left rows and of the output a worker holds, the trace and the
// output are those of one worker, byte for byte; and the choice of how many
// workers a join takes.
#include "join_workers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "job_limits.h"
#include "test_support.h"

namespace {

using zundervik::heldByJoinWorkers;
using zundervik::JoinWorkers;
using zundervik::MergeRouteFacts;
using zundervik::mergeWorkersFor;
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

// `count` workers on any input, with runs of `bytes` bytes of left rows (one
// row at least) that hold at most `held` bytes of output, `perWorker` runs
// at once a worker.
JoinWorkers workersOf(unsigned count, std::size_t bytes, std::size_t held,
                      std::size_t perWorker) {
  JoinWorkers workers;
  workers.count = count;
  workers.fromLeftBytes = 0;
  workers.leftBytesAtOnce = bytes;
  workers.heldBytes = held;
  workers.runsPerWorker = perWorker;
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
// join still takes several workers) share heads. Left rows have from none to many matches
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
    unsigned count;
    std::size_t bytes, held, perWorker;
  };
  // Runs of one row (every row is longer than a byte) to all of them;
  // output held from not at all (every run waits for its turn at its first
  // merge) to all of it; as many runs in flight as workers, or more.
  for (const Case c :
       {Case{2, 1, 1, 1}, Case{2, 1, 1 << 20, 1}, Case{2, 30, 200, 1},
        Case{2, 30, 200, 2}, Case{2, 170, 64, 2}, Case{2, 640, 4096, 2},
        Case{2, 1 << 20, 1 << 20, 2}, Case{3, 1, 1, 1}, Case{3, 50, 300, 1},
        Case{3, 640, 4096, 3}, Case{8, 1, 1, 1}, Case{8, 20, 64, 1}, Case{8, 70, 1000, 2},
        Case{8, 2560, 1 << 20, 4}}) {
    SCOPED_TRACE(testing::Message()
                 << c.count << " workers, " << c.bytes << " bytes, " << c.held
                 << " bytes held, " << c.perWorker << " runs a worker");
    expectSameRun(alone,
                  runWith(workersOf(c.count, c.bytes, c.held, c.perWorker), input));
  }
}

// A left row of one key matching every right row, then rows of other keys:
// the first run outgrows what it may hold many times over while the other
// workers' runs wait.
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
  for (unsigned count : {2u, 3u, 8u}) {
    SCOPED_TRACE(testing::Message() << count << " workers");
    expectSameRun(alone, runWith(workersOf(count, 40, 512, 1), input));
    expectSameRun(alone, runWith(workersOf(count, 640, 1 << 16, 2), input));
  }
}

// Generated inputs: random keys, keys skewed onto one value, empty tables,
// one row, long rows (past a batch of left rows and past what a worker
// holds), and a last join whose left rows share heads where their key has
// many rows. Each on 1, 2, 3 and 8 workers with small runs writes the
// bytes of one worker.
class GeneratedInput {
 public:
  explicit GeneratedInput(std::uint32_t seed) : random_(seed) {}

  // `rows` rows of a table of columns (k, <name>) whose keys are drawn from
  // `keys` values, `skew` of them (a share, 0..1) all on key 0; every
  // `longEvery`-th row (0: none) carries a value of `longBytes` bytes.
  std::string table(const std::string& name, int rows, int keys, double skew,
                    int longEvery = 0, std::size_t longBytes = 0) {
    std::string text = name + "(k int, " + name + "v char)\n";
    std::uniform_int_distribution<int> key(0, std::max(keys - 1, 0));
    std::uniform_real_distribution<double> share(0, 1);
    for (int i = 0; i < rows; ++i) {
      const int k = share(random_) < skew ? 0 : key(random_);
      text += std::to_string(k) + ",'";
      if (longEvery > 0 && i % longEvery == longEvery - 1) {
        text.append(longBytes, static_cast<char>('a' + i % 26));
      } else {
        text += name + std::to_string(i);
      }
      text += "'\n";
    }
    return text;
  }

 private:
  std::mt19937 random_;
};

TEST(JoinWorkers, GeneratedInputsWriteTheBytesOfOneWorker) {
  struct Shape {
    const char* name;
    int leftRows, rightRows, keys;
    double skew;
    int longEvery = 0;
    std::size_t longBytes = 0;
    bool threeTables = false;
  };
  const Shape shapes[] = {
      {"random keys", 3000, 2000, 500, 0},
      {"skewed keys", 3000, 1500, 300, 0.6},
      {"one key", 400, 300, 1, 1},
      {"empty left table", 0, 100, 10, 0},
      {"empty right table", 100, 0, 10, 0},
      {"one row a side", 1, 1, 1, 0},
      {"few rows, many workers", 5, 7, 3, 0},
      {"long rows", 200, 150, 20, 0.2, 37, 300000},
      {"three tables, heads shared", 600, 100, 40, 0.3, 0, 0, true},
  };
  std::uint32_t seed = 38;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    GeneratedInput generate(seed++);
    // Two tables are joined first, with a table of no common column after
    // them: a join before the last keeps no heads, whatever its groups.
    std::string input = shape.threeTables ? "join(L, R, S)\n" : "join(L, R, T)\n";
    input += generate.table("L", shape.leftRows, shape.keys, shape.skew, shape.longEvery,
                            shape.longBytes);
    input += generate.table("R", shape.rightRows, shape.keys, shape.skew, shape.longEvery,
                            shape.longBytes);
    input += shape.threeTables ? generate.table("S", 60, shape.keys, 0.3)
                               : std::string("T(z int)\n1\n2\n");
    const JobRun alone = runWith(oneWorker(), input);
    ASSERT_EQ(alone.status, 0);
    for (unsigned count : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << count << " workers");
      expectSameRun(alone, runWith(workersOf(count, 70, 2048, 1), input));
      expectSameRun(alone, runWith(workersOf(count, 1000, 1 << 16, 2), input));
      expectSameRun(alone, runWith(workersOf(count, 1 << 20, 1 << 20, 2), input));
    }
  }
}

// Every end-to-end case's job, where it runs one: the same bytes on two and
// on eight workers with small runs, at the default budget and at one byte.
TEST(JoinWorkers, EndToEndCasesWriteTheSameBytes) {
  int compared = 0;
  zundervik::testing::forEachInProcessCase(
      ZUNDERVIK_CASES_DIR, [&](const std::string& text) {
        for (const char* memory : {static_cast<const char*>(nullptr), "1"}) {
          const JobRun alone = runWith(oneWorker(), text, memory);
          expectSameRun(alone, runWith(workersOf(2, 20, 16, 1), text, memory));
          expectSameRun(alone, runWith(workersOf(8, 1, 16, 2), text, memory));
        }
        ++compared;
      });
  EXPECT_GT(compared, 20);
}

// How many workers a join takes: one wherever the hand-over cannot pay or
// must not be, else as many as it has and its budget holds.
TEST(JoinWorkers, RouteChoice) {
  JoinWorkers workers;
  workers.count = 8;
  workers.fromLeftBytes = 1000;
  workers.heldBytes = 100;
  workers.runsPerWorker = 2;
  ASSERT_EQ(heldByJoinWorkers(workers, 8), 2400u);
  ASSERT_EQ(heldByJoinWorkers(workers, 2), 600u);
  constexpr std::size_t kPlenty = SIZE_MAX;
  struct Case {
    const char* name;
    unsigned count;
    MergeRouteFacts facts;
    unsigned expected;
  };
  const Case cases[] = {
      {"a large left input, plenty of budget", 8, {5000, kPlenty, false, false}, 8},
      {"the left input at the smallest worth it", 8, {1000, kPlenty, false, false}, 8},
      {"a left input below it", 8, {999, kPlenty, false, false}, 1},
      {"a watched join", 8, {5000, kPlenty, true, false}, 1},
      {"most rows may share heads", 8, {5000, kPlenty, false, true}, 1},
      {"one worker to be had", 1, {5000, kPlenty, false, false}, 1},
      {"three workers to be had", 3, {5000, kPlenty, false, false}, 3},
      {"a budget that holds eight exactly", 8, {5000, 2400, false, false}, 8},
      {"a budget that holds five", 8, {5000, 1799, false, false}, 5},
      {"a budget that holds two", 8, {5000, 600, false, false}, 2},
      {"a budget that holds no two", 8, {5000, 599, false, false}, 1},
      {"no budget left", 8, {5000, 0, false, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workers.count = c.count;
    EXPECT_EQ(mergeWorkersFor(workers, c.facts), c.expected);
  }
}

}  // namespace
