#include "output_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "abandoned_files.h"
#include "file_names.h"
#include "file_paths.h"
#include "job_error.h"
#include "job_limits.h"
#include "posix_file.h"

namespace zundervik {

namespace {

// Link chains longer than this are left to open(2), which reports ELOOP.
constexpr int kMaxLinksFollowed = 40;

// The path with its last component's symbolic links followed.
std::string followLinks(std::string path) {
  for (int step = 0; step < kMaxLinksFollowed; ++step) {
    struct stat info;
    if (fileSystem().lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
      return path;
    std::vector<char> target(
        static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
    const ssize_t length =
        fileSystem().readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return path;
    std::string next(target.data(), static_cast<std::size_t>(length));
    if (next.empty()) return path;
    if (next.front() != '/') {
      const std::string directory = splitPath(path).directory;
      if (directory != ".") next.insert(0, directory + '/');
    }
    path = std::move(next);
  }
  return path;
}

// Errors that say the system is short of something now, not that the
// directory refuses new files.
bool isResourceError(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

bool mayReplaceInDirectory(mode_t directoryMode, uid_t directoryOwner, uid_t fileOwner,
                           uid_t user) {
  return (directoryMode & S_ISVTX) == 0 || user == 0 || user == fileOwner ||
         user == directoryOwner;
}

OutputTarget::~OutputTarget() { abandon(); }

void OutputTarget::resolve(const std::string& path) {
  path_ = path;
  // A loop of links names no file: replacing the last link by a new file
  // would break the loop behind the user's back.
  struct stat info;
  if (fileSystem().stat(path.c_str(), &info) != 0 && errno == ELOOP) {
    throw JobError{describeFileError("cannot write", path, ELOOP)};
  }
  PathParts parts = splitPath(followLinks(path));
  directory_ = std::move(parts.directory);
  name_ = std::move(parts.name);
}

std::string OutputTarget::finalPath() const { return pathIn(directory_, name_); }

namespace {

// The output's blocks go to a background writer of their own where the
// job may run on more than one core (on one, the two would only take
// turns).
OutputFile::Buffering ownWriter() {
  return {kOutputBlock, true, usableCores() > 1 ? 1u : 0u};
}

}  // namespace

void OutputTarget::open() {
  const std::string target = finalPath();
  struct stat old;
  const bool exists = fileSystem().stat(target.c_str(), &old) == 0;
  // A file the user may not write is not replaced behind his back: the
  // open in place reports it. One that the sticky bit keeps from being
  // replaced is written in place, so that the rename cannot fail at the end.
  struct stat directory;
  const bool replaceable =
      !name_.empty() &&
      (!exists || (S_ISREG(old.st_mode) && old.st_nlink == 1 &&
                   fileSystem().access(target.c_str(), W_OK) == 0 &&
                   fileSystem().stat(directory_.c_str(), &directory) == 0 &&
                   mayReplaceInDirectory(directory.st_mode, directory.st_uid, old.st_uid,
                                         ::geteuid())));
  if (replaceable) {
    std::vector<FileIdentity> kept = givenFiles_;
    if (exists) kept.push_back(identityOfStat(old));
    removeAbandonedNewOutputs(directory_, name_, kept);
    std::string pattern = (directory_ == "/" ? "" : directory_) + "/" +
                          uniqueNamePattern(FileType::kNewOutput);
    const int fd = fileSystem().makeUnique(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
      // Held until the file is renamed or removed, so that no later job
      // takes it for one a killed job left; on a descriptor of its own,
      // since the file is closed before it is renamed.
      (void)fileSystem().lock(fd, LOCK_EX | LOCK_NB);
      lockFd_ = fileSystem().fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (exists) {
        // The owner first: a change of owner clears the set-id bits.
        if (::geteuid() == 0) (void)fileSystem().fchown(fd, old.st_uid, old.st_gid);
        (void)fileSystem().fchmod(fd, old.st_mode & 07777);
      } else {
        (void)fileSystem().fchmod(fd, 0666 & ~currentUmask());
      }
      newPath_ = pattern;
      file_.adopt(fd, path_, ownWriter());
      return;
    }
    // Out of room, the job could not write its work files either: it
    // fails with the earlier output as it was.
    if (isResourceError(errno)) {
      throw JobError{describeFileError("cannot make a new file beside", path_, errno)};
    }
    // No file can be made beside it for good (permissions, a read-only
    // directory): the output is written in place.
  }
  file_.open(path_, OutputFile::Mode::kTruncate, ownWriter());
}

void OutputTarget::markKeptPart() {
  file_.keepWritten();
  marked_ = true;
}

void OutputTarget::finishWriting() { file_.close(); }

void OutputTarget::replaceOutput() {
  if (newPath_.empty()) return;
  const std::string target = finalPath();
  if (fileSystem().rename(newPath_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    abandon();
    throw JobError{describeFileError("cannot replace", path_, err)};
  }
  newPath_.clear();
  dropLock();
}

void OutputTarget::dropLock() noexcept {
  if (lockFd_ >= 0) fileSystem().close(lockFd_);
  lockFd_ = -1;
}

void OutputTarget::abandon() noexcept {
  if (!newPath_.empty()) {
    file_.discard();
    (void)fileSystem().unlink(newPath_.c_str());
    newPath_.clear();
    dropLock();
    return;
  }
  if (!file_.isOpen()) return;
  if (marked_) {
    file_.rollBack();
  } else {
    file_.discard();
  }
}

}  // namespace zundervik
