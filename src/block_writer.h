// Writes the blocks of one file: on the background writer for a regular
// file once it has filled a block (its writes always end), here and now
// for a pipe, a terminal or a device, whose writes may block for good:
// those go through a descriptor of their own with O_NONBLOCK where one can
// be had, so that a signal that stops the job ends a write that waits for
// room in any thread. The trace and the output files both write through
// one.
#ifndef ZUNDERVIK_BLOCK_WRITER_H_
#define ZUNDERVIK_BLOCK_WRITER_H_

#include <atomic>
#include <cstddef>

#include "byte_buffer.h"

namespace zundervik {

class WriteBehind;

class BlockWriter {
 public:
  BlockWriter() = default;
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Starts writing to `fd` (-1: to nothing); `regularFile` when its writes
  // always end, `behind` when its full blocks may then go to background
  // writer number `writer` (WriteBehind::instance).
  void reset(int fd, bool regularFile, bool behind = true, unsigned writer = 0);

  // Sends the bytes of *block on their way and leaves *block empty.
  // `last`: the file is about to be finished, so a file that never filled
  // a block is written without the thread. Returns 0, or the errno of a
  // failed write (of this block, or of one queued before).
  int send(ByteBuffer* block, bool last);

  // Returns once every block sent is written; then 0 or the first errno.
  int wait();

  // Writes the bytes here and now, after what was sent before has been
  // written (the caller waits for that): writeAll() of the descriptor in
  // use. Returns 0 or the errno.
  int writeNow(const char* data, std::size_t size);

 private:
  // The descriptor that writes go to: fd_, or its twin with O_NONBLOCK.
  int target();

  static constexpr int kTwinNotTried = -2;
  int fd_ = -1;
  int twin_ = kTwinNotTried;
  bool regularFile_ = false;
  bool behind_ = true;
  unsigned writerNumber_ = 0;
  WriteBehind* writer_ = nullptr;  // null: blocks are written here and now
  std::atomic<int> error_{0};
};

}  // namespace zundervik

#endif  // ZUNDERVIK_BLOCK_WRITER_H_
