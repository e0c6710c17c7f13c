#include "line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "comma_fields.h"
#include "interrupt.h"
#include "job_error.h"
#include "job_limits.h"
#include "memory_backing.h"
#include "memory_limit.h"
#include "message_text.h"
#include "posix_file.h"
#include "progress.h"
#include "side_by_side.h"

namespace zundervik {

namespace {

std::size_t countLineFeeds(std::string_view text) { return countByte(text, '\n'); }

}  // namespace

LineReader::ReadBuffer::~ReadBuffer() { std::free(bytes_); }

void LineReader::ReadBuffer::resize(std::size_t bytes) {
  void* grown = std::realloc(bytes_, bytes);
  if (grown == nullptr) throw std::bad_alloc();
  bytes_ = static_cast<char*>(grown);
  size_ = bytes;
}

LineReader::~LineReader() {
  if (fd_ >= 0) fileSystem().close(fd_);
}

bool LineReader::open(const std::string& path) { return open(path, kReadBlock); }

bool LineReader::open(const std::string& path, std::size_t blockBytes) {
  path_ = path;
  fd_ = openRetrying(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat info;
  if (fileSystem().fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode)) {
    fileSystem().close(fd_);
    fd_ = -1;
    errno = EISDIR;
    return false;
  }
  buffer_.resize(std::max<std::size_t>(blockBytes, 1));
  return true;
}

std::size_t LineReader::maxLineBytes() {
  // The line is held in the read buffer, which grows by doubling, and then
  // copied once or twice on its way to the files.
  static const std::size_t kDefault =
      std::max<std::size_t>(usableMemoryBytes() / 4, kReadBlock);
  return kDefault;
}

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
      if (buffer_.size() >= limit) throw lineTooLong(lineNumber_, limit);
      buffer_.resize(std::min(buffer_.size() * 2, limit));
    }
  }
  // In pieces, so that a signal is seen between them on an endless line.
  const std::size_t room = std::min(buffer_.size() - end_, kLongestRead);
  const ssize_t n = readRetrying(fd_, buffer_.data() + end_, room);
  if (n < 0) throw JobError{describeFileError("cannot read", path_, errno)};
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  bytesRead_ += static_cast<std::uint64_t>(n);
  progressAdvance(static_cast<std::uint64_t>(n));
  return true;
}

JobError LineReader::lineTooLong(long line, std::size_t limit) const {
  return JobError{shownInMessage(path_) + ":" + std::to_string(line) +
                  ": line longer than " + sizeInMiB(limit) +
                  ", a quarter of the memory this process may use (break the "
                  "line, or run where more memory is free)"};
}

std::size_t LineReader::readSome(char* to, std::size_t bytes) {
  if (begin_ < end_) {
    const std::size_t buffered = std::min(bytes, end_ - begin_);
    std::memcpy(to, buffer_.data() + begin_, buffered);
    begin_ += buffered;
    return buffered;
  }
  if (eof_ || bytes == 0) return 0;
  stopIfSignalled();
  // In pieces, so that a signal is seen between them on an endless input.
  const ssize_t n = readRetrying(fd_, to, std::min(bytes, kLongestRead));
  if (n < 0) throw JobError{describeFileError("cannot read", path_, errno)};
  if (n == 0) {
    eof_ = true;
    return 0;
  }
  bytesRead_ += static_cast<std::uint64_t>(n);
  progressAdvance(static_cast<std::uint64_t>(n));
  return static_cast<std::size_t>(n);
}

bool LineReader::readsWithoutWaiting() const {
  if (begin_ < end_ || eof_) return true;
  struct stat info;
  if (fileSystem().fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) return true;
  pollfd ready{fd_, POLLIN, 0};
  return fileSystem().poll(&ready, 1, 0) > 0;
}

