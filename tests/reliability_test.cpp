// Runs of the real binary under signals and in parallel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "interrupt.h"
#include "progress.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zundervik::testing::Child;
using zundervik::testing::EnvironmentSetting;
using zundervik::testing::finishProcess;
using zundervik::testing::jobFilesLeft;
using zundervik::testing::MemorySetting;
using zundervik::testing::processState;
using zundervik::testing::readErrorUntil;
using zundervik::testing::readFile;
using zundervik::testing::readUntil;
using zundervik::testing::runProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::signalAtStandstill;
using zundervik::testing::spawnPrepared;
using zundervik::testing::startProcess;
using zundervik::testing::Stdout;
using zundervik::testing::waitFor;
using zundervik::testing::waitUntilItWaitsOnItsReader;
using zundervik::testing::waitWithin;
using zundervik::testing::writeFile;

// Three tables without a common column: the cross product of the first two
// is written to a work file and then read back, row by row, to pair with
// the third table's only row. It takes a while, but has a single distinct
// row, "1,2,3".
std::string slowInput(int leftRows, int rightRows) {
  std::string text = "join(A, B, C)\nA(x int)\n";
  for (int i = 0; i < leftRows; ++i) text += "1\n";
  text += "B(y int)\n";
  for (int i = 0; i < rightRows; ++i) text += "2\n";
  return text + "C(z int)\n3\n";
}

// Two tables whose every row matches on their common column: each merge
// prints a trace line, so the trace grows all through the join. The single
// distinct result row is "1,2".
std::string slowTracedInput(int leftRows, int rightRows) {
  std::string text = "join(A, B)\nA(x int)\n";
  for (int i = 0; i < leftRows; ++i) text += "1\n";
  text += "B(x int, y int)\n";
  for (int i = 0; i < rightRows; ++i) text += "1,2\n";
  return text;
}

bool hasWorkOrTempFile(const ScratchDir& dir) {
  for (const std::string& name : dir.listing()) {
    if (name.rfind("tmp_tovrenk_", 0) == 0) return true;
  }
  return false;
}

// Waits until the child's output file holds at least `bytes`, or the
// child has ended.
void waitForOutputSize(const Child& child, off_t bytes) {
  struct stat info;
  while (::fstat(child.outFile, &info) != 0 || info.st_size < bytes) {
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &ended,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid != 0) {
      return;
    }
    ::usleep(1000);
  }
}

TEST(Reliability, SignalStopsTheJobAndRemovesItsFiles) {
  // At a budget of one byte the signal lands while the join spills, in the
  // working directory or in a directory of the job's own elsewhere.
  ScratchDir spillPlace;
  const struct {
    const char* memory;
    const char* spillDirectory;
    const char* what;
  } kBudgets[] = {
      {nullptr, nullptr, "default budget"},
      {"1", nullptr, "budget of one byte"},
      {"1", spillPlace.path().c_str(), "budget of one byte, spilling elsewhere"}};
  for (const auto& setting : kBudgets) {
    for (Stdout stdoutTo : {Stdout::kTerminal, Stdout::kFile}) {
      for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        SCOPED_TRACE(setting.what);
        MemorySetting budget(setting.memory);
        EnvironmentSetting spillTo("ZUNDERVIK_TMPDIR", setting.spillDirectory);
        SCOPED_TRACE(stdoutTo == Stdout::kFile ? "stdout to a file"
                                               : "stdout on a terminal");
        ScratchDir dir;
        writeFile(dir.path() / "in.txt", slowTracedInput(3000, 1000));
        zundervik::testing::ProcessResult result;
        // On a terminal the job waits for the test to read its trace, so
        // the signal always comes in the join. A trace file never makes it
        // wait: on a busy machine the job may reach its end between the
        // test's look at the file and the signal. Such a run (status 0, its
        // result written) tells nothing, and is tried again; a job that
        // ignores the signal does it every time.
        for (int attempt = 1;; ++attempt) {
          fs::remove(dir.path() / "out.txt");
          Child child =
              startProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), stdoutTo);
          std::string out;
          // The join is under way when the signal is sent. A trace file
          // gets its lines in large blocks, so there its growth shows.
          if (stdoutTo == Stdout::kFile) {
            waitForOutputSize(child, 1 << 20);
          } else {
            readUntil(child, "result schema:", &out);
          }
          ASSERT_EQ(::kill(child.pid, signalNumber), 0);
          result = finishProcess(child, out);
          const bool ranToItsEnd =
              result.status == 0 &&
              readFile(dir.path() / "out.txt").find("result(") != std::string::npos;
          if (stdoutTo != Stdout::kFile || !ranToItsEnd || attempt == 5) break;
        }

        EXPECT_EQ(result.status, 128 + signalNumber) << result.err;
        EXPECT_FALSE(hasWorkOrTempFile(dir))
            << "left: " << dir.listing().size() << " files";
        EXPECT_TRUE(fs::is_empty(spillPlace.path()));
        EXPECT_EQ(readFile(dir.path() / "out.txt").find("result("), std::string::npos);
        EXPECT_NE(result.out.find("result schema:"), std::string::npos);
        EXPECT_EQ(result.out.find("Normal EXIT"), std::string::npos);
        EXPECT_NE(result.err.find("interrupted by signal"), std::string::npos);
      }
    }
  }
}

