// Micro-benchmarks of the hot paths of a join: field access, the traced
// field removal, the row merge, the merge of sorted runs, and a whole
// in-process job (split, join, result sort).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/colliding_keys.h"
#include "feladat.h"
#include "job_limits.h"
#include "join_workers.h"
#include "line_reader.h"
#include "memory_budget.h"
#include "merge_sink.h"
#include "output_file.h"
#include "right_index.h"
#include "row_sorter.h"
#include "spill_join.h"
#include "split_ranges.h"
#include "trace.h"
#include "work_files.h"

namespace {

// Sends the trace into a string that is emptied now and then, so the
// benchmarks measure building trace lines, not the terminal.
class QuietTrace {
 public:
  QuietTrace() { zundervik::traceCaptureInto(&sink_); }
  ~QuietTrace() { zundervik::traceCaptureInto(nullptr); }
  void trim() {
    if (sink_.size() > (1 << 20)) {
      zundervik::traceFlush();
      sink_.clear();
    }
  }

 private:
  std::string sink_;
};

const std::string kRow = "12345,'some text value',67890,'another',42";

void BM_GetColumnValue(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Feladat::getColumnValue(kRow, 3));
  }
}
BENCHMARK(BM_GetColumnValue);

void BM_RemoveColumnValue(benchmark::State& state) {
  QuietTrace trace;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Feladat::removeColumnValue(kRow, 2));
    trace.trim();
  }
}
BENCHMARK(BM_RemoveColumnValue);

// The merge route of the join: a left row started once, then merged with
// each of its matches (trace lines and the merged row into a work file).
void BM_MergeSink(benchmark::State& state) {
  QuietTrace trace;
  char folder[] = "/tmp/zundervik-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string file = std::string(folder) + "/merged";
  const std::vector<std::string_view> rightRows = {"12345,'x'", "12345,'y'", "12345,'z'"};
  const std::vector<int> rightKey = {0};
  const zundervik::RightIndex index(rightRows, rightKey);
  const std::vector<columnPair> pairs = {{0, 0}};
  const zundervik::JoinColumns columns = zundervik::joinColumnsOf(pairs, 5);
  {
    zundervik::OutputFile out;
    out.open(file, zundervik::OutputFile::Mode::kTruncate);
    zundervik::MergeSink sink(out, nullptr, 4);
    const zundervik::RightIndex::Matches matches = index.matches("12345");
    for (auto _ : state) {
      sink.startLeftRow(kRow, columns, &matches, &index);
      for (std::uint32_t r = matches.first; r != zundervik::RightIndex::kEnd;
           r = index.next(r, matches)) {
        sink.merge(r, rightRows[r]);
      }
      trace.trim();
    }
    out.close();
  }
  std::remove(file.c_str());
  ::rmdir(folder);
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_MergeSink);

void BM_TraceLine(benchmark::State& state) {
  QuietTrace trace;
  for (auto _ : state) {
    zundervik::traceWrite("removeColumnValue:");
    zundervik::traceWrite(kRow);
    zundervik::traceWrite("[");
    zundervik::traceWriteNumber(3);
    zundervik::traceWrite("]->");
    zundervik::traceWrite(kRow);
    zundervik::traceEndLine();
    trace.trim();
  }
}
BENCHMARK(BM_TraceLine);

