#include "directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

int DirectoryLock::openLockFile() {
  // A lock needs no more than a descriptor open for reading; the file is
  // never read or written.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  for (;;) {
    fd = openRetrying(fileName_, kFlags | O_CREAT | O_EXCL);
    created_ = fd >= 0;
    if (fd >= 0 || errno != EEXIST) break;
    fd = openRetrying(fileName_, kFlags);
    // Gone in between: the job that held it has just let it go.
    if (fd >= 0 || errno != ENOENT) break;
  }
  if (fd < 0) return -1;
  struct stat info;
  if (fileSystem().fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    fileSystem().close(fd);
    errno = EINVAL;
    return -1;
  }
  // Readable by all, whatever the umask, so that any user's job can lock it.
  if (info.st_uid == ::geteuid()) (void)fileSystem().fchmod(fd, 0644);
  return fd;
}

bool DirectoryLock::lockFileStillNamed() const {
  struct stat open, named;
  return fileSystem().fstat(fd_, &open) == 0 &&
         fileSystem().lstat(fileName_.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void DirectoryLock::acquire(const std::function<void()>& onWait) {
  bool waited = false;
  while (fd_ < 0) {
    fd_ = openLockFile();
    if (fd_ < 0) {
      const int err = errno;
      // No file could be made there: then no job can make its work files
      // there either, and there is nothing to keep apart.
      struct stat info;
      if (directoryRefusesFiles(err) && fileSystem().lstat(fileName_.c_str(), &info) != 0)
        return;
      cannotOpen(fileName_, err);
    }
    int locked = fileSystem().lock(fd_, LOCK_EX | LOCK_NB);
    if (locked != 0 && errno == EWOULDBLOCK) {
      if (!waited && onWait) onWait();
      waited = true;
      do {
        locked = fileSystem().lock(fd_, LOCK_EX);
        if (locked != 0 && errno == EINTR) stopIfSignalled();
      } while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) {
      const int err = errno;
      if (created_) (void)fileSystem().unlink(fileName_.c_str());
      fileSystem().close(fd_);
      fd_ = -1;
      cannotLock(fileName_, err);
    }
    // The job before removed the file it held: lock the one there now.
    if (!lockFileStillNamed()) {
      fileSystem().close(fd_);
      fd_ = -1;
    }
  }
}

void DirectoryLock::release() noexcept {
  if (fd_ < 0) return;
  // Removed while still held, so that a job waiting on this file sees it
  // is gone and takes the lock on the next one.
  if (lockFileStillNamed()) (void)fileSystem().unlink(fileName_.c_str());
  fileSystem().close(fd_);  // closing the only descriptor lets the lock go
  fd_ = -1;
}

}  // namespace zundervik