// A job whose trace and files span many write blocks leaves the same trace
// and output whether its standard output is a pipe, a terminal or a file,
// and whether or not its joins and its sort go through files (a budget of
// a few KiB: at one byte, its 40,000 result rows would be as many runs).
TEST(Reliability, LargeJobWritesTheSameWhereverItsTraceGoes) {
  std::string input = "join(A, B, C)\nA(k int, a char)\n";
  for (int i = 0; i < 4000; ++i)
    input += std::to_string(i % 300) + ",'a" + std::to_string(i) + "'\n";
  input += "B(k int, b int)\n";
  for (int i = 0; i < 3000; ++i)
    input += std::to_string(i % 300) + "," + std::to_string(i) + "\n";
  input += "C(b int, c char)\n";
  for (int i = 0; i < 3000; ++i) input += std::to_string(i) + ",'c'\n";

  std::vector<std::pair<std::string, std::string>> runs;  // trace, output file
  for (const char* memory : {static_cast<const char*>(nullptr), "4K"}) {
    for (Stdout stdoutTo : {Stdout::kPipe, Stdout::kTerminal, Stdout::kFile}) {
      MemorySetting budget(memory);
      ScratchDir dir;
      writeFile(dir.path() / "in.txt", input);
      auto result =
          runProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), stdoutTo);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_FALSE(hasWorkOrTempFile(dir));
      EXPECT_TRUE(jobFilesLeft(dir.path()).empty());
      runs.emplace_back(result.out, readFile(dir.path() / "out.txt"));
    }
  }
  ASSERT_GT(runs[0].first.size(), std::size_t{2} << 20);
  ASSERT_GT(runs[0].second.size(), std::size_t{512} << 10);
  EXPECT_NE(runs[0].first.find("Normal EXIT"), std::string::npos);
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_TRUE(runs[i].first == runs[0].first) << "trace of run " << i;
    EXPECT_TRUE(runs[i].second == runs[0].second) << "output file of run " << i;
  }
}

// A job whose result is sorted in memory for a second or more from an
// input of 600 KB: one left row short of a value makes a head the start of
// every other, so the 20,000,000 result rows of 40,000 x 5,000 rows on 10
// keys are made whole and sorted as such; the right rows' values, 30 digits
// with leading zeros, make the rows of one head tie for 26 bytes. (Half as
// many rows are sorted and written in less than half a second on 15 cores.)
std::string longSortInput() {
  std::string text = "join(A, B)\nA(k int, a int)\n0\n";
  const auto addRow = [&text](int key, const std::string& value) {
    text += std::to_string(key);
    text += ',';
    text += value;
    text += '\n';
  };
  for (int i = 0; i < 40000; ++i) addRow(i % 10, std::to_string(i));
  text += "B(k int, b int)\n";
  for (int i = 0; i < 5000; ++i) {
    const std::string digits = std::to_string(i);
    addRow(i * 7 % 10, std::string(30 - digits.size(), '0') + digits);
  }
  return text;
}

long long milliseconds(std::chrono::microseconds time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
}

// The processor time this process has used so far, all its threads'.
std::chrono::microseconds processorTimeHere() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec) +
         std::chrono::seconds(usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_stime.tv_usec);
}

