#include "join_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "byte_buffer.h"
#include "interrupt.h"
#include "left_batch.h"
#include "side_by_side.h"
#include "trace.h"

namespace zundervik {

unsigned mergeWorkersFor(const JoinWorkers& workers, const MergeRouteFacts& facts) {
  if (facts.watched || facts.mostRowsMayShare || workers.count < 2 ||
      facts.leftBytes < workers.fromLeftBytes)
    return 1;
  unsigned count = workers.count;
  while (count > 1 && heldByJoinWorkers(workers, count) > facts.budgetBeside) --count;
  return count;
}

namespace {

// The index's lookups of a batch of keys with all they call compiled in
// here: the copy of the index's template that the linker would keep for
// every caller may be one compiled where less was inlined, and each
// lookup would then call out for every comparison and hash.
[[gnu::flatten]] void lookUpAll(const RightIndex& index,
                                const std::vector<std::string_view>& keys,
                                RightIndex::Matches* found) {
  index.matchesOfEach(keys, found);
}

// Thrown on a worker that stops because another one failed: the failure
// itself is already recorded.
struct WorkerStopped {};

// How often a waiting worker looks for a signal of its own: the others,
// which would wake it, may be waiting on a slow write.
constexpr std::chrono::milliseconds kSignalLook{20};

class MergeWorkers {
 public:
  MergeWorkers(LineReader& left, const LeftRowsJoin& join, const MergeSinkSetting& sinks,
               const JoinWorkers& workers, unsigned count)
      : left_(left), join_(join), sinks_(sinks), workers_(workers), count_(count) {
    runs_.resize(runsPerWorker_ * count);
    inFlight_.assign(runs_.size(), nullptr);
  }

  MergeCounts run() {
    std::vector<MergeCounts> counts(count_);
    onThreads(count_, [&](unsigned t) { counts[t] = workUntilDone(t); });
    if (failure_) std::rethrow_exception(failure_);
    MergeCounts all;
    for (const MergeCounts& one : counts) all += one;
    return all;
  }

 private:
  // The output of one run of left rows until it is written, whether its
  // merges are done, and whether it is taken (until both are written).
  // Each worker has runs of its own, so that the buffers it appends to row
  // by row stay in its core's cache; each on cache lines of its own.
  struct alignas(64) Run {
    ByteBuffer trace, rows;
    std::uint64_t number = 0;
    bool merged = false;
    bool taken = false;
  };

  // What each worker has of its own.
  struct Worker {
    Worker(const MergeSinkSetting& s, Run* ownRuns)
        : sink(*s.file, s.result, s.matchesToShareHead, s.sharingBytes), runs(ownRuns) {
      sink.observeWith(s.observer);
    }
    MergeSink sink;
    Run* runs;                      // its own, runsPerWorker_ of them
    Run* run = nullptr;             // the one it merges
    std::string block;              // of whole left rows, as read
    bool fromBlock = false;         // its run is the block, else `batch` alone
    std::uint64_t firstNumber = 0;  // of the block's first row
    // The batch of rows merged next: one, refilled, so that the rows and
    // keys it probes with stay in the core's nearest cache.
    LeftBatch batch;
    std::vector<RightIndex::Matches> matches;
    std::uint64_t number = 0;  // of its run, in left-row order
    bool collecting = false;   // its output held until its turn
    // Held while the run is a long row that lives in the reader's buffer
    // until the reader's next line.
    std::unique_lock<std::mutex> reading;
  };

  // Merges runs until there are none; returns what its merges came to.
  MergeCounts workUntilDone(unsigned t) {
    MergeCounts counts;
    try {
      // Made on its own thread, so that what it allocates lies apart from
      // the other workers' (in its thread's arena), not in cache lines
      // that they write too. It lets go of the reader as it goes.
      Worker worker(sinks_, &runs_[t * runsPerWorker_]);
      try {
        while (takeRun(worker)) mergeRun(worker);
      } catch (const WorkerStopped&) {
      }
      counts = worker.sink.counts();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stopping_.store(true, std::memory_order_relaxed);
      turnChanged_.notify_all();
    }
    traceCollectIn(nullptr);
    return counts;
  }

  // Waits, under `lock`, until `ready` holds; throws when the job stops.
  template <typename Ready>
  void waitUntil(std::unique_lock<std::mutex>& lock, const Ready& ready) {
    while (!ready()) {
      if (stopping_.load(std::memory_order_relaxed)) throw WorkerStopped{};
      stopIfSignalled();
      turnChanged_.wait_for(lock, kSignalLook);
    }
    if (stopping_.load(std::memory_order_relaxed)) throw WorkerStopped{};
  }

