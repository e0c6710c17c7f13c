// The tuning constants of the tool in one place: the sizes of its I/O
// blocks, which are fixed, and the knobs of the join and the result sort,
// which run() hands down as one Limits value.
#ifndef ZUNDERVIK_JOB_LIMITS_H_
#define ZUNDERVIK_JOB_LIMITS_H_

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace zundervik {

// ---- I/O blocks ----

// Bytes an output file (or a work file) collects before it writes them.
inline constexpr std::size_t kOutputBlock = 1 << 18;
// Bytes of trace collected before they are written into a pipe or file,
// and the room for the line that fills a block.
inline constexpr std::size_t kTraceBlock = 1 << 18;
inline constexpr std::size_t kTraceLineRoom = 1 << 14;
// The largest block buffer kept for reuse once written: one grown past it
// for a long line is given back.
inline constexpr std::size_t kLargestKeptBlock =
    std::max(kOutputBlock, kTraceBlock + kTraceLineRoom);
// The first read buffer of an input, and the piece a whole file is read in.
inline constexpr std::size_t kReadBlock = 1 << 18;
// The longest single read(2) of a long line, so that a signal is seen
// between the pieces.
inline constexpr std::size_t kLongestRead = 1 << 24;
// Blocks the background writer holds before a writer waits for it.
inline constexpr std::size_t kMaxQueuedBlocks = 4;

// ---- Join and result sort ----

// What a right row costs beside its text: its view (16 bytes), its link in
// its group (4), two slots of the index table (8 each), its share of the
// slots its partitions have past their end (1 at most) and, while the
// index is built in partitions, its number in a copy of its partition's
// list (4: only a partition of most rows needs that much).
inline constexpr std::size_t kBytesPerIndexedRow = 16 + 4 + 16 + 1 + 4;
// What a result row costs beside its text while it is sorted: its entry.
inline constexpr std::size_t kBytesPerSortedRow = 16;
// What a head kept for the result costs beside its text, up to and through
// its sort (number, group, views, sort entries, its run), and what a right
// row costs beside its text in a group of them (entry, sorted copy, views).
inline constexpr std::size_t kBytesPerSharedHead = 96;
inline constexpr std::size_t kBytesPerGroupedTail = 88;

// Left rows whose index lookups are started together (the most a batch
// can be: the lookups keep their state in arrays of this size).
inline constexpr std::size_t kMaxBatchRows = 32;

// The most partitions a join past the memory budget spreads its inputs
// over at once, and the most spill parts it reads side by side; each has a
// buffer of kSpillBlock bytes (three, for a spill part).
inline constexpr std::size_t kMaxPartitions = 32;
inline constexpr std::size_t kSpillBlock = 1 << 16;
// Partitions are partitioned again down to this level; below it, blocks.
inline constexpr unsigned kDeepestPartitionLevel = 2;

// The fewest bytes a run of the result sort, a block of right rows and a
// partition of a join past the budget are given, however small the budget:
// smaller pieces would only make more work files and more merges. Whether a
// job goes past its budget is still decided by the budget alone.
inline constexpr std::size_t kSmallestPiece = std::size_t{4} << 20;

// The smallest piece that Limits start with: kSmallestPiece, or what a test
// set, to reach every route of the join and the sort with small inputs.
inline std::size_t& defaultSmallestPiece() {
  static std::size_t bytes = kSmallestPiece;
  return bytes;
}

// The cores this process may run on: its CPU affinity, which taskset or a
// container's cpuset narrows, or every core where that cannot be read.
inline unsigned usableCores() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    return static_cast<unsigned>(std::max(CPU_COUNT(&allowed), 1));
  }
  return std::max(std::thread::hardware_concurrency(), 1u);
}

// The most workers the in-memory join merges its left rows on: past about
// eight, the writes of the trace and the rows, one file each at a time,
// take longer than the merges they wait for.
inline constexpr unsigned kMostJoinWorkers = 8;

// How the in-memory join shares its left rows between workers: the
// calling thread and, on a machine with more cores for the job, one more a
// core up to kMostJoinWorkers. Each merges its own run of left rows and
// holds what they write until its turn comes, so that the trace and the
// rows go out in left-row order.
struct JoinWorkers {
  // Workers, 1 to kMostJoinWorkers: one a core the job may run on.
  unsigned count = std::clamp(usableCores(), 1u, kMostJoinWorkers);
  // The smallest left input worth a second worker: below it, starting the
  // threads and handing output over costs more than it saves.
  std::uint64_t fromLeftBytes = std::uint64_t{4} << 20;
  // Bytes of left rows a worker takes at once, read as one block and cut
  // into rows away from the reader: the unit handed over in order. A row
  // longer than that is a run of its own.
  std::size_t leftBytesAtOnce = std::size_t{32} << 10;
  // Trace and row bytes a worker holds for a run of rows before it waits
  // for its turn and writes the rest of the run itself.
  std::size_t heldBytes = std::size_t{1} << 20;
  // Runs whose output may wait at once, a worker's own included, for each
  // worker.
  std::size_t runsPerWorker = 2;
};

// The join's workers that Limits start with: the machine's, or what a test
// set (one worker, or several on small inputs with small runs).
inline JoinWorkers& defaultJoinWorkers() {
  static JoinWorkers workers;
  return workers;
}

// The most threads the result sort uses.
inline constexpr unsigned kMostSortThreads = 64;

