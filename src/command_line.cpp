#include "command_line.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "command_help.h"
#include "feladat.h"
#include "job_limits.h"
#include "memory_backing.h"
#include "memory_budget.h"
#include "message_text.h"
#include "posix_file.h"
#include "report.h"
#include "trace.h"

using zundervik::JobSettings;

namespace {

const char kDefaultInput[] = "testadatok/testinput.txt";
const char kDefaultOutput[] = "testadatok/testinput_result.txt";

const char kSpillDirectoryVariable[] = "ZUNDERVIK_TMPDIR";

void traceLine(const std::string& text) {
  zundervik::traceWrite(text);
  zundervik::traceEndLine();
}

// The memory budget setting; false (after one line on standard error)
// when it is no memory size.
bool readMemoryBudget(JobSettings* settings) {
  const char* setting = std::getenv(zundervik::kMemoryVariable);
  if (zundervik::isBlankSetting(setting)) return true;
  settings->memoryBudget =
      zundervik::parseMemorySize(setting, zundervik::physicalMemoryBytes());
  if (settings->memoryBudget) return true;
  const std::string what =
      std::string(zundervik::kMemoryVariable) + "=" + zundervik::shownInMessage(setting);
  zundervik::reportError(
      zundervik::isMemorySizeTooLarge(setting)
          ? what +
                " is too large for a memory size; nothing was done (give at most what "
                "the machine has, such as 50%)"
          : what +
                " is not a memory size (a positive byte count, a number with K, M or G, "
                "or a percentage of memory such as 25%); nothing was done");
  return false;
}

// The directory for spill files; false (after one line on standard error)
// when it cannot take them.
bool readSpillDirectory(JobSettings* settings) {
  const char* setting = std::getenv(kSpillDirectoryVariable);
  if (zundervik::isBlankSetting(setting)) return true;
  const std::string why = zundervik::whyNotAWritableDirectory(setting);
  if (why.empty()) {
    settings->spillDirectory = setting;
    return true;
  }
  zundervik::reportError(std::string(kSpillDirectoryVariable) + "=" +
                         zundervik::shownInMessage(setting) + ": " + why +
                         "; nothing was done (name a directory this user can write, or "
                         "unset it to keep work files in the working directory)");
  return false;
}

// Makes the job's own directory in the spill directory, if one is set: the
// only sure test that files can be made there (access(2) passes for root
// in /proc). False (after one line on standard error) when it fails.
bool makeSpillDirectory(Feladat& feladat, const std::string& parent) {
  if (parent.empty()) return true;
  const int err = feladat.makeSpillDirectory(parent);
  if (err == 0) return true;
  zundervik::reportError(std::string(kSpillDirectoryVariable) + "=" +
                         zundervik::shownInMessage(parent) +
                         ": cannot make a directory in it: " + std::strerror(err) +
                         "; nothing was done (name a directory this user can write, or "
                         "unset it to keep work files in the working directory)");
  return false;
}

// False (after one line on standard error) when the open-file limit is
// too low for a job.
bool enoughOpenFiles() {
  const std::size_t openFiles = zundervik::openFilesAllowed();
  if (openFiles >= zundervik::kFewestOpenFiles) return true;
  zundervik::reportError("the open-file limit leaves room for " +
                         std::to_string(openFiles) + " files; a job needs at least " +
                         std::to_string(zundervik::kFewestOpenFiles) +
                         " (raise it with ulimit -n); nothing was done");
  return false;
}

// The help or the version text when that is all the arguments ask for;
// nullptr when they ask for a job.
const char* informationAskedFor(int argc, char** argv) {
  if (argc != 2) return nullptr;
  const std::string_view only = argv[1];
  if (only == "--help" || only == "-h") return zundervik::kHelpText;
  if (only == "--version") return zundervik::versionText();
  return nullptr;
}

// Says on standard error what arguments are wanted, when they are not two.
void explainArguments(int argc) {
  zundervik::reportWarning(
      "expected two arguments, the input and the output file (zundervik in.txt out.txt), "
      "got " +
      std::to_string(argc - 1) + "; working on the default files " + kDefaultInput +
      " and " + kDefaultOutput + " (zundervik --help says more)");
}

}  // namespace

bool zundervik::readJobSettings(JobSettings* settings) {
  if (!readMemoryBudget(settings) || !readSpillDirectory(settings) || !enoughOpenFiles())
    return false;
  zundervik::reuseFreedMemory(settings->memoryBudget);
  return true;
}

bool zundervik::applyJobSettings(Feladat& job, const JobSettings& settings) {
  if (settings.memoryBudget) job.setMemoryBudget(*settings.memoryBudget);
  return makeSpillDirectory(job, settings.spillDirectory);
}

namespace {

// Runs the job the arguments ask for; returns the exit status.
int runCommand(int argc, char** argv, const JobSettings& settings) {
  Feladat feladat;
  if (!zundervik::applyJobSettings(feladat, settings))
    return static_cast<int>(ExitStatus::kFailure);
  traceLine(std::to_string(argc));
  if (argc == 3) {
    feladat.run(argv[1], argv[2]);
  } else {
    explainArguments(argc);
    traceLine("Hibas parameterek!");
    traceLine("Hasznalat: zundervik inputfajlnev outputfajlnev");
    traceLine(std::string("Default parameterek: ") + kDefaultInput + ", " +
              kDefaultOutput);
    feladat.run(kDefaultInput, kDefaultOutput);
  }
  // An interrupted job has removed its files and ends here, without the
  // closing line of a normal run.
  if (!feladat.interrupted()) traceLine("Normal EXIT");
  return feladat.finish();
}

// The help or the version, as every command gives them: on standard
// output, before any setting is read or file touched. Otherwise the job
// the arguments ask for, once its settings are read. Returns the exit
// status.
int answerOrRun(int argc, char** argv) {
  if (const char* text = informationAskedFor(argc, argv)) {
    zundervik::traceWrite(text);
    return static_cast<int>(ExitStatus::kSuccess);
  }
  JobSettings settings;
  if (!zundervik::readJobSettings(&settings))
    return static_cast<int>(ExitStatus::kFailure);
  return runCommand(argc, argv, settings);
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  Feladat::installSignalHandlers();
  int status = static_cast<int>(ExitStatus::kFailure);
  try {
    status = answerOrRun(argc, argv);
  } catch (const std::bad_alloc&) {
    zundervik::reportError("out of memory; job stopped");
  } catch (...) {
    zundervik::reportError("unexpected failure; job stopped");
  }
  zundervik::traceFlush();
  if (zundervik::traceLost() && status == 0) {
    status = static_cast<int>(ExitStatus::kFailure);
  }
  // A signal that came during the clean-up: the clean-up has finished, and
  // the exit status says what stopped the job.
  if (status < 128 && zundervik::signalPending()) {
    const int signalNumber = zundervik::pendingSignal;
    zundervik::reportError("interrupted by signal " + std::to_string(signalNumber) +
                           " during the clean-up; temp and work files removed");
    status = 128 + signalNumber;
  }
  return status;
}