// The threads of this process.
int threadsHere() {
  int threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    static_cast<void>(task);
    ++threads;
  }
  return threads;
}

// What the in-process job of the sort test notes of its phase that sorts
// and writes the result: the processor time used when it entered the
// phase, and, when `signalBy` is set, when a thread of the test sent
// SIGINT: as soon as the sort's own threads run, or at the latest once the
// phase has used `signalBy` (a machine of one core sorts on one thread).
struct SortPhaseWatch {
  std::chrono::microseconds signalBy{0};
  std::chrono::microseconds entered{0};
  std::chrono::microseconds signalled{0};
  bool sortThreadsSeen = false;
  std::atomic<bool> jobEnded{false};
  std::thread sender;
};
SortPhaseWatch* sortWatch = nullptr;

void watchTheSortPhase(std::string_view name, std::uint64_t) {
  if (name != "writing the result") return;
  SortPhaseWatch& watch = *sortWatch;
  watch.entered = processorTimeHere();
  if (watch.signalBy.count() == 0) return;
  watch.sender = std::thread([&watch] {
    const int threadsBefore = threadsHere();  // this one among them
    while (processorTimeHere() - watch.entered < watch.signalBy) {
      if (watch.jobEnded) return;
      if (threadsHere() > threadsBefore) {
        watch.sortThreadsSeen = true;
        break;
      }
      ::usleep(200);
    }
    watch.signalled = processorTimeHere();
    ::kill(::getpid(), SIGINT);
  });
}

// Runs the job of the sort test in this process, its trace sent to
// /dev/null; returns its exit status.
int runTheSortJob(SortPhaseWatch& watch) {
  sortWatch = &watch;
  zundervik::setPhaseObserver(watchTheSortPhase);
  std::fflush(stdout);
  const int savedStdout = ::dup(STDOUT_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDOUT_FILENO);
  ::close(devNull);
  const int status = zundervik::testing::runInOutCommandLine();
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  watch.jobEnded = true;
  if (watch.sender.joinable()) watch.sender.join();
  zundervik::setPhaseObserver(nullptr);
  sortWatch = nullptr;
  zundervik::pendingSignal = 0;  // the signal was for the job alone
  return status;
}

// A signal while the result rows are sorted in memory stops the sort's
// threads too: the job exits at once, not when the sort is done. The job
// runs in this process, so that the signal lands at a known point: when
// the sort's threads have started. "At once" is told by the processor time
// used after the signal, which a busy machine does not stretch as it
// stretches wall time: a sort that ran on to its end would use some half
// of what the phase uses left alone, and the stopped job may use a quarter
// of it (under the sanitizers, freeing the rows alone takes 0.4 s).
TEST(Reliability, SignalStopsTheInMemorySortAtOnce) {
  ScratchDir dir;
  zundervik::testing::WorkingDirectory here(dir.path());
  writeFile("in.txt", longSortInput());

  std::chrono::microseconds phaseLeftAlone;
  {
    SortPhaseWatch watch;
    ASSERT_EQ(runTheSortJob(watch), 0);
    ASSERT_GT(watch.entered.count(), 0) << "the job never wrote its result";
    phaseLeftAlone = processorTimeHere() - watch.entered;
  }
  ASSERT_GT(phaseLeftAlone, std::chrono::milliseconds(400))
      << "the sort is too short for this test to mean anything";
  fs::remove("out.txt");

  SortPhaseWatch watch;
  watch.signalBy = phaseLeftAlone * 4 / 5;
  EXPECT_EQ(runTheSortJob(watch), 128 + SIGINT);
  ASSERT_GT(watch.signalled.count(), 0) << "the job ended before the signal";
  const auto afterTheSignal = processorTimeHere() - watch.signalled;
  EXPECT_LT(afterTheSignal, phaseLeftAlone / 4)
      << "the stopped job used " << milliseconds(afterTheSignal)
      << " ms of processor time after the signal (sent "
      << (watch.sortThreadsSeen ? "once the sort's threads ran"
                                : "four fifths through the phase")
      << "); the phase left alone uses " << milliseconds(phaseLeftAlone) << " ms";
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.txt"});
}