// A right input read whole into a string of its own, as a join reads it:
// the room it takes is what it holds, and each iteration's is fresh (given
// back between, as a job's phases do with the allocator's default setting).
void BM_ReadAll(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  char path[] = "/tmp/zundervik-bench-read-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  ::close(fd);
  std::string rows;
  while (rows.size() < bytes) rows += "12345,'a right row'\n";
  std::ofstream(path, std::ios::binary) << rows;
  for (auto _ : state) {
    zundervik::LineReader reader;
    if (!reader.open(path)) {
      state.SkipWithError("cannot open the scratch file");
      break;
    }
    std::string contents;
    benchmark::DoNotOptimize(reader.readAll(&contents));
    benchmark::DoNotOptimize(contents.data());
  }
  std::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
}
BENCHMARK(BM_ReadAll)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The split in ranges of 32 MiB of rows of two tables on range(0)
// threads (1: the caller alone, in ranges all the same), without the
// writes: the scan, the parse and the value checks of every row, and the
// hand-over in input order.
void BM_SplitInRanges(benchmark::State& state) {
  char path[] = "/tmp/zundervik-bench-split-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  ::close(fd);
  std::string text = "join(A, B)\nA(k int, a char)\n";
  for (int i = 0; text.size() < (std::size_t{16} << 20); ++i)
    text += std::to_string(i) + ",'a" + std::to_string(i % 1000) + "'\n";
  text += "B(k int, b int)\n";
  for (int i = 0; text.size() < (std::size_t{32} << 20); ++i)
    text += std::to_string(i) + "," + std::to_string(i * 7) + "\n";
  std::ofstream(path, std::ios::binary) << text;
  zundervik::SplitWorkers workers;
  workers.threads = static_cast<unsigned>(state.range(0));
  const auto shapeOf = [](std::string_view header) {
    zundervik::SectionShape shape;
    shape.rows = zundervik::SectionShape::Rows::kKept;
    shape.columnCount = shape.schemaColumns = 2;
    shape.forms = {zundervik::ValueChecks::Form::kInt,
                   header.front() == 'A' ? zundervik::ValueChecks::Form::kChar
                                         : zundervik::ValueChecks::Form::kInt};
    return shape;
  };
  for (auto _ : state) {
    zundervik::LineReader input;
    std::string_view first;
    if (!input.open(path) || !input.readLine(&first)) {
      state.SkipWithError("cannot read the scratch file");
      break;
    }
    std::size_t bytes = 0;
    zundervik::splitInRanges(input, workers, 2, false, shapeOf,
                             [&](const zundervik::ParsedRange& range) {
                               for (const zundervik::RowRun& run : range.runs)
                                 for (const zundervik::RowPiece& piece : run.pieces)
                                   bytes += range.bytesOf(piece).size();
                             });
    benchmark::DoNotOptimize(bytes);
  }
  std::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SplitInRanges)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Runs the job of `input` once per iteration, in a scratch folder.
void runJobs(benchmark::State& state, const std::string& input, int rows) {
  char folder[] = "/tmp/zundervik-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr || ::chdir(folder) != 0) {
    state.SkipWithError("no scratch folder");
    return;
  }
  std::ofstream("in.txt") << input;
  QuietTrace trace;
  for (auto _ : state) {
    Feladat task;
    task.run("in.txt", "out.txt");
    task.finish();
    trace.trim();
  }
  std::remove("in.txt");
  std::remove("out.txt");
  ::rmdir(folder);
  state.SetItemsProcessed(state.iterations() * rows);
}

