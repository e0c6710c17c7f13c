#include "abandoned_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "file_names.h"
#include "file_paths.h"

namespace zundervik {

namespace {

// The names in `directory` of the exact form of `type`.
std::vector<std::string> namesOfType(const std::string& directory, FileType type) {
  std::vector<std::string> names, found;
  if (!fileSystem().listDirectory(directory.c_str(), &names)) return found;
  for (std::string& name : names) {
    if (parseFileName(name) == type) found.push_back(std::move(name));
  }
  return found;
}

// True when what is open on `fd` is still what `path` names, this user's,
// unchanged for kYoungestAbandoned seconds, and locked by no one else: it
// is then locked on `fd`, so no other job takes it at the same time.
bool isAbandoned(int fd, const std::string& path, const struct stat& open) {
  struct stat named;
  return open.st_uid == ::geteuid() &&
         open.st_mtime + kYoungestAbandoned < ::time(nullptr) &&
         fileSystem().lock(fd, LOCK_EX | LOCK_NB) == 0 &&
         fileSystem().lstat(path.c_str(), &named) == 0 &&
         identityOfStat(named) == identityOfStat(open);
}

// Opens `path` without following a link and without waiting on a FIFO;
// -1 when it cannot be opened.
int openToLook(const std::string& path, int flags) {
  return fileSystem().open(path.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0);
}

// Removes the spill files in a job directory (regular files with one link).
void removeSpillFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  if (!fileSystem().listDirectory(directory.c_str(), &names)) return;
  for (const std::string& name : names) {
    const std::optional<FileType> type = parseFileName(name);
    if (!type || leftOverOf(*type) != LeftOver::kRemovedByNextJob) continue;
    const std::string path = pathIn(directory, name);
    struct stat info;
    if (fileSystem().lstat(path.c_str(), &info) == 0 && whyNotAPlainFile(info) == nullptr)
      removeIfPresent(path);
  }
}

// Removes the files of an unfinished export and the directory, when it
// holds nothing but plain files and none named `mark`.
void removeUnfinishedExport(const std::string& directory, const std::string& mark) {
  std::vector<std::string> names;
  if (!fileSystem().listDirectory(directory.c_str(), &names)) return;
  if (std::find(names.begin(), names.end(), mark) != names.end()) return;
  for (const std::string& name : names) {
    struct stat info;
    if (fileSystem().lstat(pathIn(directory, name).c_str(), &info) != 0 ||
        whyNotAPlainFile(info) != nullptr)
      return;
  }
  for (const std::string& name : names) removeIfPresent(pathIn(directory, name));
  removeDirectoryIfEmpty(directory);
}

// Calls remove(path) for each directory in `parent` of the exact form of
// `type` that a killed job left (isAbandoned), while it is held locked.
template <typename Remove>
void forEachAbandonedDirectory(const std::string& parent, FileType type,
                               const Remove& remove) {
  for (const std::string& name : namesOfType(parent, type)) {
    const std::string path = pathIn(parent, name);
    const int fd = openToLook(path, O_DIRECTORY);
    if (fd < 0) continue;
    struct stat open;
    if (fileSystem().fstat(fd, &open) == 0 && S_ISDIR(open.st_mode) &&
        isAbandoned(fd, path, open)) {
      remove(path);
    }
    fileSystem().close(fd);
  }
}

}  // namespace

void removeAbandonedNewOutputs(const std::string& directory, const std::string& keptName,
                               const std::vector<FileIdentity>& kept) {
  for (const std::string& name : namesOfType(directory, FileType::kNewOutput)) {
    if (name == keptName) continue;
    const std::string path = pathIn(directory, name);
    const int fd = openToLook(path, 0);
    if (fd < 0) continue;
    struct stat open;
    if (fileSystem().fstat(fd, &open) == 0 && whyNotAPlainFile(open) == nullptr &&
        std::find(kept.begin(), kept.end(), identityOfStat(open)) == kept.end() &&
        isAbandoned(fd, path, open)) {
      removeIfPresent(path);
    }
    fileSystem().close(fd);
  }
}

void removeAbandonedJobDirectories(const std::string& parent) {
  forEachAbandonedDirectory(parent, FileType::kJobDirectory, [](const std::string& path) {
    removeSpillFilesIn(path);
    removeDirectoryIfEmpty(path);
  });
}

void removeAbandonedExportStaging(const std::string& parent,
                                  const std::string& keptIfHolding) {
  forEachAbandonedDirectory(
      parent, FileType::kExportStaging,
      [&](const std::string& path) { removeUnfinishedExport(path, keptIfHolding); });
}

}  // namespace zundervik
