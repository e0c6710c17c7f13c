// The merges of a pairwise join: the removeColumnValue trace lines, built
// in one place, and where the merged rows go.
#ifndef ZUNDERVIK_MERGE_SINK_H_
#define ZUNDERVIK_MERGE_SINK_H_

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "byte_buffer.h"
#include "comma_fields.h"
#include "interrupt.h"
#include "job_limits.h"
#include "output_file.h"
#include "result_rows.h"
#include "right_index.h"
#include "trace.h"

namespace zundervik {

// A trace line of emptying a field reads
//   removeColumnValue:<text>[<index>]-><text with the field emptied>
inline constexpr std::string_view kRemoveColumnValueTag = "removeColumnValue:";

// "[<index>]->" of such a line.
class IndexArrow {
 public:
  explicit IndexArrow(int index) {
    text_[0] = '[';
    char* end = std::to_chars(text_ + 1, text_ + sizeof text_ - 3, index).ptr;
    *end++ = ']';
    *end++ = '-';
    *end++ = '>';
    size_ = static_cast<std::size_t>(end - text_);
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[24];
  std::size_t size_;
};

// emptyField, printing its removeColumnValue line.
void emptyFieldTraced(std::string& text, int index);

// Whether a merge drops the field at `position` of left + "," + right: a
// common column's left position (sorted in `drop`), or an empty field of
// the left row (up to its last field) past the left schema's columns, i.e.
// its closing comma.
inline bool dropsField(const std::vector<int>& drop, int leftColumnCount,
                       int lastLeftField, int position, std::string_view field) {
  return std::binary_search(drop.begin(), drop.end(), position) ||
         (position >= leftColumnCount && position <= lastLeftField && field.empty());
}

// What all merges of one left row have in common. When every common
// column's left position lies within the row, emptying a field of
// left + "," + right only changes the left part, and the merged row is the
// left fields that stay, a comma and the right row. So the left parts of
// the trace lines and of the merged row are built once per left row, and
// each merge only appends the right row to them.
class LeftRowMerge {
 public:
  // False when the row has fewer fields than a common column's position;
  // such a row takes the general merge. (Kept out of the join loop: inlined
  // there, its own copies stop being inlined, which costs more.)
  [[gnu::noinline]] bool prepare(std::string_view left,
                                 const std::vector<columnPair>& pairs,
                                 const std::vector<int>& drop, int leftColumnCount) {
    const int lastField = countCommas(left);
    for (const columnPair& pair : pairs) {
      if (pair.leftIndex > lastField) return false;
    }
    buildTraceParts(left, pairs);
    buildHead(left, drop, leftColumnCount, lastField);
    return true;
  }

  // What every merged row of the prepared row starts with: its kept fields
  // and a comma, or nothing when no field stays.
  std::string_view head() const { return head_.view(); }

  // Prints the trace lines of merging the prepared row with `right`.
  void trace(std::string_view right) const {
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      traceWriteLine({heads_[i].view(), right, middles_[i].view(), right});
      stopIfSignalled();
    }
  }

 private:
  // The parts of the removeColumnValue lines, one line per common column:
  // its field is emptied in the left part left behind by the line before.
  void buildTraceParts(std::string_view left, const std::vector<columnPair>& pairs) {
    heads_.resize(pairs.size());
    middles_.resize(pairs.size());
    std::string_view current = left;  // then the emptied text in a middle
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      ByteBuffer& head = heads_[i];
      head.clearKeepingAtMost(kLargestKeptBlock);
      head.append(kRemoveColumnValueTag);
      head.append(current);
      head.push_back(',');
      ByteBuffer& middle = middles_[i];
      middle.clearKeepingAtMost(kLargestKeptBlock);
      middle.append(IndexArrow(pairs[i].leftIndex).view());
      const std::size_t emptiedStart = middle.size();
      const AroundField around = aroundField(current, pairs[i].leftIndex);
      middle.append(around.before);
      middle.append(around.after);
      middle.push_back(',');
      current = middle.view().substr(emptiedStart, middle.size() - 1 - emptiedStart);
      stopIfSignalled();
    }
  }

