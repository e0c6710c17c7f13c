// Buffered console trace and file streams with checked errors.
#ifndef ZUNDERVIK_FILE_IO_H_
#define ZUNDERVIK_FILE_IO_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "byte_buffer.h"

namespace zundervik {

// Raised inside a job when it has to stop (a file that cannot be read or
// written); the message names the file and the reason.
struct JobError {
  std::string message;
};

// ---- Console trace (standard output) ----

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
// standard output). Used by tests and the fuzzer.
void traceCaptureInto(std::string* sink);
// True once a write to standard output has failed (e.g. a closed pipe);
// the rest of the trace is then discarded.
bool traceLost();

// Prints "zundervik: <message>" on standard error.
void reportError(std::string_view message);
void reportWarning(std::string_view message);

// Makes standard input, output and error that are closed refer to
// /dev/null, so that no file the job opens takes their place.
void openClosedStandardDescriptors();

// "<what> <file>: <strerror(err)>", the file name fit for a message.
std::string describeFileError(std::string_view what, const std::string& file, int err);

// ---- Files ----

// Reads a file line by line through a large buffer.
class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens the file; false with errno set when it cannot be opened.
  bool open(const std::string& path);
  // When set, a carriage return right before a line feed is dropped.
  void setDropCarriageReturn(bool drop) { dropCr_ = drop; }

  // Reads the next line, without its line feed, into *line (valid until
  // the next call). Returns true when a line feed ended the line, false
  // when the read met the end of the file (then *line holds what came
  // after the last line feed, maybe nothing). Throws JobError on a read
  // error and on a line longer than maxLineBytes(), Interrupted when a
  // signal asks the job to stop.
  bool readLine(std::string_view* line);

  // The longest line readLine() takes.
  static std::size_t maxLineBytes();
  // Sets it (tests); 0 goes back to the default, a share of the memory
  // that the process may use.
  static void setMaxLineBytes(std::size_t bytes);

  // Reads the whole rest of the file into *contents. Returns the number of
  // line feeds in it.
  std::size_t readAll(std::string* contents);

 private:
  bool fill();
  int fd_ = -1;
  std::string path_;
  bool dropCr_ = false;
  // The read buffer. Held in malloc'd memory, so that growing it for a
  // very long line remaps its pages instead of copying them.
  class ReadBuffer {
   public:
    ReadBuffer() = default;
    ~ReadBuffer();
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    // Keeps the first min(size(), bytes) bytes; throws std::bad_alloc.
    void resize(std::size_t bytes);
    char* data() { return bytes_; }
    const char* data() const { return bytes_; }
    std::size_t size() const { return size_; }
    char operator[](std::size_t i) const { return bytes_[i]; }

   private:
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
  };
  ReadBuffer buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  long lineNumber_ = 0;  // of the line being read
  std::string carry_;
};

class WriteBehind;

// Writes a file through a large buffer; every failure throws JobError.
// Blocks for a regular file are written on a background thread; a failed
// write is then reported by a later call (at the latest by close()).
class OutputFile {
 public:
  enum class Mode { kTruncate, kAppend };
  // kRefuseSymlink: the name must not be a symbolic link (work files).
  enum class Links { kFollow, kRefuseSymlink };

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens (creating it if needed); throws JobError when it cannot.
  void open(const std::string& path, Mode mode, Links links);
  // Takes over a descriptor open for writing; `path` names it in messages.
  void adopt(int fd, const std::string& path);
  bool isOpen() const { return fd_ >= 0; }
  void write(std::string_view text);
  void writeLine(std::string_view text) {
    if (buffer_.size() + text.size() < kBlock) {  // the usual case: no block is full
      buffer_.append(text);
      buffer_.push_back('\n');
      return;
    }
    write(text);
    write("\n");
  }
  // writeLine of first + second.
  void writeLine(std::string_view first, std::string_view second) {
    if (buffer_.size() + first.size() + second.size() < kBlock) {
      buffer_.appendLine({first, second});
      return;
    }
    write(first);
    writeLine(second);
  }
  // Flushes and closes; throws JobError when either fails.
  void close();
  // Size of the file when it was opened (for kAppend: where new data starts).
  off_t initialSize() const { return initialSize_; }
  // Cuts the file back to initialSize() and closes it, ignoring errors.
  void rollBack();
  // Writes out what is buffered and makes the file's present size its
  // initialSize(), the part that rollBack() keeps. Throws JobError.
  void keepWritten();
  // Closes the file without writing what is still buffered; never throws.
  void discard() noexcept;
  const std::string& path() const { return path_; }

 private:
  // Writes out the buffer; `last` when the file is about to be closed.
  void flushBuffer(bool last = false);
  void throwIfWriteFailed(int err) const;
  // Returns once this file's queued blocks are written.
  void waitForWriter() const;
  // Bytes collected before they are written out.
  static constexpr std::size_t kBlock = 1 << 18;

  int fd_ = -1;
  std::string path_;
  ByteBuffer buffer_;
  off_t initialSize_ = 0;
  bool regularFile_ = false;
  WriteBehind* writer_ = nullptr;  // null: blocks are written here and now
  std::atomic<int> writerError_{0};
};

// The lines of file contents that a line feed ends, as views into it; what
// follows the last line feed is no line (every row the join reads is so).
std::vector<std::string_view> terminatedLines(std::string_view contents);

// True when both names exist and are the same file (same device and inode).
bool sameExistingFile(const std::string& a, const std::string& b);
// True when the name exists and is a symbolic link.
bool isSymlink(const std::string& path);
// Removes a file; a file that is not there is no error.
void removeIfPresent(const std::string& path);

}  // namespace zundervik

#endif  // ZUNDERVIK_FILE_IO_H_
