// The rows of the result section, as a stage of their own: those the last
// join kept in memory and those of the result file, sorted in memory when
// they fit the budget or in runs on disk when they do not, then merged and
// written once each, in order.
#ifndef ZUNDERVIK_RESULT_SECTION_H_
#define ZUNDERVIK_RESULT_SECTION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "job_limits.h"
#include "memory_budget.h"
#include "output_file.h"
#include "result_rows.h"
#include "sorted_runs.h"
#include "work_files.h"

namespace zundervik {

class ResultSection {
 public:
  // Names a phase for the progress report, with the bytes it handles.
  using PhaseNamer = std::function<void(std::string name, std::uint64_t bytes)>;

  // Runs are made and removed through `files`; the rows in memory are
  // `rows`, weighed against `budget`.
  ResultSection(WorkFiles& files, const Limits& limits, MemoryBudget& budget,
                ResultRows& rows)
      : files_(files), limits_(limits), budget_(budget), rows_(rows) {}

  // Writes the sorted, distinct rows of `rows` and of `resultFile` (a row
  // a line; none when it is not there) to `output`, naming its phases
  // ("sorting the result", "writing the result") through `enterPhase`.
  void write(const std::string& resultFile, OutputFile& output,
             const PhaseNamer& enterPhase);

 private:
  // Readies the heads of the rows for the sorted write; when their rows
  // must be made whole and do not fit in the budget, they are added to the
  // result file instead.
  void spillHeadsThatDoNotFit(const std::string& resultFile);
  // Reads the result file's rows into the rows in memory, or, when they
  // are more than the budget holds, into sorted runs.
  void readResultFile(const std::string& resultFile, SortedRuns& runs);

  WorkFiles& files_;
  const Limits& limits_;
  MemoryBudget& budget_;
  ResultRows& rows_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_RESULT_SECTION_H_
