/*
 * Wraps the system calls on files in a FileSystem object and builds helpers on them that cope with
 * interrupted calls, partial writes and full pipes. The wrappers keep the system's convention of a
 * negative result with the reason in errno, so callers must read errno before another call changes
 * it. The object in use is reached through one atomic pointer shared by the whole process, which
 * setFileSystem() can swap. The reading and opening helpers call stopIfSignalled() when a signal
 * interrupts them, while writeAll() hands back an errno value for its caller to act on.
 */
#include "posix_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"
#include "job_limits.h"
#include "message_text.h"

namespace zundervik {

namespace {

FileSystem systemFileSystem;
// Never null, so fileSystem() can dereference it unchecked. It owns nothing: a replacement must
// outlive its use.
std::atomic<FileSystem*> current{&systemFileSystem};

}  // namespace

int FileSystem::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

ssize_t FileSystem::read(int fd, void* buffer, std::size_t size) {
  return ::read(fd, buffer, size);
}

ssize_t FileSystem::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int FileSystem::rename(const char* from, const char* to) { return std::rename(from, to); }

// Swaps the two names in one atomic step; both must exist, or the call fails and neither changes.
int FileSystem::exchange(const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

// The pattern is overwritten with the name chosen, so it must be writable memory and end in
// XXXXXX. The file is created and opened in one step, so no one else's file is opened by mistake.
int FileSystem::makeUnique(char* pattern, int flags) {
  return ::mkostemp(pattern, flags);
}

int FileSystem::lock(int fd, int operation) { return ::flock(fd, operation); }

int FileSystem::makeUniqueDirectory(char* pattern) {
  return ::mkdtemp(pattern) != nullptr ? 0 : -1;
}

int FileSystem::close(int fd) { return ::close(fd); }

int FileSystem::stat(const char* path, struct stat* info) { return ::stat(path, info); }

int FileSystem::lstat(const char* path, struct stat* info) { return ::lstat(path, info); }

int FileSystem::fstat(int fd, struct stat* info) { return ::fstat(fd, info); }

int FileSystem::unlink(const char* path) { return ::unlink(path); }

int FileSystem::rmdir(const char* path) { return ::rmdir(path); }

int FileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int FileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int FileSystem::fchown(int fd, uid_t owner, gid_t group) {
  return ::fchown(fd, owner, group);
}

int FileSystem::access(const char* path, int mode) { return ::access(path, mode); }

ssize_t FileSystem::readlink(const char* path, char* buffer, std::size_t size) {
  return ::readlink(path, buffer, size);
}

int FileSystem::fcntl(int fd, int command, int argument) {
  return ::fcntl(fd, command, argument);
}

int FileSystem::poll(struct pollfd* fds, nfds_t count, int timeoutMilliseconds) {
  return ::poll(fds, count, timeoutMilliseconds);
}

// Going through /proc gives a new open file description, where dup() would share the old one.
// Flags such as O_NONBLOCK then affect this descriptor alone, not other processes that hold the
// original.
int FileSystem::reopen(int fd, int flags) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::open(self.c_str(), flags);
}

ssize_t FileSystem::random(void* buffer, std::size_t size) {
  // Early after boot this fails with EAGAIN instead of waiting for the kernel to gather
  // randomness.
  return ::getrandom(buffer, size, GRND_NONBLOCK);
}

// Returns 1 for a mount root, 0 for another path and -1 when it cannot tell. The attribute counts
// only if the mask says that the kernel and file system report it; otherwise the path is compared
// with its parent.
int FileSystem::isMountRoot(const char* path) {
  struct statx info;
  if (::statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) == 0 &&
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
  }
  struct stat own, parent;
  if (::lstat(path, &own) != 0) return -1;
  if (::stat((std::string(path) + "/..").c_str(), &parent) != 0) return -1;
  // A device unlike the parent's means that a mount begins here. The same device and the same
  // inode means "/", whose ".." is itself.
  return own.st_dev != parent.st_dev || own.st_ino == parent.st_ino ? 1 : 0;
}

bool FileSystem::listDirectory(const char* path, std::vector<std::string>* names) {
  DIR* directory = ::opendir(path);
  if (directory == nullptr) return false;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(directory);
  return true;
}

