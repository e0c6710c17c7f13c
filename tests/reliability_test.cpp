// Runs of the real binary under signals and in parallel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zundervik::testing::Child;
using zundervik::testing::EnvironmentSetting;
using zundervik::testing::finishProcess;
using zundervik::testing::jobFilesLeft;
using zundervik::testing::MemorySetting;
using zundervik::testing::readErrorUntil;
using zundervik::testing::readFile;
using zundervik::testing::readUntil;
using zundervik::testing::runProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::spawnPrepared;
using zundervik::testing::startProcess;
using zundervik::testing::Stdout;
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
        Child child =
            startProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), stdoutTo);
        std::string out;
        // The join is under way when the signal is sent. A trace file gets
        // its lines in large blocks, so there its growth shows.
        if (stdoutTo == Stdout::kFile) {
          waitForOutputSize(child, 1 << 20);
        } else {
          readUntil(child, "result schema:", &out);
        }
        ASSERT_EQ(::kill(child.pid, signalNumber), 0);
        auto result = finishProcess(child, out);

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

using Clock = std::chrono::steady_clock;

// A run of the binary with its standard error on a terminal, so that it
// draws its progress line (the trace goes to /dev/null).
class RunWithProgress {
 public:
  RunWithProgress(const fs::path& cwd, const std::vector<std::string>& argv) {
    int secondary = -1;
    if (::openpty(&terminal_, &secondary, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "no terminal";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(secondary, STDERR_FILENO);
      ::close(terminal_);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(secondary);
  }
  ~RunWithProgress() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (terminal_ >= 0) ::close(terminal_);
  }

  // Reads the terminal until it shows `text`; false when the job ended first.
  bool waitForText(const std::string& text) {
    while (shown_.find(text) == std::string::npos) {
      char block[4096];
      const ssize_t n = ::read(terminal_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      shown_.append(block, static_cast<std::size_t>(n));
    }
    return true;
  }

  void signal(int signalNumber) { ::kill(pid_, signalNumber); }

  // Waits for the job to end, reading the terminal meanwhile so that it
  // never blocks on it; returns the exit status.
  int wait() {
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      struct pollfd terminal = {terminal_, POLLIN, 0};
      if (::poll(&terminal, 1, 5) > 0) {
        char block[4096];
        const ssize_t n = ::read(terminal_, block, sizeof block);
        if (n > 0) shown_.append(block, static_cast<std::size_t>(n));
      }
    }
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int terminal_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string shown_;
};

// Ctrl-C while the result rows are sorted in memory stops the sort's
// threads too: the job exits at once, not when the sort is done. The run
// left alone shows how long the phase lasts; the bound for the stopped run
// is a third of that: generous (the promise is a tenth of a second), and
// still far below a sort that runs to its end.
TEST(Reliability, SignalStopsTheInMemorySortAtOnce) {
  ScratchDir dir;
  writeFile(dir.path() / "in.txt", longSortInput());
  const std::vector<std::string> argv = {ZUNDERVIK_BINARY, "in.txt", "out.txt"};
  constexpr const char* kSortPhase = "writing the result";

  Clock::duration phaseLeftAlone;
  {
    RunWithProgress run(dir.path(), argv);
    ASSERT_TRUE(run.waitForText(kSortPhase));
    const Clock::time_point shown = Clock::now();
    ASSERT_EQ(run.wait(), 0);
    phaseLeftAlone = Clock::now() - shown;
  }
  ASSERT_GT(phaseLeftAlone, std::chrono::milliseconds(400))
      << "the sort is too short for this test to mean anything";
  fs::remove(dir.path() / "out.txt");

  RunWithProgress run(dir.path(), argv);
  ASSERT_TRUE(run.waitForText(kSortPhase));
  const Clock::time_point sent = Clock::now();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 128 + SIGINT);
  const Clock::duration toExit = Clock::now() - sent;
  // Measured against the phase itself, not a fixed time: a build under the
  // sanitizers stretches both (there, freeing the rows alone takes 0.4 s).
  // A sort that ran to its end would take nearly the whole phase.
  EXPECT_LT(toExit, phaseLeftAlone / 3)
      << "the phase lasts "
      << std::chrono::duration_cast<std::chrono::milliseconds>(phaseLeftAlone).count()
      << " ms when left alone";
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.txt"});
}

// A job whose last join, on a left input of 20 MB, runs on both workers:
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

// A signal while both workers of the last join merge stops them both: the
// job exits soon, its files removed. The trace goes to a pipe read at the
// test's pace, so the signal lands in the join (its first trace lines read)
// and may find a worker waiting on a full pipe. Measured against the rest
// of the job left alone from the same point.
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

  Clock::duration restLeftAlone;
  {
    std::string out;
    const Child child = startAndReachTheLastJoin(&out);
    const Clock::time_point reached = Clock::now();
    const auto result = finishProcess(child, out);
    ASSERT_EQ(result.status, 0) << result.err;
    restLeftAlone = Clock::now() - reached;
  }
  ASSERT_GT(restLeftAlone, std::chrono::milliseconds(400))
      << "the join is too short for this test to mean anything";
  fs::remove(dir.path() / "out.txt");

  std::string out;
  const Child child = startAndReachTheLastJoin(&out);
  ASSERT_NE(out.find(kLastJoinMerging), std::string::npos);
  const Clock::time_point sent = Clock::now();
  ::kill(child.pid, SIGINT);
  const auto result = finishProcess(child, out);
  const Clock::duration toExit = Clock::now() - sent;
  EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
  // Half, not a third as for the sort: on one worker as on two, a stopped
  // job takes about a third of the rest on a busy machine to drain the
  // pipe and remove its files; a join that ran on would take it all.
  EXPECT_LT(toExit, restLeftAlone / 2)
      << "the rest of the job lasts "
      << std::chrono::duration_cast<std::chrono::milliseconds>(restLeftAlone).count()
      << " ms when left alone";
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

}  // namespace
