/*
 * Keeps a job from overwriting the files it was given. note() has to run first: it records the
 * identities of the input, the output's directory and the regular files behind standard output and
 * standard error. holds(), identities() and refuseAsJobFile() compare against that record, while
 * refuseAsOutput() ignores it and looks at the files afresh.
 */
#include "given_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "file_paths.h"
#include "job_error.h"
#include "message_text.h"

namespace zundervik {

void GivenFiles::note(const std::string& inputFile, const std::string& outputDirectory,
                      const std::string& outputName) {
  inputPath_ = inputFile;
  inputKnown_ = identityOf(inputFile, &input_);
  outputDirectoryKnown_ = identityOf(outputDirectory, &outputDirectory_);
  outputName_ = outputName;
  outputPath_ = pathIn(outputDirectory, outputName);
  // The streams are appended below, so a repeated note() would otherwise keep those of the call
  // before.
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

std::vector<FileIdentity> GivenFiles::identities() const {
  std::vector<FileIdentity> files;
  if (inputKnown_) files.push_back(input_);
  for (const StandardStream& stream : streams_) files.push_back(stream.identity);
  return files;
}

bool GivenFiles::holds(const FileIdentity& identity) const {
  // input_ counts only while inputKnown_ is set; otherwise it may hold a default or an earlier
  // job's identity.
  return (inputKnown_ && identity == input_) ||
         std::any_of(streams_.begin(), streams_.end(),
                     [&](const StandardStream& s) { return s.identity == identity; });
}

void GivenFiles::refuseAsJobFile(const std::string& name, std::string_view what) const {
  // Work files live in the working directory, so a name is the output when
  // the output's directory is this one and the names are equal.
  FileIdentity here;
  // Tested before the lookup of the name below, which returns early when nothing is there: an
  // output not yet created has no identity, only a directory and a name.
  if (outputDirectoryKnown_ && name == outputName_ && identityOf(".", &here) &&
      here == outputDirectory_) {
    throw JobError{std::string(what) + " " + shownInMessage(name) +
                   " is the output file " + shownInMessage(outputPath_) +
                   " itself; it was left untouched"};
  }
  FileIdentity there;
  if (!identityOf(name, &there)) return;
  if (inputKnown_ && there == input_) {
    throw JobError{std::string(what) + " " + shownInMessage(name) +
                   " is the input file " + shownInMessage(inputPath_) +
                   " itself; it was left untouched"};
  }
  for (const StandardStream& stream : streams_) {
    if (there != stream.identity) continue;
    throw JobError{std::string(what) + " " + shownInMessage(name) + " is the file " +
                   stream.name + " goes to; it was left untouched (send " + stream.name +
                   " to another file)"};
  }
}

void GivenFiles::refuseAsOutput(const std::string& inputFile,
                                const std::string& outputFile,
                                const std::string& target) const {
  // Device and inode are compared, so a hard or symbolic link to the input is caught too; a target
  // that does not exist yet passes.
  if (sameExistingFile(inputFile, target)) {
    throw JobError{"input " + shownInMessage(inputFile) + " and output " +
                   shownInMessage(outputFile) +
                   " are the same file; nothing was written"};
  }
  // The trace would write over the copy and the result section.
  struct stat out, file;
  // Only a regular file counts: with both the output and standard output on /dev/null, the job
  // goes on.
  if (fileSystem().fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) &&
      fileSystem().stat(target.c_str(), &file) == 0 && file.st_dev == out.st_dev &&
      file.st_ino == out.st_ino) {
    throw JobError{"output " + shownInMessage(outputFile) +
                   " is the file standard output goes to; nothing was written"};
  }
}

}  // namespace zundervik
