// Driver: the task object's life, the job path every command runs (its
// opening, its stage, and what stops it turned into one message and exit
// status), zundervik's own stage, the result section, the directory lock
// and the clean-up of temp and work files.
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
#include "job_stage.h"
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
#include "result_fields.h"
#include "result_section.h"
#include "trace.h"

namespace zundervik {

Feladat::Feladat() = default;

// The lock goes last, so a job waiting for this directory cannot start while this one's files are
// still being removed.
Feladat::~Feladat() {
  removeTempFilesTraced();
  workFiles_.removeAll();
  lock_.release();
}

// The order matters: removing the temp files writes trace lines, and after the flush
// replaceOutput() can tell whether any of the trace was lost. The status is read last because
// replaceOutput() may turn success into failure. Clearing outputReady_ keeps a second call from
// replacing the output again.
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
    // Asked while the new file is still pending, before abandon() gives it up; the message is for
    // the case where an earlier output was kept.
    const bool keptEarlier = output_.replacing();
    output_.abandon();
    if (keptEarlier) {
      reportError("the trace was not written whole; output " +
                  shownInMessage(output_.finalPath()) + " is left as it was");
    }
    // runJob() may already have recorded success, which no longer holds once the new output is
    // dropped.
    exitStatus_ = static_cast<int>(ExitStatus::kFailure);
    return;
  }
  // finish() runs outside run()'s handlers, so a failed replacement has to be turned into a
  // message and a status here.
  try {
    output_.replaceOutput();
  } catch (const JobError& error) {
    reportError(error.message + "; job stopped");
    exitStatus_ = static_cast<int>(ExitStatus::kFailure);
  }
}

namespace {

// zundervik's own stage: the tables joined from left to right, then the
// result section.
class JoinStage final : public JobStage {
 public:
  Outcomes outcomes() const override {
    return {"job stopped", "temp and work files removed",
            "no join and no result section"};
  }
  bool keepsCopyWithoutJoinLine() const override { return true; }
  bool showsProgress() const override { return true; }
  void run(Feladat& job) override { job.joinAndWriteResult(); }
};

}  // namespace

void Feladat::run(std::string inputFile, std::string outputFile) {
  JoinStage join;
  run(inputFile, outputFile, join);
}

void Feladat::run(const std::string& inputFile, const std::string& target,
                  JobStage& stage) {
  exitStatus_ = static_cast<int>(ExitStatus::kFailure);
  drawJobHashKey();  // where keys land differs from job to job; what is written does not
  limits_ = wholeLimits(limits_, openFilesAllowed());
  const JobStage::Outcomes outcome = stage.outcomes();
  if (stage.showsProgress()) startProgress(!stage.writesWhileRunning());
  // Files are put right first in every case: a report can itself fail.
  try {
    if (openJob(inputFile, stage.copyFileFor(target), stage)) {
      stage.run(*this);
      exitStatus_ = static_cast<int>(ExitStatus::kSuccess);
    }
    removeWorkFiles();
  } catch (const JobError& error) {
    abandonFiles();
    if (!error.message.empty())
      reportError(error.message + "; " + std::string(outcome.stopped));
  } catch (const Interrupted& signal) {
    const std::size_t files = workFiles_.count() + (output_.replacing() ? 1 : 0);
    progressShowNow("stopping: removing " + std::to_string(files) +
                    (files == 1 ? " file" : " files"));
    abandonFiles();
    removeTempFilesQuietly();
    exitStatus_ = 128 + signal.signalNumber;
    reportError("interrupted by signal " + std::to_string(signal.signalNumber) + "; " +
                std::string(outcome.interrupted));
  } catch (const std::bad_alloc&) {
    abandonFiles();
    resultRows_ = ResultRows();  // room for the message
    reportError("out of memory while " + phase_ + "; " + std::string(outcome.stopped));
  } catch (const std::logic_error& bug) {
    abandonFiles();
    exitStatus_ = static_cast<int>(ExitStatus::kInternalError);
    reportInternalError(bug.what(), outcome.stopped);
  } catch (const std::exception& failure) {
    abandonFiles();
    reportError(std::string(failure.what()) + "; " + std::string(outcome.stopped));
  }
  if (stage.showsProgress()) stopProgress();
}

void Feladat::enterPhase(std::string name, std::uint64_t totalBytes) {
  // The name is handed on before the next statement moves it into phase_.
  progressPhase(name, totalBytes);
  phase_ = std::move(name);
  adviseHeapHugePages();  // the room the last phase added to the heap
}

