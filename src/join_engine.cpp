// Join engine: comma record fields, common columns, row merge and the
// pairwise join of two inputs into the result file.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "comma_fields.h"
#include "feladat.h"
#include "job_error.h"
#include "line_reader.h"
#include "output_file.h"
#include "posix_file.h"
#include "trace.h"

using zundervik::buildKey;
using zundervik::ByteBuffer;
using zundervik::countCommas;
using zundervik::emptyField;
using zundervik::fieldAt;
using zundervik::findComma;
using zundervik::JobError;
using zundervik::kNoField;
using zundervik::LineReader;
using zundervik::OutputFile;
using zundervik::rowKeyEquals;
using zundervik::terminatedLines;
using zundervik::traceEndLine;
using zundervik::traceWrite;

namespace {

// emptyField, printing the removeColumnValue line.
void emptyFieldTraced(std::string& text, int index) {
  traceWrite("removeColumnValue:");
  traceWrite(text);
  traceWrite("[");
  zundervik::traceWriteNumber(index);
  traceWrite("]->");
  emptyField(text, index);
  traceWrite(text);
  traceEndLine();
}

// Whether a merge drops the field at `position` of left + "," + right: a
// common column's left position (sorted in `drop`), or an empty field of
// the left row (up to its last field) past the left schema's columns, i.e.
// its closing comma.
bool dropsField(const std::vector<int>& drop, int leftColumnCount, int lastLeftField,
                int position, std::string_view field) {
  return std::binary_search(drop.begin(), drop.end(), position) ||
         (position >= leftColumnCount && position <= lastLeftField && field.empty());
}

// A fast 64-bit hash of a short text (eight bytes at a time).
std::uint64_t hashText(std::string_view text) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t hash = text.size() * kMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  }
  if (i < text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, text.size() - i);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  }
  return hash * kMultiplier ^ (hash >> 32);
}

// The rows of the right input grouped by their values in the common
// columns; every group keeps its rows in file order. An open-addressing
// table built once per pairwise join: a slot holds part of the key's hash
// and the group's first row, and each row the next row of its group. A
// probe reads a row's key only when the hash very likely matches, so the
// table stays small and a lookup costs about one cache miss.
class RightIndex {
 public:
  static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;

  RightIndex(const std::vector<std::string_view>& rows, const std::vector<int>& keyFields)
      : rows_(rows), keyFields_(keyFields), crossProduct_(keyFields.empty()) {
    if (crossProduct_) return;  // no common column: every row agrees
    next_.assign(rows.size(), kEnd);
    std::size_t capacity = 16;
    while (capacity < rows.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{0, kEnd});
    mask_ = capacity - 1;
    // Rows go in from the last to the first, each in front of its group,
    // so that every group runs in file order. Keys and their hashes are
    // worked out a few rows ahead of insertion, and their slots fetched
    // then, so that an insertion rarely waits.
    constexpr std::size_t kAhead = 16;
    struct Pending {
      std::string_view key;  // into the row, or into `built`
      std::string built;     // a key of several columns
      std::uint64_t hash;
    };
    Pending ahead[kAhead];
    const std::size_t n = rows.size();
    for (std::size_t step = 0; step < n + kAhead; ++step) {
      if (step % 4096 == 0) zundervik::stopIfSignalled();
      Pending& pending = ahead[step % kAhead];
      if (step >= kAhead) {
        add(pending.key, pending.hash,
            static_cast<std::uint32_t>(n - 1 - (step - kAhead)));
      }
      if (step < n) {
        const std::string_view row = rows[n - 1 - step];
        if (keyFields.size() == 1) {
          pending.key = fieldAt(row, keyFields[0]);
        } else {
          buildKey(row, keyFields, &pending.built);
          pending.key = pending.built;
        }
        pending.hash = hashText(pending.key);
        __builtin_prefetch(&slots_[pending.hash & mask_]);
      }
    }
  }

  // The rows of one group: the first, and whether more follow it.
  struct Matches {
    std::uint32_t first = kEnd;  // kEnd: no row
    bool more = false;
  };

