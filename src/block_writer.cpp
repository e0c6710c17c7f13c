#include "block_writer.h"

#include <algorithm>

#include "job_limits.h"
#include "posix_file.h"
#include "write_behind.h"

namespace zundervik {

BlockWriter::~BlockWriter() {
  if (twin_ >= 0) fileSystem().close(twin_);
}

void BlockWriter::reset(int fd, bool regularFile, bool behind, unsigned writer) {
  if (twin_ >= 0) fileSystem().close(twin_);
  twin_ = kTwinNotTried;
  fd_ = fd;
  regularFile_ = regularFile;
  behind_ = behind;
  writerNumber_ = writer;
  writer_ = nullptr;
  error_ = 0;
}

int BlockWriter::target() {
  // Opened at the first write, not before: the trace's writer is made
  // before main() has put anything on closed standard descriptors.
  if (twin_ == kTwinNotTried) twin_ = regularFile_ ? -1 : openNonBlockingTwin(fd_);
  return twin_ >= 0 ? twin_ : fd_;
}

int BlockWriter::writeNow(const char* data, std::size_t size) {
  return writeAll(target(), data, size);
}

int BlockWriter::send(ByteBuffer* block, bool last) {
  if (regularFile_ && behind_ && writer_ == nullptr && !last)
    writer_ = WriteBehind::instance(writerNumber_);
  if (writer_ != nullptr) {
    // The next block gets the room of this one, unless it grew for a long
    // line: that room is not kept.
    const std::size_t capacity = std::min(block->capacity(), kLargestKeptBlock);
    writer_->queue(fd_, block, &error_);
    block->reserve(capacity);
    return error_;
  }
  const int err = writeAll(target(), block->data(), block->size());
  block->clear();
  if (block->capacity() > kLargestKeptBlock) {
    *block = ByteBuffer();
    block->reserve(kLargestKeptBlock);
  }
  return err;
}

int BlockWriter::wait() {
  if (writer_ != nullptr) writer_->waitUntilWritten();
  return error_;
}

}  // namespace zundervik