FileSystem& fileSystem() { return *current.load(std::memory_order_acquire); }

void setFileSystem(FileSystem* replacement) {
  // Null brings back the system's own calls. The release pairs with the acquire in fileSystem(),
  // so a thread that sees the new pointer also sees the object fully built.
  current.store(replacement != nullptr ? replacement : &systemFileSystem,
                std::memory_order_release);
}

namespace {

// Waits until `fd` (with O_NONBLOCK) may take bytes again, looking for a
// stop signal every kStopLookMilliseconds. `full`: a write found no room
// right after the last wait said there was (a terminal with room for less
// than its next character takes): a short rest instead, so as not to spin.
// Returns 0, or EINTR once a stop signal has come, or the errno of poll.
int waitForRoom(FileSystem& files, int fd, bool full) {
  for (;;) {
    if (signalPending()) return EINTR;
    pollfd room{fd, POLLOUT, 0};
    // With no descriptors poll() is a plain sleep, and its result 0 then counts as done; in the
    // other case 0 means no room yet, and the loop looks for a signal and waits again.
    const int ready = full ? files.poll(nullptr, 0, kStopLookMilliseconds)
                           : files.poll(&room, 1, kStopLookMilliseconds);
    if (ready < 0 && errno != EINTR) return errno;
    // A positive result may also mean an error or a closed reader; the next write then reports it.
    if (ready > 0 || (full && ready == 0)) return signalPending() ? EINTR : 0;
  }
}

}  // namespace

// Returns 0 once all bytes are out, else an errno value. EINTR comes back only for a pending stop
// signal; other interruptions are retried. With 10 bytes of which a write takes 4, the next write
// starts at byte 4 with 6 left.
int writeAll(int fd, const char* data, std::size_t size) {
  FileSystem& files = fileSystem();
  // True while the last write found no room even after a wait. The first EAGAIN polls for room, a
  // second in a row rests instead, and any bytes taken reset it.
  bool waited = false;
  while (size > 0) {
    const ssize_t n = files.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        if (signalPending()) return EINTR;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (const int err = waitForRoom(files, fd, waited); err != 0) return err;
      waited = true;
      continue;
    }
    if (n == 0) return EIO;  // took nothing, and would take nothing again
    waited = false;
    data += n;
    size -= static_cast<std::size_t>(n);
    // Cut short: a signal came while it waited, or the rest waits for a
    // reader that may never read it.
    if (size > 0 && signalPending()) return EINTR;
  }
  return 0;
}

// Gives a second descriptor for a pipe or terminal whose writes do not block, so that writeAll()
// can look for signals while it waits. The caller closes it. The result is -1 where no twin
// applies, and the original is then still usable as it was.
int openNonBlockingTwin(int fd) {
  FileSystem& files = fileSystem();
  struct stat info;
  if (files.fstat(fd, &info) != 0) return -1;
  // Reopening another device may do what its open does (rewind a tape).
  if (!S_ISFIFO(info.st_mode) && !(S_ISCHR(info.st_mode) && ::isatty(fd) == 1)) return -1;
  const int flags = files.fcntl(fd, F_GETFL, 0);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || (flags & O_NONBLOCK) != 0)
    return -1;
  // O_NOCTTY keeps a reopened terminal from becoming the controlling terminal of the process.
  const int twin = files.reopen(fd, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (twin < 0) return -1;
  struct stat same;
  // Device and inode must match, or the bytes would go to something other than what `fd` names.
  if (files.fstat(twin, &same) != 0 || identityOfStat(same) != identityOfStat(info)) {
    files.close(twin);
    return -1;
  }
  return twin;
}

ssize_t readRetrying(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = fileSystem().read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
    // Returns when no stop is wanted, and the read is tried again.
    stopIfSignalled();
  }
}

