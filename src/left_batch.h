// The left input of a pairwise join, read in batches of rows whose index
// lookups are started together.
#ifndef ZUNDERVIK_LEFT_BATCH_H_
#define ZUNDERVIK_LEFT_BATCH_H_

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comma_fields.h"
#include "line_reader.h"
#include "right_index.h"

namespace zundervik {

// The left input of a pairwise join: a file (none: no rows) whose rows
// are numbered in file order, or, for a partition of it, a file whose
// lines carry each row's number.
struct LeftInput {
  std::string path;
  bool numbered = false;
};

// Opens a left input; false when it has no rows to read.
inline bool openLeftInput(const LeftInput& input, LineReader& reader) {
  return !input.path.empty() && openIfPresent(reader, input.path);
}

// A line of a partition of the left input is a row's number, a blank and
// the row. Cuts "<number> " off the line and returns it.
inline std::string_view cutRowNumber(std::string_view* line) {
  const std::string_view number =
      line->substr(0, std::min(line->find(' '), line->size()) + 1);
  line->remove_prefix(number.size());
  return number;
}

// The lines of a block of whole lines (LineReader::readLines), read as a
// LineReader's are: a view of each, valid while the block is.
class BlockLines {
 public:
  // Its lines stay where they are while the block lives: a batch takes
  // views of them rather than copies.
  static constexpr bool kLinesStay = true;

  explicit BlockLines(std::string_view block) : rest_(block) {}
  bool readLine(std::string_view* line) {
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      *line = {};
      rest_ = {};
      return false;
    }
    *line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

// Up to `maxRows` left rows (fewer when they are long), copied out of the
// reader's buffer (a long row alone stays there; the lines of a block stay
// in the block), with their values in the common columns and their numbers
// among the left rows.
class LeftBatch {
 public:
  // Reads the next rows; false when the left input has no more rows. Only
  // lines ended by a line feed are rows. Rows are numbered from 0 in the
  // order they are read, or, when `numbered`, each line is a row's number,
  // a blank and the row (a partition of the left input).
  template <typename Lines>
  bool fill(Lines& reader, const std::vector<int>& keyFields, std::size_t maxRows,
            bool numbered = false) {
    // Room grown for long rows is given back rather than kept for the rest.
    if (text_.capacity() > 2 * kBatchBytes) std::string().swap(text_);
    text_.clear();
    ends_.clear();
    rows_.clear();
    keys_.clear();
    keyText_.clear();
    numbers_.clear();
    longRow_ = {};
    bytes_ = 0;
    bool more = true;
    std::string_view line;
    while (rows_.size() < maxRows && bytes_ < kBatchBytes &&
           (more = reader.readLine(&line))) {
      numbers_.push_back(numbered ? takeNumber(&line) : nextNumber_++);
      bytes_ += line.size();
      if (rows_.empty() && line.size() >= kBatchBytes) {
        // A long row is the batch's only one and is not copied: the
        // reader's buffer (or the block) holds it until the next fill.
        longRow_ = line;
        rows_.push_back(line);
        break;
      }
      if constexpr (requires { Lines::kLinesStay; }) {
        rows_.push_back(line);
        continue;
      }
      text_.append(line);
      ends_.push_back(text_.size());
      rows_.emplace_back();  // its view is taken once text_ no longer moves
    }
    if (!ends_.empty()) {
      for (std::size_t i = 0, start = 0; i < ends_.size(); start = ends_[i++])
        rows_[i] = std::string_view(text_).substr(start, ends_[i] - start);
    }
    // Keys are taken once the row texts no longer move. A key of several
    // columns is built into keyText_, whose views are taken at the end,
    // once it no longer moves either.
    std::vector<std::size_t> keyEnds;
    std::string built;
    for (std::size_t i = 0; i < size(); ++i) {
      const std::string_view key = keyOf(row(i), keyFields, &built);
      if (keyFields.size() == 1) {
        keys_.push_back(key);
        continue;
      }
      keyText_.append(key);
      keyEnds.push_back(keyText_.size());
    }
    std::size_t start = 0;
    for (std::size_t end : keyEnds) {
      keys_.push_back(std::string_view(keyText_).substr(start, end - start));
      start = end;
    }
    return more;
  }

  // Numbers the rows of the next fills from `number` on (an input read in
  // batches of several LeftBatch objects).
  void numberFrom(std::uint64_t number) { nextNumber_ = number; }

  std::size_t size() const { return rows_.size(); }
  std::string_view row(std::size_t i) const { return rows_[i]; }
  const std::vector<std::string_view>& keys() const { return keys_; }
  // Whether the batch is one long row left in the reader's buffer, which
  // the reader's next line takes away.
  bool holdsLongRow() const { return longRow_.data() != nullptr; }
  // The bytes of its rows.
  std::size_t bytes() const { return bytes_; }
  std::uint64_t number(std::size_t i) const { return numbers_[i]; }

 private:
  // Cuts "<number> " off the line and returns the number.
  static std::uint64_t takeNumber(std::string_view* line) {
    const std::string_view text = cutRowNumber(line);
    std::uint64_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
  }

  // A batch takes no more rows once its texts hold this many bytes: long
  // rows come a few at a time.
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 16;

  std::string text_;
  std::string_view longRow_;       // a long row in the reader's buffer, or none
  std::vector<std::size_t> ends_;  // of the rows copied into text_
  std::vector<std::string_view> rows_;
  std::size_t bytes_ = 0;
  std::string keyText_;
  std::vector<std::string_view> keys_;
  std::vector<std::uint64_t> numbers_;
  std::uint64_t nextNumber_ = 0;
};

// Reads the rows of `reader` in batches of `batchRows` and calls
// found(batch, i, matches) for each row i of a batch that has matches in
// `index`, in row order. The lookups of a batch are started together, so
// that their memory loads overlap instead of queueing.
template <typename Found>
void forEachMatchedLeftRow(LineReader& reader, bool numbered,
                           const std::vector<int>& keyFields, std::size_t batchRows,
                           const RightIndex& index, const Found& found) {
  LeftBatch batch;
  std::vector<RightIndex::Matches> matches;
  for (bool more = true; more;) {
    more = batch.fill(reader, keyFields, batchRows, numbered);
    stopIfSignalled();
    matches.resize(batch.size());
    index.matchesOfEach(batch.keys(), matches.data());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (matches[i].first != RightIndex::kEnd) found(batch, i, matches[i]);
    }
  }
}

}  // namespace zundervik

#endif  // ZUNDERVIK_LEFT_BATCH_H_