  // The rows whose key equals the given one.
  Matches matches(std::string_view key) const {
    if (crossProduct_) {
      if (rows_.empty()) return {};
      return {0, rows_.size() > 1};
    }
    return matchesOfSlot(slots_[findSlot(key, hashText(key))]);
  }
  // matches() for many keys at once, with the loads of each step issued
  // for all keys before any of them is waited for.
  void matchesOfEach(const std::vector<std::string_view>& keys, Matches* found) const {
    const std::size_t n = keys.size();
    if (crossProduct_ || n < 4) {
      for (std::size_t i = 0; i < n; ++i) found[i] = matches(keys[i]);
      return;
    }
    std::uint64_t hashes[kMaxBatch];
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hashText(keys[i]);
      __builtin_prefetch(&slots_[hashes[i] & mask_]);
    }
    // The first slot whose tag matches names the likely group.
    const Slot* candidates[kMaxBatch];
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t tag = tagOf(hashes[i]);
      std::size_t slot = hashes[i] & mask_;
      while (slots_[slot].first != kEnd && slots_[slot].tag() != tag)
        slot = (slot + 1) & mask_;
      candidates[i] = &slots_[slot];
      if (candidates[i]->first != kEnd) __builtin_prefetch(&rows_[candidates[i]->first]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (candidates[i]->first != kEnd)
        __builtin_prefetch(rows_[candidates[i]->first].data());
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Slot& candidate = *candidates[i];
      if (candidate.first == kEnd) {
        found[i] = {};
        continue;
      }
      if (rowKeyEquals(rows_[candidate.first], keyFields_, keys[i])) {
        found[i] = matchesOfSlot(candidate);
      } else {
        found[i] = matches(keys[i]);  // a tag collision: probe on
      }
      // The merge reads the row, and its successor's number when it has one.
      if (found[i].more) __builtin_prefetch(&next_[found[i].first]);
    }
  }

  // The row after `row` among the matches, or kEnd.
  std::uint32_t next(std::uint32_t row, const Matches& matches) const {
    if (!matches.more) return kEnd;
    if (crossProduct_) return row + 1 < rows_.size() ? row + 1 : kEnd;
    return next_[row];
  }

  // Whether the matches are at least `count` rows.
  bool hasAtLeast(const Matches& matches, int count) const {
    for (std::uint32_t row = matches.first; row != kEnd; row = next(row, matches)) {
      if (--count <= 0) return true;
    }
    return count <= 0;
  }

  static constexpr std::size_t kMaxBatch = 32;

 private:
  struct Slot {
    // The high half of the key's hash, whose low bit is taken to tell
    // whether the group has more than one row.
    std::uint32_t tagAndMore;
    std::uint32_t first;  // the group's first row; kEnd: a free slot
    std::uint32_t tag() const { return tagAndMore & ~1u; }
  };

  static std::uint32_t tagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32) & ~1u;
  }
  static Matches matchesOfSlot(const Slot& slot) {
    if (slot.first == kEnd) return {};
    return {slot.first, (slot.tagAndMore & 1u) != 0};
  }

  // The slot of the key's group, or the free slot where it would go.
  std::size_t findSlot(std::string_view key, std::uint64_t hash) const {
    const std::uint32_t tag = tagOf(hash);
    std::size_t slot = hash & mask_;
    for (; slots_[slot].first != kEnd; slot = (slot + 1) & mask_) {
      if (slots_[slot].tag() == tag &&
          rowKeyEquals(rows_[slots_[slot].first], keyFields_, key))
        break;
    }
    return slot;
  }

  // Puts the row in front of its group.
  void add(std::string_view key, std::uint64_t hash, std::uint32_t row) {
    Slot& slot = slots_[findSlot(key, hash)];
    if (slot.first == kEnd) {
      slot = Slot{tagOf(hash), row};
      return;
    }
    next_[row] = slot.first;
    slot.first = row;
    slot.tagAndMore |= 1u;
  }

  const std::vector<std::string_view>& rows_;
  const std::vector<int>& keyFields_;
  bool crossProduct_;
  std::vector<std::uint32_t> next_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Up to RightIndex::kMaxBatch left rows, copied out of the reader's buffer,
