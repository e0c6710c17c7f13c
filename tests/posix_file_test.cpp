// Writes to a pipe whose reader is slow or has stopped reading, and the
// open files a job counts on.
#include "posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "job_limits.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~Pipe() {
    closeReadEnd();
    ::close(writeEnd);
  }
  void closeReadEnd() {
    if (readEnd >= 0) ::close(readEnd);
    readEnd = -1;
  }
  bool full() const {
    struct pollfd room = {writeEnd, POLLOUT, 0};
    return ::poll(&room, 1, 0) == 0;
  }
  int readEnd = -1;
  int writeEnd = -1;
};

// writeAll of `size` bytes to fd on a thread of its own that blocks every
// signal, as a join worker does: no signal interrupts its write.
std::future<int> writeOnAThreadWithoutSignals(int fd, const std::string& bytes) {
  return std::async(std::launch::async, [fd, &bytes] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    return zundervik::writeAll(fd, bytes.data(), bytes.size());
  });
}

// The twin of a pipe's write end does not block, and the pipe's own
// description keeps its flags (standard output is shared with others).
TEST(NonBlockingTwin, OfAPipeOnlyAndLeavesItsFlags) {
  Pipe pipe;
  const int twin = zundervik::openNonBlockingTwin(pipe.writeEnd);
  ASSERT_GE(twin, 0);
  EXPECT_NE(::fcntl(twin, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(pipe.writeEnd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(zundervik::writeAll(twin, "ab", 2), 0);
  char read[2];
  ASSERT_EQ(::read(pipe.readEnd, read, 2), 2);
  EXPECT_EQ(std::string(read, 2), "ab");
  ::close(twin);

  zundervik::testing::ScratchDir dir;
  const std::string file = (dir.path() / "file").string();
  const int regular = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(regular, 0);
  EXPECT_EQ(zundervik::openNonBlockingTwin(regular), -1);  // its writes always end
  ::close(regular);
}

// A pipe nobody reads: once a stop signal has come, a write that waits for
// room gives up, in a thread that blocks the signals too, and whether the
// signal came before the write began or while it waited.
TEST(WriteAll, GivesUpOnAPipeNobodyReadsOnceAStopSignalHasCome) {
  for (bool signalFirst : {false, true}) {
    SCOPED_TRACE(signalFirst ? "signal before the write" : "signal while it waits");
    Pipe pipe;
    const int twin = zundervik::openNonBlockingTwin(pipe.writeEnd);
    ASSERT_GE(twin, 0);
    const std::string bytes(1 << 20, 'x');  // many times what the pipe holds
    if (signalFirst) zundervik::pendingSignal = SIGTERM;
    std::future<int> written = writeOnAThreadWithoutSignals(twin, bytes);
    if (!signalFirst) {
      EXPECT_TRUE(zundervik::testing::waitFor([&] { return pipe.full(); }));
      zundervik::pendingSignal = SIGTERM;
    }
    const bool ended = written.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the write went on waiting after the signal";
    if (!ended) pipe.closeReadEnd();  // its write then fails, and the thread ends
    EXPECT_EQ(written.get(), ended ? EINTR : EPIPE);
    zundervik::forgetSignal();
    ::close(twin);
  }
}

// A descriptor with O_NONBLOCK (standard output handed down so, or a twin)
// whose reader is slower than the writer: every byte arrives, in order.
TEST(WriteAll, WaitsForRoomWithoutASignal) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.writeEnd, F_SETFL, O_NONBLOCK), 0);
  std::string bytes(1 << 20, 'x');
  for (std::size_t i = 0; i < bytes.size(); i += 4093)
    bytes[i] = static_cast<char>('a' + i % 26);
  std::future<int> written = writeOnAThreadWithoutSignals(pipe.writeEnd, bytes);
  std::string got;
  char block[4096];
  while (got.size() < bytes.size()) {
    const ssize_t n = ::read(pipe.readEnd, block, sizeof block);
    if (n <= 0) {
      ADD_FAILURE() << "the pipe ended after " << got.size() << " bytes";
      pipe.closeReadEnd();  // the write then fails, and its thread ends
      break;
    }
    got.append(block, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(written.get(), 0);
  EXPECT_TRUE(got == bytes);
}

// A job may open every file openFilesAllowed() counts, and the sanitizers'
// runtime still finds the descriptors it needs. Here the files of a job at
// its limit are open, and then as many threads as fill the result's blocks
// start and end at once. Each thread's state is checked, when it is made
// and at the thread's end, as an object of a type met for the first time,
// which the undefined-behaviour sanitizer does through a pipe of its own
// (with no descriptor free it reports an invalid vptr and stops the
// process).
TEST(OpenFilesAllowed, LeaveTheSanitizersTheirDescriptors) {
#ifndef ZUNDERVIK_SANITIZER_RUNTIME
  GTEST_SKIP() << "a build without sanitizers has no runtime that opens files";
#endif
  EXPECT_EXIT(
      {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = zundervik::descriptorsForTheSanitizers() + 64;
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(2);
        // The job's files, the standard three among them.
        const std::size_t room = zundervik::openFilesAllowed();
        if (room < 3) ::_exit(3);
        for (std::size_t opened = 3; opened < room; ++opened) {
          if (::open("/dev/null", O_RDONLY) < 0) ::_exit(4);
        }
        const unsigned threads = zundervik::Limits{}.sortThreads + 1;
        std::latch together(threads);
        std::vector<std::thread> ending;
        for (unsigned t = 0; t < threads; ++t)
          ending.emplace_back([&together] { together.arrive_and_wait(); });
        for (std::thread& thread : ending) thread.join();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
