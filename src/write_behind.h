// Writes blocks of data to files on a background thread, in the order they
// were queued, so that the job's own thread builds the next block while the
// kernel copies the last one.
#ifndef ZUNDERVIK_WRITE_BEHIND_H_
#define ZUNDERVIK_WRITE_BEHIND_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "byte_buffer.h"

namespace zundervik {

class WriteBehind {
 public:
  // The process's writers: kWriters of them, each a thread, so that two
  // files written at once (the output and a temp file) are written side
  // by side. Writer `number` (below kWriters) is started on first use with
  // every signal blocked (signals stay with the job's thread). nullptr when
  // no thread can be started; callers then write themselves. It lives
  // until the process ends, so every caller waits for its blocks before it
  // closes a file.
  static constexpr unsigned kWriters = 2;
  static WriteBehind* instance(unsigned number = 0);

  // Hands the bytes of *block over for writing to `fd` and leaves an empty
  // buffer in *block. Waits while kMaxQueuedBlocks blocks are still unwritten.
  // When a write of this block fails, its errno goes to *error unless
  // *error already holds one; *error must outlive waitUntilWritten().
  void queue(int fd, ByteBuffer* block, std::atomic<int>* error);

  // Returns once every block queued so far is written (or has failed).
  void waitUntilWritten();

  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

 private:
  struct Job {
    int fd = -1;
    ByteBuffer data;
    std::atomic<int>* error = nullptr;
  };

  WriteBehind() = default;
  static WriteBehind* start();
  void run();

  std::mutex mutex_;
  std::condition_variable jobQueued_;
  std::condition_variable jobDone_;
  std::deque<Job> jobs_;
  bool writing_ = false;
  std::vector<ByteBuffer> spareBuffers_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_WRITE_BEHIND_H_
