// The signals that stop a job, in this process.
#include "interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A signal that came just before a call that blocks (here: a read of a
// pipe nobody writes to) interrupts nothing by itself; the call returns
// all the same, with EINTR, for the job to look and stop.
TEST(Interrupt, ACallThatBlocksAfterTheSignalCameReturns) {
  zundervik::installSignalHandlers();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Ends the read, should nothing else, so that a fault does not hold the
  // test: the read then returns 0.
  std::mutex mutex;
  std::condition_variable readDone;
  bool done = false;
  std::thread guard;
  {
    zundervik::SignalsBlockedForNewThreads signalsStayHere;
    guard = std::thread([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!readDone.wait_for(lock, 30s, [&] { return done; })) {
        ::close(ends[1]);
        ends[1] = -1;
      }
    });
  }
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_EQ(zundervik::pendingSignal, SIGTERM);
  char byte;
  const ssize_t n = ::read(ends[0], &byte, 1);
  const int err = errno;
  zundervik::forgetSignal();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  readDone.notify_all();
  guard.join();
  EXPECT_EQ(n, -1) << "the read waited until the guard ended it";
  EXPECT_EQ(err, EINTR);
  ::close(ends[0]);
  if (ends[1] >= 0) ::close(ends[1]);
}

}  // namespace
