// Work shared out between the calling thread and threads of its own.
#ifndef ZUNDERVIK_ON_THREADS_H_
#define ZUNDERVIK_ON_THREADS_H_

#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "interrupt.h"

namespace zundervik {

// Runs work(0) .. work(count - 1) side by side, work(0) on the calling
// thread and each other on a thread of its own; where no thread can be
// had, the calling thread runs the rest after its own. `work` must not
// throw: a signal only makes it return early. Every thread is joined
// before it returns.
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

}  // namespace zundervik

#endif  // ZUNDERVIK_ON_THREADS_H_
