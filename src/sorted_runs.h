// The rows of a file too large for the memory budget, sorted the way an
// external sort does: cut into runs of at most the budget, each sorted,
// made distinct and written to a work file, then merged in passes until
// few enough runs are left to be read side by side.
#ifndef ZUNDERVIK_SORTED_RUNS_H_
#define ZUNDERVIK_SORTED_RUNS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job_limits.h"
#include "line_reader.h"
#include "memory_budget.h"
#include "row_sorter.h"
#include "work_files.h"

namespace zundervik {

// The distinct rows of a run file in order, one a line.
class RunCursor final : public RowCursor {
 public:
  // Opens the run; throws JobError when it cannot.
  explicit RunCursor(const std::string& path);
  bool done() const override { return done_; }
  std::string_view head() const override { return line_; }
  std::string_view tail() const override { return {}; }
  void advance() override;

 private:
  LineReader reader_;
  std::string_view line_;
  bool done_ = false;
};

class SortedRuns {
 public:
  // Run files are made and removed through `files`; each run takes at
  // most a piece of `budget`, less `heldBeside`: what the rows kept in
  // memory beside the runs cost.
  SortedRuns(WorkFiles& files, const Limits& limits, MemoryBudget& budget,
             std::uint64_t heldBeside = 0)
      : files_(files), limits_(limits), budget_(budget), heldBeside_(heldBeside) {}
  ~SortedRuns();
  SortedRuns(const SortedRuns&) = delete;
  SortedRuns& operator=(const SortedRuns&) = delete;

  // Reads every row of `reader` (a line each; empty lines are no rows)
  // into sorted, distinct runs of at most pieceBytes() bytes, then
  // merges them until at most fanIn() are left. Runs are merged as they
  // come, as many of one tier as a merge reads, so that few are on disk at
  // any moment.
  void sort(LineReader& reader);

  // Cursors over the runs left, for the final merge; valid while this
  // object lives.
  std::vector<RowCursor*> cursors();

  // How many runs a merge reads side by side: limits.runsMergedAtOnce, but
  // no more than the piece holds of their read buffers and longest rows,
  // and 2 at least.
  std::size_t fanIn() const;
  // The bytes a run takes in memory, its rows with their sort entries.
  std::size_t pieceBytes() const { return budget_.pieceBeside(heldBeside_); }

 private:
  // Sorts one piece of rows (`lineFeeds` of them) into a new run.
  void writeRun(std::string_view rows, std::size_t lineFeeds);
  // writeRun, then an empty piece; merges full tiers, with the piece's
  // memory given back first.
  void writePiece(std::string& piece, std::size_t& lineFeeds);
  struct Run {
    std::string name;
    unsigned tier;  // 0: written from rows; one more than its inputs': merged
  };
  // Merges `runs` into one new run, removing them.
  Run mergeRuns(std::span<const Run> runs);
  // Merges the newest runs while as many as one merge reads are of one tier
  // (see tiered_merge.h).
  void mergeFullTiers();
  // A new run file, open for writing.
  std::string newRunName();
  void removeRun(const std::string& name);

  WorkFiles& files_;
  const Limits& limits_;
  MemoryBudget& budget_;
  std::uint64_t heldBeside_;
  std::vector<Run> runs_;
  // The longest row read: a merge reads no more runs side by side than
  // their longest rows fit in the budget.
  std::size_t longestRow_ = 0;
  std::vector<std::unique_ptr<RunCursor>> open_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_SORTED_RUNS_H_