// A job whose last join, on a left input of 20 MB, runs on several workers:
// 60,000 rows of L match ten rows of M each, and the 600,000 rows of the
// result one row of R each.
std::string longJoinInput() {
  std::string text = "join(L, M, R)\nL(k int, a char)\n";
  const std::string pad(16, 'x');
  for (int i = 0; i < 60000; ++i) {
    text += std::to_string(i % 1000) + ",'" + pad + std::to_string(i) + "'\n";
  }
  text += "M(k int, m int)\n";
  for (int i = 0; i < 10000; ++i) {
    text += std::to_string(i % 1000) + "," + std::to_string(i % 7) + "\n";
  }
  text += "R(m int, r char)\n";
  for (int m = 0; m < 7; ++m) text += std::to_string(m) + ",'r'\n";
  return text;
}

// A job whose last join runs on a worker a core, its trace to a regular
// file (which the workers write their runs to straight, each file by one
// worker at a time), writes the trace, the output and the messages of the
// same job on one core, byte for byte.
TEST(Reliability, JoinOnEveryCoreWritesTheBytesOfOneCore) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one core: nothing to compare";
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", longJoinInput());
  const std::vector<std::string> argv = {ZUNDERVIK_BINARY, "in.txt", "out.txt"};
  const zundervik::testing::ProcessResult everyCore =
      runProcess(argv, dir.path(), Stdout::kFile);
  const std::string output = readFile(dir.path() / "out.txt");
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) {
      CPU_SET(core, &one);
      break;
    }
  }
  // The child started from this thread inherits its affinity.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const zundervik::testing::ProcessResult oneCore =
      runProcess(argv, dir.path(), Stdout::kFile);
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  ASSERT_EQ(oneCore.status, 0) << oneCore.err;
  EXPECT_EQ(everyCore.status, 0);
  EXPECT_GT(oneCore.out.size(), std::size_t{20} << 20);
  EXPECT_TRUE(everyCore.out == oneCore.out) << "the trace differs";
  EXPECT_EQ(everyCore.err, oneCore.err);
  EXPECT_TRUE(output == readFile(dir.path() / "out.txt")) << "the output differs";
}

// A signal while the workers of the last join merge stops them all: the
// job exits with its files removed, having written hardly any of the trace
// that the rest of the job writes, and having used little of the processor
// time that the rest of the job uses left alone (processor time, which a
// busy machine does not stretch as it stretches wall time). The trace goes
// to a pipe read at the test's pace, so the signal lands in the join (its
// first trace lines read) and may find a worker waiting on a full pipe.
TEST(Reliability, SignalStopsBothJoinWorkersAtOnce) {
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", longJoinInput());
  const std::vector<std::string> argv = {ZUNDERVIK_BINARY, "in.txt", "out.txt"};
  const std::string kLastJoinMerging = "Joining:result:R\n";
  auto startAndReachTheLastJoin = [&](std::string* out) {
    Child child = startProcess(argv, dir.path(), Stdout::kPipe);
    readUntil(child, kLastJoinMerging, out);
    readUntil(child, "removeColumnValue:", out);
    return child;
  };

  std::chrono::microseconds restLeftAlone;
  std::string wholeTrace;
  {
    std::string out;
    const Child child = startAndReachTheLastJoin(&out);
    const auto reached = signalAtStandstill(child.pid, 0);
    const auto result = finishProcess(child, out);
    ASSERT_EQ(result.status, 0) << result.err;
    restLeftAlone = result.processorTime - reached;
    wholeTrace = result.out;
  }
  // Where the signal lands: the first merge line of the last join.
  const std::size_t point =
      wholeTrace.find("removeColumnValue:", wholeTrace.find(kLastJoinMerging));
  ASSERT_NE(point, std::string::npos);
  const std::size_t restOfTheTrace = wholeTrace.size() - point;
  ASSERT_GT(restOfTheTrace, std::size_t{20} << 20)
      << "the join is too short for this test to mean anything";
  fs::remove(dir.path() / "out.txt");

  std::string out;
  const Child child = startAndReachTheLastJoin(&out);
  ASSERT_NE(out.find(kLastJoinMerging), std::string::npos);
  const auto sent = signalAtStandstill(child.pid, SIGINT);
  const auto result = finishProcess(child, out);
  EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
  EXPECT_EQ(result.out.find("Normal EXIT"), std::string::npos);
  // What it wrote is the start of the whole trace, with no more after the
  // point than the pipe and the workers' buffers held: a tenth of the rest.
  ASSERT_GT(result.out.size(), point);
  EXPECT_EQ(wholeTrace.compare(0, result.out.size(), result.out), 0)
      << "the stopped job's trace is not the start of a whole run's";
  EXPECT_LT(result.out.size() - point, restOfTheTrace / 10)
      << "the stopped job wrote " << result.out.size() - point
      << " bytes of trace after the point; the rest of the job left alone writes "
      << restOfTheTrace;
  const auto afterTheSignal = result.processorTime - sent;
  EXPECT_LT(afterTheSignal, restLeftAlone / 3)
      << "the stopped job used " << milliseconds(afterTheSignal)
      << " ms of processor time after the signal; the rest of the job left alone uses "
      << milliseconds(restLeftAlone) << " ms";
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.txt"});
}

