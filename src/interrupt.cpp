/*
 * Turns the first stop signal into a number the job polls, then keeps interrupting blocked calls.
 * The handler stores the number and arms a timer, which repeats until forgetSignal() disarms it.
 * Without the timer that installSignalHandlers() creates, signals are still noted but no nudges
 * follow.
 */
#include "interrupt.h"

#include <pthread.h>
#include <time.h>

namespace zundervik {

std::atomic<int> pendingSignal{0};

namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr long kNudgeEveryNanoseconds = 20'000'000;

// Sends SIGALRM, once started, to whichever thread does not block it: the
// job's thread.
timer_t nudgeTimer;
volatile std::sig_atomic_t haveNudgeTimer = 0;

void setNudges(long everyNanoseconds) {
  if (haveNudgeTimer == 0) return;
  struct itimerspec every {};
  every.it_interval.tv_nsec = everyNanoseconds;
  // Zero here disarms the timer, which is how setNudges(0) stops it.
  every.it_value.tv_nsec = everyNanoseconds;
  timer_settime(nudgeTimer, 0, &every, nullptr);  // async-signal-safe
}

extern "C" void rememberSignal(int signalNumber) {
  // A later signal neither replaces the first number nor restarts the timer's interval.
  if (pendingSignal != 0) return;
  pendingSignal = signalNumber;
  setNudges(kNudgeEveryNanoseconds);
}

// Its only work is to interrupt the call the thread is blocked in.
extern "C" void nudged(int) {}

}  // namespace

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = rememberSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signalNumber : kHandledSignals) sigaction(signalNumber, &action, nullptr);
  action.sa_handler = nudged;
  sigaction(SIGALRM, &action, nullptr);
  // A repeated call keeps the existing timer. SIGALRM already has its handler here; its default
  // action would end the process.
  if (haveNudgeTimer == 0) {
    struct sigevent nudge {};
    nudge.sigev_notify = SIGEV_SIGNAL;
    nudge.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &nudge, &nudgeTimer) == 0) haveNudgeTimer = 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void forgetSignal() {
  // Stopped before the clearing: in the other order, a signal arriving between would be noted but
  // lose its nudges.
  setNudges(0);
  pendingSignal = 0;
}

SignalsBlockedForNewThreads::SignalsBlockedForNewThreads() {
  sigset_t handled;
  sigemptyset(&handled);
  for (int signalNumber : kHandledSignals) sigaddset(&handled, signalNumber);
  sigaddset(&handled, SIGXFSZ);
  sigaddset(&handled, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &handled, &previous_);
}

SignalsBlockedForNewThreads::~SignalsBlockedForNewThreads() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace zundervik
