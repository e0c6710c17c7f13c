// A file written through a large buffer, every failure a JobError.
#ifndef ZUNDERVIK_OUTPUT_FILE_H_
#define ZUNDERVIK_OUTPUT_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "block_writer.h"
#include "byte_buffer.h"
#include "job_limits.h"

namespace zundervik {

// How an OutputFile collects its bytes: blocks of `blockBytes`, written on
// the background writer when `behind` (and the file is a regular file), or
// here and now. Many files written side by side take small blocks written
// here and now, so that few bytes wait in memory.
struct OutputBuffering {
  std::size_t blockBytes = kOutputBlock;
  bool behind = true;
  // The background writer (WriteBehind::instance): the job's output has
  // one of its own, so that it and the temp files the split writes beside
  // it are written side by side.
  unsigned writer = 0;
};

// Writes a file through a large buffer; every failure throws JobError.
// Blocks for a regular file are written on a background thread; a failed
// write is then reported by a later call (at the latest by close()).
class OutputFile {
 public:
  enum class Mode { kTruncate, kAppend };
  using Buffering = OutputBuffering;

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens (creating it if needed); throws JobError when it cannot.
  void open(const std::string& path, Mode mode, Buffering buffering = {});
  // Takes over a descriptor open for writing; `path` names it in messages.
  void adopt(int fd, const std::string& path, Buffering buffering = {});
  bool isOpen() const { return fd_ >= 0; }
  void write(std::string_view text);
  void writeLine(std::string_view text) {
    if (buffer_.size() + text.size() < blockBytes_) {  // the usual case: no block is full
      buffer_.append(text);
      buffer_.push_back('\n');
      return;
    }
    write(text);
    write("\n");
  }
  // writeLine of first + second.
  void writeLine(std::string_view first, std::string_view second) {
    if (buffer_.size() + first.size() + second.size() < blockBytes_) {
      buffer_.appendLine({first, second});
      return;
    }
    write(first);
    writeLine(second);
  }
  // write() of a text of any length through the buffer: each block it
  // fills goes out as the buffer's do (to the background writer for a
  // regular file), never here and now in one write of the whole text.
  void writeThrough(std::string_view text);
  // write(text), but here and now on the calling thread, after what is
  // buffered, rather than through the buffer and the background writer: a
  // join worker's rows in its turn.
  void writeHere(std::string_view text);
  // Flushes and closes; throws JobError when either fails.
  void close();
  // Size of the file when it was opened (for kAppend: where new data starts).
  off_t initialSize() const { return initialSize_; }
  // Cuts the file back to initialSize() and closes it, ignoring errors.
  void rollBack();
  // Writes out what is buffered and makes the file's present size its
  // initialSize(), the part that rollBack() keeps. Throws JobError.
  void keepWritten();
  // While on, the bytes written out count as the progress of the phase.
  void countAsProgress(bool on) { countsProgress_ = on; }
  // Closes the file without writing what is still buffered; never throws.
  void discard() noexcept;
  const std::string& path() const { return path_; }

 private:
  // Writes out the buffer; `last` when the file is about to be closed.
  void flushBuffer(bool last = false);
  void throwIfWriteFailed(int err) const;

  int fd_ = -1;
  std::string path_;
  std::size_t blockBytes_ = kOutputBlock;
  ByteBuffer buffer_;
  off_t initialSize_ = 0;
  BlockWriter out_;
  bool countsProgress_ = false;
};

// Writes `text` as the whole of the file at `path` (made or emptied).
// Throws JobError.
void writeWholeFile(const std::string& path, std::string_view text);

}  // namespace zundervik

#endif  // ZUNDERVIK_OUTPUT_FILE_H_
