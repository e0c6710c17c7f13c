#include "sorted_runs.h"

#include <algorithm>
#include <cerrno>

#include "interrupt.h"
#include "job_error.h"
#include "output_file.h"
#include "posix_file.h"

namespace zundervik {

RunCursor::RunCursor(const std::string& path) {
  if (!reader_.open(path)) throw JobError{describeFileError("cannot open", path, errno)};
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
  for (const std::string& run : runs_) files_.remove(run);
}

std::string SortedRuns::newRunName() {
  return workFileName("run " + std::to_string(++made_));
}

void SortedRuns::removeRun(const std::string& name) { files_.remove(name); }

void SortedRuns::writeRun(std::string_view rows, std::size_t lineFeeds) {
  SortedWholeRows sorted(rows, lineFeeds, limits_);
  const std::string name = newRunName();
  OutputFile run;
  run.adopt(files_.create(name, FileKind::kWorkFile), name);
  runs_.push_back(name);
  drainDistinct(sorted,
                [&run](std::string_view head, std::string_view) { run.writeLine(head); });
  run.close();
}

void SortedRuns::sort(LineReader& reader) {
  const std::size_t budget = std::max<std::size_t>(limits_.memoryBudget, 1);
  // Reserved whole: grown by doubling, a piece could take twice the budget.
  std::string piece;
  piece.reserve(budget);
  std::size_t lineFeeds = 0;
  std::string_view line;
  for (bool more = true; more;) {
    more = reader.readLine(&line);
    if (!line.empty()) {
      piece.append(line);
      piece.push_back('\n');
      ++lineFeeds;
    }
    // Each row also costs its sort entry.
    if (piece.size() + lineFeeds * kBytesPerSortedRow >= budget ||
        (!more && !piece.empty())) {
      writeRun(piece, lineFeeds);
      piece.clear();
      lineFeeds = 0;
      stopIfSignalled();
    }
  }
  const std::size_t fanIn = std::max<std::size_t>(limits_.runsMergedAtOnce, 2);
  while (runs_.size() > fanIn) mergeRuns(fanIn);
}

void SortedRuns::mergeRuns(std::size_t count) {
  std::vector<std::unique_ptr<RunCursor>> inputs;
  std::vector<RowCursor*> cursors;
  for (std::size_t i = 0; i < count; ++i) {
    inputs.push_back(std::make_unique<RunCursor>(runs_[i]));
    cursors.push_back(inputs.back().get());
  }
  const std::string name = newRunName();
  OutputFile merged;
  merged.adopt(files_.create(name, FileKind::kWorkFile), name);
  runs_.push_back(name);
  mergeDistinct(cursors, [&merged](std::string_view head, std::string_view tail) {
    merged.writeLine(head, tail);
  });
  merged.close();
  inputs.clear();
  for (std::size_t i = 0; i < count; ++i) removeRun(runs_[i]);
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<RowCursor*> SortedRuns::cursors() {
  std::vector<RowCursor*> cursors;
  for (const std::string& run : runs_) {
    open_.push_back(std::make_unique<RunCursor>(run));
    cursors.push_back(open_.back().get());
  }
  return cursors;
}

}  // namespace zundervik
