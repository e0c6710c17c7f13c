// The files a job was given, and the one answer to "may the job touch this
// file": its input, its output (by directory and name, links followed; it
// need not exist) and the regular files its standard output and standard
// error go to. No work or temp file may be one of them, and the output may
// be neither the input nor the file standard output goes to.
#ifndef ZUNDERVIK_GIVEN_FILES_H_
#define ZUNDERVIK_GIVEN_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "posix_file.h"

namespace zundervik {

class GivenFiles {
 public:
  // Takes note of the job's files as they are now.
  void note(const std::string& inputFile, const std::string& outputDirectory,
            const std::string& outputName);

  // Throws JobError when `name`, a file of the job in the working
  // directory (`what` names its kind in the message: "work file"), is the
  // input, the output, or where a standard stream goes; it is left alone.
  void refuseAsJobFile(const std::string& name, std::string_view what) const;

  // Throws JobError when the output, written to `target` (named
  // `outputFile` by the user), is the input `inputFile` or the file standard
  // output goes to: the copy would overwrite what it copies, or the trace
  // the output.
  void refuseAsOutput(const std::string& inputFile, const std::string& outputFile,
                      const std::string& target) const;

  // True for the input and the files of the standard streams.
  bool holds(const FileIdentity& identity) const;
  // The input's and the standard streams' files, those that exist.
  std::vector<FileIdentity> identities() const;

 private:
  // Where standard output and standard error go, when regular files.
  struct StandardStream {
    FileIdentity identity;
    const char* name;
  };
  std::vector<StandardStream> streams_;
  FileIdentity input_;
  bool inputKnown_ = false;
  FileIdentity outputDirectory_;
  bool outputDirectoryKnown_ = false;
  std::string outputName_;
  std::string inputPath_;
  std::string outputPath_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_GIVEN_FILES_H_
