// The command: its arguments, the job, the closing trace line and the exit
// status.
#ifndef ZUNDERVIK_COMMAND_LINE_H_
#define ZUNDERVIK_COMMAND_LINE_H_

#include <cstddef>
#include <optional>
#include <string>

#include "feladat.h"

namespace zundervik {

// What the environment and the limits ask of a job (ZUNDERVIK_MEMORY,
// ZUNDERVIK_TMPDIR, the open-file limit), read and checked before anything
// is printed or touched, the same for every command that joins.
struct JobSettings {
  // Without it, the job works the default out when it first needs it.
  std::optional<std::size_t> memoryBudget;
  // Where the files the job spills to go; "" for the working directory.
  std::string spillDirectory;
};
// Reads them; false (after one line on standard error) when one is wrong.
bool readJobSettings(JobSettings* settings);
// Gives them to `job` (its spill directory made); false after one line
// on standard error when that fails.
bool applyJobSettings(Feladat& job, const JobSettings& settings);

}  // namespace zundervik

// Runs "zundervik INPUT OUTPUT" (any other number of arguments: the usage
// lines and the bundled example; --help, -h or --version alone: that text
// on standard output and no job) and returns the exit status: an
// ExitStatus value, or 128 + the number of a signal that stopped the job
// (also one that came during the clean-up). Never throws.
int runCommandLine(int argc, char** argv);

#endif  // ZUNDERVIK_COMMAND_LINE_H_
