// The console trace on standard output: collected line by line and
// written at once on a terminal, in large blocks into a pipe or a file.
#ifndef ZUNDERVIK_TRACE_H_
#define ZUNDERVIK_TRACE_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace zundervik {

class ByteBuffer;

// Appends text to the current trace line.
void traceWrite(std::string_view text);
// Appends a decimal number to the current trace line.
void traceWriteNumber(long long value);
// Appends the parts to the current trace line and ends it, as traceWrite
// of each and traceEndLine would.
void traceWriteLine(std::initializer_list<std::string_view> parts);
// Ends the trace line. On a terminal the line is written at once;
// otherwise lines are collected and written in large blocks.
void traceEndLine();
// Writes out whatever trace is buffered.
void traceFlush();
// Sends the trace into *sink instead of standard output (nullptr: back to
// standard output), after what is buffered has gone where it was going.
// Returns the sink in use before. Used by tests and the fuzzer.
std::string* traceCaptureInto(std::string* sink);
// Where the trace goes instead of standard output, a block of it at a
// time (a block may end inside a line).
class TraceTap {
 public:
  virtual ~TraceTap() = default;
  virtual void take(std::string_view bytes) = 0;
};
// Sends the trace to *tap from now on (nullptr: back to standard output),
// after what is buffered has gone where it was going. zundervik-explain
// keeps the first lines of each step of the join from it.
void traceTapInto(TraceTap* tap);
// Drops every trace line from now on, as it ends, after what is buffered
// has gone where it was going; traceCaptureInto ends it. zundervik-export
// shows no trace, and keeps none: for many tables the trace holds the
// square of their columns.
void traceDiscard();
// Appends whole trace lines, as many as `lines` holds (a join worker's
// collected lines, handed over when its turn comes).
void traceWriteLines(std::string_view lines);

// traceWriteLines, but where the trace goes to a file or a pipe, written
// here and now on the calling thread, after what is buffered: a join
// worker's collected lines in its turn, without a copy into the buffer
// and without the background writer, which the other workers share.
void traceWriteLinesHere(std::string_view lines);

// Makes the trace lines the calling thread writes from now on collect in
// *lines instead of going out (nullptr: they go out again); returns the
// buffer in use before. A join worker whose turn to write has not come
// keeps its lines until it has. Other threads' lines go out as usual.
ByteBuffer* traceCollectIn(ByteBuffer* lines);

// True once a write to standard output has failed (e.g. a closed pipe);
// the rest of the trace is then discarded.
bool traceLost();
// Forgets a failed write to standard output, so that the next test of a
// lost trace starts afresh (tests).
void traceForgetLoss();

}  // namespace zundervik

#endif  // ZUNDERVIK_TRACE_H_
