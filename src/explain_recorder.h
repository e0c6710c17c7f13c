// Fills an ExplainReport while a job runs: told every pairwise join and
// merge by the join itself (JoinObserver), handed the trace (TraceTap),
// and reading the job's own files (its temp table files, each join's
// result file, the sorted rows of the result) for what it lists. It never
// joins anything itself.
//
// Counts are exact for any input. What it keeps is bounded by its caps:
// the rows listed, one bit per row of a step's inputs (which rows found a
// partner), and the parents of the rows of the steps before the last (16
// bytes a row, for the lineage; past ExplainCaps::followedRows rows of
// those steps in all, the lineage is given up and the report says so).
#ifndef ZUNDERVIK_EXPLAIN_RECORDER_H_
#define ZUNDERVIK_EXPLAIN_RECORDER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "explain_report.h"
#include "join_observer.h"
#include "split_record.h"
#include "trace.h"

namespace zundervik {

class ExplainRecorder final : public JoinObserver, public TraceTap {
 public:
  // `inputName` as messages show it; `split` is the job's, which notes
  // the lines of rows.
  ExplainRecorder(std::string inputName, const SplitRecord& split, ExplainCaps caps = {});

  // The tables of the job, once split: names, schema texts and temp files
  // ("" for a table without rows), in the join line's order; before the
  // joins (a job of one table takes its file for the result).
  void startJob(std::vector<std::string> tableNames,
                std::vector<std::string> tableSchemas,
                std::vector<std::string> tableFiles);

  void stepStarted(const JoinStep& step) override;
  void leftRowMatched(std::uint64_t number, std::string_view row) override;
  void merged(std::uint64_t right, std::string_view rightRow, std::string_view head,
              std::string_view tail) override;
  void stepEnded(const std::string& resultFile) override;
  void take(std::string_view bytes) override;

  // After the joins: the result's schema text and the file of its sorted,
  // distinct rows (as the result section has them). Throws
  // std::logic_error when a listed row's lineage was lost on the way (a
  // bug: every result row is one the last join made).
  void readResult(const std::string& resultSchema, const std::string& rowsFile);

  // The report, once readResult() is done and the trace flushed.
  ExplainReport& report();

 private:
  // The trace kept of one part of the job (before the joins, or a step).
  struct TracePart {
    std::string kept;
    std::uint64_t bytes = 0;
    bool full = false;
  };
  // What the lineage keeps of a result row met in the last step.
  struct Origins {
    std::vector<std::vector<long>> lines;
    std::uint64_t count = 0;
  };

  ExplainTable tableOf(int place, const std::string& file, const std::string& schema,
                       std::uint64_t rows, const std::vector<std::string_view>& common);
  // The input line of row `row` of table `place` (0: an intermediate row).
  long lineOf(int place, std::uint64_t row) const;
  // The input lines of row `row` of step `step`'s result.
  std::vector<long> originOf(std::size_t step, std::uint64_t row) const;
  // The input lines a row of the step in progress came from, given its
  // left and right row.
  std::vector<long> originOfMerge(std::uint64_t left, std::uint64_t right) const;
  void noteResultRow(std::string text, std::vector<long> origin);
  // The rows of the step's inputs that found no partner, the first with why.
  void listMisses();
  // The rows without a partner of a step that is not drawn, counted only.
  void countMisses();
  // "the result of A, B and C": the result of the steps up to the table at
  // place `last` of the join line.
  std::string resultName(std::size_t last) const;
  void appendTrace(TracePart& part, std::string_view bytes) const;
  void routeLine(std::string_view bytes);
  std::string sideName(int place) const;

  ExplainReport report_;
  std::vector<std::string> tableFiles_;
  std::vector<std::string> schemas_;
  const SplitRecord& split_;
  // The step in progress.
  JoinStep step_;
  std::vector<std::string_view> commonNames_;
  std::vector<std::string> commonColumnNames_;
  std::uint64_t currentLeft_ = 0;
  std::vector<bool> leftMatched_, rightMatched_;
  bool lastStep_ = false;
  // The parents (left row, right row) of each row of each step before the
  // last; empty once given up. `followed_` counts them all.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> parents_;
  std::uint64_t followed_ = 0;
  // The smallest distinct rows of the last step, in byte order, with where
  // they came from: those the result lists.
  std::map<std::string, Origins, std::less<>> smallest_;
  // The trace: before the joins, then one part a step.
  TracePart before_;
  std::vector<TracePart> stepTraces_;
  // The start of the line being handed over, until it tells whether it
  // starts a step; and whether the last bytes ended a line.
  std::string lineStart_;
  bool atLineStart_ = true;
  bool lineRouted_ = false;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_RECORDER_H_