  // The fields of the left row that a merge keeps, each with a comma;
  // consecutive kept fields are copied as one run.
  void buildHead(std::string_view left, const std::vector<int>& drop, int leftColumnCount,
                 int lastField) {
    head_.clearKeepingAtMost(kLargestKeptBlock);
    std::size_t keptFrom = 0;
    std::size_t start = 0;
    for (int position = 0; position <= lastField; ++position) {
      const std::size_t comma = findComma(left, start);
      const std::size_t end = comma == kNoField ? left.size() : comma;
      if (dropsField(drop, leftColumnCount, lastField, position,
                     left.substr(start, end - start))) {
        head_.append(left.substr(keptFrom, start - keptFrom));
        keptFrom = end + 1;
      }
      start = end + 1;
    }
    if (keptFrom <= left.size()) {
      head_.append(left.substr(keptFrom));
      head_.push_back(',');
    }
  }

  std::vector<ByteBuffer> heads_;    // "removeColumnValue:" + left part + ","
  std::vector<ByteBuffer> middles_;  // "[i]->" + emptied left part + ","
  ByteBuffer head_;
};

// Where the merges of a pairwise join go: each is traced (its
// removeColumnValue lines) and its row kept. Rows go to the work file; in
// the last join, a left row with many matches is instead kept once, in the
// result rows, as a head that shares its group of right rows with the other
// left rows of its key.
class MergeSink {
 public:
  // `result` is null except in the last join. Left rows share heads while
  // the result rows hold at most `sharingBytes`; later ones go whole to the
  // file.
  MergeSink(OutputFile& file, ResultRows* result, int matchesToShareHead,
            std::size_t sharingBytes = SIZE_MAX)
      : file_(&file),
        result_(result),
        matchesToShareHead_(matchesToShareHead),
        sharingBytes_(sharingBytes) {}

  // Starts the merges of a left row with its matches. False when the row
  // has fewer fields than a common column's position: its merges then take
  // the general route, each traced by that and given to addWhole().
  bool startLeftRow(std::string_view left, const std::vector<columnPair>& pairs,
                    const std::vector<int>& drop, int leftColumnCount,
                    const RightIndex::Matches& matches, const RightIndex& index) {
    if (!rowMerge_.prepare(left, pairs, drop, leftColumnCount)) return false;
    const std::string_view head = rowMerge_.head();
    head_ = head;
    sharing_ = result_ != nullptr && result_->heldBytes() < sharingBytes_ &&
               index.hasAtLeast(matches, matchesToShareHead_);
    recording_ = false;
    if (!sharing_) return true;
    group_ = result_->groupOf(matches.first);
    if (group_ == ResultRows::kNoGroup) {
      group_ = result_->addGroup();
      recording_ = true;  // the first left row of its key: the group fills now
    }
    result_->addHead(head, group_);
    return true;
  }
  // startLeftRow() for a sink without result rows, which needs no matches.
  bool startLeftRow(std::string_view left, const std::vector<columnPair>& pairs,
                    const std::vector<int>& drop, int leftColumnCount) {
    if (!rowMerge_.prepare(left, pairs, drop, leftColumnCount)) return false;
    head_ = rowMerge_.head();
    sharing_ = recording_ = false;
    return true;
  }
  // The started left row merged with right row number `r`.
  void merge(std::uint32_t r, std::string_view right) {
    rowMerge_.trace(right);
    if (sharing_) {
      if (recording_) result_->addToGroup(group_, r);
    } else {
      file_->writeLine(head_, right);
    }
  }
  // A row merged field by field.
  void addWhole(std::string_view row) { file_->writeLine(row); }

 private:
  LeftRowMerge rowMerge_;
  OutputFile* file_;
  ResultRows* result_;
  int matchesToShareHead_;  // fewer matches: a left row's rows are kept as texts
  std::size_t sharingBytes_;
  std::string_view head_;
  bool sharing_ = false;
  bool recording_ = false;
  std::uint32_t group_ = 0;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_MERGE_SINK_H_
