// The merges of a pairwise join: the removeColumnValue trace lines, built
// in one place, and where the merged rows go.
#ifndef ZUNDERVIK_MERGE_SINK_H_
#define ZUNDERVIK_MERGE_SINK_H_

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_buffer.h"
#include "comma_fields.h"
#include "interrupt.h"
#include "job_limits.h"
#include "join_observer.h"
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

// What the merges of a join came to: the left rows that had matches, and
// the rows merged.
struct MergeCounts {
  std::uint64_t leftRows = 0;
  std::uint64_t rows = 0;
  MergeCounts& operator+=(const MergeCounts& other) {
    leftRows += other.leftRows;
    rows += other.rows;
    return *this;
  }
};

// The common columns of a pairwise join, as its merges use them.
struct JoinColumns {
  // Each common column's positions in the left and the right schema.
  std::span<const columnPair> pairs;
  // The key fields of each side, in the order of `pairs`.
  std::vector<int> leftKeys, rightKeys;
  // The left positions a merge drops, sorted.
  std::vector<int> drop;
  // The left schema's commas: past them, a left row's empty fields are
  // dropped too (its closing comma).
  int leftColumnCount = 0;
};

// The join columns of the common columns `pairs` (each a left and a right
// position) of a left schema of `leftColumnCount` commas.
JoinColumns joinColumnsOf(std::span<const columnPair> pairs, int leftColumnCount);

