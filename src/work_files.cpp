/*
 * Makes, renames and removes a job's files by their identity, not by name alone. protect() has to
 * come first, since claim() and create() compare names with what it recorded. create() enters each
 * file in made_; rename() moves the entry, and remove() and removeAll() delete only while the name
 * still leads to the recorded file. Spill names point into a locked directory once
 * makeSpillDirectory() has succeeded, otherwise into the working directory.
 */
#include "work_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "abandoned_files.h"
#include "file_paths.h"
#include "interrupt.h"
#include "job_error.h"
#include "message_text.h"
#include "posix_file.h"

namespace zundervik {

namespace {

const char* nameOf(FileKind kind) {
  return kind == FileKind::kTempFile ? "temp file" : "work file";
}

[[noreturn]] void refuse(std::string_view verb, const std::string& name,
                         const char* reason) {
  throw JobError{std::string(verb) + " " + shownInMessage(name) + ": " + reason +
                 " (left untouched)"};
}

// lstat does not follow links, so a symbolic link put under the name later counts as a different
// file, even when it points to the one made here.
bool sameIdentity(const std::string& name, const FileIdentity& expected) {
  struct stat info;
  return fileSystem().lstat(name.c_str(), &info) == 0 && identityOfStat(info) == expected;
}

}  // namespace

void WorkFiles::protect(const std::string& inputFile, const std::string& outputDirectory,
                        const std::string& outputName) {
  inputPath_ = inputFile;
  inputKnown_ = identityOf(inputFile, &input_);
  outputDirectoryKnown_ = identityOf(outputDirectory, &outputDirectory_);
  outputName_ = outputName;
  outputPath_ = pathIn(outputDirectory, outputName);
  streams_.clear();
  const std::pair<int, const char*> kStreams[] = {{STDOUT_FILENO, "standard output"},
                                                  {STDERR_FILENO, "standard error"}};
  for (const auto& [fd, streamName] : kStreams) {
    struct stat info;
    // Terminals and pipes are passed over: only a regular file could be emptied or removed under a
    // work file's name.
    if (fileSystem().fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      streams_.push_back({identityOfStat(info), streamName});
    }
  }
}

// The output is not among these: it may not exist yet, so it is known by directory and name
// instead of by identity.
std::vector<FileIdentity> WorkFiles::givenFiles() const {
  std::vector<FileIdentity> files;
  if (inputKnown_) files.push_back(input_);
  for (const StandardStream& stream : streams_) files.push_back(stream.identity);
  return files;
}

bool WorkFiles::isProtected(const FileIdentity& identity) const {
  return (inputKnown_ && identity == input_) ||
         std::any_of(streams_.begin(), streams_.end(),
                     [&](const StandardStream& s) { return s.identity == identity; });
}

void WorkFiles::refuseProtected(const std::string& name, FileKind kind) const {
  // Work files live in the working directory, so a name is the output when
  // the output's directory is this one and the names are equal.
  FileIdentity here;
  // Directories are compared by identity, not spelling. With output directory /data and name
  // out.csv, a job running in /data is refused out.csv even if that file does not exist yet.
  if (outputDirectoryKnown_ && name == outputName_ && identityOf(".", &here) &&
      here == outputDirectory_) {
    throw JobError{std::string(nameOf(kind)) + " " + shownInMessage(name) +
                   " is the output file " + shownInMessage(outputPath_) +
                   " itself; it was left untouched"};
  }
  FileIdentity there;
  // A name with no identity to compare cannot be matched to the input or a stream, so it passes.
  if (!identityOf(name, &there)) return;
  if (inputKnown_ && there == input_) {
    throw JobError{std::string(nameOf(kind)) + " " + shownInMessage(name) +
                   " is the input file " + shownInMessage(inputPath_) +
                   " itself; it was left untouched"};
  }
  for (const StandardStream& stream : streams_) {
    if (there != stream.identity) continue;
    throw JobError{std::string(nameOf(kind)) + " " + shownInMessage(name) +
                   " is the file " + stream.name +
                   " goes to; it was left untouched (send " + stream.name +
                   " to another file)"};
  }
}

void WorkFiles::claim(const std::string& name, FileKind kind) {
  refuseProtected(name, kind);
  struct stat info;
  if (fileSystem().lstat(name.c_str(), &info) != 0) return;  // nothing there
  if (const char* reason = whyNotAPlainFile(info)) {
    refuse(std::string("refusing to use ") + nameOf(kind), name, reason);
  }
  removeIfPresent(name);
}

// Only gives up the lock. Files and the directory stay on disk unless removeAll() ran before; that
// call also sets the descriptor to -1, so it is not closed twice.
WorkFiles::~WorkFiles() {
  if (spillDirectoryLock_ >= 0) fileSystem().close(spillDirectoryLock_);
}

int WorkFiles::makeSpillDirectory(const std::string& parent) {
  // The sweep runs before the new directory exists, so it cannot meet this job's own directory
  // while that is still unlocked.
  removeAbandonedJobDirectories(parent);
  std::string path = pathIn(parent, uniqueNamePattern(FileType::kJobDirectory));
  if (fileSystem().makeUniqueDirectory(path.data()) != 0) return errno;
  // Held locked while the job lives, so that no other job takes it for one
  // that a killed job left. Where the file system has no locks, no job can
  // take any for abandoned either.
  const int fd = fileSystem().open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    // Saved first, because removing the directory may change errno.
    const int err = errno;
    removeDirectoryIfEmpty(path);
    return err;
  }
  (void)fileSystem().lock(fd, LOCK_EX | LOCK_NB);
  // Recorded only after every step that can fail, so after an error newSpillName() still gives
  // names in the working directory.
  spillDirectoryLock_ = fd;
  spillDirectory_ = std::move(path);
  return 0;
}

