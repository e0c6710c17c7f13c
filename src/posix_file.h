// The system calls of the file layer, behind one seam that a test can
// replace to hand the layer a fault (a failed open, read, write, close,
// rename, stat, lock...), and the small file helpers built on them. No
// other file calls the file system directly.
#ifndef ZUNDERVIK_POSIX_FILE_H_
#define ZUNDERVIK_POSIX_FILE_H_

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zundervik {

// The calls that can fail in ways a job must handle. The default forwards
// to the system; each returns what the system call returns, with errno set
// on failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int rename(const char* from, const char* to);
  // renameat2(2) with RENAME_EXCHANGE: the two names trade what they name,
  // in one step. Fails (EINVAL, ENOSYS) where the file system cannot.
  virtual int exchange(const char* a, const char* b);
  // mkostemp(3): a new file from a name ending in XXXXXX.
  virtual int makeUnique(char* pattern, int flags);
  // flock(2).
  virtual int lock(int fd, int operation);
  // mkdtemp(3): a new directory, mode 0700, from a name ending in XXXXXX;
  // 0, or -1 with errno set.
  virtual int makeUniqueDirectory(char* pattern);
  virtual int close(int fd);
  virtual int stat(const char* path, struct stat* info);
  virtual int lstat(const char* path, struct stat* info);
  virtual int fstat(int fd, struct stat* info);
  virtual int unlink(const char* path);
  virtual int rmdir(const char* path);
  virtual int ftruncate(int fd, off_t length);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchown(int fd, uid_t owner, gid_t group);
  virtual int access(const char* path, int mode);
  virtual ssize_t readlink(const char* path, char* buffer, std::size_t size);
  // fcntl(2) with an int argument (or none).
  virtual int fcntl(int fd, int command, int argument);
  // poll(2).
  virtual int poll(struct pollfd* fds, nfds_t count, int timeoutMilliseconds);
  // A new descriptor, opened with `flags`, of the file, pipe or terminal
  // `fd` is open on (through /proc/self/fd): a description of its own,
  // whose flags the job may set; -1 with errno set when there is none.
  virtual int reopen(int fd, int flags);
  // The names in a directory, "." and ".." aside; false (errno set) when
  // it cannot be read.
  virtual bool listDirectory(const char* path, std::vector<std::string>* names);
  // Whether the directory `path` is where a file system is mounted (a
  // bind mount too), whose name no rename can take: statx(2)'s
  // STATX_ATTR_MOUNT_ROOT, or where the kernel does not tell, a device
  // other than its parent's. 1 or 0; -1 with errno set.
  virtual int isMountRoot(const char* path);
  // getrandom(2) without waiting for the pool: the random bytes of a job
  // (its hash key). Not a file call, but what a job does with it a test
  // may want to fix.
  virtual ssize_t random(void* buffer, std::size_t size);
};

// The file system in use.
FileSystem& fileSystem();
// Puts `replacement` in use (tests); nullptr goes back to the system's.
// The replacement must outlive its use, also by the background writer.
void setFileSystem(FileSystem* replacement);

// How long a write that waits for room (in a pipe, FIFO or terminal whose
// reader is slow or has stopped reading) waits at most before it looks for
// a signal that stops the job: one that came just before the wait, or to
// another thread, interrupts no wait of this one.
inline constexpr int kStopLookMilliseconds = 20;

// Writes all bytes, retrying short writes. Returns 0 or the errno of the
// failure; EINTR when a signal that stops the job has come and the write
// cannot go on at once: interrupted, cut short, or finding no room. The
// rest is not written then (a pipe nobody reads would hold the job for
// good). On a descriptor with O_NONBLOCK, it waits for room in poll(2),
// looking for the signal every kStopLookMilliseconds.
int writeAll(int fd, const char* data, std::size_t size);

// A descriptor with O_NONBLOCK of the FIFO, pipe or terminal `fd` is open
// on for writing, for writeAll(): a description of its own, so that the
// flags of one shared with other processes (standard output or error,
// inherited) stay as they are. -1 when fd is open on anything else (a
// regular file, whose writes always end; a socket; another device), when
// it has O_NONBLOCK already, or when none can be opened: fd itself is then
// written, and only a signal that interrupts its write stops it.
int openNonBlockingTwin(int fd);

// read(2) through the seam, tried again when a signal interrupts it
// (unless the signal asks the job to stop: then Interrupted is thrown).
// Returns what read(2) returns, with errno set on failure.
ssize_t readRetrying(int fd, void* buffer, std::size_t size);

// The whole of a small file (a /proc or cgroup file), through the seam;
// "" when it cannot be read.
std::string readSmallFile(const std::string& path);

// open(2) through the seam, tried again when a signal interrupts it
// (unless the signal asks the job to stop: then Interrupted is thrown).
// Returns the descriptor, or -1 with errno set.
int openRetrying(const std::string& path, int flags);

// How many files the process may have open (RLIMIT_NOFILE; SIZE_MAX when
// unlimited or unknown), less those it has open now beyond the standard
// three (handed down by its parent, they count against the limit too), and
// less descriptorsForTheSanitizers().
std::size_t openFilesAllowed();

// Descriptors left free for the sanitizers' runtime in a build with
// sanitizers (ZUNDERVIK_SANITIZER_RUNTIME), none in others. The
// undefined-behaviour sanitizer's check of an object's dynamic type (vptr),
// when it meets a type for the first time, reads the object's vtable
// through a pipe of its own: two descriptors, on every thread that checks
// at once. A job that opened every file the limit allows would leave it
// none: the pipe could not be made and the check would report an invalid
// vptr for a sound object (as at the end of each thread of a phase that
// ended while every file was open). So two a thread the job may run at once.
std::size_t descriptorsForTheSanitizers();

// The size of a regular file; 0 for anything else or nothing.
std::uint64_t fileSize(const std::string& path);

// True when the descriptor is open on a regular file.
bool isRegularFile(int fd);

// "<what> <file>: <strerror(err)>", the file name fit for a message.
std::string describeFileError(std::string_view what, const std::string& file, int err);

// Makes standard input, output and error that are closed refer to
// /dev/null, so that no file the job opens takes their place.
void openClosedStandardDescriptors();

// Identity of a file: device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identityOfStat(const struct stat& info);
// The file or directory at path, following symbolic links; false when there
// is none.
bool identityOf(const std::string& path, FileIdentity* identity);

// Why what `info` describes is not a file a job may take as one of its own
// work files ("it is a FIFO", ...), or nullptr when it is a regular file
// with one link.
const char* whyNotAPlainFile(const struct stat& info);

// True when both names exist and are the same file (same device and inode).
bool sameExistingFile(const std::string& a, const std::string& b);
// Removes a file; a file that is not there is no error.
void removeIfPresent(const std::string& path);
// Removes a directory if it is empty; anything else leaves it.
void removeDirectoryIfEmpty(const std::string& path);

// Why `path` cannot take new files (it does not exist, is no directory, or
// this user may not make files in it), or "" when it can.
std::string whyNotAWritableDirectory(const std::string& path);

}  // namespace zundervik

#endif  // ZUNDERVIK_POSIX_FILE_H_
