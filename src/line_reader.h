// Reads a file line by line, and splits file contents into lines.
#ifndef ZUNDERVIK_LINE_READER_H_
#define ZUNDERVIK_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job_error.h"

namespace zundervik {

// Reads a file line by line through a large buffer.
class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens the file; false with errno set when it cannot be opened. Reads
  // go `blockBytes` at a time (a long line grows the buffer).
  bool open(const std::string& path, std::size_t blockBytes);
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

  // Appends to *lines the whole lines that come next, each with its line
  // feed, as many as fit in `most` bytes together; returns how many. None
  // when the next line does not fit (readLine() then takes it), when no
  // line feed is left in the file, and for a reader that drops carriage
  // returns. A join worker reads a block of left rows so, and finds its
  // rows in it away from the reader. Throws as readLine() does.
  std::size_t readLines(std::string* lines, std::size_t most);

  // The longest line readLine() takes: a quarter of the memory the
  // process may use.
  static std::size_t maxLineBytes();

  // Reads up to `bytes` bytes of what follows the lines read so far into
  // `to`: the buffered bytes, or what one read gives (fewer from a pipe
  // that holds fewer); 0 at the end of the file. Throws JobError on a read
  // error, Interrupted when a signal asks the job to stop.
  std::size_t readSome(char* to, std::size_t bytes);
  // True when readSome() returns without waiting: bytes are buffered, the
  // file is a regular file, or a pipe or device has bytes (or its end)
  // ready.
  bool readsWithoutWaiting() const;
  // The bytes left after the lines read so far, or UINT64_MAX when the
  // file has no size (a pipe, a terminal, a device).
  std::uint64_t bytesLeft() const;
  // The error of line `line` being longer than `limit` (maxLineBytes()).
  JobError lineTooLong(long line, std::size_t limit) const;

  // Reads the whole rest of the file into *contents. Returns the number of
  // line feeds in it.
  std::size_t readAll(std::string* contents);

 private:
  bool fill();
  // Appends up to `bytes` bytes of the file to *contents, counting their
  // line feeds into *lineFeeds; returns how many (fewer only at the end
  // of the file).
  std::size_t appendFromFile(std::string* contents, std::size_t bytes,
                             std::size_t* lineFeeds);
  int fd_ = -1;
  std::uint64_t bytesRead_ = 0;  // from the file so far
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

// The lines of file contents that a line feed ends, as views into it; what
// follows the last line feed is no line (every row the join reads is so).
// On up to `threads` threads, each given `bytesPerThread` of the text at
// least: the text is cut at line ends into stretches, each thread counts
// the lines of its own and then makes their views in their places.
std::vector<std::string_view> terminatedLines(std::string_view contents,
                                              unsigned threads = 1,
                                              std::size_t bytesPerThread = 1 << 20);

// Opens a temp table or work file for reading; false when it is not
// there. Throws JobError when it is there but cannot be opened.
bool openIfPresent(LineReader& reader, const std::string& path);

}  // namespace zundervik

#endif  // ZUNDERVIK_LINE_READER_H_
