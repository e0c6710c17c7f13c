#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "interrupt.h"
#include "job_error.h"
#include "message_text.h"
#include "posix_file.h"
#include "progress.h"

namespace zundervik {

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  // A job that stops keeps what it had written so far; errors no longer
  // matter here.
  (void)out_.wait();
  (void)out_.writeNow(buffer_.data(), buffer_.size());
  out_.reset(-1, false);
  fileSystem().close(fd_);
}

void OutputFile::adopt(int fd, const std::string& path, Buffering buffering) {
  path_ = path;
  fd_ = fd;
  blockBytes_ = buffering.blockBytes;
  struct stat info;
  const bool known = fileSystem().fstat(fd_, &info) == 0;
  initialSize_ = known ? info.st_size : 0;
  // A write to a pipe or device may block for good; only regular files,
  // whose writes always end, go to the background writer.
  out_.reset(fd_, known && S_ISREG(info.st_mode), buffering.behind, buffering.writer);
  buffer_.reserve(blockBytes_);
}

void OutputFile::open(const std::string& path, Mode mode, Buffering buffering) {
  path_ = path;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= mode == Mode::kAppend ? O_APPEND : O_TRUNC;
  fd_ = openRetrying(path, flags);
  if (fd_ < 0) throw JobError{describeFileError("cannot create", path, errno)};
  adopt(fd_, path, buffering);
}

void OutputFile::throwIfWriteFailed(int err) const {
  if (err == 0) return;
  if (err == EINTR) stopIfSignalled();
  throw JobError{describeFileError("cannot write", path_, err)};
}

void OutputFile::flushBuffer(bool last) {
  // A block is full: a long write (the result section, a large work file)
  // looks for a signal here.
  if (!last) stopIfSignalled();
  if (countsProgress_) progressAdvance(buffer_.size());
  throwIfWriteFailed(out_.send(&buffer_, last));
}

void OutputFile::write(std::string_view text) {
  if (buffer_.size() + text.size() > blockBytes_) {
    flushBuffer();
    if (text.size() > blockBytes_) {
      if (countsProgress_) progressAdvance(text.size());
      throwIfWriteFailed(out_.wait());  // keeps the file's bytes in order
      throwIfWriteFailed(out_.writeNow(text.data(), text.size()));
      return;
    }
  }
  buffer_.append(text);
}

void OutputFile::writeThrough(std::string_view text) {
  while (!text.empty()) {
    if (buffer_.size() >= blockBytes_) flushBuffer();
    const std::size_t piece = std::min(blockBytes_ - buffer_.size(), text.size());
    buffer_.append(text.substr(0, piece));
    text.remove_prefix(piece);
  }
}

void OutputFile::writeHere(std::string_view text) {
  if (text.empty()) return;
  if (!buffer_.empty()) flushBuffer();
  if (countsProgress_) progressAdvance(text.size());
  throwIfWriteFailed(out_.wait());  // keeps the file's bytes in order
  throwIfWriteFailed(out_.writeNow(text.data(), text.size()));
}

void OutputFile::close() {
  if (fd_ < 0) return;
  flushBuffer(true);
  throwIfWriteFailed(out_.wait());
  int fd = fd_;
  fd_ = -1;
  out_.reset(-1, false);
  if (fileSystem().close(fd) != 0 && errno != EINTR) {
    throw JobError{describeFileError("cannot write", path_, errno)};
  }
}

void OutputFile::keepWritten() {
  flushBuffer(true);
  throwIfWriteFailed(out_.wait());
  struct stat info;
  if (fileSystem().fstat(fd_, &info) == 0) initialSize_ = info.st_size;
}

void OutputFile::discard() noexcept {
  if (fd_ < 0) return;
  buffer_.clear();
  (void)out_.wait();
  out_.reset(-1, false);
  fileSystem().close(fd_);
  fd_ = -1;
}

void OutputFile::rollBack() {
  if (fd_ < 0) return;
  buffer_.clear();
  (void)out_.wait();
  (void)fileSystem().ftruncate(fd_, initialSize_);
  out_.reset(-1, false);
  fileSystem().close(fd_);
  fd_ = -1;
}

void writeWholeFile(const std::string& path, std::string_view text) {
  OutputFile file;
  file.open(path, OutputFile::Mode::kTruncate);
  file.write(text);
  file.close();
}

}  // namespace zundervik
