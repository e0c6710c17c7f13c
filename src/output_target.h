// The output file of a job: written under a new name beside it and put in
// its place only when the job has run to its end, so that a job that stops
// half way leaves the earlier output as it was.
#ifndef ZUNDERVIK_OUTPUT_TARGET_H_
#define ZUNDERVIK_OUTPUT_TARGET_H_

#include <string>
#include <utility>
#include <vector>

#include "job_error.h"
#include "output_file.h"
#include "posix_file.h"

namespace zundervik {

// Who may replace a file in a directory with the sticky bit (mode 1000,
// as /tmp): the file's owner, the directory's owner or the superuser. False
// when `user` may not replace a file of `fileOwner` in a directory of
// `directoryMode` and `directoryOwner`.
bool mayReplaceInDirectory(mode_t directoryMode, uid_t directoryOwner, uid_t fileOwner,
                           uid_t user);

class OutputTarget {
 public:
  OutputTarget() = default;
  ~OutputTarget();
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;

  // Takes the output path as given and follows its symbolic links to the
  // file that is to be replaced. Touches no file. Throws JobError when the
  // links form a loop.
  void resolve(const std::string& path);
  // Directory and name of that file ("." when the path names no directory).
  const std::string& directory() const { return directory_; }
  const std::string& name() const { return name_; }
  // The file that is to be replaced, symbolic links followed.
  std::string finalPath() const;

  // The files the job was given (its input, where its standard streams
  // go): open() never takes one for a new output a killed job left.
  void setGivenFiles(std::vector<FileIdentity> files) { givenFiles_ = std::move(files); }

  // Opens a new file in the output's directory (created exclusively, never
  // through a symbolic link, with the permission bits of the output it
  // replaces). Where the output cannot be replaced that way (it is not a
  // regular file, it has more than one hard link, the sticky bit of its
  // directory forbids it, or no file can be made in its directory for
  // good), opens the output itself, emptied, as the file to write. Throws
  // JobError when neither can be done, and when the system is short of
  // room for the new file (the earlier output is kept).
  void open();
  bool isOpen() const { return file_.isOpen(); }
  bool replacing() const { return !newPath_.empty(); }
  OutputFile& file() { return file_; }

  // Writes out what is buffered; from now on abandon() keeps the bytes
  // written so far when the output is written in place.
  void markKeptPart();

  // Writes out and closes the file. Throws JobError.
  void finishWriting();
  // Puts the finished file in the output's place. Throws JobError.
  void replaceOutput();
  // finishWriting() and replaceOutput() in one.
  void commit() {
    finishWriting();
    replaceOutput();
  }

  // Stops writing without commit: the new file is removed, so the output
  // path holds what it held before (or nothing). Written in place, the
  // output is cut back to the part marked by markKeptPart(). Never throws.
  void abandon() noexcept;

 private:
  // Closes lockFd_.
  void dropLock() noexcept;

  std::string path_;       // as given
  std::string directory_;  // of the file to replace
  std::string name_;
  std::string newPath_;  // the new file while it is written, else empty
  OutputFile file_;
  // A second descriptor of the new file, holding its lock until the file
  // takes the output's place or is removed.
  int lockFd_ = -1;
  bool marked_ = false;
  std::vector<FileIdentity> givenFiles_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_OUTPUT_TARGET_H_
