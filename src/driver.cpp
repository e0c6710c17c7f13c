// Driver: the task object's life, the run sequence, the result section,
// the directory lock and the clean-up of temp and work files.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "feladat.h"
#include "file_io.h"

using zundervik::JobError;
using zundervik::LineReader;
using zundervik::OutputFile;

const char Feladat::kResFile[] = "tmp_tovrenk_(res)";
const char Feladat::kResultFile[] = "tmp_tovrenk_(result)";
volatile std::sig_atomic_t Feladat::pendingSignal = 0;

namespace {

extern "C" void rememberSignal(int signalNumber) {
  if (Feladat::pendingSignal == 0) Feladat::pendingSignal = signalNumber;
}

}  // namespace

Feladat::Feladat() = default;

Feladat::~Feladat() {
  for (const std::string& file : tempFiles) {
    zundervik::traceWrite("Removing temp file: ");
    zundervik::traceWrite(file);
    zundervik::traceEndLine();
    zundervik::removeIfPresent(file);
  }
  releaseDirectoryLock();
}

void Feladat::installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = rememberSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns and checks
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signalNumber, &action, nullptr);
  }
  // A closed standard output is reported by the failing write instead.
  std::signal(SIGPIPE, SIG_IGN);
}

void Feladat::stopIfInterrupted() {
  if (pendingSignal != 0) throw Interrupted{pendingSignal};
}

void Feladat::run(std::string inputFile, std::string outputFile) {
  exitStatus_ = static_cast<int>(ExitStatus::kFailure);
  try {
    runJob(inputFile, outputFile);
    // Also takes away work files that an earlier, killed run left behind.
    removeWorkFiles();
  } catch (const JobError& error) {
    zundervik::reportError(error.message + "; job stopped");
    removeWorkFiles();
  } catch (const Interrupted& signal) {
    removeWorkFiles();
    removeTempFilesQuietly();
    exitStatus_ = 128 + signal.signalNumber;
    zundervik::reportError("interrupted by signal " +
                           std::to_string(signal.signalNumber) +
                           "; temp and work files removed");
  } catch (const std::exception& failure) {
    zundervik::reportError(std::string(failure.what()) + "; job stopped");
    removeWorkFiles();
  }
}

void Feladat::runJob(const std::string& inputFile, const std::string& outputFile) {
  stopIfInterrupted();
  acquireDirectoryLock();
  claimWorkFiles(inputFile, outputFile);
  if (tablakBontasaFajlokba(inputFile, outputFile) != 0) return;
  if (tableNames.empty()) {
    zundervik::reportError(inputFile +
                           ":1: not a join line; no join and no result section");
    return;
  }
  warnAboutTablesWithoutSection();

  if (tableNames.size() == 1) {
    takeOnlyTableAsResult();
  } else {
    join(0, 1);
    for (std::size_t i = 2; i < tableNames.size(); ++i) {
      join(-1, static_cast<int>(i));
    }
  }
  writeResultSection(outputFile);
  exitStatus_ = static_cast<int>(ExitStatus::kSuccess);
}

void Feladat::claimWorkFiles(const std::string& inputFile,
                             const std::string& outputFile) {
  for (const char* work : {kResFile, kResultFile}) {
    if (zundervik::isSymlink(work)) {
      throw JobError{std::string("refusing to use work file ") + work +
                     ": it is a symbolic link (left untouched)"};
    }
    for (const std::string* file : {&inputFile, &outputFile}) {
      if (zundervik::sameExistingFile(work, *file)) {
        throw JobError{std::string("work file ") + work + " is " + *file +
                       " itself; it was left untouched"};
      }
    }
  }
  workFilesAreOurs_ = true;
}

void Feladat::takeOnlyTableAsResult() {
  zundervik::traceWrite(
      "ONLY ONE ARGUMENT GIVEN AT JOIN!-> the result will be the original table.");
  zundervik::traceEndLine();
  zundervik::removeIfPresent(kResultFile);
  if (hasTempFile(tableNames[0])) {
    std::string tableFile = fileNameFromTableName(tableNames[0]);
    if (std::rename(tableFile.c_str(), kResultFile) != 0) {
      throw JobError{zundervik::describeFileError(
          "cannot rename", tableFile + " to " + kResultFile, errno)};
    }
  }
  resultSchema = tableSchemas[0];
}

void Feladat::writeResultSection(const std::string& outputFile) {
  OutputFile output;
  output.open(outputFile, OutputFile::Mode::kAppend, OutputFile::Links::kFollow);
  try {
    std::string_view schema = resultSchema;
    if (!schema.empty()) schema.remove_suffix(1);
    output.write("\nresult(");
    output.write(schema);
    output.write(")\n");
    readResultFile();
    resultRows_.writeSortedDistinct(
        output, std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    stopIfInterrupted();
    output.close();
  } catch (...) {
    // No partial result section: the output keeps its first phase only.
    output.rollBack();
    throw;
  }
  zundervik::removeIfPresent(kResultFile);
}

void Feladat::readResultFile() {
  std::string rows;
  std::size_t lineFeeds = 0;
  LineReader result;
  if (result.open(kResultFile)) {
    lineFeeds = result.readAll(&rows);
  } else if (errno != ENOENT) {
    throw JobError{zundervik::describeFileError("cannot open", kResultFile, errno)};
  }
  resultRows_.takeWholeRows(std::move(rows), lineFeeds);
}

void Feladat::acquireDirectoryLock() {
  if (lockFd_ >= 0) return;
  lockFd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockFd_ < 0) {
    zundervik::reportWarning(
        zundervik::describeFileError("cannot lock", "the working directory", errno) +
        "; running without the lock");
    return;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return;
  zundervik::reportWarning(
      "another zundervik job is running in this directory; waiting for it");
  while (::flock(lockFd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      zundervik::reportWarning(
          zundervik::describeFileError("cannot lock", "the working directory", errno) +
          "; running without the lock");
      return;
    }
    stopIfInterrupted();
  }
}

void Feladat::releaseDirectoryLock() {
  if (lockFd_ < 0) return;
  ::close(lockFd_);  // closing the only descriptor releases the lock
  lockFd_ = -1;
}

void Feladat::removeWorkFiles() const {
  // Names that turned out to be links or the user's own files stay.
  if (!workFilesAreOurs_) return;
  for (const char* work : {kResFile, kResultFile}) {
    // A symbolic link planted under a work file's name is not ours to remove.
    if (!zundervik::isSymlink(work)) zundervik::removeIfPresent(work);
  }
}

void Feladat::removeTempFilesQuietly() {
  for (const std::string& file : tempFiles) zundervik::removeIfPresent(file);
  tempFiles.clear();
}

bool Feladat::hasTempFile(const std::string& tableName) const {
  const std::string file = fileNameFromTableName(tableName);
  return std::find(tempFiles.begin(), tempFiles.end(), file) != tempFiles.end();
}

void Feladat::warnAboutTablesWithoutSection() const {
  std::vector<std::string> warned;
  for (const std::string& name : tableNames) {
    if (hasTempFile(name)) continue;
    if (std::find(warned.begin(), warned.end(), name) != warned.end()) continue;
    warned.push_back(name);
    zundervik::reportWarning(inputName_ + ": table '" + name +
                             "' of the join line has no table section; "
                             "it is joined as a table without rows");
  }
}
