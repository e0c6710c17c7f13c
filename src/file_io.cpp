#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "comma_fields.h"
#include "interrupt.h"
#include "memory_limit.h"
#include "message_text.h"
#include "progress.h"
#include "write_behind.h"

namespace zundervik {

namespace {

constexpr std::size_t kReadBlock = 1 << 18;
constexpr std::size_t kLongestRead = 1 << 24;  // one read(2) of a long line
constexpr std::size_t kWriteBlock = 1 << 18;   // the trace's block
// A trace block is written out at the end of the line that fills it.
constexpr std::size_t kLineRoom = 1 << 14;

// Writes all bytes, retrying short writes. Returns 0 or the errno of the
// failure; EINTR when a signal that stops the job interrupted the write (a
// write that blocks for good, on a pipe nobody reads, then gives up).
int writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR && !signalPending()) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// open(2), tried again when a signal interrupts it (unless the signal asks
// the job to stop). Returns the descriptor, or -1 with errno set.
int openRetrying(const std::string& path, int flags) {
  for (;;) {
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
    stopIfSignalled();
  }
}

std::size_t countLineFeeds(std::string_view text) { return countByte(text, '\n'); }

bool isRegularFile(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

struct Trace {
  ByteBuffer buffer;
  std::string* capture = nullptr;
  bool terminal = ::isatty(STDOUT_FILENO) == 1;
  // A trace redirected to a file goes to the background writer once it
  // fills a block; a short trace is written at the end, here.
  bool toFile = isRegularFile(STDOUT_FILENO);
  WriteBehind* writer = nullptr;
  std::atomic<int> writerError{0};
  bool lost = false;

  Trace() {
    // Short of memory at start-up, the buffer grows when it is used.
    try {
      reserveBlock();
    } catch (const std::bad_alloc&) {
    }
  }

  void writeOut(bool last = false) {
    if (buffer.empty()) return;
    if (capture != nullptr) {
      capture->append(buffer.view());
    } else if (!lost) {
      send(last);
    }
    buffer.clear();
  }

  // Called after a line feed: a terminal sees every line at once; a file
  // or pipe gets whole blocks.
  void endLine() {
    if ((terminal && capture == nullptr) || buffer.size() >= kWriteBlock) writeOut();
  }

  // Room for a block and the line that ends it, so that the buffer is not
  // reallocated (to twice its size) on the way.
  void reserveBlock() { buffer.reserve(kWriteBlock + kLineRoom); }

  void send(bool last) {
    if (toFile && writer == nullptr && !last) writer = WriteBehind::instance();
    if (writer != nullptr) {
      writer->queue(STDOUT_FILENO, &buffer, &writerError);
      reserveBlock();
      noticeFailure(writerError);
    } else {
      noticeFailure(writeAll(STDOUT_FILENO, buffer.data(), buffer.size()));
    }
  }

  // Writes out the rest and waits until all of it is written.
  void finish() {
    writeOut(true);
    if (writer == nullptr || lost) return;
    writer->waitUntilWritten();
    noticeFailure(writerError);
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

}  // namespace

void traceWrite(std::string_view text) { trace().buffer.append(text); }

void traceWriteNumber(long long value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  trace().buffer.append(std::string_view(digits, result.ptr - digits));
}

void traceEndLine() {
  Trace& t = trace();
  t.buffer.push_back('\n');
  t.endLine();
}

void traceWriteLine(std::initializer_list<std::string_view> parts) {
  Trace& t = trace();
  t.buffer.appendLine(parts);
  t.endLine();
}

void traceFlush() { trace().finish(); }

void traceCaptureInto(std::string* sink) {
  traceFlush();
  trace().capture = sink;
}

bool traceLost() { return trace().lost; }

void reportError(std::string_view message) {
  std::string line = "zundervik: error: ";
  line.append(message);
  line.push_back('\n');
  writeStandardErrorLine(line);
}

void reportWarning(std::string_view message) {
  std::string line = "zundervik: warning: ";
  line.append(message);
  line.push_back('\n');
  writeStandardErrorLine(line);
}

void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

std::string describeFileError(std::string_view what, const std::string& file, int err) {
  std::string text(what);
  text += ' ';
  text += shownInMessage(file);
  text += ": ";
  text += std::strerror(err);
  return text;
}

// ---- LineReader ----

LineReader::ReadBuffer::~ReadBuffer() { std::free(bytes_); }

void LineReader::ReadBuffer::resize(std::size_t bytes) {
  void* grown = std::realloc(bytes_, bytes);
  if (grown == nullptr) throw std::bad_alloc();
  bytes_ = static_cast<char*>(grown);
  size_ = bytes;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::open(const std::string& path) {
  path_ = path;
  fd_ = openRetrying(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat info;
  if (::fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    errno = EISDIR;
    return false;
  }
  buffer_.resize(kReadBlock);
  return true;
}

namespace {

std::size_t maxLineSetting = 0;  // 0: the default

}  // namespace

std::size_t LineReader::maxLineBytes() {
  if (maxLineSetting != 0) return maxLineSetting;
  // The line is held in the read buffer, which grows by doubling, and then
  // copied once or twice on its way to the files.
  static const std::size_t kDefault =
      std::max<std::size_t>(usableMemoryBytes() / 4, kReadBlock);
  return kDefault;
}

void LineReader::setMaxLineBytes(std::size_t bytes) { maxLineSetting = bytes; }

bool LineReader::fill() {
  if (eof_) return false;
  stopIfSignalled();  // an endless line or file is read block by block
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    // Keep the unread part; grow only when a single line fills the buffer.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      const std::size_t limit = maxLineBytes();
      if (buffer_.size() >= limit) {
        throw JobError{shownInMessage(path_) + ": line " + std::to_string(lineNumber_) +
                       " is longer than " + std::to_string(limit) + " bytes"};
      }
      buffer_.resize(std::min(buffer_.size() * 2, limit));
    }
  }
  for (;;) {
    // In pieces, so that a signal is seen between them on an endless line.
    const std::size_t room = std::min(buffer_.size() - end_, kLongestRead);
    ssize_t n = ::read(fd_, buffer_.data() + end_, room);
    if (n < 0) {
      if (errno == EINTR) {
        stopIfSignalled();
        continue;
      }
      throw JobError{describeFileError("cannot read", path_, errno)};
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    progressAdvance(static_cast<std::uint64_t>(n));
    return true;
  }
}

bool LineReader::readLine(std::string_view* line) {
  ++lineNumber_;
  std::size_t scanned = begin_;
  for (;;) {
    const char* start = buffer_.data() + scanned;
    const void* hit = std::memchr(start, '\n', end_ - scanned);
    if (hit != nullptr) {
      std::size_t newline = static_cast<const char*>(hit) - buffer_.data();
      std::size_t length = newline - begin_;
      if (dropCr_ && length > 0 && buffer_[newline - 1] == '\r') --length;
      *line = std::string_view(buffer_.data() + begin_, length);
      begin_ = newline + 1;
      return true;
    }
    std::size_t offset = end_ - begin_;
    if (!fill()) {
      // The end of the file: what is left is the last, unterminated line.
      carry_.assign(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      *line = carry_;
      return false;
    }
    scanned = begin_ + offset;
  }
}

std::size_t LineReader::readAll(std::string* contents) {
  contents->assign(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_;
  // One allocation of the right size instead of repeated growth.
  struct stat info;
  if (::fstat(fd_, &info) == 0 && info.st_size > 0) {
    contents->reserve(static_cast<std::size_t>(info.st_size) + kReadBlock);
  }
  // Line feeds are counted block by block while the block is still cached.
  std::size_t lineFeeds = countLineFeeds(*contents);
  for (;;) {
    std::size_t old = contents->size();
    contents->resize(old + kReadBlock);
    ssize_t n = ::read(fd_, contents->data() + old, kReadBlock);
    if (n < 0) {
      contents->resize(old);
      if (errno == EINTR) {
        stopIfSignalled();
        continue;
      }
      throw JobError{describeFileError("cannot read", path_, errno)};
    }
    contents->resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    progressAdvance(static_cast<std::uint64_t>(n));
    stopIfSignalled();
    lineFeeds += countLineFeeds(std::string_view(*contents).substr(old));
  }
  eof_ = true;
  return lineFeeds;
}

// ---- OutputFile ----

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  // A job that stops keeps what it had written so far; errors no longer
  // matter here.
  waitForWriter();
  (void)writeAll(fd_, buffer_.data(), buffer_.size());
  ::close(fd_);
}

void OutputFile::adopt(int fd, const std::string& path) {
  path_ = path;
  fd_ = fd;
  struct stat info;
  const bool known = ::fstat(fd_, &info) == 0;
  initialSize_ = known ? info.st_size : 0;
  regularFile_ = known && S_ISREG(info.st_mode);
  writer_ = nullptr;
  writerError_ = 0;
  buffer_.reserve(kBlock);
}

void OutputFile::open(const std::string& path, Mode mode, Links links) {
  path_ = path;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= mode == Mode::kAppend ? O_APPEND : O_TRUNC;
  if (links == Links::kRefuseSymlink) flags |= O_NOFOLLOW;
  fd_ = openRetrying(path, flags);
  if (fd_ < 0) {
    if (errno == ELOOP && links == Links::kRefuseSymlink) {
      throw JobError{"refusing to write " + shownInMessage(path) +
                     ": it is a symbolic link (left untouched)"};
    }
    throw JobError{describeFileError("cannot create", path, errno)};
  }
  // A write to a pipe or device may block for good; only regular files,
  // whose writes always end, go to the background writer.
  adopt(fd_, path);
}

void OutputFile::throwIfWriteFailed(int err) const {
  if (err == 0) return;
  if (err == EINTR) stopIfSignalled();
  throw JobError{describeFileError("cannot write", path_, err)};
}

void OutputFile::waitForWriter() const {
  if (writer_ != nullptr) writer_->waitUntilWritten();
}

void OutputFile::flushBuffer(bool last) {
  // A block is full: a long write (the result section, a large work file)
  // looks for a signal here.
  if (!last) stopIfSignalled();
  // A file that never fills a block is written without the thread.
  if (regularFile_ && writer_ == nullptr && !last) writer_ = WriteBehind::instance();
  if (writer_ != nullptr) {
    writer_->queue(fd_, &buffer_, &writerError_);
    buffer_.reserve(kBlock);
    throwIfWriteFailed(writerError_);
    return;
  }
  int err = writeAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  throwIfWriteFailed(err);
}

void OutputFile::write(std::string_view text) {
  if (buffer_.size() + text.size() > kBlock) {
    flushBuffer();
    if (text.size() > kBlock) {
      waitForWriter();  // keeps the file's bytes in order
      throwIfWriteFailed(writerError_);
      throwIfWriteFailed(writeAll(fd_, text.data(), text.size()));
      return;
    }
  }
  buffer_.append(text);
}

void OutputFile::close() {
  if (fd_ < 0) return;
  flushBuffer(true);
  waitForWriter();
  throwIfWriteFailed(writerError_);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    throw JobError{describeFileError("cannot write", path_, errno)};
  }
}

void OutputFile::keepWritten() {
  flushBuffer(true);
  waitForWriter();
  throwIfWriteFailed(writerError_);
  struct stat info;
  if (::fstat(fd_, &info) == 0) initialSize_ = info.st_size;
}

void OutputFile::discard() noexcept {
  if (fd_ < 0) return;
  buffer_.clear();
  waitForWriter();
  ::close(fd_);
  fd_ = -1;
}

void OutputFile::rollBack() {
  if (fd_ < 0) return;
  buffer_.clear();
  waitForWriter();
  (void)::ftruncate(fd_, initialSize_);
  ::close(fd_);
  fd_ = -1;
}

// ---- Names ----

bool sameExistingFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) {
    return false;
  }
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool isSymlink(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::vector<std::string_view> terminatedLines(std::string_view contents) {
  std::vector<std::string_view> lines;
  lines.reserve(countLineFeeds(contents));
  for (std::size_t start = 0;;) {
    const std::size_t newline = contents.find('\n', start);
    if (newline == std::string_view::npos) break;
    lines.push_back(contents.substr(start, newline - start));
    start = newline + 1;
  }
  return lines;
}

void removeIfPresent(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace zundervik
