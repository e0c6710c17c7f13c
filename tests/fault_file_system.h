// A file system that hands the file layer the faults a test asks for, and
// keeps what the job writes to standard error.
#ifndef ZUNDERVIK_TESTS_FAULT_FILE_SYSTEM_H_
#define ZUNDERVIK_TESTS_FAULT_FILE_SYSTEM_H_

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "posix_file.h"

namespace zundervik::testing {

class FaultFileSystem : public FileSystem {
 public:
  // The name that stands for standard output in the faults below, and the
  // one for the new file an output is written to before it replaces it.
  static constexpr const char* kStandardOutput = "<standard output>";
  static constexpr const char* kNewOutput = "<new output>";

  // A path ending in "*" stands for every path that begins with the rest
  // (the numbered work files: "tmp_tovrenk_(run *").

  // open(path) fails with `err`.
  void failOpen(const std::string& path, int err);
  // Reads of the file fail with `err` once `afterBytes` were read.
  void failRead(const std::string& path, std::size_t afterBytes, int err);
  // Writes to the file fail with `err` once `afterBytes` were written.
  void failWrite(const std::string& path, std::size_t afterBytes, int err);
  // close(2) of the file closes it, then fails with `err`.
  void failClose(const std::string& path, int err);
  // A job that waits for the directory lock finds it held, and signal
  // `signalNumber` comes while it waits.
  void interruptLockWait(int signalNumber);
  // rename(from, ...) fails with `err`.
  void failRename(const std::string& from, int err);
  // No new file can be made beside the output (mkostemp fails with `err`).
  void failMakeUnique(int err);
  // Every flock(2) fails with `err`.
  void failLock(int err);
  // No directory for work files can be made (mkdtemp fails with `err`).
  void failMakeUniqueDirectory(int err);

  // What was written to standard error (it does not reach the real one).
  std::string standardError() const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int rename(const char* from, const char* to) override;
  int makeUnique(char* pattern, int flags) override;
  int lock(int fd, int operation) override;
  int makeUniqueDirectory(char* pattern) override;
  int close(int fd) override;
  // No second descriptor of standard output or error, nor of any other:
  // the faults and the capture above follow the descriptors written.
  int reopen(int fd, int flags) override;
  // The same bytes every time: a job's hash key, and with it which work
  // file a fault meets first, is the same on every run of a test.
  ssize_t random(void* buffer, std::size_t size) override;

 private:
  struct Fault {
    std::size_t afterBytes = 0;
    int err = 0;
  };
  // The fault set for `path`: under its name, or under a pattern.
  template <typename Value>
  static const Value* faultFor(const std::map<std::string, Value>& faults,
                               const std::string& path);
  // How many bytes may still pass on `fd` before `faults` says it fails:
  // SIZE_MAX when no fault is set; counts the bytes that pass.
  ssize_t limitFor(int fd, const std::map<std::string, Fault>& faults,
                   std::map<int, std::size_t>& done, std::size_t size);

  mutable std::mutex mutex_;
  std::map<std::string, int> openFaults_;
  std::map<std::string, Fault> readFaults_;
  std::map<std::string, Fault> writeFaults_;
  std::map<std::string, int> renameFaults_;
  int makeUniqueFault_ = 0;
  int lockFault_ = 0;
  int makeUniqueDirectoryFault_ = 0;
  int lockWaitSignal_ = 0;
  int lockTries_ = 0;
  std::map<std::string, int> closeFaults_;
  std::map<int, std::string> paths_;  // of the descriptors opened
  std::map<int, std::size_t> bytesRead_;
  std::map<int, std::size_t> bytesWritten_;
  std::string standardError_;
};

// The system's file system, noting the most entries that stood in the
// working directory whenever a file was created.
class CrowdWatch : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override;
  std::size_t most() const;

 private:
  mutable std::mutex mutex_;
  std::size_t most_ = 0;
};

// Puts a file system in use while it lives.
class FileSystemInUse {
 public:
  explicit FileSystemInUse(FileSystem* files) { setFileSystem(files); }
  ~FileSystemInUse() { setFileSystem(nullptr); }
  FileSystemInUse(const FileSystemInUse&) = delete;
  FileSystemInUse& operator=(const FileSystemInUse&) = delete;
};

}  // namespace zundervik::testing

#endif  // ZUNDERVIK_TESTS_FAULT_FILE_SYSTEM_H_