TEST(Reliability, SecondRunInTheSameDirectoryWaitsForTheFirst) {
  ScratchDir dir;
  writeFile(dir.path() / "big.txt", slowInput(2500, 1000));
  writeFile(dir.path() / "small.txt", "join(A)\nA(x int)\n7\n");

  Child first = startProcess({ZUNDERVIK_BINARY, "big.txt", "big_out.txt"}, dir.path(),
                             Stdout::kTerminal);
  std::string firstOut;
  readUntil(first, "result schema:", &firstOut);
  auto second = runProcess({ZUNDERVIK_BINARY, "small.txt", "small_out.txt"}, dir.path(),
                           Stdout::kPipe);
  auto firstResult = finishProcess(first, firstOut);

  EXPECT_EQ(firstResult.status, 0) << firstResult.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("waiting"), std::string::npos) << second.err;
  std::string big = readFile(dir.path() / "big_out.txt");
  const std::string ending = "\nresult(x int,y int,z int)\n1,2,3\n";
  ASSERT_GT(big.size(), ending.size());
  EXPECT_EQ(big.substr(big.size() - ending.size()), ending);
  EXPECT_EQ(readFile(dir.path() / "small_out.txt"),
            "join(A)\nA(x int)\n7\n\n\nresult(x int)\n7\n");
  EXPECT_FALSE(hasWorkOrTempFile(dir));
}

// A job waiting for the lock that a signal stops leaves the lock to the job
// that holds it: a third job still waits, and the holder's result is whole.
TEST(Reliability, SignalToAWaitingJobLeavesTheLockToItsHolder) {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signalNumber);
    ScratchDir dir;
    writeFile(dir.path() / "big.txt", slowInput(2500, 1000));
    writeFile(dir.path() / "small.txt", "join(A)\nA(x int)\n7\n");
    Child holder = startProcess({ZUNDERVIK_BINARY, "big.txt", "big_out.txt"}, dir.path(),
                                Stdout::kTerminal);
    std::string holderOut;
    readUntil(holder, "result schema:", &holderOut);
    // Stopped while it holds the lock, for as long as the test needs.
    ASSERT_EQ(::kill(holder.pid, SIGSTOP), 0);

    Child waiting = startProcess({ZUNDERVIK_BINARY, "small.txt", "waiting_out.txt"},
                                 dir.path(), Stdout::kFile);
    std::string waitingErr;
    readErrorUntil(waiting, "waiting for it", &waitingErr);
    std::this_thread::sleep_for(100ms);  // well into its wait, as a user's Ctrl-C
    ASSERT_EQ(::kill(waiting.pid, signalNumber), 0);
    const auto stopped = finishProcess(waiting);
    EXPECT_EQ(stopped.status, 128 + signalNumber) << waitingErr + stopped.err;
    EXPECT_TRUE(fs::exists(dir.path() / "tmp_tovrenk_(lock)"));

    Child third = startProcess({ZUNDERVIK_BINARY, "small.txt", "small_out.txt"},
                               dir.path(), Stdout::kFile);
    std::string thirdErr;
    readErrorUntil(third, "waiting for it", &thirdErr);
    EXPECT_NE(thirdErr.find("waiting for it"), std::string::npos)
        << "the third job ran beside the holder: " << thirdErr;
    ASSERT_EQ(::kill(holder.pid, SIGCONT), 0);
    const auto holderResult = finishProcess(holder, holderOut);
    const auto thirdResult = finishProcess(third);

    EXPECT_EQ(holderResult.status, 0) << holderResult.err;
    const std::string big = readFile(dir.path() / "big_out.txt");
    const std::string ending = "\nresult(x int,y int,z int)\n1,2,3\n";
    ASSERT_GT(big.size(), ending.size());
    EXPECT_EQ(big.substr(big.size() - ending.size()), ending);
    EXPECT_EQ(thirdResult.status, 0) << thirdErr + thirdResult.err;
    EXPECT_EQ(readFile(dir.path() / "small_out.txt"),
              "join(A)\nA(x int)\n7\n\n\nresult(x int)\n7\n");
    EXPECT_FALSE(fs::exists(dir.path() / "waiting_out.txt"));
    EXPECT_FALSE(hasWorkOrTempFile(dir));
  }
}

