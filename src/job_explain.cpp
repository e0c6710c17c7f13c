#include "job_explain.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "explain_recorder.h"
#include "feladat.h"
#include "job_stage.h"
#include "message_text.h"
#include "output_file.h"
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
  // The lineage's parents take at most an eighth of a budget that is set.
  ExplainCaps caps = options.caps;
  if (settings.memoryBudget)
    caps.followedRows =
        std::min<std::uint64_t>(caps.followedRows, *settings.memoryBudget / 128);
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
  // The clean-up's lines are no part of the view.
  traceDiscard();
  const int status = job.finish();
  traceCaptureInto(nullptr);  // the trace goes to standard output again
  return status == 0 && traceLost() ? static_cast<int>(ExitStatus::kFailure) : status;
}

}  // namespace zundervik
