// Writes the blocks of one file: on the background writer for a regular
// file once it has filled a block (its writes always end), here and now
// for a pipe, a terminal or a device, whose writes may block for good. The
// trace and the output files both write through one.
#ifndef ZUNDERVIK_BLOCK_WRITER_H_
#define ZUNDERVIK_BLOCK_WRITER_H_

#include <atomic>

#include "byte_buffer.h"

namespace zundervik {

class WriteBehind;

class BlockWriter {
 public:
  BlockWriter() = default;
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Starts writing to `fd`; `regularFile` when its writes always end.
  void reset(int fd, bool regularFile);

  // Sends the bytes of *block on their way and leaves *block empty.
  // `last`: the file is about to be finished, so a file that never filled
  // a block is written without the thread. Returns 0, or the errno of a
  // failed write (of this block, or of one queued before).
  int send(ByteBuffer* block, bool last);

  // Returns once every block sent is written; then 0 or the first errno.
  int wait();

 private:
  int fd_ = -1;
  bool regularFile_ = false;
  WriteBehind* writer_ = nullptr;  // null: blocks are written here and now
  std::atomic<int> error_{0};
};

}  // namespace zundervik

#endif  // ZUNDERVIK_BLOCK_WRITER_H_
