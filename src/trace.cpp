#include "trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>

#include "block_writer.h"
#include "byte_buffer.h"
#include "interrupt.h"
#include "job_limits.h"
#include "posix_file.h"
#include "report.h"

namespace zundervik {

namespace {

struct Trace {
  ByteBuffer buffer;
  std::string* capture = nullptr;
  TraceTap* tap = nullptr;
  // Every line dropped as it ends (traceDiscard).
  bool discard = false;
  bool terminal = ::isatty(STDOUT_FILENO) == 1;
  // A trace redirected to a file goes to the background writer once it
  // fills a block; a short trace is written at the end, here.
  BlockWriter out;
  bool lost = false;

  Trace() {
    out.reset(STDOUT_FILENO, isRegularFile(STDOUT_FILENO));
    // Short of memory at start-up, the buffer grows when it is used.
    try {
      reserveBlock();
    } catch (const std::bad_alloc&) {
    }
  }

  void writeOut(bool last = false) {
    if (buffer.empty()) return;
    if (discard) {
      buffer.clear();
    } else if (capture != nullptr) {
      capture->append(buffer.view());
      buffer.clear();
    } else if (tap != nullptr) {
      tap->take(buffer.view());
      buffer.clear();
    } else if (!lost) {
      noticeFailure(out.send(&buffer, last));
    } else {
      buffer.clear();
    }
  }

  // Called after a line feed: a terminal sees every line at once; a file
  // or pipe gets whole blocks.
  void endLine() {
    if ((terminal && capture == nullptr && tap == nullptr) || discard ||
        buffer.size() >= kTraceBlock)
      writeOut();
  }

  // Room for a block and the line that ends it, so that the buffer is not
  // reallocated (to twice its size) on the way.
  void reserveBlock() { buffer.reserve(kTraceBlock + kTraceLineRoom); }

  // Writes out the rest and waits until all of it is written.
  void finish() {
    writeOut(true);
    if (lost) return;
    noticeFailure(out.wait());
  }

  void noticeFailure(int err) {
    if (err == 0 || lost) return;
    lost = true;
    // A signal broke off a write that was stuck; the job stops and says so.
    if (err == EINTR && signalPending()) return;
    reportError(describeFileError("cannot write", "standard output", err) +
                "; the rest of the trace is discarded");
  }
};

// Made before main() runs (nothing writes a trace line earlier), so that
// the hot path needs no check for a first use.
Trace traceState;

Trace& trace() { return traceState; }

// Where this thread's trace lines collect instead, or null: they go out.
thread_local ByteBuffer* collectedLines = nullptr;

}  // namespace

namespace {

// A text longer than a block goes out a block at a time, so that the
// buffer never holds it whole: a line of a long row would otherwise take
// its length once more, and the writer's queue as much again.
[[gnu::noinline, gnu::cold]] void appendInBlocks(Trace& t, std::string_view text) {
  while (!text.empty()) {
    if (t.buffer.size() >= kTraceBlock) t.writeOut();
    const std::size_t room = kTraceBlock - std::min(t.buffer.size(), kTraceBlock);
    const std::size_t taken = std::min(room, text.size());
    t.buffer.append(text.substr(0, taken));
    text.remove_prefix(taken);
  }
}

}  // namespace

void traceWrite(std::string_view text) {
  if (collectedLines != nullptr) [[unlikely]] {
    collectedLines->append(text);
    return;
  }
  Trace& t = trace();
  if (text.size() > kTraceBlock) [[unlikely]] {
    appendInBlocks(t, text);
    return;
  }
  t.buffer.append(text);
}

void traceWriteNumber(long long value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  const std::string_view text(digits, static_cast<std::size_t>(result.ptr - digits));
  if (collectedLines != nullptr) [[unlikely]] {
    collectedLines->append(text);
    return;
  }
  trace().buffer.append(text);
}

void traceEndLine() {
  if (collectedLines != nullptr) [[unlikely]] {
    collectedLines->push_back('\n');
    return;
  }
  Trace& t = trace();
  t.buffer.push_back('\n');
  t.endLine();
}

void traceWriteLine(std::initializer_list<std::string_view> parts) {
  if (collectedLines != nullptr) [[unlikely]] {
    collectedLines->appendLine(parts);
    return;
  }
  Trace& t = trace();
  std::size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  if (length > kTraceBlock) [[unlikely]] {
    for (std::string_view part : parts) appendInBlocks(t, part);
    t.buffer.push_back('\n');
  } else {
    t.buffer.appendLine(parts);
  }
  t.endLine();
}

void traceWriteLines(std::string_view lines) {
  if (lines.empty()) return;
  Trace& t = trace();
  if (lines.size() > kTraceBlock - std::min(t.buffer.size(), kTraceBlock)) {
    appendInBlocks(t, lines);
  } else {
    t.buffer.append(lines);
  }
  t.endLine();
}

void traceWriteLinesHere(std::string_view lines) {
  Trace& t = trace();
  if (lines.empty()) return;
  if (t.terminal || t.discard || t.capture != nullptr || t.tap != nullptr || t.lost) {
    traceWriteLines(lines);
    return;
  }
  t.writeOut();
  t.noticeFailure(t.out.wait());
  if (!t.lost) t.noticeFailure(t.out.writeNow(lines.data(), lines.size()));
}

ByteBuffer* traceCollectIn(ByteBuffer* lines) {
  ByteBuffer* previous = collectedLines;
  collectedLines = lines;
  return previous;
}

void traceFlush() { trace().finish(); }

std::string* traceCaptureInto(std::string* sink) {
  traceFlush();
  std::string* previous = trace().capture;
  trace().capture = sink;
  trace().discard = false;
  trace().tap = nullptr;
  return previous;
}

void traceTapInto(TraceTap* tap) {
  traceFlush();
  trace().capture = nullptr;
  trace().discard = false;
  trace().tap = tap;
}

void traceDiscard() {
  traceFlush();
  trace().capture = nullptr;
  trace().discard = true;
}

bool traceLost() { return trace().lost; }

void traceForgetLoss() { trace().lost = false; }

}  // namespace zundervik
