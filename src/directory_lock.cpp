#include "directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "interrupt.h"
#include "job_error.h"
#include "posix_file.h"

namespace zundervik {

namespace {

// Errors that say no file can be made in the directory at all.
bool directoryRefusesFiles(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

[[noreturn]] void cannotOpen(const std::string& fileName, int err) {
  throw JobError{describeFileError("cannot make the lock file", fileName, err)};
}

[[noreturn]] void cannotLock(const std::string& fileName, int err) {
  throw JobError{describeFileError("cannot lock", fileName, err) +
                 " (without the lock, two jobs in this directory would share their work "
                 "files; run the job in a directory on a file system with locks)"};
}

// Closes a descriptor on the way out, unless it was taken.
class DescriptorGuard {
 public:
  explicit DescriptorGuard(int fd) : fd_(fd) {}
  ~DescriptorGuard() {
    if (fd_ >= 0) fileSystem().close(fd_);
  }
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  int take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

int DirectoryLock::openLockFile() {
  // A lock needs no more than a descriptor open for reading; the file is
  // never read or written. O_NONBLOCK: a FIFO put there must not hang the
  // open before it is refused.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    int fd = openRetrying(fileName_, kFlags | O_CREAT | O_EXCL);
    if (fd >= 0) {
      created_ = true;
      // Readable by all, whatever the umask, so that any user's job can
      // lock it. Only ever a file this job has just made.
      (void)fileSystem().fchmod(fd, 0644);
      return fd;
    }
    if (errno != EEXIST) return -1;
    created_ = false;
    // Looked at before it is opened, so that nothing but a lock file of a
    // job (a device, a FIFO) is ever opened; and again once open, in case
    // it was swapped in between.
    struct stat info;
    if (fileSystem().lstat(fileName_.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // the job that held it let it go
      return -1;
    }
    if (info.st_nlink == 0) continue;  // being removed by the job that held it
    refuseUnlessLockFile(info);
    fd = openRetrying(fileName_, kFlags);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    if (fileSystem().fstat(fd, &info) != 0) {
      const int err = errno;
      fileSystem().close(fd);
      errno = err;
      return -1;
    }
    if (info.st_nlink == 0) {  // removed just now
      fileSystem().close(fd);
      continue;
    }
    if (whyNotALockFile(info) != nullptr) {
      fileSystem().close(fd);
      refuseUnlessLockFile(info);
    }
    return fd;
  }
}

const char* DirectoryLock::whyNotALockFile(const struct stat& info) {
  if (const char* why = whyNotAPlainFile(info)) return why;
  // A job's lock file is never written to.
  if (info.st_size != 0) return "it is not empty, so no zundervik job made it";
  return nullptr;
}

void DirectoryLock::refuseUnlessLockFile(const struct stat& info) const {
  const char* why = whyNotALockFile(info);
  if (why == nullptr) return;
  throw JobError{"refusing to use the lock file " + fileName_ + ": " + why +
                 " (left untouched; remove it to run jobs in this directory)"};
}

bool DirectoryLock::isNamedLockFile(int fd) const {
  struct stat open, named;
  return fileSystem().fstat(fd, &open) == 0 &&
         fileSystem().lstat(fileName_.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void DirectoryLock::acquire(const std::function<void()>& onWait) {
  bool waited = false;
  while (fd_ < 0) {
    const int fd = openLockFile();
    if (fd < 0) {
      const int err = errno;
      // No file could be made there: then no job can make its work files
      // there either, and there is nothing to keep apart.
      struct stat info;
      if (directoryRefusesFiles(err) && fileSystem().lstat(fileName_.c_str(), &info) != 0)
        return;
      cannotOpen(fileName_, err);
    }
    // Until the lock is held the file is not this job's to remove, even one
    // it made: another job may have locked it first. So a signal that stops
    // the wait only closes the descriptor.
    DescriptorGuard open(fd);
    const int locked = lockWaiting(fd, onWait, &waited);
    if (locked != 0) {
      const int err = errno;
      if (created_) (void)fileSystem().unlink(fileName_.c_str());
      cannotLock(fileName_, err);
    }
    // The job before removed the file it held: lock the one there now.
    if (isNamedLockFile(fd)) fd_ = open.take();
  }
}

int DirectoryLock::lockWaiting(int fd, const std::function<void()>& onWait,
                               bool* waited) {
  // Tried again every few milliseconds instead of waited for in a blocking
  // flock(2): a signal that came just before such a call would go unseen,
  // and the job would wait on for the other one.
  constexpr long kRetryNanoseconds = 10'000'000;
  for (;;) {
    const int locked = fileSystem().lock(fd, LOCK_EX | LOCK_NB);
    if (locked == 0 || (errno != EWOULDBLOCK && errno != EINTR)) return locked;
    if (!*waited && onWait) onWait();
    *waited = true;
    stopIfSignalled();
    const struct timespec pause = {0, kRetryNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

void DirectoryLock::release() noexcept {
  if (fd_ < 0) return;
  // Removed while still held, so that a job waiting on this file sees it
  // is gone and takes the lock on the next one.
  if (isNamedLockFile(fd_)) (void)fileSystem().unlink(fileName_.c_str());
  fileSystem().close(fd_);  // closing the only descriptor lets the lock go
  fd_ = -1;
}

}  // namespace zundervik
