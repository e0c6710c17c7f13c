/*
 * Keeps the first stop signal in pendingSignal, which the job polls through stopIfSignalled, and
 * lets a thread block these signals while it starts others.
 */
#include "interrupt.h"

#include <pthread.h>

namespace zundervik {

volatile std::sig_atomic_t pendingSignal = 0;

namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void rememberSignal(int signalNumber) {
  // A later signal does not replace the first, whose number exportJob adds to 128: SIGTERM, 15,
  // gives 143.
  if (pendingSignal == 0) pendingSignal = signalNumber;
}

}  // namespace

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = rememberSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signalNumber : kHandledSignals) sigaction(signalNumber, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

SignalsBlockedForNewThreads::SignalsBlockedForNewThreads() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int signalNumber : kHandledSignals) sigaddset(&handled, signalNumber);
  sigaddset(&handled, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &handled, &previous_);
}

SignalsBlockedForNewThreads::~SignalsBlockedForNewThreads() {
  // Restores the saved mask instead of unblocking, so signals blocked before stay blocked.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace zundervik
