#include "export_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abandoned_files.h"
#include "file_names.h"
#include "file_paths.h"
#include "interrupt.h"
#include "job_error.h"
#include "message_text.h"
#include "output_file.h"
#include "posix_file.h"
#include "report.h"

namespace zundervik {

namespace {

// The first line of the mark, the names of the files the export wrote
// after it, one a line.
constexpr std::string_view kMarkHeading = "zundervik-export 2";
// The mark of an export being filled in place (DIR a mount point): its
// list holds the files of the export it replaces and of its own, so that
// an export killed while it moves them leaves a directory that the next
// export replaces.
constexpr std::string_view kUnfinishedMarkHeading = "zundervik-export 2 unfinished";
// The name of the new mark in the directory being built while the
// unfinished one stands in DIR.
constexpr const char kUnfinishedMarkFile[] = ".zundervik-export.unfinished";
// The mark of the first exports, which lists nothing: they wrote these
// files and the CSV files that their sqlite3.sql imports.
constexpr std::string_view kFirstMarkHeading = "zundervik-export 1";
constexpr const char* kFirstExportFiles[] = {
    "schema.sql",  "join.sql",          "sqlite3.sql",   "duckdb.sql", "postgresql.sql",
    "job_dask.py", "result_header.txt", kExportCopyName, "README"};
// The largest mark or sqlite3.sql read for the names they give.
constexpr off_t kLargestListing = 1 << 20;
// At most this many names of what an export did not write in a message.
constexpr std::size_t kNamesShown = 8;

// Removes a file, or a directory and everything in it; what is gone
// already is no error.
void removeTree(const std::string& path) noexcept {
  struct stat info;
  if (fileSystem().lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    fileSystem().unlink(path.c_str());
    return;
  }
  std::vector<std::string> names;
  try {
    fileSystem().listDirectory(path.c_str(), &names);
    for (const std::string& name : names) removeTree(joinPath(path, name));
  } catch (...) {
  }
  fileSystem().rmdir(path.c_str());
}

}  // namespace

// The directory the export is built in, beside DIR, removed unless it took
// DIR's place. It is held locked while the export lives, so that another
// export's clean-up (removeAbandonedExportStaging) leaves it alone.
class StagingDirectory {
 public:
  explicit StagingDirectory(const std::string& parent) {
    std::string pattern = joinPath(parent, uniqueNamePattern(FileType::kExportStaging));
    if (fileSystem().makeUniqueDirectory(pattern.data()) != 0) {
      throw JobError{describeFileError("cannot make a directory in", parent, errno) +
                     " (the export is built beside DIR, then put in its place)"};
    }
    path_ = pattern;
    // Without the lock (a file system without flock), no clean-up can take
    // the lock either, so the directory is safe all the same.
    lock_ = fileSystem().open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (lock_ >= 0) fileSystem().lock(lock_, LOCK_EX | LOCK_NB);
  }
  ~StagingDirectory() {
    if (!path_.empty()) removeTree(path_);
    unlock();
  }
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string pathOf(std::string_view name) const { return joinPath(path_, name); }
  // The directory is DIR now: it is neither removed nor held any more.
  void release() {
    path_.clear();
    unlock();
  }
  // The name holds an earlier export now (it traded places with DIR),
  // which wrote `written`: removed as removeEarlierExport() says.
  void removeEarlierExport(const std::vector<std::string>& written) noexcept;

 private:
  void unlock() {
    if (lock_ >= 0) fileSystem().close(lock_);
    lock_ = -1;
  }

