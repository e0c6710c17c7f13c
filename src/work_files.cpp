#include "work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "interrupt.h"
#include "job_error.h"
#include "message_text.h"
#include "posix_file.h"

namespace zundervik {

namespace {

FileIdentity identityOfStat(const struct stat& info) {
  return {info.st_dev, info.st_ino};
}

// Why the thing at a name is not a file the job may write, or nullptr when
// it is a regular file with one link.
const char* unusableBecause(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(info.st_mode)) return "it is a directory";
  if (S_ISFIFO(info.st_mode)) return "it is a FIFO";
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (info.st_nlink != 1) return "it has more than one hard link";
  return nullptr;
}

const char* nameOf(FileKind kind) {
  return kind == FileKind::kTempFile ? "temp file" : "work file";
}

bool needsEscapeInFileName(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%' || c == '(' ||
         c == ')';
}

[[noreturn]] void refuse(std::string_view verb, const std::string& name,
                         const char* reason) {
  throw JobError{std::string(verb) + " " + shownInMessage(name) + ": " + reason +
                 " (left untouched)"};
}

// True for the names newSpillName() gives in the working directory.
bool isSpillFileName(std::string_view name) {
  if (!isWorkFileName(name)) return false;
  name.remove_prefix(kWorkFilePrefix.size());
  return std::any_of(std::begin(WorkFiles::kSpillKinds), std::end(WorkFiles::kSpillKinds),
                     [&](std::string_view kind) {
                       return name.starts_with(kind) &&
                              name.substr(kind.size(), 1) == " ";
                     });
}

bool sameIdentity(const std::string& name, const FileIdentity& expected) {
  struct stat info;
  return fileSystem().lstat(name.c_str(), &info) == 0 && identityOfStat(info) == expected;
}

}  // namespace

bool isWorkFileName(std::string_view name) {
  return name.substr(0, kWorkFilePrefix.size()) == kWorkFilePrefix;
}

std::string workFileName(std::string_view what) {
  std::string name(kWorkFilePrefix);
  name.append(what);
  name.push_back(')');
  return name;
}

std::string tempFileName(std::string_view tableName) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = "tmp_tovrenk_";
  for (char c : tableName) {
    const auto byte = static_cast<unsigned char>(c);
    if (needsEscapeInFileName(byte)) {
      name.push_back('%');
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 0xF]);
    } else {
      name.push_back(c);
    }
  }
  return name;
}

bool identityOf(const std::string& path, FileIdentity* identity) {
  struct stat info;
  if (fileSystem().stat(path.c_str(), &info) != 0) return false;
  *identity = identityOfStat(info);
  return true;
}

void WorkFiles::protect(const std::string& inputFile, const std::string& outputDirectory,
                        const std::string& outputName) {
  inputPath_ = inputFile;
  inputKnown_ = identityOf(inputFile, &input_);
  outputDirectoryKnown_ = identityOf(outputDirectory, &outputDirectory_);
  outputName_ = outputName;
  outputPath_ = outputDirectory == "." ? outputName : outputDirectory + "/" + outputName;
  streams_.clear();
  const std::pair<int, const char*> kStreams[] = {{STDOUT_FILENO, "standard output"},
                                                  {STDERR_FILENO, "standard error"}};
  for (const auto& [fd, streamName] : kStreams) {
    struct stat info;
    if (fileSystem().fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      streams_.push_back({identityOfStat(info), streamName});
    }
  }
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
  if (outputDirectoryKnown_ && name == outputName_ && identityOf(".", &here) &&
      here == outputDirectory_) {
    throw JobError{std::string(nameOf(kind)) + " " + shownInMessage(name) +
                   " is the output file " + shownInMessage(outputPath_) +
                   " itself; it was left untouched"};
  }
  FileIdentity there;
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
  if (const char* reason = unusableBecause(info)) {
    refuse(std::string("refusing to use ") + nameOf(kind), name, reason);
  }
  removeIfPresent(name);
}

const std::string& WorkFiles::spillDirectory() {
  if (spillDirectory_.empty() && !spillParent_.empty()) {
    std::string pattern = spillParent_;
    if (pattern.back() != '/') pattern.push_back('/');
    pattern += "zundervik-XXXXXX";
    if (fileSystem().makeUniqueDirectory(pattern.data()) != 0) {
      throw JobError{describeFileError("cannot make a directory for work files in",
                                       spillParent_, errno)};
    }
    spillDirectory_ = std::move(pattern);
  }
  return spillDirectory_;
}

std::string WorkFiles::newSpillName(std::string_view kind, std::string_view detail) {
  std::string what(kind);
  what.push_back(' ');
  what += std::to_string(++spillFilesNamed_);
  if (!detail.empty()) {
    what.push_back(' ');
    what.append(detail);
  }
  const std::string& directory = spillDirectory();
  return directory.empty() ? workFileName(what) : directory + "/" + workFileName(what);
}

void WorkFiles::removeStaleSpillFiles() {
  std::vector<std::string> names;
  if (!fileSystem().listDirectory(".", &names)) return;
  std::vector<std::string> stale;
  for (const std::string& name : names) {
    if (!isSpillFileName(name)) continue;
    struct stat info;
    if (fileSystem().lstat(name.c_str(), &info) != 0 ||
        unusableBecause(info) != nullptr) {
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
    if (fileSystem().lstat(name.c_str(), &info) == 0) {
      if (const char* reason = unusableBecause(info))
        refuse("refusing to write", name, reason);
    }
    if (err == EINTR) stopIfSignalled();
    throw JobError{describeFileError("cannot create", name, err)};
  }
  struct stat info;
  if (fileSystem().fstat(fd, &info) != 0) {
    const int err = errno;
    fileSystem().close(fd);
    throw JobError{describeFileError("cannot create", name, err)};
  }
  if (const char* reason = unusableBecause(info)) {
    fileSystem().close(fd);
    refuse("refusing to write", name, reason);
  }
  if (fileSystem().ftruncate(fd, 0) != 0) {
    const int err = errno;
    fileSystem().close(fd);
    throw JobError{describeFileError("cannot create", name, err)};
  }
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
  auto moved = made_.find(from);
  if (moved == made_.end()) return;
  made_[to] = moved->second;
  made_.erase(from);
}

void WorkFiles::remove(const std::string& name) {
  auto entry = made_.find(name);
  if (entry == made_.end()) return;
  if (sameIdentity(name, entry->second)) removeIfPresent(name);
  made_.erase(entry);
}

void WorkFiles::removeAll() {
  for (const auto& [name, identity] : made_) {
    if (sameIdentity(name, identity)) removeIfPresent(name);
  }
  made_.clear();
  if (!spillDirectory_.empty()) removeDirectoryIfEmpty(spillDirectory_);
  spillDirectory_.clear();
}

void WorkFiles::removeTempFiles(const std::function<void(const std::string&)>& announce) {
  for (const std::string& name : tempFilesInOrder_) {
    if (announce) announce(name);
    remove(name);
  }
  tempFilesInOrder_.clear();
}

bool WorkFiles::made(const std::string& name) const {
  auto entry = made_.find(name);
  return entry != made_.end() && sameIdentity(name, entry->second);
}

}  // namespace zundervik
