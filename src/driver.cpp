// Driver: the task object's life, the run sequence, the result section,
// the directory lock and the clean-up of temp and work files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "feladat.h"
#include "job_error.h"
#include "key_hash.h"
#include "line_reader.h"
#include "memory_backing.h"
#include "memory_budget.h"
#include "memory_limit.h"
#include "message_text.h"
#include "output_file.h"
#include "posix_file.h"
#include "progress.h"
#include "report.h"
#include "result_section.h"
#include "trace.h"

namespace zundervik {

Feladat::Feladat() = default;

Feladat::~Feladat() {
  removeTempFilesTraced();
  workFiles_.removeAll();
  lock_.release();
}

int Feladat::finish() {
  removeTempFilesTraced();
  traceFlush();
  if (outputReady_) replaceOutput();
  outputReady_ = false;
  return exitStatus_;
}

void Feladat::removeTempFilesTraced() noexcept {
  workFiles_.removeTempFiles([](const std::string& file) {
    // A trace that cannot be written any more never stops the clean-up.
    try {
      traceWriteLine({"Removing temp file: ", file});
    } catch (...) {
    }
  });
}

void Feladat::replaceOutput() {
  // A signal that came after the job's last step: the job ends as stopped
  // by it, with the files as they were.
  if (signalPending()) {
    output_.abandon();
    return;
  }
  if (traceLost()) {
    const bool keptEarlier = output_.replacing();
    output_.abandon();
    if (keptEarlier) {
      reportError("the trace was not written whole; output " +
                  shownInMessage(output_.finalPath()) + " is left as it was");
    }
    exitStatus_ = static_cast<int>(ExitStatus::kFailure);
    return;
  }
  try {
    output_.replaceOutput();
  } catch (const JobError& error) {
    reportError(error.message + "; job stopped");
    exitStatus_ = static_cast<int>(ExitStatus::kFailure);
  }
}

void Feladat::run(std::string inputFile, std::string outputFile) {
  exitStatus_ = static_cast<int>(ExitStatus::kFailure);
  drawJobHashKey();  // where keys land differs from job to job; what is written does not
  limits_ = wholeLimits(limits_, openFilesAllowed());
  startProgress();
  // Files are put right first in every case: a report can itself fail.
  try {
    runJob(inputFile, outputFile);
    removeWorkFiles();
  } catch (const JobError& error) {
    abandonFiles();
    reportError(error.message + "; job stopped");
  } catch (const Interrupted& signal) {
    const std::size_t files = workFiles_.count() + (output_.replacing() ? 1 : 0);
    progressShowNow("stopping: removing " + std::to_string(files) +
                    (files == 1 ? " file" : " files"));
    abandonFiles();
    removeTempFilesQuietly();
    exitStatus_ = 128 + signal.signalNumber;
    reportError("interrupted by signal " + std::to_string(signal.signalNumber) +
                "; temp and work files removed");
  } catch (const std::bad_alloc&) {
    abandonFiles();
    resultRows_ = ResultRows();  // room for the message
    reportError("out of memory while " + phase_ + "; job stopped");
  } catch (const std::logic_error& bug) {
    abandonFiles();
    exitStatus_ = static_cast<int>(ExitStatus::kInternalError);
    reportInternalError(bug.what(), "job stopped");
  } catch (const std::exception& failure) {
    abandonFiles();
    reportError(std::string(failure.what()) + "; job stopped");
  }
  stopProgress();
}

void Feladat::enterPhase(std::string name, std::uint64_t totalBytes) {
  progressPhase(name, totalBytes);
  phase_ = std::move(name);
  adviseHeapHugePages();  // the room the last phase added to the heap
}

void Feladat::runJob(const std::string& inputFile, const std::string& outputFile) {
  stopIfInterrupted();
  checkOutputName(outputFile);
  acquireDirectoryLock();
  claimWorkFiles(inputFile);
  enterPhase("splitting the input", fileSize(inputFile));
  if (tablakBontasaFajlokba(inputFile, outputFile) != 0) return;
  if (tableNames.empty()) {
    // The copy of the input is the whole output of such a job.
    output_.finishWriting();
    outputReady_ = true;
    reportError(shownInMessage(inputFile) +
                ":1: " + diagnostics_.whyNotAJoinLine(joinLine) +
                "; no join and no result section");
    return;
  }
  diagnostics_.tablesWithoutSection(
      tableNames, [this](const std::string& name) { return hasTempFile(name); });

  if (tableNames.size() == 1) {
    takeOnlyTableAsResult();
  } else {
    for (std::size_t i = 1; i < tableNames.size(); ++i) {
      const std::string left = i == 1 ? tempFileOfTable(tableNames[0]) : kResultFile;
      enterPhase("joining " +
                     shownInMessage(i == 1 ? tableNames[0] : std::string("the result")) +
                     " with " + shownInMessage(tableNames[i]),
                 fileSize(left) + fileSize(tempFileOfTable(tableNames[i])));
      join(i == 1 ? 0 : -1, static_cast<int>(i));
    }
    diagnostics_.summarizeCapped();
  }
  writeResultSection();
  exitStatus_ = static_cast<int>(ExitStatus::kSuccess);
}

void Feladat::checkOutputName(const std::string& outputFile) {
  if (outputFile.empty()) {
    throw JobError{
        "the output file name is empty (name the file to write, such as out.txt)"};
  }
  output_.resolve(outputFile);
  // Work files live in the working directory: an output there under a
  // reserved name would be taken for one, and removed with them.
  FileIdentity here, outputDirectory;
  if (isWorkFileName(output_.name()) && identityOf(".", &here) &&
      identityOf(output_.directory(), &outputDirectory) && here == outputDirectory) {
    throw JobError{"output " + shownInMessage(outputFile) + ": names beginning with " +
                   std::string(kWorkFilePrefix) +
                   " are reserved for the job's work files"};
  }
}

void Feladat::claimWorkFiles(const std::string& inputFile) {
  workFiles_.protect(inputFile, output_.directory(), output_.name());
  output_.setGivenFiles(workFiles_.givenFiles());
  for (const std::string& work : {kResFile, kResultFile}) {
    workFiles_.claim(work, FileKind::kWorkFile);
  }
  workFiles_.removeStaleSpillFiles();
}

void Feladat::abandonFiles() noexcept {
  output_.abandon();
  workFiles_.remove(kResFile);
  workFiles_.remove(kResultFile);
}

void Feladat::takeOnlyTableAsResult() {
  traceWrite("ONLY ONE ARGUMENT GIVEN AT JOIN!-> the result will be the original table.");
  traceEndLine();
  if (hasTempFile(tableNames[0]))
    workFiles_.rename(tempFileOfTable(tableNames[0]), kResultFile);
  resultSchema = tableSchemas[0];
}

void Feladat::writeResultSection() {
  OutputFile& output = output_.file();
  std::string_view schema = resultSchema;
  if (!schema.empty()) schema.remove_suffix(1);
  output.write("\nresult(");
  output.write(schema);
  output.write(")\n");
  ResultSection(workFiles_, limits_, budget_, resultRows_)
      .write(kResultFile, output, [this](std::string name, std::uint64_t bytes) {
        enterPhase(std::move(name), bytes);
      });
  enterPhase("writing the output", 0);
  output_.finishWriting();
  outputReady_ = true;
  workFiles_.remove(kResultFile);
}

void Feladat::acquireDirectoryLock() {
  lock_.acquire([this] {
    reportWarning("another zundervik job is running in this directory; waiting for it");
    enterPhase("waiting for another job in this directory", 0);
  });
}

void Feladat::removeWorkFiles() {
  workFiles_.remove(kResFile);
  workFiles_.remove(kResultFile);
}

void Feladat::removeTempFilesQuietly() noexcept {
  workFiles_.removeTempFiles(nullptr);
  tempFiles.clear();
}

}  // namespace zundervik