bool Feladat::openJob(const std::string& inputFile, const std::string& outputFile,
                      const JobStage& stage) {
  stopIfSignalled();
  copiesInput_ = stage.copiesInput();
  const bool writesOutput = copiesInput_ || !outputFile.empty();
  if (writesOutput) checkOutputName(outputFile);
  acquireDirectoryLock();
  claimWorkFiles(inputFile);
  // An output of the stage's own is refused now, before the input is read,
  // when it is the input or where the trace goes, or cannot be made; as
  // the copy's output is, with the refusal's own words.
  if (!copiesInput_ && writesOutput) {
    try {
      workFiles_.given().refuseAsOutput(inputFile, outputFile, output_.finalPath());
      output_.open();
    } catch (const JobError& error) {
      reportError(error.message);
      return false;
    }
  }
  enterPhase("splitting the input", fileSize(inputFile));
  if (tablakBontasaFajlokba(inputFile, outputFile) != 0) return false;
  if (tableNames.empty()) {
    if (stage.keepsCopyWithoutJoinLine()) {
      // The copy of the input is the whole output of such a job.
      output_.finishWriting();
      outputReady_ = true;
    } else {
      abandonFiles();
    }
    reportError(shownInMessage(inputFile) +
                ":1: " + diagnostics_.whyNotAJoinLine(joinLine) + "; " +
                std::string(stage.outcomes().withoutJoinLine));
    return false;
  }
  diagnostics_.tablesWithoutSection(
      tableNames, [this](const std::string& name) { return hasTempFile(name); });
  return true;
}

void Feladat::joinAndWriteResult() {
  joinTables();
  writeResultSection();
}

void Feladat::joinTables() {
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
  // The directories are compared by identity, not by spelling, so another path to the working
  // directory is recognized too.
  if (isWorkFileName(output_.name()) && identityOf(".", &here) &&
      identityOf(output_.directory(), &outputDirectory) && here == outputDirectory) {
    throw JobError{"output " + shownInMessage(outputFile) + ": names beginning with " +
                   std::string(kWorkFilePrefix) +
                   " are reserved for the job's work files"};
  }
}

void Feladat::claimWorkFiles(const std::string& inputFile) {
  workFiles_.protect(inputFile, output_.directory(), output_.name());
  output_.setGivenFiles(workFiles_.given().identities());
  for (const std::string& work : {kResFile, kResultFile}) {
    workFiles_.claim(work, FileKind::kWorkFile);
  }
  workFiles_.removeStaleSpillFiles();
}

// Called from exception handlers, hence noexcept. The temp table files are left for finish() or
// the destructor.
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
  // No join runs in this case to set the result schema, and writeResultSection() needs it for the
  // header.
  resultSchema = tableSchemas[0];
}

void Feladat::writeResultSection() {
  OutputFile& output = output_.file();
  std::string_view schema = resultSchema;
  if (!schema.empty()) schema.remove_suffix(1);
  output.write("\nresult(");
  output.write(schema);
  output.write(")\n");
  writeResultRows(output);
  enterPhase("writing the output", 0);
  output_.finishWriting();
  outputReady_ = true;
}

void Feladat::writeResultRowsToWorkFile() {
  OutputFile rows;
  createInWorkingDirectory(rows, kResFile, FileKind::kWorkFile);
  writeResultRows(rows);
  rows.close();
}

void Feladat::writeResultRows(OutputFile& file) {
  ResultSection(workFiles_, limits_, budget_, resultRows_)
      .write(kResultFile, file, [this](std::string name, std::uint64_t bytes) {
        enterPhase(std::move(name), bytes);
      });
  workFiles_.remove(kResultFile);
}

void Feladat::writeOwnOutput(const std::function<void(OutputFile&)>& write) {
  write(output_.file());
  output_.finishWriting();
  outputReady_ = true;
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

// ---- What other stages get of the job ----

JoinOfTables Feladat::columnsOfJoins() {
  JoinOfTables join;
  join.names = tableNames;
  join.schemas = tableSchemas;
  for (const std::string& name : tableNames) {
    const bool hasFile = hasTempFile(name);
    join.tableFiles.push_back(hasFile ? tempFileOfTable(name) : std::string());
    const TableRecord* record = hasFile ? split_.find(tempFileOfTable(name)) : nullptr;
    join.records.push_back(record != nullptr ? *record : TableRecord{});
  }
  join.inputName = diagnostics_.inputName();
  // The common columns of each join, as join() finds them (with its
  // warnings about equal names of different types), without the rows: no
  // join runs before the next, so the rows of the result so far are not
  // known. The result's fields are not spelled out after each join (that
  // costs the result's width at every join, the square of the tables'
  // columns in all); they are kept so that each join costs the time of its
  // right table and its common columns.
  join.pairs.assign(1, {});
  ResultFields fields(tableSchemas);
  for (std::size_t i = 1; i < tableNames.size(); ++i) {
    const int a = i == 1 ? 0 : -1;
    const int b = static_cast<int>(i);
    std::vector<columnPair> pairs = fields.commonColumns(tableSchemas[i]);
    traceSameColumns(pairs);
    diagnostics_.columnsOfJoin(
        {a, b, tableNames, tableSchemas, std::string_view(), tableSchemas[i],
         tempFileOfTable(tableNames[i]), !pairs.empty(),
         [this, a] { return a < 0 ? kRowsNotCounted : rowsOfInput(a); }, rowsOfInput(b),
         &fields});
    fields.joinNext(pairs);
    join.pairs.push_back(std::move(pairs));
    stopIfSignalled();
  }
  if (tableNames.size() > 1) resultSchema = fields.text();
  join.resultSchema = tableNames.size() == 1 ? tableSchemas[0] : resultSchema;
  diagnostics_.summarizeCapped();
  return join;
}

void Feladat::putCopyInPlace() {
  output_.finishWriting();
  output_.replaceOutput();
}

}  // namespace zundervik
