#include "sorted_runs.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "interrupt.h"
#include "job_error.h"
#include "output_file.h"
#include "posix_file.h"
#include "tiered_merge.h"

namespace zundervik {

RunCursor::RunCursor(const std::string& path) {
  // Small reads: a merge reads many runs side by side, and their buffers
  // count against the piece (see fanIn).
  if (!reader_.open(path, kSpillBlock))
    throw JobError{describeFileError("cannot open", path, errno)};
  advance();
}

void RunCursor::advance() {
  // Every row of a run ends with a line feed: the read that meets the end
  // of the file gives no row.
  std::string_view line;
  if (!reader_.readLine(&line)) {
    done_ = true;
    line_ = {};
    return;
  }
  line_ = line;
}

SortedRuns::~SortedRuns() {
  open_.clear();
  for (const Run& run : runs_) files_.remove(run.name);
}

std::size_t SortedRuns::fanIn() const {
  return fanInFor(limits_.runsMergedAtOnce, pieceBytes(), longestRow_ + kSpillBlock);
}

std::string SortedRuns::newRunName() { return files_.newSpillName(FileType::kRun); }

void SortedRuns::removeRun(const std::string& name) { files_.remove(name); }

void SortedRuns::writeRun(std::string_view rows, std::size_t lineFeeds) {
  SortedWholeRows sorted(rows, lineFeeds, limits_);
  const std::string name = newRunName();
  OutputFile run;
  files_.createOutput(run, name, FileKind::kWorkFile);
  runs_.push_back({name, 0});
  if (sorted.writesInParallel()) {
    sorted.writeInBlocks([&run](std::string_view block) { run.write(block); });
  } else {
    drainDistinct(
        sorted, [&run](std::string_view head, std::string_view) { run.writeLine(head); });
  }
  run.close();
}

void SortedRuns::sort(LineReader& reader) {
  const std::size_t budget = pieceBytes();
  std::string piece;
  std::size_t lineFeeds = 0;
  std::string_view line;
  for (bool more = true; more;) {
    more = reader.readLine(&line);
    if (line.empty()) continue;
    longestRow_ = std::max(longestRow_, line.size());
    // Each row also costs its sort entry. A row that would take the piece
    // past the budget starts the next one.
    const std::uint64_t cost = MemoryBudget::ofSortedRows(line.size() + 1, 1);
    if (!piece.empty() &&
        MemoryBudget::ofSortedRows(piece.size(), lineFeeds) + cost > budget) {
      writePiece(piece, lineFeeds);
    }
    // Reserved whole: grown by doubling, a piece could take twice the budget.
    if (piece.capacity() < budget) piece.reserve(std::max(budget, line.size() + 1));
    piece.append(line);
    piece.push_back('\n');
    ++lineFeeds;
  }
  if (!piece.empty()) writePiece(piece, lineFeeds);
  // The smallest runs first: each merge then reads as little as it can.
  // Any runs may be merged together, for their rows come out the same in
  // any order of runs; SpillJoin's last passes cannot choose so (see there).
  while (runs_.size() > fanIn()) {
    std::stable_sort(runs_.begin(), runs_.end(),
                     [](const Run& a, const Run& b) { return a.tier > b.tier; });
    // No more runs than it takes to leave as many as one merge reads.
    const std::size_t first =
        runs_.size() - std::min(fanIn(), runs_.size() - fanIn() + 1);
    Run merged = mergeRuns(std::span<const Run>(runs_).subspan(first));
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first), runs_.end());
    runs_.push_back(std::move(merged));
  }
}

void SortedRuns::writePiece(std::string& piece, std::size_t& lineFeeds) {
  writeRun(piece, lineFeeds);
  piece.clear();
  lineFeeds = 0;
  // A merge's readers take the budget the piece had.
  if (runs_.size() >= fanIn()) {
    std::string().swap(piece);
    mergeFullTiers();
  }
  stopIfSignalled();
}

void SortedRuns::mergeFullTiers() {
  zundervik::mergeFullTiers(
      runs_, fanIn(), [this](std::span<const Run> runs) { return mergeRuns(runs); });
}

SortedRuns::Run SortedRuns::mergeRuns(std::span<const Run> runs) {
  std::vector<std::unique_ptr<RunCursor>> inputs;
  std::vector<RowCursor*> cursors;
  unsigned tier = 0;
  for (const Run& run : runs) {
    inputs.push_back(std::make_unique<RunCursor>(run.name));
    cursors.push_back(inputs.back().get());
    tier = std::max(tier, run.tier + 1);
  }
  const std::string name = newRunName();
  OutputFile merged;
  files_.createOutput(merged, name, FileKind::kWorkFile);
  Run run{name, tier};
  mergeDistinct(cursors, [&merged](std::string_view head, std::string_view tail) {
    merged.writeLine(head, tail);
  });
  merged.close();
  inputs.clear();
  for (const Run& input : runs) removeRun(input.name);
  return run;
}

std::vector<RowCursor*> SortedRuns::cursors() {
  std::vector<RowCursor*> cursors;
  for (const Run& run : runs_) {
    open_.push_back(std::make_unique<RunCursor>(run.name));
    cursors.push_back(open_.back().get());
  }
  return cursors;
}

}  // namespace zundervik
