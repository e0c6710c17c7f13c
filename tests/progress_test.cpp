#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using zundervik::progressText;
using zundervik::testing::readFile;
using zundervik::testing::ScratchDir;
using zundervik::testing::spawnPrepared;
using zundervik::testing::waitWithin;

TEST(ProgressText, Cases) {
  struct Case {
    const char* phase;
    std::uint64_t done, total;
    double seconds;
    const char* text;
  };
  const Case kCases[] = {
      {"splitting the input", 0, 0, 1.04, "zundervik: splitting the input, 1.0 s"},
      {"splitting the input", 2'500'000, 0, 3.0,
       "zundervik: splitting the input: 2.5 MB, 3.0 s"},
      {"joining R with S", 12'300'000, 27'000'000, 4.25,
       "zundervik: joining R with S:  45% (12.3 MB of 27.0 MB), 4.2 s"},
      {"joining R with S", 27'000'000, 27'000'000, 9.0,
       "zundervik: joining R with S: 100% (27.0 MB of 27.0 MB), 9.0 s"},
      // A file that grew while it was read: never past 100 %.
      {"joining R with S", 30'000'000, 27'000'000, 9.0,
       "zundervik: joining R with S: 100% (27.0 MB of 27.0 MB), 9.0 s"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(progressText(c.phase, c.done, c.total, c.seconds), c.text);
  }
}

// Where the job's standard error goes in a run.
enum class ErrorTo { kOwnTerminal, kPipe, kTraceTerminal };

struct JobRun {
  int status = -1;
  std::string err;  // what standard error received
};

// A job of about two seconds: its input comes from a pipe that the test
// feeds in two parts, with a pause between them. Standard output goes to a
// file, or to the terminal of standard error (kTraceTerminal).
JobRun runSlowJob(ErrorTo errorTo, bool interrupt = false) {
  ScratchDir dir;
  int feed[2], errPipe[2] = {-1, -1};
  int master = -1, slave = -1;
  EXPECT_EQ(::pipe(feed), 0);
  if (errorTo == ErrorTo::kPipe) {
    EXPECT_EQ(::pipe(errPipe), 0);
  } else {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  const int errWrite = errorTo == ErrorTo::kPipe ? errPipe[1] : slave;
  const std::string tracePath = (dir.path() / "trace.txt").string();
  const pid_t pid =
      spawnPrepared({ZUNDERVIK_BINARY, "/dev/stdin", "out.txt"}, dir.path(), [&] {
        ::setsid();
        ::dup2(feed[0], STDIN_FILENO);
        if (errorTo == ErrorTo::kTraceTerminal) {
          ::dup2(slave, STDOUT_FILENO);
        } else {
          const int trace = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          ::dup2(trace, STDOUT_FILENO);
        }
        ::dup2(errWrite, STDERR_FILENO);
        // Only the test may hold the pipe's write end, or the input never ends.
        for (int fd : {feed[0], feed[1], errPipe[0], errPipe[1], master, slave}) {
          if (fd > STDERR_FILENO) ::close(fd);
        }
      });
  ::close(feed[0]);
  ::close(errWrite);
  const int errRead = errorTo == ErrorTo::kPipe ? errPipe[0] : master;
  std::mutex receivedLock;
  std::string received;
  std::thread reader([&] {
    char block[4096];
    for (ssize_t n; (n = ::read(errRead, block, sizeof block)) > 0;) {
      const std::lock_guard<std::mutex> hold(receivedLock);
      received.append(block, n);
    }
  });
  const std::string first = "join(A, B)\nA(x int)\n1\n";
  const std::string second = "B(x int, y int)\n1,2\n";
  EXPECT_EQ(::write(feed[1], first.data(), first.size()),
            static_cast<ssize_t>(first.size()));
  if (errorTo == ErrorTo::kOwnTerminal) {
    // The job waits for the rest of its input with the line shown (after
    // its first second), however long a busy machine takes to get there.
    EXPECT_TRUE(zundervik::testing::waitFor([&] {
      const std::lock_guard<std::mutex> hold(receivedLock);
      return received.find("\rzundervik: splitting the input") != std::string::npos &&
             zundervik::testing::sleepsInCall(pid, 0);
    })) << "no progress line while the job waited for its input";
  } else {
    // Long enough for the line to show, were it drawn here.
    std::this_thread::sleep_for(1800ms);
  }
  if (interrupt) {
    EXPECT_EQ(::kill(pid, SIGINT), 0);
  } else {
    EXPECT_EQ(::write(feed[1], second.data(), second.size()),
              static_cast<ssize_t>(second.size()));
  }
  ::close(feed[1]);
  bool timedOut = false;
  JobRun run;
  run.status = waitWithin(pid, 30s, &timedOut);
  reader.join();
  ::close(errRead);
  if (interrupt) {
    EXPECT_TRUE(zundervik::testing::jobFilesLeft(dir.path()).empty());
  } else {
    EXPECT_EQ(readFile(dir.path() / "out.txt"),
              first + second + "\n\nresult(x int,y int)\n1,2\n");
  }
  run.err = received;
  return run;
}

TEST(ProgressLine, ShownOnATerminalAndErasedAtTheEnd) {
  const JobRun run = runSlowJob(ErrorTo::kOwnTerminal);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.rfind("\rzundervik: splitting the input", 0), 0u) << run.err;
  EXPECT_TRUE(std::regex_search(run.err, std::regex(", [0-9]+\\.[0-9] s"))) << run.err;
  const std::string erase = "\r\033[K";
  ASSERT_GE(run.err.size(), erase.size());
  EXPECT_EQ(run.err.substr(run.err.size() - erase.size()), erase) << run.err;
  EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
}

// A job stopped by a signal says at once that it is removing its files
// (here the temp file of A and the new output).
TEST(ProgressLine, StoppingJobSaysWhatItRemoves) {
  const JobRun run = runSlowJob(ErrorTo::kOwnTerminal, true);
  EXPECT_EQ(run.status, 128 + SIGINT);
  EXPECT_TRUE(std::regex_search(
      run.err, std::regex("\rzundervik: stopping: removing 2 files, [0-9]+\\.[0-9] s")))
      << run.err;
  EXPECT_NE(run.err.find("interrupted by signal 2"), std::string::npos) << run.err;
}

TEST(ProgressLine, NothingInAPipeOrOnTheTraceTerminal) {
  EXPECT_EQ(runSlowJob(ErrorTo::kPipe).err, "");
  const JobRun shared = runSlowJob(ErrorTo::kTraceTerminal);
  EXPECT_EQ(shared.err.find("zundervik: splitting"), std::string::npos) << shared.err;
  EXPECT_NE(shared.err.find("Normal EXIT"), std::string::npos) << shared.err;
}

}  // namespace