  std::string path_;
  int lock_ = -1;
};

namespace {

// What is at DIR now; for an earlier export, the names of the files it
// wrote (its mark aside).
struct Target {
  enum Kind { kNew, kEmpty, kEarlierExport } kind = kNew;
  std::vector<std::string> written;
};

// The text of the regular file at `path`, read without following a link or
// waiting on a FIFO; nothing when it is no such file or is too large.
std::optional<std::string> readPlainFile(const std::string& path) {
  const int fd =
      fileSystem().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct stat info;
  std::optional<std::string> text;
  if (fileSystem().fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size <= kLargestListing) {
    text.emplace();
    char buffer[4096];
    for (;;) {
      const ssize_t got = fileSystem().read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) text.reset();
      if (got <= 0) break;
      text->append(buffer, static_cast<std::size_t>(got));
    }
  }
  fileSystem().close(fd);
  return text;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// A name that a listing may give: one entry of the directory itself, never
// a path that leads out of it.
bool isEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The files the export in `directory` wrote, from its mark; nothing when
// the mark is not a plain file. A mark of an unknown form names nothing.
std::optional<std::vector<std::string>> filesOfExport(const std::string& directory) {
  const std::optional<std::string> mark = readPlainFile(joinPath(directory, kExportMark));
  if (!mark) return std::nullopt;
  const std::vector<std::string_view> lines = linesOf(*mark);
  std::vector<std::string> written;
  if (!lines.empty() &&
      (lines[0] == kMarkHeading || lines[0] == kUnfinishedMarkHeading)) {
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (isEntryName(lines[i]) && lines[i] != kExportMark)
        written.emplace_back(lines[i]);
  } else if (!lines.empty() && lines[0] == kFirstMarkHeading) {
    written.assign(std::begin(kFirstExportFiles), std::end(kFirstExportFiles));
    constexpr std::string_view kImport = ".import --csv --skip 1 ";
    // Held here: the lines are views into it.
    const std::string script =
        readPlainFile(joinPath(directory, "sqlite3.sql")).value_or(std::string());
    for (std::string_view line : linesOf(script)) {
      if (!line.starts_with(kImport)) continue;
      line.remove_prefix(kImport.size());
      const std::string_view name = line.substr(0, line.find(' '));
      if (name.ends_with(".csv") && isEntryName(name)) written.emplace_back(name);
    }
  }
  return written;
}

// Where Python keeps the compiled job_dask.py of an export that was
// imported as a module (from its directory, or by Dask workers that have
// it on their path): a cache of the export's own file, part of it.
constexpr const char kBytecodeCache[] = "__pycache__";

// Whether `name` is a cache file Python writes for job_dask.py:
// job_dask.<interpreter tag>.pyc, or .opt-1.pyc and .opt-2.pyc.
bool isJobBytecodeName(std::string_view name) {
  constexpr std::string_view kStem = "job_dask.";
  constexpr std::string_view kEnd = ".pyc";
  if (!name.starts_with(kStem) || !name.ends_with(kEnd)) return false;
  std::string_view tag =
      name.substr(kStem.size(), name.size() - kStem.size() - kEnd.size());
  for (std::string_view level : {".opt-1", ".opt-2"})
    if (tag.ends_with(level)) tag.remove_suffix(level.size());
  return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// The cache files of `directory`'s __pycache__ when it is a directory (no
// link) holding nothing but plain files of job_dask.py's cache; nothing
// when it is anything else, which is then no file of the export.
std::optional<std::vector<std::string>> ownBytecodeCache(const std::string& directory) {
  const std::string cache = joinPath(directory, kBytecodeCache);
  struct stat info;
  if (fileSystem().lstat(cache.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::nullopt;
  std::vector<std::string> names;
  if (!fileSystem().listDirectory(cache.c_str(), &names)) return std::nullopt;
  for (const std::string& name : names) {
    if (!isJobBytecodeName(name) ||
        fileSystem().lstat(joinPath(cache, name).c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode))
      return std::nullopt;
  }
  return names;
}

// Removes `directory`'s __pycache__ when it is the export's own cache.
void removeOwnBytecodeCache(const std::string& directory) noexcept {
  try {
    const std::optional<std::vector<std::string>> files = ownBytecodeCache(directory);
    if (!files) return;
    const std::string cache = joinPath(directory, kBytecodeCache);
    for (const std::string& name : *files)
      fileSystem().unlink(joinPath(cache, name).c_str());
    fileSystem().rmdir(cache.c_str());
  } catch (...) {
  }
}

// An entry of a directory for a message: its name, and what it is when it
// is no plain file.
std::string describedEntry(const std::string& directory, const std::string& name) {
  std::string text = quotedInMessage(name);
  struct stat info;
  if (fileSystem().lstat(joinPath(directory, name).c_str(), &info) != 0) return text;
  if (S_ISDIR(info.st_mode)) return text + " (a directory)";
  if (S_ISLNK(info.st_mode)) return text + " (a symbolic link)";
  if (S_ISFIFO(info.st_mode)) return text + " (a FIFO)";
  if (!S_ISREG(info.st_mode)) return text + " (a special file)";
  return text;
}

// The entries of `names` (in `directory`) that are not plain files under
// the names of `written`.
std::vector<std::string> notWritten(const std::string& directory,
                                    const std::vector<std::string>& names,
                                    const std::vector<std::string>& written) {
  std::vector<std::string> others;
  for (const std::string& name : names) {
    if (name == kBytecodeCache && ownBytecodeCache(directory)) continue;
    struct stat info;
    const bool isWritten =
        std::find(written.begin(), written.end(), name) != written.end() &&
        fileSystem().lstat(joinPath(directory, name).c_str(), &info) == 0 &&
        S_ISREG(info.st_mode);
    if (!isWritten) others.push_back(name);
  }
  return others;
}

// "'out.txt', 'notes' (a directory)", at most kNamesShown of them.
std::string listOfEntries(const std::string& directory,
                          const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i)
    text += (i > 0 ? ", " : "") + describedEntry(directory, names[i]);
  if (names.size() > kNamesShown)
    text += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return text;
}

// `inPlace`: the export is built inside DIR (a mount point), so that the
// directories of exports being built there, this one's and those of
// exports at the same time, are no entries of DIR.
Target examineTarget(const std::string& directory, bool inPlace) {
  struct stat info;
  if (fileSystem().lstat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    throw JobError{describeFileError("cannot look at", directory, errno)};
  }
  const std::string shown = shownInMessage(directory);
  if (S_ISLNK(info.st_mode)) {
    throw JobError{shown + " is a symbolic link; name the directory it points to"};
  }
  if (!S_ISDIR(info.st_mode)) {
    throw JobError{shown + " is not a directory; name a new or empty directory"};
  }
  std::vector<std::string> names;
  if (!fileSystem().listDirectory(directory.c_str(), &names)) {
    throw JobError{describeFileError("cannot read directory", directory, errno)};
  }
  if (inPlace) {
    std::erase_if(names, [](const std::string& name) {
      return parseFileName(name) == FileType::kExportStaging;
    });
  }
  if (names.empty()) return {Target::kEmpty, {}};
  if (std::find(names.begin(), names.end(), kExportMark) == names.end()) {
    throw JobError{shown + " holds files and no earlier export (no " + kExportMark +
                   " in it); name a new or empty directory"};
  }
  const std::optional<std::vector<std::string>> written = filesOfExport(directory);
  std::vector<std::string> others =
      notWritten(directory, names, written.value_or(std::vector<std::string>{}));
  if (written) std::erase(others, std::string(kExportMark));
  std::sort(others.begin(), others.end());
  if (!others.empty()) {
    const bool one = others.size() == 1;
    throw JobError{shown + " holds " +
                   (one ? "one entry" : std::to_string(others.size()) + " entries") +
                   " that the earlier export there did not write: " +
                   listOfEntries(directory, others) +
                   "; replacing the export would remove " + (one ? "it" : "them") +
                   " (move " + (one ? "it" : "them") + " out of " + shown +
                   ", or name another directory)"};
  }
  return {Target::kEarlierExport, *written};
}

// Removes an earlier export that has left DIR, at `path`: each file it
// wrote that is a plain file still, by its name, then its mark and the
// directory, never more. Whatever else is there (it came in after DIR was
// looked at: through a shell whose working directory it was, say) is kept
// with the directory and its mark, which keeps every clean-up away, and is
// named in a warning.
void removeEarlierExportAt(const std::string& path,
                           const std::vector<std::string>& written) noexcept {
  removeOwnBytecodeCache(path);
  try {
    for (const std::string& name : written) {
      const std::string file = joinPath(path, name);
      struct stat info;
      if (fileSystem().lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        fileSystem().unlink(file.c_str());
    }
    std::vector<std::string> names;
    if (fileSystem().listDirectory(path.c_str(), &names)) {
      std::erase(names, std::string(kExportMark));
      if (names.empty()) {
        fileSystem().unlink(joinPath(path, kExportMark).c_str());
        if (fileSystem().rmdir(path.c_str()) == 0) return;
        const int err = errno;
        // Something came in between: the mark goes back to keep it.
        writeWholeFile(joinPath(path, kExportMark), std::string(kMarkHeading) + "\n");
        fileSystem().listDirectory(path.c_str(), &names);
        std::erase(names, std::string(kExportMark));
        if (names.empty()) {
          reportWarning(describeFileError("cannot remove the earlier export that the new "
                                          "one replaced,",
                                          path, err) +
                        "; kept there (remove it)");
          return;
        }
      }
    }
    std::sort(names.begin(), names.end());
    reportWarning(
        shownInMessage(path) + ", the earlier export that the new one replaced, " +
        "holds what came into it while it was replaced: " + listOfEntries(path, names) +
        "; kept there (move what you want out of " + shownInMessage(path) +
        ", then remove it)");
  } catch (...) {
  }
}

}  // namespace

void StagingDirectory::removeEarlierExport(
    const std::vector<std::string>& written) noexcept {
  removeEarlierExportAt(path_, written);
  release();
}

namespace {

// Held while DIR is looked at again and replaced, so that exports into
// one DIR at once take turns, each finding what the one before put there.
// The lock is taken on DIR's parent directory; where that cannot be opened
// or locked, the export goes on without it.
class ParentLock {
 public:
  explicit ParentLock(const std::string& parent) {
    // Tried again every few milliseconds, so that a signal is seen.
    constexpr long kRetryNanoseconds = 10'000'000;
    fd_ = fileSystem().open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    while (fd_ >= 0 && fileSystem().lock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        unlock();
        return;
      }
      try {
        stopIfSignalled();
      } catch (...) {
        unlock();
        throw;
      }
      const struct timespec pause = {0, kRetryNanoseconds};
      ::nanosleep(&pause, nullptr);
    }
  }
  ~ParentLock() { unlock(); }
  ParentLock(const ParentLock&) = delete;
  ParentLock& operator=(const ParentLock&) = delete;

 private:
  void unlock() {
    if (fd_ >= 0) fileSystem().close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Gives the directory the usual permissions of a new one (mkdtemp makes
// it 0700).
void makeReadable(const std::string& directory) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const int fd = fileSystem().open(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  fileSystem().fchmod(fd, 0777 & ~mask);
  fileSystem().close(fd);
}

// Where the file system cannot trade two names in one step: the earlier
// export is moved aside, the new one put in its place, and the earlier one
// removed. Between the two renames DIR is missing; were the job killed
// then, the earlier export is left whole beside it (a directory of the
// StagingDirectory form holding its mark, which no clean-up removes).
void replaceInTwoSteps(StagingDirectory& staging, const std::string& directory,
                       const std::vector<std::string>& written) {
  StagingDirectory old(parentOf(directory));
  if (fileSystem().rename(directory.c_str(), old.path().c_str()) != 0) {
    throw JobError{
        describeFileError("cannot move the earlier export aside:", directory, errno)};
  }
  if (fileSystem().rename(staging.path().c_str(), directory.c_str()) != 0) {
    const int err = errno;
    std::string kept;
    if (fileSystem().rename(old.path().c_str(), directory.c_str()) != 0) {
      kept = "; the earlier export is kept in " + shownInMessage(old.path());
      old.release();
    }
    throw JobError{
        describeFileError("cannot put the export in place at", directory, err) + kept};
  }
  staging.release();
  old.removeEarlierExport(written);
}

// Puts the finished export in DIR's place: DIR made, or an empty DIR or an
// earlier export replaced. DIR is the old or the new export at every
// moment: an earlier export trades places with the new one in one step.
void putInPlace(StagingDirectory& staging, const std::string& directory,
                const Target& target) {
  makeReadable(staging.path());
  if (target.kind != Target::kEarlierExport) {
    if (fileSystem().rename(staging.path().c_str(), directory.c_str()) != 0) {
      throw JobError{
          describeFileError("cannot put the export in place at", directory, errno)};
    }
    staging.release();
    return;
  }
  if (fileSystem().exchange(staging.path().c_str(), directory.c_str()) == 0) {
    staging.removeEarlierExport(target.written);
    return;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    throw JobError{
        describeFileError("cannot put the export in place at", directory, errno)};
  }
  replaceInTwoSteps(staging, directory, target.written);
}

// Fills DIR, a mount point, which no rename can replace, from the export
// built inside it: the earlier export's files moved aside into a directory
// there, the new export's moved in, its mark last, the earlier files then
// removed. From the first move to the last, DIR's mark is an unfinished
// one listing the files of both exports, so that a kill leaves a
// directory the next export replaces; on a failure every file moved goes
// back, and DIR is the earlier export again (or empty).
void fillInPlace(StagingDirectory& staging, const std::string& directory,
                 const Target& target, const std::vector<std::string>& written) {
  const std::string mark = joinPath(directory, kExportMark);
  const bool earlier = target.kind == Target::kEarlierExport;
  const std::optional<std::string> earlierMark =
      earlier ? readPlainFile(mark) : std::optional<std::string>();
  if (earlier && !earlierMark) {
    throw JobError{
        describeFileError("cannot read the mark of the earlier export,", mark, errno)};
  }
  // The unfinished mark, written in the directory being built, then put
  // over DIR's mark in one step.
  const auto putMark = [&](const std::string& text) {
    const std::string path = joinPath(staging.path(), kUnfinishedMarkFile);
    writeWholeFile(path, text);
    if (fileSystem().rename(path.c_str(), mark.c_str()) != 0) {
      const int err = errno;
      fileSystem().unlink(path.c_str());
      throw JobError{describeFileError("cannot write the mark of", directory, err)};
    }
  };
  std::string unfinished = std::string(kUnfinishedMarkHeading) + "\n";
  for (const std::string& name : target.written) unfinished += name + "\n";
  for (const std::string& name : written) unfinished += name + "\n";

  StagingDirectory aside(directory);
  struct Move {
    std::string from, to;
  };
  std::vector<Move> done;
  const auto move = [&](const std::string& from, const std::string& to) {
    if (fileSystem().rename(from.c_str(), to.c_str()) != 0) return false;
    done.push_back({from, to});
    return true;
  };
  putMark(unfinished);
  std::string failed;
  int err = 0;
  for (const std::string& name : target.written) {
    const std::string file = joinPath(directory, name);
    struct stat info;
    if (fileSystem().lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (!move(file, joinPath(aside.path(), name))) {
      failed = file;
      err = errno;
      break;
    }
  }
  const std::string cache = joinPath(directory, kBytecodeCache);
  if (failed.empty() && earlier && ownBytecodeCache(directory) &&
      !move(cache, joinPath(aside.path(), kBytecodeCache))) {
    failed = cache;
    err = errno;
  }
  for (std::size_t i = 0; failed.empty() && i < written.size(); ++i) {
    if (!move(staging.pathOf(written[i]), joinPath(directory, written[i]))) {
      failed = joinPath(directory, written[i]);
      err = errno;
    }
  }
  if (failed.empty() &&
      fileSystem().rename(staging.pathOf(kExportMark).c_str(), mark.c_str()) == 0) {
    aside.removeEarlierExport(target.written);
    return;
  }
  if (failed.empty()) {
    failed = mark;
    err = errno;
  }
  // Back as it was: the moves undone, the latest first, then the mark.
  bool whole = true;
  for (auto step = done.rbegin(); step != done.rend(); ++step)
    whole = fileSystem().rename(step->to.c_str(), step->from.c_str()) == 0 && whole;
  try {
    if (earlier) {
      putMark(*earlierMark);
    } else if (whole && fileSystem().unlink(mark.c_str()) != 0) {
      whole = false;
    }
  } catch (...) {
    whole = false;
  }
  std::string message = describeFileError("cannot fill the export in at", failed, err) +
                        " (" + shownInMessage(directory) +
                        " is a mount point, which a new directory cannot replace";
  if (!whole) {
    aside.release();
    message += "; " + shownInMessage(directory) +
               " holds an unfinished export that the next export there replaces";
  }
  throw JobError{message + ")"};
}

}  // namespace

ExportDirectory::ExportDirectory(std::string directory)
    : directory_(std::move(directory)) {
  // Looked at first to refuse before the work, and again at the end. A
  // mount point cannot be replaced: the export is built inside it.
  struct stat info;
  inPlace_ = fileSystem().lstat(directory_.c_str(), &info) == 0 &&
             S_ISDIR(info.st_mode) && fileSystem().isMountRoot(directory_.c_str()) == 1;
  {
    // Under the lock that the exports into DIR take to put theirs in place,
    // so that DIR is never seen while one is filled in.
    const ParentLock lock(parentOf(directory_));
    examineTarget(directory_, inPlace_);
  }
  const std::string builtIn = inPlace_ ? directory_ : parentOf(directory_);
  removeAbandonedExportStaging(builtIn, kExportMark);
  staging_ = std::make_unique<StagingDirectory>(builtIn);
}

ExportDirectory::~ExportDirectory() = default;

std::string ExportDirectory::pathOf(std::string_view name) const {
  return staging_->pathOf(name);
}

void ExportDirectory::putInPlace(const std::vector<std::string>& written) {
  std::string mark = std::string(kMarkHeading) + "\n";
  for (const std::string& name : written) mark += name + "\n";
  // The mark last: a directory without it is an unfinished export.
  writeWholeFile(pathOf(kExportMark), mark);
  // Under the lock, DIR is what the export finds now, which another
  // export may have put there since.
  const ParentLock lock(parentOf(directory_));
  const Target target = examineTarget(directory_, inPlace_);
  if (inPlace_) {
    fillInPlace(*staging_, directory_, target, written);
  } else {
    zundervik::putInPlace(*staging_, directory_, target);
  }
}

}  // namespace zundervik
