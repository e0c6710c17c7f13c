#include "block_writer.h"

#include <algorithm>

#include "job_limits.h"
#include "posix_file.h"
#include "write_behind.h"

namespace zundervik {

void BlockWriter::reset(int fd, bool regularFile) {
  fd_ = fd;
  regularFile_ = regularFile;
  writer_ = nullptr;
  error_ = 0;
}

int BlockWriter::send(ByteBuffer* block, bool last) {
  if (regularFile_ && writer_ == nullptr && !last) writer_ = WriteBehind::instance();
  if (writer_ != nullptr) {
    // The next block gets the room of this one, unless it grew for a long
    // line: that room is not kept.
    const std::size_t capacity = std::min(block->capacity(), kLargestKeptBlock);
    writer_->queue(fd_, block, &error_);
    block->reserve(capacity);
    return error_;
  }
  const int err = writeAll(fd_, block->data(), block->size());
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
