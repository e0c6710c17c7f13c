// Work shared between threads: work(0) .. work(count - 1) side by side,
// every thread joined before the call returns.
#ifndef ZUNDERVIK_SIDE_BY_SIDE_H_
#define ZUNDERVIK_SIDE_BY_SIDE_H_

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "interrupt.h"

namespace zundervik {

// Runs work(0) .. work(count - 1) side by side, work(0) on the calling
// thread and each other on a thread of its own; where no thread can be
// had, the calling thread runs the rest after its own. `work` must not
// throw: a signal only makes it return early.
template <typename Work>
void onThreads(unsigned count, const Work& work) {
  std::vector<std::thread> helpers;
  helpers.reserve(count);  // so that only a thread's start can fail below
  unsigned started = 1;
  {
    SignalsBlockedForNewThreads signalsStayWithTheJob;
    try {
      for (; started < count; ++started)
        helpers.emplace_back([&work, started] { work(started); });
    } catch (const std::system_error&) {
      // No thread to be had: the rest runs here.
    } catch (const std::bad_alloc&) {
      // No room for a thread's state: likewise. (Thrown on, it would leave
      // the threads started so far running on `work` while `helpers` was
      // destroyed with them, which ends the process.)
    }
  }
  work(0);
  for (unsigned t = started; t < count; ++t) work(t);
  for (std::thread& helper : helpers) helper.join();
}

// onThreads for work that may throw (a JobError, no room) or stop at a
// signal: work(t, stop) looks at stop() now and then and returns when it
// is true, which it is once a signal came or another part threw. After
// all are back, the first exception is thrown on here, on the calling
// thread, or Interrupted when a signal came.
template <typename Work>
void onThreadsStoppingTogether(unsigned count, const Work& work) {
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex firstTaken;
  const auto stop = [&failed] {
    return failed.load(std::memory_order_relaxed) || signalPending();
  };
  onThreads(count, [&](unsigned t) {
    try {
      if (!stop()) work(t, stop);
    } catch (...) {
      std::lock_guard<std::mutex> lock(firstTaken);
      if (!first) first = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  });
  if (first) std::rethrow_exception(first);
  stopIfSignalled();
}

}  // namespace zundervik

#endif  // ZUNDERVIK_SIDE_BY_SIDE_H_
