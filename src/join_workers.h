// The in-memory join's left rows merged on two workers at once, the
// trace lines and rows of each run of left rows handed over in left-row
// order, so that both come out as one thread would write them.
#ifndef ZUNDERVIK_JOIN_WORKERS_H_
#define ZUNDERVIK_JOIN_WORKERS_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "job_limits.h"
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
};

// The memory that two workers hold beside the join's own: the runs of
// left rows they read and the output of the runs waiting for their turn.
inline std::size_t heldByJoinWorkers(const JoinWorkers& workers) {
  return (workers.runsInFlight + 2) * workers.heldBytes;
}

// Merges every left row that `left` gives with its matches, on the
// calling thread and one more: each takes a run of left rows, merges it
// into buffers of its own and writes them once the runs before it are
// written; a run whose buffers fill, or that reaches a row that may share
// its head with the result rows (the last join), waits for its turn and
// then writes straight out. The trace lines and the rows come out in the
// order and with the bytes of one thread. A signal or a job error on
// either worker stops both and is thrown here; no thread outlives the
// call. Without a second thread to be had, the caller merges alone.
// Returns what the merges of both came to.
MergeCounts mergeOnTwoWorkers(LineReader& left, const LeftRowsJoin& join,
                              const MergeSinkSetting& sinks, const JoinWorkers& workers);

}  // namespace zundervik

#endif  // ZUNDERVIK_JOIN_WORKERS_H_
