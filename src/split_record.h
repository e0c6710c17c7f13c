// What the split wrote, kept as it goes: the line the splitter is on and,
// for each temp table file, its header's line, its rows, and the first rows
// that an SQL table could not hold. The splitter writes it; the warnings,
// the join and the export read it, so that nothing about the input has to
// be read twice.
#ifndef ZUNDERVIK_SPLIT_RECORD_H_
#define ZUNDERVIK_SPLIT_RECORD_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zundervik {

// One temp table file's section (the last, when its table has two
// headers: the second empties the file).
struct TableRecord {
  long headerLine = 0;
  std::uint64_t rows = 0;
  // The line of the first row whose number of values is not the number of
  // columns of the table's schema text (the columns the join and an export
  // see), and of the first row holding a NUL byte; 0 when there is none.
  long firstUnfitLine = 0;
  long firstNulLine = 0;
  // When the split notes the lines of rows: each run of rows on
  // consecutive input lines, as its first row's number (from 0) and line.
  std::vector<std::pair<std::uint64_t, long>> lineRuns = {};
};

// The input line of row `row` (from 0) of `table`, whose lines were noted;
// 0 when they were not.
inline long lineOfRow(const TableRecord& table, std::uint64_t row) {
  const auto& runs = table.lineRuns;
  auto after =
      std::upper_bound(runs.begin(), runs.end(), row,
                       [](std::uint64_t r, const std::pair<std::uint64_t, long>& run) {
                         return r < run.first;
                       });
  if (after == runs.begin()) return 0;
  --after;
  return after->second + static_cast<long>(row - after->first);
}

class SplitRecord {
 public:
  // ---- Where the splitter is ----
  void startInput() {
    line_ = 0;
    tables_.clear();
  }
  void setLine(long line) { line_ = line; }
  void nextLine() { ++line_; }
  long line() const { return line_; }

  // ---- The tables ----

  // The record of `fileName` (nullptr when the split wrote no such file).
  const TableRecord* find(const std::string& fileName) const {
    const auto found = tables_.find(fileName);
    return found == tables_.end() ? nullptr : &found->second;
  }
  // The rows of a temp table file as the split wrote them (0 when none).
  std::uint64_t rowsOf(const std::string& fileName) const {
    const TableRecord* table = find(fileName);
    return table == nullptr ? 0 : table->rows;
  }
  // A header of the table of temp file `fileName` on the current line: its
  // record starts afresh. The reference stays valid until the next call.
  TableRecord& startTable(const std::string& fileName) {
    TableRecord& table = tables_[fileName];
    table = TableRecord{line_, 0, 0, 0};
    return table;
  }

  // ---- The lines of rows, for a view that names them ----
  void noteLinesOfRows() { notesLines_ = true; }
  bool notesLinesOfRows() const { return notesLines_; }
  // Row `row` of `table` is on the current line.
  void noteRowLine(TableRecord& table, std::uint64_t row) {
    auto& runs = table.lineRuns;
    if (!runs.empty() &&
        runs.back().second + static_cast<long>(row - runs.back().first) == line_)
      return;
    runs.emplace_back(row, line_);
  }

 private:
  long line_ = 0;
  bool notesLines_ = false;
  std::unordered_map<std::string, TableRecord> tables_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_SPLIT_RECORD_H_
