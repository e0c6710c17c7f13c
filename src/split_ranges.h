// The input after its join line cut into ranges of whole lines, each read
// at once and parsed on a core of its own, and handed back in input
// order: the bytes of the copy of the input and of the temp table files,
// and what the splitter's warnings need, each finding with its line.
// What must be done in input order (a header line, every warning, the
// writes) is left to the caller, which takes the ranges one by one.
#ifndef ZUNDERVIK_SPLIT_RANGES_H_
#define ZUNDERVIK_SPLIT_RANGES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input_diagnostics.h"
#include "job_limits.h"
#include "line_reader.h"

namespace zundervik {

// The most threads the split parses on.
inline constexpr unsigned kMostSplitThreads = 32;

// How the split shares the input between threads.
struct SplitWorkers {
  // Threads that parse ranges, the caller's included: one a core. One
  // thread splits line by line as ever.
  unsigned threads = std::min(usableCores(), kMostSplitThreads);
  // The smallest rest of the input worth the threads: below it, the split
  // goes line by line. An input without a size (a pipe) is always split in
  // ranges on more than one core.
  std::uint64_t fromBytes = std::uint64_t{8} << 20;
  // Bytes read into one range at once (more for a longer line).
  std::size_t rangeBytes = std::size_t{1} << 20;
  // Ranges read and not yet handed back at once; 0: two a thread.
  std::size_t rangesInFlight = 0;
  // The longest line taken (0: LineReader::maxLineBytes(), as line by
  // line; tests take less).
  std::size_t longestLine = 0;
};

// The split's workers that a job starts with: the machine's, or what a
// test set (small ranges on a small input, one thread).
SplitWorkers& defaultSplitWorkers();

// The memory the ranges in flight take, for the budget.
std::uint64_t bytesInFlight(const SplitWorkers& workers);

// What the data rows after a header (or before the first) go to, as the
// splitter has it once it has read the header.
struct SectionShape {
  enum class Rows : std::uint8_t {
    kBeforeHeader,  // no header yet: each row is warned about
    kDropped,       // a section skipped: its rows are copied only
    kKept,          // into the section's temp table file
  };
  Rows rows = Rows::kBeforeHeader;
  // The header's columns (-1: its table is not on the join line, and its
  // rows are not looked at), and those of its schema text.
  int columnCount = -1;
  int schemaColumns = -1;
  // The forms of its values that are checked (empty: none).
  std::vector<ValueChecks::Form> forms;

  bool operator==(const SectionShape&) const = default;
};

// Bytes of a temp file from a range: rows as they stand in the copy's
// bytes, each with its line feed, or rows trimmed of their blanks and
// written apart (`trimmed`).
struct RowPiece {
  bool trimmed;
  std::size_t begin;
  std::size_t end;
};

// The data rows of a range between two headers (or one of the range's
// ends), as one thread adding them row by row would have found them.
struct RowRun {
  std::shared_ptr<const SectionShape> shape;  // what they were taken for
  // The lines of the rows of kBeforeHeader: the first few, and how many.
  static constexpr std::size_t kLinesKept = 8;
  std::vector<long> linesBeforeHeader;
  long rowsBeforeHeader = 0;
  // kKept: the rows, their bytes for the temp file (ParsedRange::bytesOf
  // each piece, in turn), and what was found in them (lines: 0 when
  // nothing).
  std::vector<RowPiece> pieces;
  long rows = 0;
  long firstUnfitLine = 0;  // values other than the schema text's columns
  long firstNulLine = 0;
  long oddRows = 0;  // values other than the header's columns
  long firstOddLine = 0;
  std::string firstOddRow;
  ValueChecks values;
  // When the lines of rows are noted: each run of rows on consecutive
  // lines, as its first row's number (from the run's first, 0) and line.
  std::vector<std::pair<std::uint64_t, long>> lineRuns;
};

// A header line of a range: its line and its trimmed text.
struct HeaderLine {
  long line;
  std::string text;
};

// One range, parsed: runs[0], headers[0], runs[1], ... in input order.
struct ParsedRange {
  long firstLine = 0;
  long lines = 0;
  // The copy's bytes of its lines (a carriage return before a line feed
  // dropped), and the rows trimmed of their blanks.
  std::string_view copy;
  std::string_view trimmedRows;
  std::string_view bytesOf(const RowPiece& piece) const {
    return (piece.trimmed ? trimmedRows : copy)
        .substr(piece.begin, piece.end - piece.begin);
  }
  std::vector<RowRun> runs;
  std::vector<HeaderLine> headers;
};

// The shape of the section that a header line (trimmed) starts; called
// on any thread, so it must change nothing.
using ShapeOfHeader = std::function<SectionShape(std::string_view header)>;
// Takes one parsed range, in input order, on the calling thread.
using TakeRange = std::function<void(const ParsedRange&)>;

// Reads the rest of `input` (from line `firstLine`, after the join line,
// before any header) in ranges parsed on `workers.threads` threads, hands
// each to `take` in input order, and returns what follows the last line
// feed (the input's last line, maybe empty). `notesLines`: each run's
// lineRuns are kept. A signal on any thread (Interrupted), a job error or
// a line longer than LineReader::maxLineBytes() (after the ranges before
// it were taken; SplitWorkers::longestLine) stops every thread and is thrown here; no
// thread outlives the call.
std::string splitInRanges(LineReader& input, const SplitWorkers& workers, long firstLine,
                          bool notesLines, const ShapeOfHeader& shapeOf,
                          const TakeRange& take);

}  // namespace zundervik

#endif  // ZUNDERVIK_SPLIT_RANGES_H_