std::string WorkFiles::newSpillName(FileType type, std::string_view detail) {
  // Raised before use, so the first name gets number 1. A number is spent even if the file is
  // never created.
  const std::string name = spillFileName(type, ++spillFilesNamed_, detail);
  return spillDirectory_.empty() ? name : pathIn(spillDirectory_, name);
}

void WorkFiles::removeStaleSpillFiles() {
  std::vector<std::string> names;
  if (!fileSystem().listDirectory(".", &names)) return;
  std::vector<std::string> stale;
  for (const std::string& name : names) {
    const std::optional<FileType> type = parseFileName(name);
    if (!type || leftOverOf(*type) != LeftOver::kRemovedByNextJob) continue;
    struct stat info;
    if (fileSystem().lstat(name.c_str(), &info) != 0 ||
        whyNotAPlainFile(info) != nullptr) {
      continue;
    }
    if (isProtected(identityOfStat(info))) continue;  // never the input or a stream
    stale.push_back(name);
  }
  for (const std::string& name : stale) removeIfPresent(name);
}

int WorkFiles::create(const std::string& name, FileKind kind) {
  refuseProtected(name, kind);
  // No O_TRUNC: what is there is looked at before it is emptied. O_NONBLOCK
  // keeps a FIFO from blocking the open; it is refused right after.
  int fd;
  do {
    fd = fileSystem().open(
        name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR && !signalPending());
  if (fd < 0) {
    const int err = errno;
    struct stat info;
    // The open also fails for a symbolic link (O_NOFOLLOW) or a FIFO without a reader
    // (O_NONBLOCK). Looking at the name gives the real reason instead of a bare errno.
    if (fileSystem().lstat(name.c_str(), &info) == 0) {
      if (const char* reason = whyNotAPlainFile(info))
        refuse("refusing to write", name, reason);
    }
    if (err == EINTR) stopIfSignalled();
    throw JobError{describeFileError("cannot create", name, err)};
  }
  struct stat info;
  // Asks the descriptor, not the name, so the file checked, emptied and registered is the one
  // opened, even if the name changes meanwhile.
  if (fileSystem().fstat(fd, &info) != 0) {
    const int err = errno;
    fileSystem().close(fd);
    throw JobError{describeFileError("cannot create", name, err)};
  }
  if (const char* reason = whyNotAPlainFile(info)) {
    fileSystem().close(fd);
    refuse("refusing to write", name, reason);
  }
  // A file made anew is empty already. Emptied all the same, it would be
  // written out on close (ext4 does so for a file truncated to nothing,
  // lest a replaced file's new contents be lost on a crash): disk writes
  // for a temp file that is soon removed.
  if (info.st_size != 0 && fileSystem().ftruncate(fd, 0) != 0) {
    const int err = errno;
    fileSystem().close(fd);
    throw JobError{describeFileError("cannot create", name, err)};
  }
  // O_NONBLOCK was wanted for the open alone; the other status flags are kept.
  fileSystem().fcntl(fd, F_SETFL, fileSystem().fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
  made_[name] = identityOfStat(info);
  if (kind == FileKind::kTempFile) {
    tempFilesInOrder_.push_back(name);
    tempFileNames_.insert(name);
  }
  return fd;
}

void WorkFiles::createOutput(OutputFile& file, const std::string& name, FileKind kind,
                             OutputFile::Buffering buffering) {
  file.adopt(create(name, kind), name, buffering);
}

void WorkFiles::rename(const std::string& from, const std::string& to) {
  if (fileSystem().rename(from.c_str(), to.c_str()) != 0) {
    throw JobError{describeFileError("cannot rename", from + " to " + to, errno)};
  }
  // Only made_ follows the rename; the temp file lists keep the old name.
  auto moved = made_.find(from);
  if (moved == made_.end()) return;
  made_[to] = moved->second;
  // Erased by key, since inserting the new name may rehash the map and invalidate the iterator.
  made_.erase(from);
}

void WorkFiles::remove(const std::string& name) {
  auto entry = made_.find(name);
  if (entry == made_.end()) return;
  if (sameIdentity(name, entry->second)) removeIfPresent(name);
  // The entry goes even when another file now holds the name: that one is not the job's to track.
  made_.erase(entry);
}

void WorkFiles::removeAll() {
  for (const auto& [name, identity] : made_) {
    if (sameIdentity(name, identity)) removeIfPresent(name);
  }
  made_.clear();
  // Comes after the files, as only an empty directory is removed. The lock is closed last, so no
  // other job takes the directory for abandoned during the clean-up.
  if (!spillDirectory_.empty()) removeDirectoryIfEmpty(spillDirectory_);
  spillDirectory_.clear();
  if (spillDirectoryLock_ >= 0) fileSystem().close(spillDirectoryLock_);
  spillDirectoryLock_ = -1;
}

void WorkFiles::removeTempFiles(const std::function<void(const std::string&)>& announce) {
  for (const std::string& name : tempFilesInOrder_) {
    if (announce) announce(name);
    // For a name created twice, the second call finds no entry and does nothing. tempFileNames_ is
    // kept, so madeTempFile() stays true afterwards.
    remove(name);
  }
  tempFilesInOrder_.clear();
}

bool WorkFiles::made(const std::string& name) const {
  auto entry = made_.find(name);
  return entry != made_.end() && sameIdentity(name, entry->second);
}

}  // namespace zundervik
