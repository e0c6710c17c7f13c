#include "join_workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "byte_buffer.h"
#include "interrupt.h"
#include "left_batch.h"
#include "trace.h"

namespace zundervik {

namespace {

// Thrown on a worker that stops because the other one failed: the
// failure itself is already recorded.
struct WorkerStopped {};

// How often a waiting worker looks for a signal of its own: the other
// worker, which would wake it, may be waiting on a slow write.
constexpr std::chrono::milliseconds kSignalLook{20};

class TwoWorkerJoin {
 public:
  TwoWorkerJoin(LineReader& left, const LeftRowsJoin& join, const MergeSinkSetting& sinks,
                const JoinWorkers& workers)
      : left_(left), join_(join), sinks_(sinks), workers_(workers) {
    runs_.resize(workers.runsInFlight);
  }

  MergeCounts run() {
    Worker own(sinks_), other(sinks_);
    std::thread helper;
    try {
      SignalsBlockedForNewThreads signalsStayWithTheJob;
      helper = std::thread([&] { workUntilDone(other); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller takes every run in turn.
    }
    workUntilDone(own);
    if (helper.joinable()) helper.join();
    if (failure_) std::rethrow_exception(failure_);
    MergeCounts counts = own.sink.counts();
    counts += other.sink.counts();
    return counts;
  }

 private:
  // The output of one run of left rows until it is written, and whether
  // its merges are done.
  struct Run {
    ByteBuffer trace, rows;
    bool done = false;
  };

  // What each worker has of its own.
  struct Worker {
    explicit Worker(const MergeSinkSetting& s)
        : sink(*s.file, s.result, s.matchesToShareHead, s.sharingBytes) {}
    MergeSink sink;
    std::vector<LeftBatch> batches;
    std::size_t batchCount = 0;
    std::vector<RightIndex::Matches> matches;
    std::uint64_t number = 0;  // of its run, in left-row order
    bool collecting = false;   // its output held until its turn
    // Held while the run ends in a long row, which lives in the reader's
    // buffer until the reader's next line.
    std::unique_lock<std::mutex> reading;
  };

  void workUntilDone(Worker& worker) {
    try {
      while (takeRun(worker)) mergeRun(worker);
    } catch (const WorkerStopped&) {
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      stopping_.store(true, std::memory_order_relaxed);
      turnChanged_.notify_all();
    }
    traceCollectIn(nullptr);
    worker.sink.collectRowsIn(nullptr);
    if (worker.reading.owns_lock()) worker.reading.unlock();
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

  // Reads the next run of left rows; false when there are no more.
  bool takeRun(Worker& worker) {
    std::unique_lock<std::mutex> reading(readerMutex_);
    if (inputDone_) return false;
    worker.number = nextRun_++;
    {
      // Its output needs a free place among the runs in flight.
      std::unique_lock<std::mutex> lock(mutex_);
      waitUntil(lock, [&] { return worker.number < nextToWrite_ + runs_.size(); });
    }
    std::size_t rows = 0, bytes = 0;
    worker.batchCount = 0;
    while (rows < workers_.rowsAtOnce && bytes < workers_.heldBytes) {
      if (worker.batchCount == worker.batches.size()) worker.batches.emplace_back();
      LeftBatch& batch = worker.batches[worker.batchCount];
      const bool more = batch.fill(left_, join_.columns.leftKeys, join_.batchRows);
      stopIfSignalled();
      if (batch.size() > 0) ++worker.batchCount;
      rows += batch.size();
      bytes += batch.bytes();
      if (!more) {
        inputDone_ = true;
        break;
      }
      if (batch.holdsLongRow()) break;
    }
    if (endsInLongRow(worker)) worker.reading = std::move(reading);
    return true;
  }

  static bool endsInLongRow(const Worker& worker) {
    return worker.batchCount > 0 && worker.batches[worker.batchCount - 1].holdsLongRow();
  }

  void mergeRun(Worker& worker) {
    Run& run = runs_[worker.number % runs_.size()];
    worker.collecting = true;
    traceCollectIn(&run.trace);
    worker.sink.collectRowsIn(&run.rows);
    // A long row's lines would each take its length in the buffers.
    if (endsInLongRow(worker)) takeTurn(worker, run);
    for (std::size_t b = 0; b < worker.batchCount; ++b) {
      const LeftBatch& batch = worker.batches[b];
      worker.matches.resize(batch.size());
      join_.index.matchesOfEach(batch.keys(), worker.matches.data());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (worker.matches[i].first != RightIndex::kEnd) mergeRow(worker, run, batch, i);
      }
    }
    if (worker.reading.owns_lock()) worker.reading.unlock();
    finishRun(worker, run);
  }

  void mergeRow(Worker& worker, Run& run, const LeftBatch& batch, std::size_t i) {
    const RightIndex::Matches& matches = worker.matches[i];
    if (worker.collecting && worker.sink.mayShare(matches, join_.index)) {
      takeTurn(worker, run);
    }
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
      waitUntil(lock, [&] { return nextToWrite_ == worker.number; });
    }
    traceCollectIn(nullptr);
    worker.sink.collectRowsIn(nullptr);
    worker.collecting = false;
    writeOut(run);
  }

  // The run's merges are done: its output, and that of the finished runs
  // after it, is written as soon as the runs before it are.
  void finishRun(Worker& worker, Run& run) {
    traceCollectIn(nullptr);
    worker.sink.collectRowsIn(nullptr);
    worker.collecting = false;
    std::lock_guard<std::mutex> lock(mutex_);
    run.done = true;
    for (;;) {
      Run& next = runs_[nextToWrite_ % runs_.size()];
      if (!next.done) break;
      writeOut(next);
      next.done = false;
      ++nextToWrite_;
    }
    turnChanged_.notify_all();
  }

  // Writes a run's held output: trace lines, then rows, a block at most at
  // a time, so that the file's buffer takes them.
  void writeOut(Run& run) {
    traceWriteLines(run.trace.view());
    std::string_view rows = run.rows.view();
    while (!rows.empty()) {
      const std::string_view piece = rows.substr(0, kOutputBlock);
      sinks_.file->write(piece);
      rows.remove_prefix(piece.size());
    }
    // A run grown past its bound by one long merge gives the room back.
    run.trace.clearKeepingAtMost(2 * workers_.heldBytes);
    run.rows.clearKeepingAtMost(2 * workers_.heldBytes);
  }

  LineReader& left_;
  const LeftRowsJoin& join_;
  const MergeSinkSetting& sinks_;
  const JoinWorkers& workers_;

  // The left input, whether it is read to its end, and the number of the
  // next run read from it.
  std::mutex readerMutex_;
  bool inputDone_ = false;
  std::uint64_t nextRun_ = 0;

  // The output of the runs in flight, by run number modulo their count;
  // the run whose output is written next; the first failure.
  std::mutex mutex_;
  std::condition_variable turnChanged_;
  std::vector<Run> runs_;
  std::uint64_t nextToWrite_ = 0;
  std::exception_ptr failure_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

MergeCounts mergeOnTwoWorkers(LineReader& left, const LeftRowsJoin& join,
                              const MergeSinkSetting& sinks, const JoinWorkers& workers) {
  return TwoWorkerJoin(left, join, sinks, workers).run();
}

}  // namespace zundervik