// A whole two-table job of n x n rows on unique keys.
void BM_WholeJob(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string input = "join(A, B)\nA(k int, a char)\n";
  for (int i = 0; i < n; ++i)
    input += std::to_string(i) + ",'a" + std::to_string(i) + "'\n";
  input += "B(k int, b char)\n";
  for (int i = n - 1; i >= 0; --i) {
    input += std::to_string(i) + ",'b" + std::to_string(i) + "'\n";
  }
  runJobs(state, input, n);
}
BENCHMARK(BM_WholeJob)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A whole two-table job of 200,000 rows on unique keys, each left row
// matching two right rows, its join on range(0) workers (started whatever
// the size of the left input): the hand-over of runs of left rows in order
// against one worker.
void BM_JoinOnWorkers(benchmark::State& state) {
  constexpr int n = 200000;
  std::string input = "join(A, B)\nA(k int, a char)\n";
  for (int i = 0; i < n; ++i)
    input += std::to_string(i) + ",'a" + std::to_string(i) + "'\n";
  input += "B(k int, b char)\n";
  for (int i = 2 * n - 1; i >= 0; --i) {
    input += std::to_string(i / 2) + ",'b" + std::to_string(i) + "'\n";
  }
  zundervik::JoinWorkers& workers = zundervik::defaultJoinWorkers();
  const zundervik::JoinWorkers before = workers;
  workers.count = static_cast<unsigned>(state.range(0));
  workers.fromLeftBytes = 0;
  runJobs(state, input, 2 * n);
  workers = before;
}
BENCHMARK(BM_JoinOnWorkers)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The merge step of an in-memory join alone, on range(0) workers: 1,000,000
// left rows read from a file, each matching one of 1,000,000 right rows at
// random, their trace lines dropped and their rows written to a file.
void BM_MergeOnWorkers(benchmark::State& state) {
  constexpr int n = 1000000;
  char folder[] = "/tmp/zundervik-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string leftFile = std::string(folder) + "/left";
  const std::string merged = std::string(folder) + "/merged";
  std::string left, right;
  for (int i = 0; i < n; ++i) {
    left += std::to_string(static_cast<long long>(i) * 7919 % n) + ",'a" +
            std::to_string(i) + "'\n";
    right += std::to_string(i) + ",'b" + std::to_string(i) + "'\n";
  }
  zundervik::writeWholeFile(leftFile, left);
  const std::vector<std::string_view> rightRows = zundervik::terminatedLines(right);
  const std::vector<columnPair> pairs = {{0, 0}};
  const zundervik::JoinColumns columns = zundervik::joinColumnsOf(pairs, 2);
  const zundervik::RightIndex index(rightRows, columns.rightKeys);
  zundervik::JoinWorkers workers;
  workers.fromLeftBytes = 0;
  const unsigned count = static_cast<unsigned>(state.range(0));
  zundervik::traceDiscard();
  for (auto _ : state) {
    zundervik::LineReader reader;
    reader.open(leftFile);
    zundervik::OutputFile out;
    out.open(merged, zundervik::OutputFile::Mode::kTruncate);
    const zundervik::MergeCounts counts = zundervik::mergeLeftRowsOnWorkers(
        reader, {columns, rightRows, index, zundervik::kMaxBatchRows},
        {&out, nullptr, 4, 0}, workers, count);
    out.close();
    benchmark::DoNotOptimize(counts.rows);
  }
  zundervik::traceCaptureInto(nullptr);
  std::remove(leftFile.c_str());
  std::remove(merged.c_str());
  ::rmdir(folder);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MergeOnWorkers)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The join past the budget alone (SpillJoin) of 300,000 left rows with
// 300,000 right rows, two a key, at a budget of 8 MiB, a quarter of the
// left rows with matches (so that the partitions, not the merge of their
// matches with the left rows, are most of the time), its first level's
// partitions joined on range(0) threads: at each count the partitions fit
// one level, so only the threads differ.
void BM_SpillJoinOnThreads(benchmark::State& state) {
  constexpr int n = 300000;
  char folder[] = "/tmp/zundervik-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr || ::chdir(folder) != 0) {
    state.SkipWithError("no scratch folder");
    return;
  }
  {
    std::ofstream left("left"), right("right");
    for (int i = 0; i < n; ++i) left << 2 * i << ",'a" << i << "'\n";
    for (int i = n - 1; i >= 0; --i) right << i / 2 << ",'b" << i << "'\n";
  }
  QuietTrace trace;
  const std::vector<columnPair> pairs = {{0, 0}};
  const zundervik::JoinColumns columns = zundervik::joinColumnsOf(pairs, 2);
  zundervik::Limits limits = zundervik::wholeLimits({}, 1024);
  limits.spillThreads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    zundervik::WorkFiles files;
    files.protect("left", ".", "merged");
    zundervik::MemoryBudget budget;
    budget.set(std::size_t{8} << 20);
    budget.setSmallestPiece(0);
    zundervik::OutputFile merged;
    merged.open("merged", zundervik::OutputFile::Mode::kTruncate);
    zundervik::MergeSink sink(merged, nullptr, limits.matchesToShareHead);
    zundervik::SpillJoin(files, budget, limits, columns, "joining")
        .run({"left", false}, "right", sink);
    merged.close();
    trace.trim();
  }
  std::remove("left");
  std::remove("right");
  std::remove("merged");
  ::rmdir(folder);
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_SpillJoinOnThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two tables of n rows on n / 100 keys: about 100 n result rows, whose
// section is made from the sorted left rows and the sorted right rows.
void BM_ManyMatchesJob(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int keys = std::max(1, n / 100);
  std::string input = "join(A, B)\nA(k int, a char)\n";
  for (int i = 0; i < n; ++i)
    input += std::to_string(i % keys) + ",'a" + std::to_string(i) + "'\n";
  input += "B(k int, b char)\n";
  for (int i = 0; i < n; ++i)
    input += std::to_string((i * 7) % keys) + ",'b" + std::to_string(i) + "'\n";
  runJobs(state, input, n);
}
BENCHMARK(BM_ManyMatchesJob)->Arg(2000)->Unit(benchmark::kMillisecond);

