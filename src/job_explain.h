// zundervik-explain's job: the input joined as zundervik joins it (the same
// reader, warnings, refusals, memory budget, lock and clean-up), on the
// one job path, watched step by step by an ExplainRecorder, and the view
// of it drawn into a report file or kept for standard output.
#ifndef ZUNDERVIK_JOB_EXPLAIN_H_
#define ZUNDERVIK_JOB_EXPLAIN_H_

#include <functional>
#include <string>

#include "explain_report.h"

namespace zundervik {

struct ExplainOptions {
  // The report file (written as an output file is: a new file put in its
  // place once whole), or "" for standard output.
  std::string report;
  // Draws the view of the finished report.
  std::function<std::string(const ExplainReport&)> draw;
  ExplainCaps caps;
  // Tests: given, it receives the report too.
  ExplainReport* keep = nullptr;
};

// Explains the job of `inputFile`. Returns the exit status: 0; 1 after a
// message on standard error (an earlier report kept); 70 after an
// internal error; or 128 + the number of a signal that stopped it.
int explainJob(const std::string& inputFile, const ExplainOptions& options);

}  // namespace zundervik

#endif  // ZUNDERVIK_JOB_EXPLAIN_H_
