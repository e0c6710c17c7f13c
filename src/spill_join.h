// The pairwise join of a right input larger than the memory budget, as a
// stage of its own. Both inputs are spread over partitions by a hash of
// their common columns, so that every left row's matches lie in one
// partition; a partition whose right rows fit is joined in memory, one that
// does not is partitioned again with another hash, and one that still does
// not (one key, or no common column at all) is joined a block of right
// rows at a time. Each of these makes a spill part: the matching right rows
// of each of its left rows. The parts are then merged by left row, read
// beside the left input, and each left row merged with its matches into a
// MergeSink: the lines of a nested loop, in its order.
//
// Where the budget holds a share for each of several threads, the first
// level's partitions are joined side by side, each thread a partition at a
// time within its share (partitioned again, or in blocks, within it), and
// the passes that merge spill parts before the last merge run side by side
// too; the parts keep the order of one thread's.
#ifndef ZUNDERVIK_SPILL_JOIN_H_
#define ZUNDERVIK_SPILL_JOIN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job_limits.h"
#include "left_batch.h"
#include "memory_budget.h"
#include "merge_sink.h"
#include "output_file.h"
#include "right_index.h"
#include "work_files.h"

namespace zundervik {

class PartitionFiles;
struct SpillPart;

class SpillJoin {
 public:
  // Work files are made and removed through `files`; partitions, blocks
  // and merges take pieces of `budget`, narrowed by `limits`. `phase` names
  // the join in the progress report; each step adds to it.
  SpillJoin(WorkFiles& files, MemoryBudget& budget, const Limits& limits,
            const JoinColumns& columns, std::string phase);

  // Joins `left` with the right rows in `rightFile`, each left row merged
  // with its matches, traced, into `sink`, in the order of a nested loop.
  // Every file it makes is removed by the time it returns or throws.
  void run(const LeftInput& left, const std::string& rightFile, MergeSink& sink);

 private:
  // Partitions `left` and the right rows in `rightFile` (which cost
  // `rightCost` bytes in memory, `rightRows` rows; 0: not known) at
  // `level`, then joins each partition into spill parts added to `parts`.
  void joinInPartitions(const LeftInput& left, const std::string& rightFile,
                        std::uint64_t rightCost, std::uint64_t rightRows, unsigned level,
                        std::vector<SpillPart>& parts);
  // How many threads join the first level's partitions of right rows
  // costing `rightCost` side by side: as many as Limits allow whose shares
  // of the budget, less what each holds beside its partition, are not
  // below the smallest piece; 1 when two are not, or when two would need a
  // level of partitions more than one. Sets the share (for more than one).
  unsigned threadsForPartitions(std::uint64_t rightCost);
  // Joins the partitions of `right` and `leftParts` (the first level's) on
  // `threads` threads, removing each once joined; their spill parts are
  // added to `parts` in the partitions' order.
  void joinPartitionsSideBySide(PartitionFiles& right, PartitionFiles& leftParts,
                                unsigned threads, std::vector<SpillPart>& parts);
  // Runs work(0) .. work(count - 1), each once, on up to `threads` threads
  // (this one among them). The first failure on any of them stops the
  // others at their next look and is thrown here once all have ended.
  template <typename Work>
  void sideBySide(std::size_t count, unsigned threads, const Work& work);
  // Throws when a signal came or another thread of the join failed.
  void stopIfAsked() const;
  // The bytes a partition, a block or a merge of spill parts may take: a
  // thread's share while partitions are joined side by side, else the
  // budget's piece.
  std::size_t piece();
  // Notes the length of a right row read.
  void noteRightRow(std::size_t length);
  // Work files made and removed from any thread, one at a time.
  void createFile(OutputFile& file, const std::string& name,
                  OutputFile::Buffering buffering = {});
  void removeFile(const std::string& name);
  // Spreads the right rows of `rightFile` over the partitions of `right`
  // by their keys, at `level`, and closes them.
  void spreadRightRows(const std::string& rightFile, unsigned level,
                       PartitionFiles& right);
  // Spreads the left rows that can have matches (their partition of
  // `right` has rows; every row without `right`) over `leftParts`, each
  // after its number, and closes them.
  void spreadLeftRows(const LeftInput& left, unsigned level, const PartitionFiles* right,
                      PartitionFiles& leftParts);
  // Joins one partition (its right rows: `rightBytes`, `rightRows`) in
  // memory when it fits, partitioned again below the deepest level, else
  // in blocks.
  void joinPartition(const LeftInput& left, const std::string& rightFile,
                     std::uint64_t rightBytes, std::uint64_t rightRows, unsigned level,
                     std::vector<SpillPart>& parts);
  // Finds the matches of `left` in right rows that fit, as one spill part.
  void joinFittingPartition(const LeftInput& left, const std::string& rightFile,
                            std::vector<SpillPart>& parts);
  // Finds the matches of `left` in each block of the right rows that fits,
  // a spill part per block, added to `parts` in the blocks' order. With
  // `showBlocks`, each block is a step of the progress report.
  void joinInBlocks(const LeftInput& left, const std::string& rightFile,
                    std::vector<SpillPart>& parts, bool showBlocks = false);
  // Writes each left row's matches among `rows` into the spill part.
  void spillMatches(const LeftInput& left, const std::vector<std::string_view>& rows,
                    const RightIndex& index, const SpillPart& part);
  // Merges the spill parts by left row (a left row in several parts: in
  // their order), in passes when they are too many to read at once, then
  // merges each left row of `left` with its matches into `sink`. The parts
  // are removed.
  void playSpillParts(std::vector<SpillPart> parts, const LeftInput& left,
                      MergeSink& sink);
  // How many spill parts a merge reads side by side: as many as partitions
  // are written at once, but no more than the budget holds of the longest
  // right row.
  std::size_t spillFanIn();
  // Merges neighbouring spill parts into one, removing them.
  SpillPart mergeSpillGroup(std::span<const SpillPart> group);
  // Merges the newest parts while as many as one merge reads are of one
  // tier (see tiered_merge.h), so that few parts are on disk at any moment.
  void mergeFullTiers(std::vector<SpillPart>& parts);
  // A spill part, or a spill file, under a name not used yet that says
  // where it comes from.
  SpillPart newSpillPart(std::string_view origin);
  std::string newSpillName(std::string_view what);
  // The bytes of the spill parts' files.
  static std::uint64_t sizeOfParts(const std::vector<SpillPart>& parts);
  // About how many blocks of right rows the file makes at the budget.
  std::uint64_t blocksExpected(const std::string& rightFile, std::uint64_t rightBytes);
  // Names a step for the progress report: the join's phase + ": " + `step`.
  void enterStep(const std::string& step, std::uint64_t totalBytes);

  WorkFiles& files_;
  MemoryBudget& budget_;
  const Limits& limits_;
  const JoinColumns& columns_;
  std::string phase_;
  // The longest right row read so far.
  std::atomic<std::size_t> longestRightRow_{0};
  // A thread's share of the budget while partitions are joined side by
  // side; 0 otherwise.
  std::size_t share_ = 0;
  // Held while files_ makes, registers or removes a file.
  std::mutex filesMutex_;
  // Set once a thread of the join failed: the others stop.
  std::atomic<bool> stopping_{false};
};

}  // namespace zundervik

#endif  // ZUNDERVIK_SPILL_JOIN_H_