// A file that cannot be opened gives the same empty text as an empty file. A read error ends the
// loop like the end of the file, and what was read so far is returned.
std::string readSmallFile(const std::string& path) {
  const int fd = openRetrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char block[4096];
  for (ssize_t n; (n = readRetrying(fd, block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(n));
  }
  fileSystem().close(fd);
  return text;
}

int openRetrying(const std::string& path, int flags) {
  for (;;) {
    // The mode matters only when `flags` create the file, and the umask narrows it. On failure
    // errno is left for the caller's message.
    const int fd = fileSystem().open(path.c_str(), flags, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
    stopIfSignalled();
  }
}

namespace {

// Descriptors open beyond the standard three (handed down by the parent).
std::size_t extraDescriptorsOpen() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Entries that are not wholly a number, such as "." and "..", are skipped, and so is the
    // descriptor that reads this listing. With 0, 1, 2 and 7 open and the listing on 3, the count
    // is 1.
    if (end != entry->d_name && *end == '\0' && fd > STDERR_FILENO &&
        fd != ::dirfd(fds)) {
      ++open;
    }
  }
  ::closedir(fds);
  return open;
}

}  // namespace

std::size_t openFilesAllowed() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  const auto limit = static_cast<std::size_t>(files.rlim_cur);
  const std::size_t taken = extraDescriptorsOpen() + descriptorsForTheSanitizers();
  // The standard three are not taken off: a limit of 1024 with 4 extra descriptors and none for
  // sanitizers gives 1020. The comparison comes first because an unsigned subtraction would wrap
  // to a huge number.
  return limit > taken ? limit - taken : 0;
}

std::size_t descriptorsForTheSanitizers() {
#ifdef ZUNDERVIK_SANITIZER_RUNTIME
  // The sort's threads, or the threads that fill its blocks and the one
  // that writes them, or the split's; the progress line, the two
  // background writers and the join's second worker.
  constexpr std::size_t kOtherThreads = 5;
  return 2 * (std::min(usableCores(), kMostSortThreads) + kOtherThreads);
#else
  return 0;
#endif
}

std::uint64_t fileSize(const std::string& path) {
  struct stat info;
  // Anything but a regular file counts as 0, since its st_size does not tell how many bytes can be
  // read; a missing file gives 0 too.
  if (fileSystem().stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

bool isRegularFile(int fd) {
  struct stat info;
  return fileSystem().fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

std::string describeFileError(std::string_view what, const std::string& file, int err) {
  std::string text(what);
  text += ' ';
  text += shownInMessage(file);
  text += ": ";
  text += std::strerror(err);
  return text;
}

// Were one of these left closed, the next file opened would take its number, and messages or
// output meant for the standard stream would land in that file. Going upwards keeps the lower
// numbers filled, so each open() lands on the gap being looked at.
void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

FileIdentity identityOfStat(const struct stat& info) {
  // Both are needed, as an inode number is unique only within its file system.
  return {info.st_dev, info.st_ino};
}

bool identityOf(const std::string& path, FileIdentity* identity) {
  struct stat info;
  if (fileSystem().stat(path.c_str(), &info) != 0) return false;
  *identity = identityOfStat(info);
  return true;
}

// Returns null for a plain file with exactly one link. A symbolic link shows up only in lstat()
// results, as stat() follows it; a link count of 0 comes from fstat() on a file already unlinked.
const char* whyNotAPlainFile(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(info.st_mode)) return "it is a directory";
  if (S_ISFIFO(info.st_mode)) return "it is a FIFO";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_nlink > 1) return "it has more than one hard link";
  if (info.st_nlink == 0) return "it was removed while it was opened";
  return nullptr;
}

bool sameExistingFile(const std::string& a, const std::string& b) {
  struct stat first, second;
  FileSystem& files = fileSystem();
  // A path that cannot be looked up equals nothing, not even itself. Links are followed, so two
  // names for one file compare equal.
  if (files.stat(a.c_str(), &first) != 0 || files.stat(b.c_str(), &second) != 0) {
    return false;
  }
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void removeIfPresent(const std::string& path) { (void)fileSystem().unlink(path.c_str()); }

void removeDirectoryIfEmpty(const std::string& path) {
  (void)fileSystem().rmdir(path.c_str());
}

// An empty result means that files can be made there; otherwise it is the reason, worded for a
// message.
std::string whyNotAWritableDirectory(const std::string& path) {
  struct stat info;
  if (fileSystem().stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "not a directory";
  // Making an entry needs both write and search permission on the directory.
  if (fileSystem().access(path.c_str(), W_OK | X_OK) != 0) {
    return errno == EROFS ? "read-only file system" : "this user cannot make files in it";
  }
  return "";
}

}  // namespace zundervik