// A single table of n shuffled rows: the job is mostly the result sort.
void BM_ResultSort(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string input = "join(A)\nA(k int, a int, b int)\n";
  for (int i = 0; i < n; ++i) {
    int key = static_cast<int>((i * 7919LL) % n);
    input += std::to_string(key % 1000) + "," + std::to_string(key) + "," +
             std::to_string(key % 97) + "\n";
  }
  runJobs(state, input, n);
}
BENCHMARK(BM_ResultSort)->Arg(100000)->Unit(benchmark::kMillisecond);

// A whole job of n x n rows on keys made to share one hash under the
// index's former unkeyed hash (16 printable bytes each, every key once a
// side). With that hash every insertion and lookup walked past all keys
// before it: time grew with n squared. Run at n = 4,000 .. 32,000.
void BM_CollidingKeysJob(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> keys =
      zundervik::testing::keysOfOneUnkeyedHash(static_cast<std::size_t>(n), '\'');
  std::string input = "join(A, B)\nA(k char, a int)\n";
  for (int i = 0; i < n; ++i) input += keys[i] + "," + std::to_string(i) + "\n";
  input += "B(k char, b int)\n";
  for (int i = n - 1; i >= 0; --i) input += keys[i] + "," + std::to_string(i) + "\n";
  runJobs(state, input, n);
}
BENCHMARK(BM_CollidingKeysJob)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Arg(32000)
    ->Unit(benchmark::kMillisecond);

// The index alone on ordinary keys: 1,000,000 distinct keys of the same
// form (16 printable bytes), built once and each looked up in batches.
void BM_IndexOrdinaryKeys(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> texts;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    std::string row(16, ' ');
    for (char& c : row) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>('A' + x % 26);
    }
    texts.push_back(row + ",1");
  }
  std::vector<std::string_view> rows(texts.begin(), texts.end());
  const std::vector<int> keyField = {0};
  std::vector<zundervik::RightIndex::Matches> found(zundervik::kMaxBatchRows);
  for (auto _ : state) {
    const zundervik::RightIndex index(rows, keyField);
    std::size_t hits = 0;
    for (std::size_t from = 0; from < n; from += zundervik::kMaxBatchRows) {
      std::vector<std::string_view> keys;
      for (std::size_t i = from; i < std::min(n, from + zundervik::kMaxBatchRows); ++i)
        keys.push_back(rows[i].substr(0, 16));
      index.matchesOfEach(keys, found.data());
      for (std::size_t i = 0; i < keys.size(); ++i)
        hits += found[i].first != zundervik::RightIndex::kEnd;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_IndexOrdinaryKeys)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Right rows of the 10M job's form ("k,'vk'", keys drawn from as many
// values as rows), with the text they are views into.
struct RightRowsOfTheLargeJob {
  std::string text;
  std::vector<std::string_view> rows;
  explicit RightRowsOfTheLargeJob(std::size_t n) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const std::string key = std::to_string(x % n);
      text += key + ",'v" + key + "'\n";
    }
    rows = zundervik::terminatedLines(text);
  }
};