  // A run of the worker's own whose output is written, or null.
  Run* freeRunOf(const Worker& worker) const {
    for (std::size_t r = 0; r < runsPerWorker_; ++r) {
      if (!worker.runs[r].taken) return &worker.runs[r];
    }
    return nullptr;
  }
  // Whether every run before `number` is written, trace and rows.
  bool inTurn(std::uint64_t number) const {
    return nextTrace_ == number && nextRows_ == number;
  }

  // Reads the next run of left rows; false when there are no more.
  bool takeRun(Worker& worker) {
    std::unique_lock<std::mutex> reading(readerMutex_);
    if (inputDone_) return false;
    worker.number = nextRun_++;
    {
      // Its output needs a run of its own whose output is written, and a
      // place among the runs in flight.
      std::unique_lock<std::mutex> lock(mutex_);
      waitUntil(lock, [&] {
        return freeRunOf(worker) != nullptr &&
               worker.number < std::min(nextTrace_, nextRows_) + inFlight_.size();
      });
      Run& run = *freeRunOf(worker);
      run.number = worker.number;
      run.merged = false;
      run.taken = true;
      inFlight_[worker.number % inFlight_.size()] = &run;
      worker.run = &run;
      worker.collecting = !inTurn(worker.number);
    }
    worker.block.clear();
    const std::size_t rows = left_.readLines(&worker.block, workers_.leftBytesAtOnce);
    worker.firstNumber = nextRowNumber_;
    nextRowNumber_ += rows;
    worker.fromBlock = rows > 0;
    // The rows of a block are cut out of it away from the reader.
    if (worker.fromBlock) return true;
    // The next row does not fit in a block (or the input ends): a run of
    // that row alone, read here. A long row stays in the reader's buffer,
    // which the worker holds until its merges are done.
    worker.batch.numberFrom(nextRowNumber_);
    const bool more = worker.batch.fill(left_, join_.columns.leftKeys, 1);
    nextRowNumber_ += worker.batch.size();
    stopIfSignalled();
    if (!more) inputDone_ = true;
    if (worker.batch.holdsLongRow()) worker.reading = std::move(reading);
    return true;
  }

  void mergeRun(Worker& worker) {
    Run& run = *worker.run;
    if (worker.collecting) {
      traceCollectIn(&run.trace);
      worker.sink.collectRowsIn(&run.rows);
    }
    if (!worker.fromBlock) {
      mergeBatch(worker, run);
    } else {
      BlockLines lines(worker.block);
      std::uint64_t number = worker.firstNumber;
      for (bool more = true; more;) {
        worker.batch.numberFrom(number);
        more = worker.batch.fill(lines, join_.columns.leftKeys, join_.batchRows);
        stopIfSignalled();
        number += worker.batch.size();
        mergeBatch(worker, run);
      }
    }
    if (worker.reading.owns_lock()) worker.reading.unlock();
    finishRun(worker, run);
  }

  // Looks up the matches of the worker's batch and merges its rows.
  void mergeBatch(Worker& worker, Run& run) {
    const LeftBatch& batch = worker.batch;
    // A long row's lines would each take its length in the buffers.
    if (worker.collecting && batch.holdsLongRow()) takeTurn(worker, run);
    worker.matches.resize(batch.size());
    lookUpAll(join_.index, batch.keys(), worker.matches.data());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (worker.matches[i].first != RightIndex::kEnd) mergeRow(worker, run, batch, i);
    }
  }

  // The merges of one left row with its matches: the one loop of the join
  // in memory, on one worker as on several.
  void mergeRow(Worker& worker, Run& run, const LeftBatch& batch, std::size_t i) {
    const RightIndex::Matches& matches = worker.matches[i];
    if (worker.collecting && worker.sink.mayShare(matches, join_.index)) {
      takeTurn(worker, run);
    }
    worker.sink.noteLeftRow(batch.number(i), batch.row(i));
    worker.sink.startLeftRow(batch.row(i), join_.columns, &matches, &join_.index);
    for (std::uint32_t r = matches.first; r != RightIndex::kEnd;
         r = join_.index.next(r, matches)) {
      const std::string_view right = join_.rightRows[r];
      // A long right row's lines are written out as they are made.
      if (worker.collecting && right.size() > workers_.heldBytes) takeTurn(worker, run);
      worker.sink.merge(r, right);
      stopIfSignalled();
      if (worker.collecting) {
        if (run.trace.size() + run.rows.size() > workers_.heldBytes)
          takeTurn(worker, run);
      } else if (stopping_.load(std::memory_order_relaxed)) {
        throw WorkerStopped{};
      }
    }
  }

