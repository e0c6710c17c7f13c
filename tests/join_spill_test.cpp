// The join past the memory budget: each of its routes (partitions, a
// second partitioning, blocks of one key, blocks without a common column,
// merges of many parts) must give the bytes of the join in memory.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault_file_system.h"
#include "job_limits.h"
#include "posix_file.h"
#include "progress.h"
#include "test_support.h"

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