// with their values in the common columns.
class LeftBatch {
 public:
  // Reads the next rows; false when the left input has no more rows. Only
  // lines ended by a line feed are rows.
  bool fill(LineReader& reader, const std::vector<int>& keyFields) {
    text_.clear();
    ends_.clear();
    keys_.clear();
    keyText_.clear();
    bool more = true;
    std::string_view line;
    while (ends_.size() < RightIndex::kMaxBatch && (more = reader.readLine(&line))) {
      text_.append(line);
      ends_.push_back(text_.size());
    }
    // Keys are taken once the row texts no longer move; keys of several
    // columns are built into keyText_ first, for the same reason.
    if (keyFields.size() == 1) {
      for (std::size_t i = 0; i < size(); ++i)
        keys_.push_back(fieldAt(row(i), keyFields[0]));
      return more;
    }
    std::vector<std::size_t> keyEnds;
    std::string key;
    for (std::size_t i = 0; i < size(); ++i) {
      buildKey(row(i), keyFields, &key);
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

  std::size_t size() const { return ends_.size(); }
  std::string_view row(std::size_t i) const {
    std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  const std::vector<std::string_view>& keys() const { return keys_; }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
  std::string keyText_;
  std::vector<std::string_view> keys_;
};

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
      zundervik::traceWriteLine({heads_[i].view(), right, middles_[i].view(), right});
      Feladat::stopIfInterrupted();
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
      head.clear();
      head.append("removeColumnValue:");
      head.append(current);
      head.push_back(',');
      ByteBuffer& middle = middles_[i];
      middle.clear();
      char digits[16];
      auto number = std::to_chars(digits, digits + sizeof digits, pairs[i].leftIndex);
      middle.push_back('[');
      middle.append(std::string_view(digits, number.ptr - digits));
      middle.append("]->");
      const std::size_t emptiedStart = middle.size();
      const zundervik::AroundField around =
          zundervik::aroundField(current, pairs[i].leftIndex);
      middle.append(around.before);
      middle.append(around.after);
      middle.push_back(',');
      current = middle.view().substr(emptiedStart, middle.size() - 1 - emptiedStart);
      Feladat::stopIfInterrupted();
    }
  }

