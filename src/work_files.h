// The files a job makes in the working directory (temp table files and
// work files): one safety policy for creating them and one registry of
// what was made, so that clean-up removes exactly those files and nothing
// that someone else put under the same name.
#ifndef ZUNDERVIK_WORK_FILES_H_
#define ZUNDERVIK_WORK_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file_names.h"
#include "given_files.h"
#include "output_file.h"
#include "posix_file.h"

namespace zundervik {

// What a file of the job is, for messages and for the clean-up trace.
enum class FileKind { kTempFile, kWorkFile };

class WorkFiles {
 public:
  WorkFiles() = default;
  ~WorkFiles();
  WorkFiles(const WorkFiles&) = delete;
  WorkFiles& operator=(const WorkFiles&) = delete;

  // The files the job was given, after protect(): no file of the job may
  // be one of them.
  const GivenFiles& given() const { return given_; }

  // The files of the job that no work file may be: the input, the output
  // named by `outputDirectory` + "/" + `outputName` (symbolic links
  // already followed; the output need not exist), and the files that
  // standard output and standard error go to.
  void protect(const std::string& inputFile, const std::string& outputDirectory,
               const std::string& outputName);

  // Checks that `name` may be used as a work file later: nothing is there,
  // or a regular file with one link (left by an earlier run that was
  // killed), which is removed now. Throws JobError, and leaves the thing
  // alone, for anything else and for a protected file. `kind` names the
  // file in messages ("work file", "temp file").
  void claim(const std::string& name, FileKind kind);

  // Makes a directory of the job's own in `parent` for the files it spills
  // to (runs, partitions, spill parts), after removing those that killed
  // jobs of this user left there. It is held locked while the job lives
  // and removed with its files by removeAll(). Without it they go in the
  // working directory. Returns 0, or the errno of the failure (and nothing
  // is made).
  int makeSpillDirectory(const std::string& parent);

  // A new name for a file the job spills to (`type` kRun or kSpill),
  // numbered over the job, in the spill directory.
  std::string newSpillName(FileType type, std::string_view detail = {});

  // Removes the spill files in the working directory that an earlier,
  // killed run left (regular files with one link), protected files
  // excepted. Anything else under such a name is left for create() to
  // refuse, should the job need the name.
  void removeStaleSpillFiles();

  // Creates the file, or empties the regular file with one link that is
  // there, and registers it as made by this job. Never opens through a
  // symbolic link, never waits on a FIFO, never touches a protected file:
  // those throw JobError with the thing left alone. Returns a descriptor
  // open for writing.
  int create(const std::string& name, FileKind kind);

  // create(), the descriptor handed to `file` (buffered as `buffering`).
  void createOutput(OutputFile& file, const std::string& name, FileKind kind,
                    OutputFile::Buffering buffering = {});

  // Renames a file this job made; the registry follows it. Throws JobError
  // when the rename fails.
  void rename(const std::string& from, const std::string& to);

  // Removes the file under `name` if it is the one this job made (same
  // device and inode); anything else there is left alone.
  void remove(const std::string& name);
  // remove() of every registered file, then of the job's spill directory.
  void removeAll();

  // Removes the temp files made so far, calling `announce` (when given)
  // with the name of each first: in the order they were created, a name
  // created twice twice.
  void removeTempFiles(const std::function<void(const std::string&)>& announce);

  // True when a temp file of this name was made by this job (whether or
  // not it is still there).
  bool madeTempFile(const std::string& name) const {
    return tempFileNames_.count(name) != 0;
  }

  // How many files this job made and has not removed.
  std::size_t count() const { return made_.size(); }

  // True when the file under `name` was made by this job and is still there.
  bool made(const std::string& name) const;

 private:
  std::string spillDirectory_;
  // Open on the spill directory, holding its lock.
  int spillDirectoryLock_ = -1;
  std::uint64_t spillFilesNamed_ = 0;
  std::unordered_map<std::string, FileIdentity> made_;
  std::vector<std::string> tempFilesInOrder_;
  std::unordered_set<std::string> tempFileNames_;
  GivenFiles given_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_WORK_FILES_H_
