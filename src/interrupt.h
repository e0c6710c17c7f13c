// The signals that stop a job (SIGINT, SIGTERM, SIGHUP): a handler only
// notes the first one, and the job checks for it at points where it can
// stop cleanly.
#ifndef ZUNDERVIK_INTERRUPT_H_
#define ZUNDERVIK_INTERRUPT_H_

#include <signal.h>

#include <atomic>
#include <csignal>

namespace zundervik {

// Raised inside a job when a signal asks it to stop.
struct Interrupted {
  int signalNumber;
};

// The first handled signal that arrived, or 0. Atomic (and lock-free, so
// the handler may set it), as the job's helper threads read it too.
extern std::atomic<int> pendingSignal;
static_assert(std::atomic<int>::is_always_lock_free);

inline bool signalPending() { return pendingSignal.load(std::memory_order_relaxed) != 0; }

// Throws Interrupted when a handled signal has arrived.
inline void stopIfSignalled() {
  if (const int signalNumber = pendingSignal.load(std::memory_order_relaxed);
      signalNumber != 0) [[unlikely]]
    throw Interrupted{signalNumber};
}

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (without
// SA_RESTART, so that a blocked call returns and the job can look),
// ignores SIGPIPE (a failed write reports it) and SIGXFSZ (a write past the
// file size limit then fails with EFBIG, like a full disk).
//
// A signal that comes just after the job last looked, before a call that
// blocks (the open of a FIFO that waits for its other end, a read of a
// pipe, a write to a stalled terminal), interrupts nothing: the call would
// wait for good. So the first one also starts a timer that sends the job's
// thread SIGALRM (caught, without SA_RESTART) every 20 ms from then on,
// and every such call returns with EINTR within that time.
void installSignalHandlers();

// Forgets the signal that came (pendingSignal back to 0) and stops the
// timer it started: the next job in this process starts afresh (tests).
void forgetSignal();

// While it lives, the calling thread blocks the handled signals (and
// SIGXFSZ and SIGALRM); a thread started meanwhile inherits that mask, so
// that every such signal reaches the job's thread, where a blocked read or
// write then returns and the job stops.
class SignalsBlockedForNewThreads {
 public:
  SignalsBlockedForNewThreads();
  ~SignalsBlockedForNewThreads();
  SignalsBlockedForNewThreads(const SignalsBlockedForNewThreads&) = delete;
  SignalsBlockedForNewThreads& operator=(const SignalsBlockedForNewThreads&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_INTERRUPT_H_
