// The lock that keeps two jobs from working in one directory at once: their
// temp and work files have fixed names, so they would empty each other's.
#ifndef ZUNDERVIK_DIRECTORY_LOCK_H_
#define ZUNDERVIK_DIRECTORY_LOCK_H_

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>

namespace zundervik {

// The lock is taken on one lock file in the working directory, beside the
// work files. Every job takes it on that one file, whoever it runs as, so
// the lock holds also where the directory itself cannot be opened (a
// directory one may write but not read).
class DirectoryLock {
 public:
  // `fileName`: the lock file's name, in the working directory.
  explicit DirectoryLock(std::string fileName) : fileName_(std::move(fileName)) {}
  ~DirectoryLock() { release(); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock of the working directory, waiting while another job
  // holds it; `onWait` is called once when it has to wait. Anything but a
  // lock file that a job made under the lock file's name (a FIFO, a link,
  // a file with content or a second link) is refused with JobError and
  // left as it is. Where no file
  // can be made in the directory for good (permissions, a read-only file
  // system), no job can make its work files there either: the job goes on
  // without the lock. Throws JobError when the lock file cannot be made for
  // another reason or cannot be locked (a file system without locks);
  // Interrupted when a signal stops the wait.
  void acquire(const std::function<void()>& onWait);

  // True while this job holds the lock.
  bool held() const { return fd_ >= 0; }

  // Removes the lock file and lets the lock go, when this job holds it;
  // a job that never got the lock removes nothing. Never throws.
  void release() noexcept;

 private:
  // Opens the lock file, made if it is not there (created_ says so); -1
  // with errno set when it cannot be opened. Throws JobError, and opens
  // nothing, when something else is there.
  int openLockFile();
  // Why the thing `info` describes is not a lock file that a job made (a
  // regular, empty file with one link), or nullptr.
  static const char* whyNotALockFile(const struct stat& info);
  // Throws JobError when whyNotALockFile() has a reason.
  void refuseUnlessLockFile(const struct stat& info) const;
  // Locks the file open on fd, waiting while another job holds it; returns
  // 0, or -1 with errno set when it cannot be locked. Throws Interrupted
  // when a signal stops the wait.
  static int lockWaiting(int fd, const std::function<void()>& onWait, bool* waited);
  // True when the lock file under its name is the one open on fd: one that
  // the job before removed is locked in vain.
  bool isNamedLockFile(int fd) const;

  std::string fileName_;
  int fd_ = -1;
  bool created_ = false;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_DIRECTORY_LOCK_H_