// How the right rows of an in-memory join are cut into rows and indexed:
// on one thread, or, for a large input, on up to `threads` (see
// HashedRightIndex).
struct IndexBuild {
  unsigned threads = 1;
  // The fewest rows, and the fewest bytes of text cut into rows, worth a
  // second thread. (At 100,000 rows, two threads took 6-7 ms where one
  // took 2-4: the threads' start and the passes over the rows cost more
  // than the fill they share.)
  std::size_t parallelRows = std::size_t{1} << 19;
  std::size_t parallelBytes = std::size_t{1} << 20;
  // Rows of a partition of the index, about: its slots (16 bytes a row)
  // then fit in a core's own cache while they are filled.
  std::size_t rowsPerPartition = std::size_t{1} << 14;
};

// The index build that Limits start with: on every core (up to
// kMostSortThreads), or what a test set (in partitions on small inputs).
inline IndexBuild& defaultIndexBuild() {
  static IndexBuild build = {std::clamp(usableCores(), 1u, kMostSortThreads)};
  return build;
}

// The threads that join the partitions of a join past the memory budget
// side by side, each a partition at a time within its share of the
// budget, that Limits start with: one a core (up to kMostSortThreads), or
// what a test set.
inline unsigned& defaultSpillThreads() {
  static unsigned threads = std::clamp(usableCores(), 1u, kMostSortThreads);
  return threads;
}

struct Limits {
  // Left rows per batch of index lookups, 1..kMaxBatchRows.
  std::size_t batchRows = kMaxBatchRows;
  // In the last join, a left row with at least this many matches is kept
  // once as the head of its group of right rows instead of row by row.
  int matchesToShareHead = 4;
  // Threads of the result sort (one a core, up to kMostSortThreads), and
  // the fewest rows worth a second one.
  unsigned sortThreads = std::clamp(usableCores(), 1u, kMostSortThreads);
  std::size_t parallelSortRows = std::size_t{1} << 15;
  // Runs read side by side in one merge; more take passes.
  std::size_t runsMergedAtOnce = 64;
  // Partitions written side by side, and spill parts (two files each) read
  // side by side, 2..kMaxPartitions.
  std::size_t partitionsAtOnce = kMaxPartitions;
  // The workers of the in-memory join.
  JoinWorkers joinWorkers = defaultJoinWorkers();
  // The cut and index of its right rows.
  IndexBuild indexBuild = defaultIndexBuild();
  // The most threads that join partitions past the budget side by side.
  unsigned spillThreads = defaultSpillThreads();
};

// How many files a merge reads side by side: `most`, but no more than
// `budget` holds of lines of `longestLine` bytes (each reader holds one),
// and 2 at least.
inline std::size_t fanInFor(std::size_t most, std::size_t budget,
                            std::size_t longestLine) {
  const std::size_t held = budget / std::max<std::size_t>(longestLine, 1);
  return std::clamp<std::size_t>(held, 2, std::max<std::size_t>(most, 2));
}

// Files a job keeps open besides those it merges or partitions side by
// side: the three standard descriptors, the directory lock, the new output
// and its lock, the file a join writes, the left input it reads, the right
// input it reads in blocks, and the two files of a merged spill part.
inline constexpr std::size_t kOtherOpenFiles = 11;
// Files a thread joining partitions past the budget keeps open besides
// the partitions it writes or the spill parts it merges: its partition's
// two files, the merged part's two.
inline constexpr std::size_t kSpillThreadFiles = 4;
// The fewest open files a job works with at every budget: two spill parts
// (two files each) read side by side beside the others.
inline constexpr std::size_t kFewestOpenFiles = kOtherOpenFiles + 4;

// `limits` made whole, once at the start of a job: every knob within its
// range (batchRows 1..kMaxBatchRows, partitionsAtOnce 2..kMaxPartitions,
// runsMergedAtOnce and sortThreads at least 2 and 1), and the merges,
// partitions and threads joining partitions narrowed so that a job keeps
// no more than `openFiles` files open at once (but two side by side at
// least, which takes kFewestOpenFiles).
inline Limits wholeLimits(Limits limits, std::size_t openFiles) {
  const std::size_t room = openFiles > kOtherOpenFiles ? openFiles - kOtherOpenFiles : 0;
  limits.batchRows = std::clamp<std::size_t>(limits.batchRows, 1, kMaxBatchRows);
  limits.sortThreads = std::max(limits.sortThreads, 1u);
  limits.indexBuild.threads = std::max(limits.indexBuild.threads, 1u);
  limits.joinWorkers.count = std::clamp(limits.joinWorkers.count, 1u, kMostJoinWorkers);
  limits.joinWorkers.leftBytesAtOnce =
      std::max<std::size_t>(limits.joinWorkers.leftBytesAtOnce, 1);
  limits.joinWorkers.runsPerWorker =
      std::max<std::size_t>(limits.joinWorkers.runsPerWorker, 1);
  limits.runsMergedAtOnce =
      std::clamp<std::size_t>(room, 2, std::max<std::size_t>(limits.runsMergedAtOnce, 2));
  limits.partitionsAtOnce = std::clamp<std::size_t>(
      room / 2, 2, std::clamp<std::size_t>(limits.partitionsAtOnce, 2, kMaxPartitions));
  // A thread joining partitions may partition one again, or merge spill
  // parts, with files of its own open: as many as the files allow.
  limits.spillThreads =
      std::clamp<unsigned>(limits.spillThreads, 1,
                           static_cast<unsigned>(std::clamp<std::size_t>(
                               room / (2 * limits.partitionsAtOnce + kSpillThreadFiles),
                               1, kMostSortThreads)));
  return limits;
}

}  // namespace zundervik

#endif  // ZUNDERVIK_JOB_LIMITS_H_
