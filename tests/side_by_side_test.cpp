#include "side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <vector>

#include "interrupt.h"

namespace {

using zundervik::onThreadsStoppingTogether;

// Each part runs once whatever the count; the first failure stops the
// others (each waits for it) and is thrown on the calling thread once all
// are back; a signal stops all of them and is thrown as Interrupted.
TEST(SideBySide, EveryPartRunsOnceAndAFailureOrSignalStopsThemAll) {
  for (unsigned count : {1u, 2u, 3u, 8u, 16u}) {
    std::vector<std::atomic<int>> runs(count);
    onThreadsStoppingTogether(count, [&](unsigned t, const auto&) { ++runs[t]; });
    for (unsigned t = 0; t < count; ++t) EXPECT_EQ(runs[t], 1) << count << ": " << t;

    // The first part fails; every other spins until told to stop (with
    // no thread to be had, they run after it here, or not at all): the call
    // returns, with the failure.
    try {
      onThreadsStoppingTogether(count, [&](unsigned t, const auto& stop) {
        if (t == 0) throw std::runtime_error("part 0 failed");
        while (!stop()) {
        }
      });
      ADD_FAILURE() << "no failure thrown on " << count;
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), "part 0 failed");
    }
    // Likewise at a signal.
    try {
      onThreadsStoppingTogether(count, [&](unsigned t, const auto& stop) {
        if (t == 0) zundervik::pendingSignal = SIGTERM;
        while (!stop()) {
        }
      });
      ADD_FAILURE() << "no signal seen on " << count;
    } catch (const zundervik::Interrupted& interrupted) {
      EXPECT_EQ(interrupted.signalNumber, SIGTERM);
    }
    zundervik::forgetSignal();
  }
}

}  // namespace
