/*
 * Stands in for the real file system in tests and makes chosen calls fail with a chosen errno. The
 * fail methods store faults under a path or a trailing-star pattern; they are not used up, so a
 * fault stays armed after it fires. Opening a file ties its descriptor to a path, and reads,
 * writes and closes find their fault through that tie. One mutex guards this shared state, and
 * calls without a fault pass to FileSystem. CrowdWatch is separate and injects nothing: it records
 * how full the working directory gets.
 */
#include "fault_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zundervik::testing {

void FaultFileSystem::failOpen(const std::string& path, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  openFaults_[path] = err;
}

void FaultFileSystem::failRead(const std::string& path, std::size_t afterBytes, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  readFaults_[path] = {afterBytes, err};
}

void FaultFileSystem::failWrite(const std::string& path, std::size_t afterBytes,
                                int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeFaults_[path] = {afterBytes, err};
}

void FaultFileSystem::failClose(const std::string& path, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  closeFaults_[path] = err;
}

void FaultFileSystem::interruptLockWait(int signalNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  lockWaitSignal_ = signalNumber;
}

// An exact key wins over patterns; among patterns the first match in map order wins, not the
// longest. With "a*" and "ab*" armed, "abc" gets the fault of "a*". The result points into the
// map, so callers read it while holding the mutex.
template <typename Value>
const Value* FaultFileSystem::faultFor(const std::map<std::string, Value>& faults,
                                       const std::string& path) {
  if (auto exact = faults.find(path); exact != faults.end()) return &exact->second;
  for (const auto& [pattern, value] : faults) {
    if (pattern.ends_with('*') &&
        path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) {
      return &value;
    }
  }
  return nullptr;
}

int FaultFileSystem::close(int fd) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto known = paths_.find(fd);
  const int* fault =
      known == paths_.end() ? nullptr : faultFor(closeFaults_, known->second);
  const int err = fault != nullptr ? *fault : 0;
  // Forget the descriptor before the real close: once that frees the number, another thread may
  // open a file under it, and a later erase would drop the new entry.
  if (known != paths_.end()) paths_.erase(known);
  lock.unlock();
  // The descriptor is really closed even when a fault is reported, so an injected failure leaks
  // nothing. errno is set afterwards because this call may change it.
  const int closed = FileSystem::close(fd);
  if (err == 0) return closed;
  errno = err;
  return -1;
}

void FaultFileSystem::failRename(const std::string& from, int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  renameFaults_[from] = err;
}

// Zero means no fault, so passing it disarms an earlier one.
void FaultFileSystem::failMakeUnique(int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  makeUniqueFault_ = err;
}

void FaultFileSystem::failLock(int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  lockFault_ = err;
}

void FaultFileSystem::failMakeUniqueDirectory(int err) {
  std::lock_guard<std::mutex> lock(mutex_);
  makeUniqueDirectoryFault_ = err;
}

int FaultFileSystem::makeUniqueDirectory(char* pattern) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (makeUniqueDirectoryFault_ != 0) {
      errno = makeUniqueDirectoryFault_;
      return -1;
    }
  }
  return FileSystem::makeUniqueDirectory(pattern);
}

int FaultFileSystem::lock(int fd, int operation) {
  int signalNumber = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (lockFault_ != 0) {
      errno = lockFault_;
      return -1;
    }
    signalNumber = lockWaitSignal_;
    if (signalNumber != 0 && (operation & LOCK_EX) != 0) ++lockTries_;
  }
  if (signalNumber != 0 && (operation & LOCK_EX) != 0) {
    // Another job holds it; the signal comes while the job waits, at its
    // second try or in a blocking call.
    std::unique_lock<std::mutex> guard(mutex_);
    // A non-blocking exclusive request first gets EWOULDBLOCK without a signal, and the signal
    // comes from the second try on. A blocking request gets it at once and returns EINTR.
    const bool waiting = (operation & LOCK_NB) == 0 || lockTries_ > 1;
    // The mutex is released first because raise runs a handler on this thread, and the handler
    // could call back into this object.
    guard.unlock();
    if (waiting) ::raise(signalNumber);
    errno = (operation & LOCK_NB) == 0 ? EINTR : EWOULDBLOCK;
    return -1;
  }
  return FileSystem::lock(fd, operation);
}