  // The fields of the left row that a merge keeps, each with a comma;
  // consecutive kept fields are copied as one run.
  void buildHead(std::string_view left, const std::vector<int>& drop, int leftColumnCount,
                 int lastField) {
    head_.clear();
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

// Where the merged rows of a pairwise join go: the work file. In the last
// join, a left row with many matches is instead kept once, in the result
// rows, as a head that shares its group of right rows with the other left
// rows of its key.
class MergedRows {
 public:
  // `result` is null except in the last join.
  MergedRows(OutputFile& file, zundervik::ResultRows* result)
      : file_(&file), result_(result) {}

  // Called before the merges of a prepared left row (see LeftRowMerge)
  // with its matches.
  void startLeftRow(std::string_view head, const RightIndex::Matches& matches,
                    const RightIndex& index) {
    head_ = head;
    sharing_ = result_ != nullptr && index.hasAtLeast(matches, kMatchesToShareHead);
    recording_ = false;
    if (!sharing_) return;
    group_ = result_->groupOf(matches.first);
    if (group_ == zundervik::ResultRows::kNoGroup) {
      group_ = result_->addGroup();
      recording_ = true;  // the first left row of its key: the group fills now
    }
    result_->addHead(head, group_);
  }
  // The prepared left row merged with right row number `r`.
  void add(std::uint32_t r, std::string_view right) {
    if (sharing_) {
      if (recording_) result_->addToGroup(group_, r);
    } else {
      file_->writeLine(head_, right);
    }
  }
  // A row merged field by field.
  void addWhole(std::string_view row) { file_->writeLine(row); }

 private:
  // Below this many matches a left row's merged rows are kept as texts.
  static constexpr int kMatchesToShareHead = 4;

  OutputFile* file_;
  zundervik::ResultRows* result_;
  std::string_view head_;
  bool sharing_ = false;
  bool recording_ = false;
  std::uint32_t group_ = 0;
};

}  // namespace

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

namespace {

// The column entries of a schema text: its fields before the last comma.
std::vector<std::string_view> schemaColumns(std::string_view schema) {
  std::vector<std::string_view> columns;
  std::size_t start = 0;
  for (std::size_t comma = findComma(schema, start); comma != kNoField;
       comma = findComma(schema, start)) {
    columns.push_back(schema.substr(start, comma - start));
    start = comma + 1;
    Feladat::stopIfInterrupted();
  }
  return columns;
}

}  // namespace

std::vector<columnPair> Feladat::commonColumns(std::string_view left,
                                               std::string_view right) {
  // Each schema is split once and the right one's entries are looked up by
  // text: time in proportion to the schemas' length and the pairs found.
  const std::vector<std::string_view> rightColumns = schemaColumns(right);
  std::unordered_map<std::string_view, std::vector<std::int32_t>> rightPositions;
  for (std::size_t j = 0; j < rightColumns.size(); ++j) {
    rightPositions[rightColumns[j]].push_back(static_cast<std::int32_t>(j));
  }
  std::vector<columnPair> pairs;
  const std::vector<std::string_view> leftColumns = schemaColumns(left);
  for (std::size_t i = 0; i < leftColumns.size(); ++i) {
    const auto found = rightPositions.find(leftColumns[i]);
    if (found == rightPositions.end()) continue;
    for (std::int32_t j : found->second)
      pairs.push_back({static_cast<std::int32_t>(i), j});
    stopIfInterrupted();
  }
  return pairs;
}

void Feladat::saveSameColumns(int a, int b) {
  const std::string left = a < 0 ? resultSchema : tableSchemas[a];
  const std::string& right = tableSchemas[b];
  sameColumns = commonColumns(left, right);
  const int leftCount = countCommas(left);
  traceWrite("samecols:");
  traceEndLine();
  for (const columnPair& pair : sameColumns) {
    zundervik::traceWriteNumber(pair.leftIndex);
    traceWrite(":");
    zundervik::traceWriteNumber(pair.rightIndex);
    traceEndLine();
  }
  leftColumnCount_ = leftCount;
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
  mergeInto(left, right, leftPositionsToDrop(), merged, scratch);
  return merged;
}

std::vector<int> Feladat::leftPositionsToDrop() const {
  std::vector<int> positions;
  for (const columnPair& pair : sameColumns) positions.push_back(pair.leftIndex);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

// Forms left + "," + right, empties the left field of every common column
// (one traced line each), then drops exactly the fields at the common
// columns' left positions and the left record's empty fields past the left
// schema's columns (its closing comma). Every other field keeps its place,
// so an empty value never shifts the values after it.
void Feladat::mergeInto(std::string_view left, std::string_view right,
                        const std::vector<int>& dropPositions, std::string& merged,
                        std::string& scratch) const {
  scratch.assign(left);
  scratch.push_back(',');
  scratch.append(right);
  for (const columnPair& pair : sameColumns) {
    emptyFieldTraced(scratch, pair.leftIndex);
    stopIfInterrupted();
  }

  const int lastLeftField = countCommas(left);
  merged.clear();
  bool firstKept = true;
  std::size_t start = 0;
  for (int position = 0;; ++position) {
    std::size_t comma = findComma(scratch, start);
    std::string_view field(scratch.data() + start,
                           (comma == kNoField ? scratch.size() : comma) - start);
    if (!dropsField(dropPositions, leftColumnCount_, lastLeftField, position, field)) {
      if (!firstKept) merged.push_back(',');
      merged.append(field);
      firstKept = false;
    }
    if (comma == kNoField) break;
    start = comma + 1;
  }
}

// ---- Pairwise join ----

namespace {

// Opens a temp table or work file for reading; false when it is not there,
// which makes it a table without rows.
bool openRowsFile(LineReader& reader, const std::string& path, bool exists) {
  if (!exists) return false;
  if (reader.open(path)) return true;
  if (errno == ENOENT) return false;
  throw JobError{zundervik::describeFileError("cannot open", path, errno)};
}

}  // namespace

void Feladat::join(int a, int b) {
  traceWrite("Joining:");
  traceWrite(a < 0 ? std::string("result") : tableNames[a]);
  traceWrite(":");
  traceWrite(tableNames[b]);
  traceEndLine();

  OutputFile res;
  res.adopt(workFiles_.create(kResFile, zundervik::FileKind::kWorkFile), kResFile);

  std::string leftSchema = a < 0 ? resultSchema : tableSchemas[a];
  saveSameColumns(a, b);
  if (!leftSchema.empty()) leftSchema.pop_back();
  const std::string shownSchema = trim_same_columns(leftSchema, tableSchemas[b]);
  traceWrite("result schema:");
  traceWrite(shownSchema);
  traceEndLine();

  std::vector<int> leftKey, rightKey;
  for (const columnPair& pair : sameColumns) {
    leftKey.push_back(pair.leftIndex);
    rightKey.push_back(pair.rightIndex);
  }
  std::string rightData;
  LineReader right;
  if (openRowsFile(right, tempFileOfTable(tableNames[b]), hasTempFile(tableNames[b]))) {
    right.readAll(&rightData);
  }
  // The last join keeps the right rows: rows of left rows with many
  // matches stay in memory as heads of groups of them.
  const bool lastJoin = static_cast<std::size_t>(b) + 1 == tableNames.size();
  std::vector<std::string_view> ownRightRows;
  if (lastJoin) {
    resultRows_ = zundervik::ResultRows();
    resultRows_.takeTails(std::move(rightData));
  } else {
    ownRightRows = terminatedLines(rightData);
  }
  const std::vector<std::string_view>& rightRows =
      lastJoin ? resultRows_.tails() : ownRightRows;
  const RightIndex index(rightRows, rightKey);
  const std::vector<int> drop = leftPositionsToDrop();

  LineReader left;
  const bool leftExists = a < 0 ? openRowsFile(left, kResultFile, true)
                                : openRowsFile(left, tempFileOfTable(tableNames[a]),
                                               hasTempFile(tableNames[a]));
  // Left rows go through in batches: the index lookups of a batch are
  // started together, so their memory loads overlap instead of queueing.
  LeftBatch batch;
  LeftRowMerge rowMerge;
  MergedRows rows(res, lastJoin ? &resultRows_ : nullptr);
  std::vector<RightIndex::Matches> found;
  std::string merged, scratch;
  bool more = leftExists;
  while (more) {
    more = batch.fill(left, leftKey);
    stopIfInterrupted();
    found.resize(batch.size());
    index.matchesOfEach(batch.keys(), found.data());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const RightIndex::Matches& matches = found[i];
      if (matches.first == RightIndex::kEnd) continue;
      const std::string_view leftRow = batch.row(i);
      if (rowMerge.prepare(leftRow, sameColumns, drop, leftColumnCount_)) {
        rows.startLeftRow(rowMerge.head(), matches, index);
        for (std::uint32_t r = matches.first; r != RightIndex::kEnd;
             r = index.next(r, matches)) {
          rowMerge.trace(rightRows[r]);
          rows.add(r, rightRows[r]);
          stopIfInterrupted();
        }
      } else {
        for (std::uint32_t r = matches.first; r != RightIndex::kEnd;
             r = index.next(r, matches)) {
          mergeInto(leftRow, rightRows[r], drop, merged, scratch);
          rows.addWhole(merged);
          stopIfInterrupted();
        }
      }
    }
  }
  res.close();
  if (lastJoin) resultRows_.releaseTailsIfUnused();

  workFiles_.remove(kResultFile);
  workFiles_.rename(kResFile, kResultFile);
}