  // Waits until the runs before this one are written, writes what it
  // holds and merges the rest of the run straight to the output.
  void takeTurn(Worker& worker, Run& run) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      waitUntil(lock, [&] { return inTurn(worker.number); });
    }
    stopCollecting(worker);
    writeTrace(run);
    writeRows(run);
  }

  void stopCollecting(Worker& worker) {
    traceCollectIn(nullptr);
    worker.sink.collectRowsIn(nullptr);
    worker.collecting = false;
  }

  // The run's merges are done: its output, and that of the finished runs
  // after it, is written as soon as the runs before it are. The trace and
  // the rows are two files, each written by one worker at a time, in run
  // order, so that one worker may write a run's rows while another writes
  // the next run's trace.
  void finishRun(Worker& worker, Run& run) {
    stopCollecting(worker);
    std::unique_lock<std::mutex> lock(mutex_);
    run.merged = true;
    for (bool wrote = true; wrote;) {
      wrote = writeWhenDue(lock, nextTrace_, traceWriting_, &MergeWorkers::writeTrace);
      wrote |= writeWhenDue(lock, nextRows_, rowsWriting_, &MergeWorkers::writeRows);
    }
    turnChanged_.notify_all();
  }

  // Writes, with `lock` let go meanwhile, the run numbered `next` when its
  // merges are done and no other worker writes this file; true when it did.
  bool writeWhenDue(std::unique_lock<std::mutex>& lock, std::uint64_t& next,
                    bool& writing, void (MergeWorkers::*write)(Run&)) {
    Run* run = inFlight_[next % inFlight_.size()];
    if (writing || run == nullptr || !run->merged || run->number != next) return false;
    writing = true;
    lock.unlock();
    (this->*write)(*run);
    lock.lock();
    writing = false;
    ++next;
    // Both its trace and its rows written, the run is its worker's again.
    if (run->number < std::min(nextTrace_, nextRows_)) run->taken = false;
    turnChanged_.notify_all();
    return true;
  }

  // Writes a run's held trace lines, or its rows, and lets the room go
  // that one long merge grew them past their bound by.
  void writeTrace(Run& run) {
    traceWriteLinesHere(run.trace.view());
    run.trace.clearKeepingAtMost(2 * workers_.heldBytes);
  }
  void writeRows(Run& run) {
    sinks_.file->writeHere(run.rows.view());
    run.rows.clearKeepingAtMost(2 * workers_.heldBytes);
  }

  LineReader& left_;
  const LeftRowsJoin& join_;
  const MergeSinkSetting& sinks_;
  const JoinWorkers& workers_;
  const unsigned count_;

  // The left input, whether it is read to its end, the number of the
  // next run read from it and of its next row. (Each group that workers
  // write has cache lines of its own, apart from what they only read.)
  alignas(64) std::mutex readerMutex_;
  bool inputDone_ = false;
  std::uint64_t nextRun_ = 0;
  std::uint64_t nextRowNumber_ = 0;

  // The runs of each worker in turn; the runs in flight, by run number
  // modulo their count; the runs whose trace and rows are written next,
  // whether a worker writes either now; the first failure.
  const std::size_t runsPerWorker_ = std::max<std::size_t>(workers_.runsPerWorker, 1);
  std::vector<Run> runs_;
  alignas(64) std::mutex mutex_;
  std::condition_variable turnChanged_;
  std::vector<Run*> inFlight_;
  std::uint64_t nextTrace_ = 0, nextRows_ = 0;
  bool traceWriting_ = false, rowsWriting_ = false;
  std::exception_ptr failure_;
  alignas(64) std::atomic<bool> stopping_{false};
};

}  // namespace

MergeCounts mergeLeftRowsOnWorkers(LineReader& left, const LeftRowsJoin& join,
                                   const MergeSinkSetting& sinks,
                                   const JoinWorkers& workers, unsigned count) {
  return MergeWorkers(left, join, sinks, workers, std::max(count, 1u)).run();
}

}  // namespace zundervik