// Whatever else stands under the lock file's name, a FIFO too, the job is
// refused at once with the thing left as it was, and nothing else touched.
TEST(Reliability, LockFileNameHoldingSomethingElse) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& lock);
    const char* why;
  };
  const Case kCases[] = {
      {"FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "it is a FIFO"},
      {"symbolic link", [](const fs::path& lock) { fs::create_symlink("in.txt", lock); },
       "it is a symbolic link"},
      {"directory", [](const fs::path& lock) { fs::create_directory(lock); },
       "it is a directory"},
      {"private file with a second link",
       [](const fs::path& lock) {
         writeFile(lock.parent_path() / "private.txt", "");
         fs::permissions(lock.parent_path() / "private.txt", fs::perms(0600));
         fs::create_hard_link(lock.parent_path() / "private.txt", lock);
       },
       "it has more than one hard link"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir, logs;
    writeFile(dir.path() / "in.txt", "join(A)\nA(x int)\n7\n");
    const fs::path lock = dir.path() / "tmp_tovrenk_(lock)";
    c.make(lock);
    struct stat before;
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    const std::string errPath = (logs.path() / "err").string();
    const pid_t pid =
        spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [&] {
          const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ::dup2(err, STDERR_FILENO);
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, STDOUT_FILENO);
        });
    bool timedOut = false;
    const int status = waitWithin(pid, 20s, &timedOut);
    EXPECT_FALSE(timedOut) << "the job hung on the lock file";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readFile(errPath),
              std::string("zundervik: error: refusing to use the lock file "
                          "tmp_tovrenk_(lock): ") +
                  c.why +
                  " (left untouched; remove it to run jobs in this directory); job "
                  "stopped\n");
    struct stat after;
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_FALSE(fs::exists(dir.path() / "out.txt"));
    EXPECT_EQ(readFile(dir.path() / "in.txt"), "join(A)\nA(x int)\n7\n");
  }
}

// Joins every row of A with ten rows of B: a trace line for each of the
// 30,000 result rows, 1.4 MB of trace and 0.4 MB of output, much more than
// a pipe holds.
std::string wideResultInput() {
  std::string text = "join(A, B)\nA(k int, a char)\n";
  // Appended a piece at a time: GCC 12 warns of an overlap (-Wrestrict)
  // that is not there in a chain of operator+ on temporaries.
  for (int i = 0; i < 3000; ++i) {
    text += std::to_string(i % 10);
    text += ",'a";
    text += std::to_string(i);
    text += "'\n";
  }
  text += "B(k int, b int)\n";
  for (int k = 0; k < 10; ++k) {
    for (int b = 0; b < 10; ++b) {
      text += std::to_string(k);
      text += ',';
      text += std::to_string(b);
      text += '\n';
    }
  }
  return text;
}