std::uint64_t LineReader::bytesLeft() const {
  struct stat info;
  if (fileSystem().fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return UINT64_MAX;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t buffered = end_ - begin_;
  return size > bytesRead_ ? size - bytesRead_ + buffered : buffered;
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

std::size_t LineReader::readLines(std::string* lines, std::size_t most) {
  if (dropCr_) return 0;
  std::size_t taken = 0, count = 0;
  for (;;) {
    const std::size_t window = std::min(end_ - begin_, most - taken);
    const char* start = buffer_.data() + begin_;
    if (const void* last = memrchr(start, '\n', window)) {
      const std::size_t length = static_cast<const char*>(last) - start + 1;
      lines->append(start, length);
      count += countLineFeeds(std::string_view(start, length));
      begin_ += length;
      taken += length;
    }
    // The next line does not fit, or fills the buffer: readLine() takes
    // it. (Read on here, the buffer would grow for it.)
    if (end_ - begin_ >= most - taken || end_ - begin_ == buffer_.size()) break;
    if (!fill()) break;
  }
  lineNumber_ += static_cast<long>(count);
  return count;
}

std::size_t LineReader::readAll(std::string* contents) {
  contents->assign(buffer_.data() + begin_, end_ - begin_);
  begin_ = end_;
  std::size_t lineFeeds = countLineFeeds(*contents);
  // The rest of the file as its size has it, in one allocation of the
  // right size: room past its end would be zero-filled for nothing, each
  // fresh page of it a fault.
  struct stat info;
  if (fileSystem().fstat(fd_, &info) == 0 && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) > bytesRead_) {
    const std::size_t rest = static_cast<std::size_t>(info.st_size) - bytesRead_;
    contents->reserve(contents->size() + rest);
    adviseHugePages(contents->data(), contents->capacity());
    appendFromFile(contents, rest, &lineFeeds);
  }
  // The end of the file is where a read finds nothing; one that finds
  // more (the file grew) reads on a block at a time.
  char probe[4096];
  ssize_t n = readRetrying(fd_, probe, sizeof probe);
  if (n < 0) throw JobError{describeFileError("cannot read", path_, errno)};
  if (n > 0) {
    contents->append(probe, static_cast<std::size_t>(n));
    lineFeeds += countLineFeeds(std::string_view(probe, static_cast<std::size_t>(n)));
    while (appendFromFile(contents, kReadBlock, &lineFeeds) > 0) {
    }
  }
  eof_ = true;
  return lineFeeds;
}

std::size_t LineReader::appendFromFile(std::string* contents, std::size_t bytes,
                                       std::size_t* lineFeeds) {
  const std::size_t start = contents->size();
  contents->resize(start + bytes);  // zeroed: the bytes about to be read, no more
  std::size_t filled = start;
  while (filled < contents->size()) {
    const std::size_t piece = std::min(contents->size() - filled, kReadBlock);
    const ssize_t n = readRetrying(fd_, contents->data() + filled, piece);
    if (n < 0) {
      contents->resize(filled);
      throw JobError{describeFileError("cannot read", path_, errno)};
    }
    if (n == 0) break;
    // Line feeds are counted block by block while the block is still cached.
    *lineFeeds += countLineFeeds(std::string_view(contents->data() + filled, n));
    filled += static_cast<std::size_t>(n);
    bytesRead_ += static_cast<std::uint64_t>(n);
    progressAdvance(static_cast<std::uint64_t>(n));
    stopIfSignalled();
  }
  contents->resize(filled);
  return filled - start;
}

namespace {

// The views of the lines of `text` that a line feed ends, from `line` on.
void putLines(std::string_view text, std::string_view* line) {
  for (std::size_t start = 0;;) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) return;
    *line++ = text.substr(start, newline - start);
    start = newline + 1;
  }
}

}  // namespace

std::vector<std::string_view> terminatedLines(std::string_view contents, unsigned threads,
                                              std::size_t bytesPerThread) {
  const std::size_t most = contents.size() / std::max<std::size_t>(bytesPerThread, 1);
  threads =
      static_cast<unsigned>(std::clamp<std::size_t>(most, 1, std::max(threads, 1u)));
  // Stretch t is [cut[t], cut[t + 1]), each but the last ended by a line feed.
  std::vector<std::size_t> cut(threads + 1, contents.size());
  cut[0] = 0;
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t newline =
        contents.find('\n', std::max(cut[t - 1], contents.size() / threads * t));
    if (newline == std::string_view::npos) break;
    cut[t] = newline + 1;
  }
  const auto stretch = [&](unsigned t) {
    return contents.substr(cut[t], cut[t + 1] - cut[t]);
  };
  std::vector<std::size_t> first(threads + 1, 0);
  onThreads(threads, [&](unsigned t) { first[t + 1] = countLineFeeds(stretch(t)); });
  for (unsigned t = 0; t < threads; ++t) first[t + 1] += first[t];
  std::vector<std::string_view> lines;
  reserveOnHugePages(lines, first[threads]);
  lines.resize(first[threads]);
  onThreads(threads, [&](unsigned t) { putLines(stretch(t), lines.data() + first[t]); });
  return lines;
}

bool openIfPresent(LineReader& reader, const std::string& path) {
  if (reader.open(path)) return true;
  if (errno == ENOENT) return false;
  throw JobError{describeFileError("cannot open", path, errno)};
}

}  // namespace zundervik
