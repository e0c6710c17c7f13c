// The in-memory join's left rows merged on one worker or several at once,
// the trace lines and rows of each run of left rows handed over in
// left-row order, so that both come out as one thread would write them;
// and the choice of how many workers a join takes.
#ifndef ZUNDERVIK_JOIN_WORKERS_H_
#define ZUNDERVIK_JOIN_WORKERS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "job_limits.h"
#include "join_observer.h"
#include "line_reader.h"
#include "merge_sink.h"
#include "output_file.h"
#include "result_rows.h"
#include "right_index.h"

namespace zundervik {

// What the merges of a pairwise join in memory read: the join columns,
// the right rows and their index, and the left rows per batch of lookups.
struct LeftRowsJoin {
  const JoinColumns& columns;
  const std::vector<std::string_view>& rightRows;
  const RightIndex& index;
  std::size_t batchRows;
};

// Where the merges go, as MergeSink takes it: every worker has a sink of
// its own on the same file and result rows.
struct MergeSinkSetting {
  OutputFile* file;
  ResultRows* result;  // null except in the last join
  int matchesToShareHead;
  std::size_t sharingBytes;
  // Told every left row and merge (a watched join, on one worker).
  JoinObserver* observer = nullptr;
};

// The memory that `count` workers hold beside the join's own: the runs of
// left rows they read and the output of the runs waiting for their turn.
inline std::size_t heldByJoinWorkers(const JoinWorkers& workers, unsigned count) {
  return (workers.runsPerWorker + 1) * count * workers.heldBytes;
}

// What the choice of a join's workers rests on.
struct MergeRouteFacts {
  // The size of the left input.
  std::uint64_t leftBytes = 0;
  // The budget left beside the indexed right rows.
  std::size_t budgetBeside = 0;
  // An observer is told every merge in the order of the result file.
  bool watched = false;
  // The last join, whose right rows come in groups large enough to share
  // heads on average: most left rows would wait for their turn.
  bool mostRowsMayShare = false;
};

// How many workers a join merges its left rows on: one for a watched join,
// where most rows may share heads, below workers.fromLeftBytes of left
// input, or where the budget beside the right rows holds no two workers'
// buffers; otherwise workers.count, or as many as the budget holds.
unsigned mergeWorkersFor(const JoinWorkers& workers, const MergeRouteFacts& facts);

// Merges every left row that `left` gives with its matches, on the
// calling thread and `count` - 1 more: each takes a run of left rows,
// merges it into buffers of its own and writes them once the runs before
// it are written; a run whose turn has come, whose buffers fill, or that
// reaches a row that may share its head with the result rows (the last
// join), writes straight out. The trace lines and the rows come out in the
// order and with the bytes of one thread; one worker is the same code with
// every run in its turn. A signal or a job error on any worker stops them
// all and is thrown here; no thread outlives the call. Without a thread to
// be had, the caller merges alone. Returns what the merges came to.
MergeCounts mergeLeftRowsOnWorkers(LineReader& left, const LeftRowsJoin& join,
                                   const MergeSinkSetting& sinks,
                                   const JoinWorkers& workers, unsigned count);

}  // namespace zundervik

#endif  // ZUNDERVIK_JOIN_WORKERS_H_