namespace zundervik {

bool Feladat::splitForExport(const std::string& inputFile, const std::string& copyFile) {
  exitStatus_ = static_cast<int>(ExitStatus::kFailure);
  limits_ = wholeLimits(limits_, openFilesAllowed());
  try {
    checkOutputName(copyFile);
    acquireDirectoryLock();
    claimWorkFiles(inputFile);
    enterPhase("splitting the input", fileSize(inputFile));
    if (tablakBontasaFajlokba(inputFile, copyFile) != 0) return false;
    if (tableNames.empty()) {
      abandonFiles();
      reportError(shownInMessage(inputFile) +
                  ":1: " + diagnostics_.whyNotAJoinLine(joinLine) + "; nothing exported");
      return false;
    }
    diagnostics_.tablesWithoutSection(
        tableNames, [this](const std::string& name) { return hasTempFile(name); });
    output_.finishWriting();
    output_.replaceOutput();
    // The common columns of each join, as join() finds them (with its
    // warnings about equal names of different types), without the rows.
    exportPairs_.assign(1, {});
    exportSchemas_.assign(1, tableSchemas[0]);
    for (std::size_t i = 1; i < tableNames.size(); ++i) {
      saveSameColumns(i == 1 ? 0 : -1, static_cast<int>(i));
      exportPairs_.push_back(sameColumns);
      exportSchemas_.push_back(resultSchema);
    }
    diagnostics_.summarizeCapped();
    exitStatus_ = static_cast<int>(ExitStatus::kSuccess);
    return true;
  } catch (const JobError& error) {
    abandonFiles();
    reportError(error.message + "; nothing exported");
  } catch (const std::bad_alloc&) {
    abandonFiles();
    reportError("out of memory while " + phase_ + "; nothing exported");
  }
  return false;
}

std::string Feladat::tableFileForExport(std::size_t i) const {
  return hasTempFile(tableNames[i]) ? tempFileOfTable(tableNames[i]) : std::string();
}

}  // namespace zundervik
