/*
 * A helper thread redraws one line on standard error from shared state, while job threads name
 * phases and add bytes. Bytes go through an atomic counter without the mutex; the phase, its
 * total, the drawn flag and the drawing are under the mutex, so a message and a redraw cannot
 * interleave. startProgress() comes first: a phase or bytes reported before it are dropped.
 * stopProgress() then ends and joins the thread.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "interrupt.h"
#include "posix_file.h"

namespace zundervik {

namespace {

using Clock = std::chrono::steady_clock;

// A job shorter than this shows nothing.
constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
constexpr char kEraseLine[] = "\r\033[K";

std::atomic<bool> reporting{false};
std::atomic<std::uint64_t> bytesDone{0};

struct Report {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread drawer;
  bool stopping = false;
  bool drawn = false;
  std::string phase;
  std::uint64_t total = 0;
  Clock::time_point started;
};

Report& report() {
  static Report* instance = new Report;  // outlives every thread that uses it
  return *instance;
}

// What cannot be shown is not shown. Standard error that nobody reads (a
// stalled terminal, a full pipe) holds the job only until a signal stops
// it, in whichever thread writes.
void writeRaw(std::string_view text) {
  // Opened at the first write and kept for the rest of the process; with -1, standard error itself
  // is written.
  static const int twin = openNonBlockingTwin(STDERR_FILENO);
  (void)writeAll(twin >= 0 ? twin : STDERR_FILENO, text.data(), text.size());
}

std::size_t terminalWidth() {
  winsize size{};
  // A width of 0 or 1 is refused because draw() takes one column off: 80 leaves at most 79 bytes
  // of text.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    return size.ws_col;
  return 80;
}

// Called with the mutex held.
void draw(Report& r) {
  const double seconds = std::chrono::duration<double>(Clock::now() - r.started).count();
  std::string text =
      progressText(r.phase, bytesDone.load(std::memory_order_relaxed), r.total, seconds);
  // One column short of the width, so the line never wraps.
  const std::size_t width = terminalWidth() - 1;
  if (text.size() > width) text.resize(width);
  writeRaw("\r" + text + "\033[K");
  r.drawn = true;
}

void drawUntilStopped() {
  Report& r = report();
  std::unique_lock<std::mutex> lock(r.mutex);
  while (!r.stopping) {
    // The wait gives up the mutex, which is held at all other times here. It has no predicate: a
    // spurious wake merely redraws early, and the loop tests stopping itself.
    r.wake.wait_for(lock, kRedrawEvery);
    if (!r.stopping && Clock::now() - r.started >= kQuietStart) draw(r);
  }
  if (r.drawn) writeRaw(kEraseLine);
  r.drawn = false;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

bool sameTerminal(int a, int b) {
  struct stat first, second;
  return fileSystem().fstat(a, &first) == 0 && fileSystem().fstat(b, &second) == 0 &&
         first.st_rdev == second.st_rdev;
}

}  // namespace

std::string progressText(std::string_view phase, std::uint64_t done, std::uint64_t total,
                         double seconds) {
  std::string text = "zundervik: ";
  text.append(phase);
  if (total > 0) {
    // The count may run past the announced total; the cap keeps the line at 100%. With 1500000 of
    // 4000000 bytes it reads 37% (1.5 MB of 4.0 MB), the division rounding down.
    if (done > total) done = total;
    char percent[16];
    std::snprintf(percent, sizeof percent, ": %3d%% (",
                  static_cast<int>(done * 100 / total));
    text += percent;
    text += megabytes(done) + " of " + megabytes(total) + ")";
  } else if (done > 0) {
    text += ": " + megabytes(done);
  }
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, ", %.1f s", seconds);
  text += elapsed;
  return text;
}

bool progressWanted(bool besideNoTrace) {
  return ::isatty(STDERR_FILENO) == 1 &&
         (besideNoTrace ||
          !(::isatty(STDOUT_FILENO) == 1 && sameTerminal(STDOUT_FILENO, STDERR_FILENO)));
}

void startProgress(bool besideNoTrace) {
  if (reporting.load() || !progressWanted(besideNoTrace)) return;
  Report& r = report();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.stopping = false;
    r.started = Clock::now();
  }
  try {
    SignalsBlockedForNewThreads blocked;
    r.drawer = std::thread(drawUntilStopped);
    // Set after the thread exists: if making it throws, this stays false and stopProgress() has
    // nothing to join.
    reporting.store(true);
  } catch (...) {
    // No thread, no report: the job itself goes on.
  }
}

void stopProgress() noexcept {
  if (!reporting.load()) return;
  Report& r = report();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.stopping = true;
  }
  // The drawer tests stopping and starts its wait under the mutex, so this wake cannot fall
  // between the two. The join has to come after the mutex is released, as the drawer needs it to
  // finish.
  r.wake.notify_all();
  r.drawer.join();
  reporting.store(false);
}

namespace {
std::atomic<PhaseObserver> phaseObserver{nullptr};
}  // namespace

void setPhaseObserver(PhaseObserver observer) { phaseObserver.store(observer); }

void progressPhase(std::string_view name, std::uint64_t totalBytes) {
  if (PhaseObserver observer = phaseObserver.load(std::memory_order_relaxed)) {
    observer(name, totalBytes);
  }
  if (!reporting.load(std::memory_order_relaxed)) return;
  Report& r = report();
  // Phase, total and count change under the mutex draw() runs with, so no line shows the new phase
  // with the old total.
  std::lock_guard<std::mutex> lock(r.mutex);
  r.phase.assign(name);
  r.total = totalBytes;
  bytesDone.store(0, std::memory_order_relaxed);
}

void progressShowNow(std::string_view phase) {
  if (!reporting.load(std::memory_order_relaxed)) return;
  Report& r = report();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.phase.assign(phase);
  r.total = 0;
  bytesDone.store(0, std::memory_order_relaxed);
  draw(r);
}

void progressAdvance(std::uint64_t bytes) {
  if (reporting.load(std::memory_order_relaxed)) {
    bytesDone.fetch_add(bytes, std::memory_order_relaxed);
  }
}

void writeStandardErrorLine(std::string_view line) {
  if (!reporting.load(std::memory_order_relaxed)) {
    writeRaw(line);
    return;
  }
  Report& r = report();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.drawn) writeRaw(kEraseLine);
  // The cursor has left the progress line, so another message must not erase before the next
  // draw().
  r.drawn = false;
  writeRaw(line);
}

}  // namespace zundervik