std::string FaultFileSystem::standardError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return standardError_;
}

int FaultFileSystem::open(const char* path, int flags, mode_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const int* fault = faultFor(openFaults_, path)) {
    errno = *fault;
    return -1;
  }
  const int fd = FileSystem::open(path, flags, mode);
  if (fd >= 0) {
    paths_[fd] = path;
    // The system reuses descriptor numbers, so the counts of an earlier file must not carry over.
    bytesRead_[fd] = bytesWritten_[fd] = 0;
  }
  return fd;
}

int FaultFileSystem::makeUnique(char* pattern, int flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (makeUniqueFault_ != 0) {
    errno = makeUniqueFault_;
    return -1;
  }
  const int fd = FileSystem::makeUnique(pattern, flags);
  if (fd >= 0) {
    // Faults for such a file are armed under kNewOutput, not under its generated name.
    paths_[fd] = kNewOutput;
    bytesRead_[fd] = bytesWritten_[fd] = 0;
  }
  return fd;
}

// Returns how many bytes may pass, or -1 with errno set. With afterBytes 10 and requests of 8, the
// answers are 8, 2, then -1. It counts bytes granted, not bytes moved, and needs the mutex held.
ssize_t FaultFileSystem::limitFor(int fd, const std::map<std::string, Fault>& faults,
                                  std::map<int, std::size_t>& done, std::size_t size) {
  std::string path = fd == STDOUT_FILENO ? kStandardOutput : "";
  if (auto known = paths_.find(fd); known != paths_.end() && fd > STDERR_FILENO) {
    path = known->second;
  }
  const Fault* fault = faultFor(faults, path);
  if (fault == nullptr) return static_cast<ssize_t>(size);
  const std::size_t sofar = done[fd];
  if (sofar >= fault->afterBytes) {
    errno = fault->err;
    return -1;
  }
  const std::size_t allowed = std::min(size, fault->afterBytes - sofar);
  done[fd] += allowed;
  return static_cast<ssize_t>(allowed);
}

// Gives the same bytes on every call, starting 11, 48, 85, so results that depend on them can be
// repeated.
ssize_t FaultFileSystem::random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>(i * 37 + 11);
  return static_cast<ssize_t>(size);
}

ssize_t FaultFileSystem::read(int fd, void* buffer, std::size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  const ssize_t allowed = limitFor(fd, readFaults_, bytesRead_, size);
  // Unlocked before the real read, which may block and would hold up other threads.
  lock.unlock();
  if (allowed < 0) return -1;
  return FileSystem::read(fd, buffer, static_cast<std::size_t>(allowed));
}

ssize_t FaultFileSystem::write(int fd, const void* data, std::size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Standard error is captured for standardError() and not passed on, and write faults do not
  // apply to it.
  if (fd == STDERR_FILENO) {
    standardError_.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
  }
  const ssize_t allowed = limitFor(fd, writeFaults_, bytesWritten_, size);
  lock.unlock();
  if (allowed < 0) return -1;
  // A fault that cuts a write short: the caller's retry then fails.
  return FileSystem::write(fd, data, static_cast<std::size_t>(allowed));
}

int FaultFileSystem::reopen(int, int) {
  errno = ENOTSUP;
  return -1;
}

int FaultFileSystem::rename(const char* from, const char* to) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::string name = from;
  // Maps a temporary name to the key makeUnique uses, so one name arms faults for writing and
  // renaming. Only the source is checked, not the target.
  if (name.find(".zundervik-out-") != std::string::npos) name = kNewOutput;
  if (const int* fault = faultFor(renameFaults_, name)) {
    errno = *fault;
    return -1;
  }
  lock.unlock();
  return FileSystem::rename(from, to);
}

int CrowdWatch::open(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    // Counted before the open, so the file about to be created is not included; a subdirectory
    // counts as one entry.
    std::size_t here = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("."))
      ++here;
    std::lock_guard<std::mutex> lock(mutex_);
    most_ = std::max(most_, here);
  }
  return FileSystem::open(path, flags, mode);
}

std::size_t CrowdWatch::most() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_;
}

}  // namespace zundervik::testing
