// What a command does with a job once its input is split: the one part
// that differs between zundervik (join, then the result section) and
// zundervik-export (the tables and scripts for other engines). Every
// command runs the same job path, Feladat::run, which opens the job (the
// settings, the output name, the lock, the claims on the work files, the
// split, the join-line refusal, the tables without a section), hands the
// split job to its stage, and turns whatever stops it into one message and
// an exit status.
#ifndef ZUNDERVIK_JOB_STAGE_H_
#define ZUNDERVIK_JOB_STAGE_H_

#include <string>
#include <string_view>

namespace zundervik {

class Feladat;

class JobStage {
 public:
  virtual ~JobStage() = default;

  // What the messages of a job that did not finish say became of it, after
  // the reason and "; ": a failure ("job stopped"), a signal ("temp and
  // work files removed"), a first line that is no join line ("no join and
  // no result section").
  struct Outcomes {
    std::string_view stopped;
    std::string_view interrupted;
    std::string_view withoutJoinLine;
  };
  virtual Outcomes outcomes() const = 0;

  // The file the split copies the input into, given the command's second
  // argument; called first, before anything of the job is touched, so it
  // may refuse the job by throwing JobError.
  virtual std::string copyFileFor(const std::string& target) { return target; }

  // True when the copy of the input is the job's output even without a
  // join line (zundervik writes it; an export writes nothing then).
  virtual bool keepsCopyWithoutJoinLine() const { return false; }

  // False for a stage whose output is not a copy of the input: the split
  // copies nothing, and the stage writes an output of its own
  // (Feladat::writeOwnOutput), or none when copyFileFor gives "".
  virtual bool copiesInput() const { return true; }

  // True when a long job shows its progress line on a terminal.
  virtual bool showsProgress() const { return false; }
  // False when nothing goes to standard output while the job runs: the
  // progress line is then shown even where standard output is the same
  // terminal.
  virtual bool writesWhileRunning() const { return true; }

  // Does the stage's work on a job whose input is split and whose join line
  // names tables. Throws JobError, Interrupted or std::bad_alloc to stop
  // the job; the job path reports it.
  virtual void run(Feladat& job) = 0;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_JOB_STAGE_H_
