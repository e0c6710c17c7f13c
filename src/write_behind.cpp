#include "write_behind.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "job_limits.h"
#include "posix_file.h"

namespace zundervik {

WriteBehind* WriteBehind::instance(unsigned number) {
  // Each started on its first use: a job that writes one file at a time
  // never starts the second.
  static WriteBehind* const first = start();
  if (number == 0 || number >= kWriters) return first;
  static WriteBehind* const second = start();
  return second;
}

WriteBehind* WriteBehind::start() {
  auto* created = new WriteBehind;  // never freed: the thread uses it to the end
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);  // the new thread inherits the mask
  try {
    std::thread(&WriteBehind::run, created).detach();
  } catch (const std::exception&) {  // no thread, or no room for its state
    delete created;
    created = nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return created;
}

void WriteBehind::queue(int fd, ByteBuffer* block, std::atomic<int>* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  jobDone_.wait(lock, [this] { return jobs_.size() < kMaxQueuedBlocks; });
  ByteBuffer next;
  if (!spareBuffers_.empty()) {
    next = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
  }
  jobs_.push_back(Job{fd, std::move(*block), error});
  *block = std::move(next);
  lock.unlock();
  jobQueued_.notify_one();
}

void WriteBehind::waitUntilWritten() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue is not enough, since run() takes a block off before writing it.
  jobDone_.wait(lock, [this] { return jobs_.empty() && !writing_; });
}

void WriteBehind::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      jobQueued_.wait(lock, [this] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
      writing_ = true;
    }
    // Written without the mutex, so that callers can queue blocks meanwhile.
    if (int err = writeAll(job.fd, job.data.data(), job.data.size()); err != 0) {
      int none = 0;
      job.error->compare_exchange_strong(none, err);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job.data.clear();
      // A block grown for a long line is given back, not kept for later.
      if (job.data.capacity() <= kLargestKeptBlock) {
        spareBuffers_.push_back(std::move(job.data));
      }
      writing_ = false;
    }
    // queue() and waitUntilWritten() wait here for different conditions; waking just one thread
    // might pick one that cannot go on.
    jobDone_.notify_all();
  }
}

}  // namespace zundervik