// The right rows cut into views and indexed (the phase "indexing the right
// rows" of a join) on 1 to 15 threads: rows, threads.
void BM_IndexBuild(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const RightRowsOfTheLargeJob right(n);
  const std::vector<int> keyField = {0};
  zundervik::IndexBuild build;
  build.threads = threads;
  for (auto _ : state) {
    const std::vector<std::string_view> rows =
        zundervik::terminatedLines(right.text, threads, build.parallelBytes);
    const zundervik::RightIndex index(rows, keyField, build);
    benchmark::DoNotOptimize(index.groups());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_IndexBuild)
    ->ArgsProduct({{1000000, 10000000}, {1, 2, 4, 8, 15}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Lookups of as many left keys (drawn as the right ones) in batches, each
// match's row read, in an index built on one thread or on 15 (in
// partitions): the time a row should not grow much as the index outgrows
// the cache. Rows, threads of the build.
void BM_IndexProbe(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const RightRowsOfTheLargeJob right(n);
  const std::vector<int> keyField = {0};
  zundervik::IndexBuild build;
  build.threads = static_cast<unsigned>(state.range(1));
  const zundervik::RightIndex index(right.rows, keyField, build);
  std::vector<std::string> left;
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    left.push_back(std::to_string(x % n));
  }
  std::vector<zundervik::RightIndex::Matches> found(zundervik::kMaxBatchRows);
  std::vector<std::string_view> keys;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (std::size_t from = 0; from < n; from += zundervik::kMaxBatchRows) {
      keys.assign(left.begin() + static_cast<std::ptrdiff_t>(from),
                  left.begin() + static_cast<std::ptrdiff_t>(
                                     std::min(n, from + zundervik::kMaxBatchRows)));
      index.matchesOfEach(keys, found.data());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::uint32_t r = found[i].first; r != zundervik::RightIndex::kEnd;
             r = index.next(r, found[i]))
          bytes += right.rows[r].size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_IndexProbe)
    ->ArgsProduct({{1000000, 3000000, 10000000}, {1, 15}})
    ->Unit(benchmark::kMillisecond);

// The merge of k sorted runs of 200,000 rows in all (a result past the
// memory budget is merged so, up to 64 runs at a time), every row in two
// runs so that half are dropped as repeats.
void BM_MergeRuns(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  constexpr int kRows = 200000;
  std::vector<std::string> texts(runs);
  for (int i = 0; i < kRows; ++i) {
    const std::string row = std::to_string(i / 2 * 7919 % 100000) + ",'v" +
                            std::to_string(i / 2) + "'," + std::to_string(i % 97) + "\n";
    texts[(i * 31 + i / 2) % runs] += row;
  }
  const zundervik::Limits limits;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<zundervik::SortedWholeRows>> sorted;
    std::vector<zundervik::RowCursor*> cursors;
    for (const std::string& text : texts) {
      sorted.push_back(std::make_unique<zundervik::SortedWholeRows>(
          text, std::count(text.begin(), text.end(), '\n'), limits));
      cursors.push_back(sorted.back().get());
    }
    state.ResumeTiming();
    std::size_t bytes = 0;
    zundervik::mergeDistinct(cursors,
                             [&bytes](std::string_view head, std::string_view tail) {
                               bytes += head.size() + tail.size();
                             });
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_MergeRuns)->Arg(2)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The result rows of W1's shape ('v<k>',<k>,'v<k + 1>' for 2,000,000
// shuffled keys) sorted on range(0) threads (0: one a core the process may
// run on), then written distinct in blocks as the result section writes
// them: the parts by value made and sorted side by side, and the blocks
// filled on every thread and handed over in order. The blocks go to a
// checksum, not a file, so that only the sort and the filling are timed.
void BM_SortAndWriteRows(benchmark::State& state) {
  constexpr int kRows = 2000000;
  std::vector<int> keys(kRows);
  for (int i = 0; i < kRows; ++i) keys[i] = static_cast<int>((i * 1000003LL) % kRows);
  std::string text;
  for (int k : keys) {
    text += "'v" + std::to_string(k) + "'," + std::to_string(k) + ",'v" +
            std::to_string(k + 1) + "'\n";
  }
  zundervik::Limits limits;
  if (state.range(0) > 0) limits.sortThreads = static_cast<unsigned>(state.range(0));
  state.counters["threads"] = limits.sortThreads;
  for (auto _ : state) {
    zundervik::SortedWholeRows rows(text, kRows, limits);
    std::size_t sum = 0;
    const auto add = [&sum](std::string_view block) {
      sum += block.size() + static_cast<unsigned char>(block.back());
    };
    if (rows.writesInParallel()) {
      rows.writeInBlocks(add);
    } else {
      zundervik::drainDistinct(
          rows, [&add](std::string_view row, std::string_view) { add(row); });
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SortAndWriteRows)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
