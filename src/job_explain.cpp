#include "job_explain.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "explain_recorder.h"
#include "feladat.h"
#include "interrupt.h"
#include "job_stage.h"
#include "message_text.h"
#include "output_file.h"
#include "report.h"
#include "trace.h"

namespace zundervik {

namespace {

// zundervik-explain's stage: the joins run as zundervik runs them, watched
// by the recorder; then the result's rows, and the view drawn.
class ExplainStage final : public JobStage {
 public:
  ExplainStage(ExplainRecorder& recorder, const ExplainOptions& options)
      : recorder_(recorder), options_(options) {}

  Outcomes outcomes() const override {
    return {"nothing written", "nothing written", "nothing to explain"};
  }
  bool copiesInput() const override { return false; }
  bool showsProgress() const override { return true; }
  bool writesWhileRunning() const override { return false; }

  void run(Feladat& job) override {
    std::vector<std::string> files;
    for (const std::string& name : job.names())
      files.push_back(job.hasTableFile(name) ? Feladat::tempFileOfTable(name) : "");
    recorder_.startJob(job.names(), job.schemas(), files);
    job.observeJoinsWith(&recorder_);
    job.joinTables();
    job.observeJoinsWith(nullptr);
    job.writeResultRowsToWorkFile();
    recorder_.readResult(
        job.names().size() == 1 ? job.schemas()[0] : job.schemaOfResult(),
        Feladat::kResFile);
    job.enterPhase("drawing the view", 0);
    traceFlush();  // the recorder has the whole trace of the joins now
    const ExplainReport& report = recorder_.report();
    if (options_.keep != nullptr) *options_.keep = report;
    std::string view = options_.draw ? options_.draw(report) : std::string();
    if (options_.report.empty()) {
      forStandardOutput_ = std::move(view);
    } else {
      job.writeOwnOutput([&](OutputFile& file) { file.write(view); });
    }
  }

  // The view for standard output, once the job is done.
  const std::string& forStandardOutput() const { return forStandardOutput_; }

 private:
  ExplainRecorder& recorder_;
  const ExplainOptions& options_;
  std::string forStandardOutput_;
};

}  // namespace

int explainJob(const std::string& inputFile, const ExplainOptions& options) {
  JobSettings settings;
  if (!readJobSettings(&settings)) return static_cast<int>(ExitStatus::kFailure);
  Feladat job;
  if (!applyJobSettings(job, settings)) return static_cast<int>(ExitStatus::kFailure);
  // What follows the rows back to their lines is kept beside the job's own
  // memory: an eighth of the budget at most, 16 bytes a row.
  ExplainCaps caps = options.caps;
  caps.followedRows =
      std::min<std::uint64_t>(caps.followedRows, job.memoryBudgetBytes() / 8 / 16);
  ExplainRecorder recorder(shownInMessage(inputFile), job.split(), caps);
  job.noteLinesOfRows();
  // The trace is the recorder's: each step's lines go beside its picture.
  traceTapInto(&recorder);
  ExplainStage stage(recorder, options);
  job.run(inputFile, options.report, stage);
  traceFlush();
  traceTapInto(nullptr);
  if (job.exitStatus() == 0 && options.report.empty()) {
    traceWrite(stage.forStandardOutput());
    traceFlush();
  }
  // A signal that broke off the view's write, stuck on a reader that reads
  // no more, left the view cut short.
  const bool viewCut = traceLost() && signalPending();
  // The clean-up's lines are no part of the view.
  traceDiscard();
  int status = job.finish();
  traceCaptureInto(nullptr);  // the trace goes to standard output again
  // A signal that came once the joins were done, while the view was
  // written or during the clean-up: the clean-up has finished (an earlier
  // report kept), and the status says what stopped the job.
  if (status < 128 && signalPending()) {
    const int signalNumber = pendingSignal;
    reportError("interrupted by signal " + std::to_string(signalNumber) +
                (viewCut
                     ? std::string("; the view on standard output is cut short")
                     : std::string(" during the clean-up; temp and work files removed")));
    return 128 + signalNumber;
  }
  return status == 0 && traceLost() ? static_cast<int>(ExitStatus::kFailure) : status;
}

}  // namespace zundervik
