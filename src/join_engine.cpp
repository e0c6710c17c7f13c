// Join engine: comma record fields, common columns, row merge and the
// pairwise join of two inputs into the result file.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "comma_fields.h"
#include "feladat.h"
#include "job_error.h"
#include "join_observer.h"
#include "join_workers.h"
#include "left_batch.h"
#include "line_reader.h"
#include "merge_sink.h"
#include "near_miss.h"
#include "output_file.h"
#include "posix_file.h"
#include "progress.h"
#include "right_index.h"
#include "schema_text.h"
#include "spill_join.h"
#include "trace.h"

namespace zundervik {

// ---- Comma record fields ----

int Feladat::getNumberOfColumns(std::string text) { return countCommas(text); }

std::string Feladat::getColumnValue(std::string text, int index) {
  return std::string(fieldAt(text, index));
}

std::string Feladat::getColumnName(std::string text, int index) {
  return getColumnValue(std::move(text), index);
}

std::string Feladat::removeColumnValue(std::string text, int index) {
  emptyFieldTraced(text, index);
  return text;
}

// ---- Common columns and row merge ----

std::vector<columnPair> Feladat::commonColumns(std::string_view left,
                                               std::string_view right) {
  // Each schema is split once and the right one's entries are looked up by
  // text: time in proportion to the schemas' length and the pairs found.
  const std::vector<std::string_view> rightColumns = schemaEntries(right);
  std::unordered_map<std::string_view, std::vector<std::int32_t>> rightPositions;
  for (std::size_t j = 0; j < rightColumns.size(); ++j) {
    rightPositions[rightColumns[j]].push_back(static_cast<std::int32_t>(j));
  }
  std::vector<columnPair> pairs;
  const std::vector<std::string_view> leftColumns = schemaEntries(left);
  for (std::size_t i = 0; i < leftColumns.size(); ++i) {
    const auto found = rightPositions.find(leftColumns[i]);
    if (found == rightPositions.end()) continue;
    for (std::int32_t j : found->second)
      pairs.push_back({static_cast<std::int32_t>(i), j});
    stopIfSignalled();
  }
  return pairs;
}

void Feladat::traceSameColumns(const std::vector<columnPair>& pairs) {
  traceWrite("samecols:");
  traceEndLine();
  for (const columnPair& pair : pairs) {
    traceWriteNumber(pair.leftIndex);
    traceWrite(":");
    traceWriteNumber(pair.rightIndex);
    traceEndLine();
  }
}

void Feladat::saveSameColumns(int a, int b) {
  findCommonColumns(a, b, [this, a] { return rowsOfInput(a); });
}

void Feladat::findCommonColumns(int a, int b,
                                const std::function<std::uint64_t()>& leftRows) {
  const std::string left = a < 0 ? resultSchema : tableSchemas[a];
  const std::string& right = tableSchemas[b];
  sameColumns = commonColumns(left, right);
  const int leftCount = countCommas(left);
  traceSameColumns(sameColumns);
  leftColumnCount_ = leftCount;
  diagnostics_.columnsOfJoin({a, b, tableNames, tableSchemas, left, right,
                              tempFileOfTable(tableNames[b]), !sameColumns.empty(),
                              leftRows, rowsOfInput(b)});
  resultSchema = trim_same_columns(left, right);
}

bool Feladat::same_columns_are_equal(std::string leftRow, std::string rightRow) {
  for (const columnPair& pair : sameColumns) {
    if (fieldAt(rightRow, pair.rightIndex) != fieldAt(leftRow, pair.leftIndex)) {
      return false;
    }
  }
  return true;
}

std::string Feladat::trim_same_columns(std::string left, std::string right) {
  std::string merged, scratch;
  mergeRecords(joinColumns(), left, right, merged, scratch);
  return merged;
}

JoinColumns Feladat::joinColumns() const {
  return joinColumnsOf(sameColumns, leftColumnCount_);
}

// ---- Pairwise join ----

void Feladat::join(int a, int b) {
  traceWrite("Joining:");
  traceWrite(a < 0 ? std::string("result") : tableNames[a]);
  traceWrite(":");
  traceWrite(tableNames[b]);
  traceEndLine();

  OutputFile res;
  createInWorkingDirectory(res, kResFile, FileKind::kWorkFile);
  const std::string leftSchema = a < 0 ? resultSchema : tableSchemas[a];
  const JoinColumns columns = prepareColumns(a, b);

  // A right input larger than the memory budget, its rows' views and index
  // places counted, is joined a partition (or block) at a time; their lines
  // are put back in the order of a nested loop.
  std::string rightText;
  const JoinStep step{a,
                      b,
                      leftInputOf(a).path,
                      hasTempFile(tableNames[b]) ? tempFileOfTable(tableNames[b]) : "",
                      leftSchema,
                      tableSchemas[b],
                      resultSchema,
                      columns.pairs,
                      &columns.leftKeys,
                      &columns.rightKeys};
  if (observer_ != nullptr) observer_->stepStarted(step);
  if (!readRightInput(b, &rightText)) {
    MergeSink sink(res, nullptr, limits_.matchesToShareHead);
    sink.observeWith(observer_);
    SpillJoin(workFiles_, budget_, limits_, columns, phase_)
        .run(leftInputOf(a), tempFileOfTable(tableNames[b]), sink);
    res.close();
    lookForMisses(a, b, leftSchema, columns, sink.counts());
    if (observer_ != nullptr) observer_->stepEnded(kResFile);
    workFiles_.remove(kResultFile);
    workFiles_.rename(kResFile, kResultFile);
    return;
  }

  // The last join keeps the right rows: rows of left rows with many
  // matches stay in memory as heads of groups of them, as far as the
  // budget left beside the right rows allows.
  const bool lastJoin = static_cast<std::size_t>(b) + 1 == tableNames.size();
  const std::uint64_t rightBytes = rightText.size();
  progressPhase(phase_ + ": indexing the right rows", 0);
  std::vector<std::string_view> ownRightRows;
  const std::vector<std::string_view>& rightRows =
      rowsOfRightInput(lastJoin, &rightText, &ownRightRows);
  const RightIndex index(rightRows, columns.rightKeys, limits_.indexBuild);
  const std::uint64_t indexedBytes =
      MemoryBudget::ofIndexedRows(rightBytes, rightRows.size());
  const LeftInput left = leftInputOf(a);
  const std::uint64_t leftBytes = left.path.empty() ? 0 : fileSize(left.path);
  // Workers beside the first hold buffers of their own, which the budget
  // must hold beside the right rows; what stays is left for heads to share.
  // In the last join, a left row that may share a head is merged in turn
  // (see mergeLeftRowsOnWorkers): where the right rows come in groups that
  // large on average, most rows would wait for their turn, and one worker
  // does better than several taking turns. A watched join runs on one
  // worker, every row to the file, so that its watcher is told each merge
  // in the order of the result file.
  const JoinWorkers& workers = limits_.joinWorkers;
  const bool watched = observer_ != nullptr;
  const unsigned workerCount = mergeWorkersFor(
      workers, {.leftBytes = leftBytes,
                .budgetBeside = budget_.leftBeside(indexedBytes, leftBytes),
                .watched = watched,
                .mostRowsMayShare =
                    lastJoin && rightRows.size() >=
                                    index.groups() * static_cast<std::size_t>(
                                                         limits_.matchesToShareHead)});
  const std::uint64_t workerBytes =
      workerCount > 1 ? heldByJoinWorkers(workers, workerCount) : 0;
  const std::size_t sharingBytes =
      lastJoin ? budget_.leftBeside(indexedBytes + workerBytes, leftBytes) : 0;

  const MergeSinkSetting sinks{&res, lastJoin && !watched ? &resultRows_ : nullptr,
                               limits_.matchesToShareHead, sharingBytes, observer_};
  MergeCounts counts;
  progressPhase(phase_ + ": merging", leftBytes);
  LineReader leftRows;
  if (openLeftInput(left, leftRows)) {
    counts =
        mergeLeftRowsOnWorkers(leftRows, {columns, rightRows, index, limits_.batchRows},
                               sinks, workers, workerCount);
  }
  res.close();
  if (lastJoin) resultRows_.releaseTailsIfUnused();
  lookForMisses(a, b, leftSchema, columns, counts);
  if (watched) observer_->stepEnded(kResFile);

  workFiles_.remove(kResultFile);
  workFiles_.rename(kResFile, kResultFile);
}

void Feladat::lookForMisses(int a, int b, const std::string& leftSchema,
                            const JoinColumns& columns, const MergeCounts& counts) {
  const std::uint64_t leftRows = a < 0 ? resultFileRows_ : rowsOfInput(a);
  resultFileRows_ = counts.rows;
  // Every left row had a partner, or none could have one: nothing missed.
  const std::uint64_t rightRows = rowsOfInput(b);
  if (columns.pairs.empty() || counts.leftRows >= leftRows || rightRows == 0) return;
  progressPhase(phase_ + ": looking for rows without a partner",
                fileSize(tempFileOfTable(tableNames[b])) + fileSize(leftInputOf(a).path));
  const bool gaveNoRow = counts.leftRows == 0;
  JoinMisses misses(columns.leftKeys, columns.rightKeys, gaveNoRow);
  constexpr std::uint64_t kRowsBetweenSignalLooks = 4096;
  std::string_view line;
  LineReader right;
  const std::string rightFile = tempFileOfTable(tableNames[b]);
  if (openIfPresent(right, rightFile)) {
    while (right.readLine(&line)) {
      misses.addRightRow(line);
      if (misses.rightRows() % kRowsBetweenSignalLooks == 0) stopIfSignalled();
    }
  }
  LineReader left;
  if (openLeftInput(leftInputOf(a), left)) {
    while (left.readLine(&line)) {
      misses.addLeftRow(line);
      if (misses.leftRows() % kRowsBetweenSignalLooks == 0) stopIfSignalled();
    }
  }
  const std::vector<std::string_view> leftEntries = schemaEntries(leftSchema);
  std::vector<std::string> names;
  for (const columnPair& pair : columns.pairs) {
    names.emplace_back(
        columnNameOf(leftEntries[static_cast<std::size_t>(pair.leftIndex)]));
  }
  diagnostics_.rowsOfJoin({a, b, tableNames, tableSchemas, leftSchema, tableSchemas[b],
                           rightFile, true, [] { return std::uint64_t{0}; }, rightRows},
                          names, misses, gaveNoRow);
}

JoinColumns Feladat::prepareColumns(int a, int b) {
  std::string leftSchema = a < 0 ? resultSchema : tableSchemas[a];
  saveSameColumns(a, b);
  if (!leftSchema.empty()) leftSchema.pop_back();
  const std::string shownSchema = trim_same_columns(leftSchema, tableSchemas[b]);
  traceWrite("result schema:");
  traceWrite(shownSchema);
  traceEndLine();
  return joinColumns();
}

bool Feladat::readRightInput(int b, std::string* text) {
  const std::string file = tempFileOfTable(tableNames[b]);
  if (!hasTempFile(tableNames[b])) return true;
  if (budget_.exceeds(fileSize(file))) return false;
  LineReader right;
  if (!openIfPresent(right, file)) return true;
  const std::size_t rows = right.readAll(text);
  if (!budget_.exceeds(MemoryBudget::ofIndexedRows(text->size(), rows))) return true;
  // Swapped, not assigned: a string assigned an empty one keeps its
  // storage, and the join past the budget would run beside it.
  std::string().swap(*text);
  return false;
}

const std::vector<std::string_view>& Feladat::rowsOfRightInput(
    bool lastJoin, std::string* text, std::vector<std::string_view>* rows) {
  if (!lastJoin) {
    *rows = terminatedLines(*text, limits_.indexBuild.threads,
                            limits_.indexBuild.parallelBytes);
    return *rows;
  }
  resultRows_ = ResultRows();
  resultRows_.takeTails(std::move(*text), limits_.indexBuild);
  return resultRows_.tails();
}

LeftInput Feladat::leftInputOf(int a) const {
  if (a < 0) return {kResultFile, false};
  // A table without a temp file is a table without rows.
  if (!hasTempFile(tableNames[a])) return {};
  return {tempFileOfTable(tableNames[a]), false};
}

std::uint64_t Feladat::rowsOfInput(int a) const {
  if (a >= 0) {
    return hasTempFile(tableNames[a]) ? split_.rowsOf(tempFileOfTable(tableNames[a])) : 0;
  }
  // Counted only for a join without a common column, whose result is
  // larger than this file still.
  LineReader result;
  if (!openIfPresent(result, kResultFile)) return 0;
  std::uint64_t rows = 0;
  std::string_view line;
  while (result.readLine(&line)) {
    ++rows;
    stopIfSignalled();
  }
  return line.empty() ? rows : rows + 1;
}

}  // namespace zundervik