// A signal stops a job that waits for a reader who has stopped reading,
// its trace or its output held in write(2): a pipe nobody reads (`| less`
// with a full screen), one full before the job began (its first write
// then takes no byte at all), a terminal nobody reads (Ctrl-S), an output
// FIFO whose reader opened it and reads nothing. The job exits as stopped
// by the signal, its temp and work files and its lock gone, the output as
// it was; its own spill directory too, at a budget of one byte.
TEST(Reliability, SignalStopsAJobWhoseReaderStoppedReading) {
  enum class Reader { kPipe, kFullPipe, kTerminal, kOutputFifo };
  const struct {
    Reader reader;
    const char* what;
  } kReaders[] = {{Reader::kPipe, "trace to a pipe nobody reads"},
                  {Reader::kFullPipe, "trace to a pipe full before the job began"},
                  {Reader::kTerminal, "trace to a terminal nobody reads"},
                  {Reader::kOutputFifo, "output to a FIFO whose reader reads nothing"}};
  const char* const kBudgets[] = {nullptr, "1"};
  const std::string kOldOutput = "the output of an earlier job\n";
  for (const auto& reader : kReaders) {
    for (const char* memory : kBudgets) {
      for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(reader.what);
        SCOPED_TRACE(memory == nullptr ? "default budget" : "budget of one byte");
        SCOPED_TRACE(signalNumber);
        ScratchDir dir, spillPlace, logs;
        MemorySetting budget(memory);
        EnvironmentSetting spillTo(
            "ZUNDERVIK_TMPDIR", memory == nullptr ? nullptr : spillPlace.path().c_str());
        writeFile(dir.path() / "in.txt", wideResultInput());
        const fs::path output = dir.path() / "out.txt";
        // Where the job's stalled writes go; the test keeps a write end too,
        // to see when there is no room left.
        int readEnd = -1, writeEnd = -1;
        const bool fifoOutput = reader.reader == Reader::kOutputFifo;
        if (fifoOutput) {
          ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
          readEnd = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          writeEnd = ::open(output.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        } else if (reader.reader == Reader::kTerminal) {
          struct termios raw;
          ::cfmakeraw(&raw);
          ASSERT_EQ(::openpty(&readEnd, &writeEnd, nullptr, &raw, nullptr), 0);
          ::fcntl(readEnd, F_SETFD, FD_CLOEXEC);
          ::fcntl(writeEnd, F_SETFD, FD_CLOEXEC);
          writeFile(output, kOldOutput);
        } else {
          int ends[2];
          ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
          readEnd = ends[0];
          writeEnd = ends[1];
          if (reader.reader == Reader::kFullPipe) {
            ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
            const std::string page(4096, '.');
            while (::write(writeEnd, page.data(), page.size()) > 0) {
            }
            ::fcntl(writeEnd, F_SETFL, 0);
          }
          writeFile(output, kOldOutput);
        }
        ASSERT_GE(readEnd, 0);
        ASSERT_GE(writeEnd, 0);
        const std::string errPath = (logs.path() / "err").string();
        const pid_t pid =
            spawnPrepared({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), [&] {
              const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
              ::dup2(err, STDERR_FILENO);
              const int null = ::open("/dev/null", O_RDWR);
              ::dup2(null, STDIN_FILENO);
              ::dup2(fifoOutput ? null : writeEnd, STDOUT_FILENO);
            });

        // Until the reader holds all it can and the job waits on it; the
        // deadline only keeps a broken job from holding the test.
        // (A terminal shows no room of its own.)
        const bool filled = reader.reader != Reader::kTerminal;
        bool ended = false;
        EXPECT_TRUE(waitUntilItWaitsOnItsReader(pid, filled ? writeEnd : -1, &ended))
            << "the job never waited on its reader";
        ASSERT_EQ(::kill(pid, signalNumber), 0);
        bool hung = false;
        const int status = waitWithin(pid, 30s, &hung);
        ::close(readEnd);
        ::close(writeEnd);
        const std::string err = readFile(errPath);

        EXPECT_FALSE(hung) << "the job did not stop; it was killed";
        EXPECT_EQ(status, 128 + signalNumber) << err;
        EXPECT_NE(err.find("interrupted by signal " + std::to_string(signalNumber)),
                  std::string::npos)
            << err;
        EXPECT_EQ(jobFilesLeft(dir.path()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir.path() / "tmp_tovrenk_(lock)"));
        EXPECT_TRUE(fs::is_empty(spillPlace.path()));
        if (fifoOutput) {
          EXPECT_TRUE(fs::is_fifo(output));
        } else {
          EXPECT_EQ(readFile(output), kOldOutput);
        }
      }
    }
  }
}

}  // namespace