// The general merge of a left and a right record (a schema or a row of any
// shape): forms left + "," + right, empties the left field of every common
// column (one traced line each), then drops exactly the fields at the
// common columns' left positions and the left record's empty fields past
// the left schema's columns. Every other field keeps its place, so an
// empty value never shifts the values after it. The result goes to
// *merged; *scratch is working room.
void mergeRecords(const JoinColumns& columns, std::string_view left,
                  std::string_view right, std::string& merged, std::string& scratch);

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
  [[gnu::noinline]] bool prepare(std::string_view left, std::span<const columnPair> pairs,
                                 const std::vector<int>& drop, int leftColumnCount) {
    const int lastField = countCommas(left);
    for (const columnPair& pair : pairs) {
      if (pair.leftIndex > lastField) return false;
    }
    if (left.size() > kLongRow) [[unlikely]] {
      noteFieldsOfLongRow(left, pairs);
    } else {
      longLeft_ = {};
      buildTraceParts(left, pairs);
    }
    buildHead(left, drop, leftColumnCount, lastField);
    return true;
  }

  // What every merged row of the prepared row starts with: its kept fields
  // and a comma, or nothing when no field stays.
  std::string_view head() const { return head_.view(); }

  // Prints the trace lines of merging the prepared row with `right`.
  void trace(std::string_view right) const {
    if (!longLeft_.empty()) [[unlikely]] {
      traceLongRow(right);
      return;
    }
    for (std::size_t i = 0; i < emptiedFrom_.size(); ++i) {
      traceWriteLine({kRemoveColumnValueTag, emptiedFrom_[i], ",", right,
                      middles_[i].view(), right});
      stopIfSignalled();
    }
  }

 private:
  // The parts of the removeColumnValue lines, one line per common column:
  // its field is emptied in the left part left behind by the line before.
  // The left row itself is not copied: a long row would take its length
  // once more.
  void buildTraceParts(std::string_view left, std::span<const columnPair> pairs) {
    emptiedFrom_.resize(pairs.size());
    middles_.resize(pairs.size());
    std::string_view current = left;  // then the emptied text in a middle
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      emptiedFrom_[i] = current;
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

  // A left row longer than this is traced from its own text: the emptied
  // copies of its trace lines, one a common column, would each take its
  // length once more.
  static constexpr std::size_t kLongRow = kTraceBlock;

  // Notes where the field of each common column lies in a long left row.
  void noteFieldsOfLongRow(std::string_view left, std::span<const columnPair> pairs) {
    longLeft_ = left;
    fieldsOfLongRow_.clear();
    leftIndexes_.clear();
    for (const columnPair& pair : pairs) {
      const AroundField around = aroundField(left, pair.leftIndex);
      fieldsOfLongRow_.push_back(
          {around.before.size(), left.size() - around.after.size()});
      leftIndexes_.push_back(pair.leftIndex);
    }
  }

  // The trace lines of a long left row, written a part at a time.
  void traceLongRow(std::string_view right) const {
    for (std::size_t i = 0; i < fieldsOfLongRow_.size(); ++i) {
      traceWrite(kRemoveColumnValueTag);
      traceLongRowEmptied(i);
      traceWrite(",");
      traceWrite(right);
      traceWrite(IndexArrow(leftIndexes_[i]).view());
      traceLongRowEmptied(i + 1);
      traceWrite(",");
      traceWrite(right);
      traceEndLine();
      stopIfSignalled();
    }
  }

  // The long left row with the fields of the first `count` common columns
  // emptied (their commas kept).
  void traceLongRowEmptied(std::size_t count) const {
    std::vector<std::pair<std::size_t, std::size_t>> fields(
        fieldsOfLongRow_.begin(),
        fieldsOfLongRow_.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(fields.begin(), fields.end());
    std::size_t at = 0;
    for (const auto& [start, end] : fields) {
      if (start < at) continue;  // a field emptied twice
      traceWrite(longLeft_.substr(at, start - at));
      at = end;
    }
    traceWrite(longLeft_.substr(at));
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

  // The left part each line empties a field of: the left row, then the
  // emptied text of the line before (a view into its middle).
  std::vector<std::string_view> emptiedFrom_;
  std::vector<ByteBuffer> middles_;  // "[i]->" + emptied left part + ","
  // A long left row (or none), where each common column's field lies in
  // it, and their positions.
  std::string_view longLeft_;
  std::vector<std::pair<std::size_t, std::size_t>> fieldsOfLongRow_;
  std::vector<int> leftIndexes_;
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

  // Starts the merges of a left row. `matches` and `index` (given in the
  // last join) tell whether the row shares a head with its group. Returns
  // false when the row has fewer fields than a common column's position:
  // its merges then take the general route (mergeRecords), field by field.
  bool startLeftRow(std::string_view left, const JoinColumns& columns,
                    const RightIndex::Matches* matches = nullptr,
                    const RightIndex* index = nullptr) {
    ++counts_.leftRows;
    columns_ = &columns;
    sharing_ = recording_ = false;
    general_ =
        !rowMerge_.prepare(left, columns.pairs, columns.drop, columns.leftColumnCount);
    if (general_) {
      left_ = left;
      return false;
    }
    head_ = rowMerge_.head();
    if (result_ == nullptr || matches == nullptr) return true;
    // The matches first: a worker that merges rows of another's turn reads
    // no result rows (see mayShare).
    sharing_ = index->hasAtLeast(*matches, matchesToShareHead_) &&
               result_->heldBytes() < sharingBytes_;
    if (!sharing_) return true;
    group_ = result_->groupOf(matches->first);
    if (group_ == ResultRows::kNoGroup) {
      group_ = result_->addGroup();
      recording_ = true;  // the first left row of its key: the group fills now
    }
    result_->addHead(head_, group_);
    return true;
  }
  // The started left row merged with right row number `r`: traced, and its
  // row kept.
  // (A join past the memory budget gives JoinObserver::kUnknownRow.)
  void merge(std::uint64_t r, std::string_view right) {
    ++counts_.rows;
    if (general_) {
      mergeRecords(*columns_, left_, right, merged_, scratch_);
      if (observer_ != nullptr) [[unlikely]]
        observer_->merged(r, right, merged_, {});
      if (collectedRows_ != nullptr) {
        collectedRows_->appendLine({merged_});
      } else {
        file_->writeLine(merged_);
      }
      return;
    }
    rowMerge_.trace(right);
    if (observer_ != nullptr) [[unlikely]]
      observer_->merged(r, right, head_, right);
    if (sharing_) {
      if (recording_) result_->addToGroup(group_, static_cast<std::uint32_t>(r));
    } else if (collectedRows_ != nullptr) {
      collectedRows_->appendLine({head_, right});
    } else {
      file_->writeLine(head_, right);
    }
  }

  // Whether a left row with these matches may share a head in the result
  // rows: such a row is merged in left-row order, by the worker whose turn
  // it is to write, since whether it shares depends on the rows before it.
  bool mayShare(const RightIndex::Matches& matches, const RightIndex& index) const {
    return result_ != nullptr && index.hasAtLeast(matches, matchesToShareHead_);
  }

  // Collects the merged rows in *rows instead of writing them to the file
  // (null: to the file again). Rows that may share a head are never merged
  // meanwhile (mayShare).
  void collectRowsIn(ByteBuffer* rows) { collectedRows_ = rows; }

  // Tells `observer` (null: none) of every left row and merge from now on.
  void observeWith(JoinObserver* observer) { observer_ = observer; }
  // The left row numbered `number` in its input, whose merges come next.
  void noteLeftRow(std::uint64_t number, std::string_view left) {
    if (observer_ != nullptr) [[unlikely]]
      observer_->leftRowMatched(number, left);
  }

  // The left rows started and the rows merged so far.
  const MergeCounts& counts() const { return counts_; }

 private:
  LeftRowMerge rowMerge_;
  OutputFile* file_;
  ResultRows* result_;
  int matchesToShareHead_;  // fewer matches: a left row's rows are kept as texts
  std::size_t sharingBytes_;
  const JoinColumns* columns_ = nullptr;
  std::string_view head_;
  bool sharing_ = false;
  bool recording_ = false;
  std::uint32_t group_ = 0;
  ByteBuffer* collectedRows_ = nullptr;  // rows collected instead of written
  JoinObserver* observer_ = nullptr;
  // The general route: the left row and the buffers of its merges.
  bool general_ = false;
  std::string_view left_;
  std::string merged_, scratch_;
  MergeCounts counts_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_MERGE_SINK_H_
