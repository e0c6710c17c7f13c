/*
 * Builds an ExplainReport while a join runs, from what the join announces. The calls must come in
 * order: startJob, then for each step stepStarted, the row calls and stepEnded, then readResult
 * and report; take receives the trace text in chunks of any size. Within a step, leftRowMatched
 * sets the left row that the following merged calls belong to. Each step's pairs of parent rows
 * are kept in parents_, so that at the last step a row can be followed back to its input lines,
 * which smallest_ holds until readResult. The caps bound what is listed, while the counts go on
 * past them.
 */
#include "explain_recorder.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "comma_fields.h"
#include "interrupt.h"
#include "line_reader.h"
#include "message_text.h"
#include "near_miss.h"
#include "schema_text.h"

namespace zundervik {

namespace {

// The trace line that starts a pairwise join.
constexpr std::string_view kStepTag = "Joining:";
// Signals are looked at after every 4096th row, so a shorter file is read without a look.
constexpr std::uint64_t kRowsBetweenSignalLooks = 4096;

// Compares `head` + `tail` with `key` as bytes, as a row of the result is
// ordered, without joining them.
int compareJoined(std::string_view head, std::string_view tail, std::string_view key) {
  const std::size_t common = std::min(head.size(), key.size());
  // A difference within the shared length decides. For head "ab", tail "c" and key "abd" the first
  // two bytes are equal, so the tail "c" is compared with the remaining "d" and the result is
  // negative.
  if (const int c = head.substr(0, common).compare(key.substr(0, common)); c != 0)
    return c;
  // Here key is a proper prefix of head, so the joined row is the greater whatever its tail.
  if (head.size() > key.size()) return 1;
  key.remove_prefix(head.size());
  return tail.compare(key);
}

// Calls `row(number, text)` for each row of `file` (none when there is no
// such file), looking at signals as it goes.
template <typename RowFunction>
void forEachRow(const std::string& file, RowFunction row) {
  LineReader reader;
  // An empty name and an absent file both count as a table without rows, not as an error.
  if (file.empty() || !openIfPresent(reader, file)) return;
  std::string_view line;
  for (std::uint64_t n = 0; reader.readLine(&line); ++n) {
    if (n % kRowsBetweenSignalLooks == kRowsBetweenSignalLooks - 1) stopIfSignalled();
    if (!row(n, line)) return;
  }
}

// How many bytes of `text` a report lists: at most `bytes`, never cut
// inside a UTF-8 character.
std::size_t listedLength(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text.size();
  // text[end] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so the end moves back, at most three times, as a UTF-8 character has no more
  // continuation bytes than that. For "aé" (3 bytes) and a limit of 2, the third byte is a
  // continuation byte, so only "a" is kept.
  std::size_t end = bytes;
  for (int back = 0;
       back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back)
    --end;
  return end;
}

// Row `number` of an input as a report lists it: its first bytes, and
// how many it leaves out.
ExplainRow listedRow(std::uint64_t number, std::string_view text, long line,
                     std::size_t bytes) {
  const std::size_t kept = listedLength(text, bytes);
  return {number, std::string(text.substr(0, kept)), line, text.size() - kept};
}

std::vector<ExplainColumn> columnsOf(std::string_view schema) {
  std::vector<ExplainColumn> columns;
  for (std::string_view entry : schemaEntries(schema))
    columns.push_back(
        {std::string(columnNameOf(entry)), std::string(columnTypeOf(entry)), false, {}});
  return columns;
}

}  // namespace

ExplainRecorder::ExplainRecorder(std::string inputName, const SplitRecord& split,
                                 ExplainCaps caps)
    : split_(split) {
  report_.inputName = std::move(inputName);
  report_.caps = caps;
}

void ExplainRecorder::startJob(std::vector<std::string> tableNames,
                               std::vector<std::string> tableSchemas,
                               std::vector<std::string> tableFiles) {
  report_.tableNames = std::move(tableNames);
  schemas_ = std::move(tableSchemas);
  tableFiles_ = std::move(tableFiles);
  if (tableFiles_.size() != 1) return;
  // One table: its rows are the result. They are read now, as the job
  // takes the table's file for its result file.
  report_.rowsBeforeDistinct = split_.rowsOf(tableFiles_[0]);
  forEachRow(tableFiles_[0], [&](std::uint64_t n, std::string_view row) {
    // A row above the largest kept one is skipped before it is copied. An equal row must pass, so
    // that its copies are counted. With resultRows at 0 nothing is kept, and the test of the cap
    // keeps rbegin away from an empty map.
    if (smallest_.size() < report_.caps.resultRows ||
        (report_.caps.resultRows > 0 && row <= smallest_.rbegin()->first))
      noteResultRow(std::string(row), {lineOf(0, n)});
    return true;
  });
}

// ---- The trace ----

void ExplainRecorder::appendTrace(TracePart& part, std::string_view bytes) const {
  // Counted before the test of full, so that the report can tell the size of the whole trace and
  // not just of the part kept.
  part.bytes += bytes.size();
  if (part.full) return;
  const std::size_t room =
      report_.caps.traceBytes - std::min(part.kept.size(), report_.caps.traceBytes);
  if (bytes.size() <= room) {
    part.kept.append(bytes);
    return;
  }
  // Whole lines only: what would not fit is dropped from the last line
  // kept on.
  part.kept.append(bytes.substr(0, room));
  // With a cap of 10, "abcdef\n" kept and "ghijk\n" arriving, the room is 3; the partial "ghi" is
  // cut off again and "abcdef\n" stays. Setting full refuses later lines even if they would fit,
  // so what is kept is an unbroken beginning of the trace.
  const std::size_t lastEnd = part.kept.rfind('\n');
  part.kept.resize(lastEnd == std::string::npos ? 0 : lastEnd + 1);
  part.full = true;
}

void ExplainRecorder::take(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::size_t lineBytes = end == std::string_view::npos ? bytes.size() : end + 1;
    // The line's part is already known, so the rest of it goes there unexamined. lineRouted_ stays
    // true across calls until the newline arrives.
    if (lineRouted_) {
      appendTrace(stepTraces_.empty() ? before_ : stepTraces_.back(),
                  bytes.substr(0, lineBytes));
      lineRouted_ = end == std::string_view::npos;
      bytes.remove_prefix(lineBytes);
      continue;
    }
    // A line's first bytes tell which part it belongs to.
    const std::size_t taken = std::min(lineBytes, kStepTag.size() - lineStart_.size());
    lineStart_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    const bool ended = lineStart_.back() == '\n';
    if (lineStart_.size() < kStepTag.size() && !ended) return;  // more to come
    if (lineStart_.starts_with(kStepTag)) {
      stepTraces_.emplace_back();
      // A step that is not drawn keeps only the count of its bytes.
      stepTraces_.back().full = stepTraces_.size() > report_.caps.steps;
    }
    appendTrace(stepTraces_.empty() ? before_ : stepTraces_.back(), lineStart_);
    lineStart_.clear();
    lineRouted_ = !ended;
  }
}

// ---- The steps ----

std::string ExplainRecorder::sideName(int place) const {
  if (place >= 0) return report_.tableNames[static_cast<std::size_t>(place)];
  // A negative place stands for the result of the steps before. While step k is being set up,
  // steps holds k entries, and its left side joins tables 0 to k. This is right only until the
  // step itself is pushed.
  return resultName(report_.steps.size());
}

std::string ExplainRecorder::resultName(std::size_t last) const {
  std::string name = "the result of ";
  // Past a few tables, the first and the last: every step's name would
  // otherwise hold all the names before it.
  if (last >= 4) {
    // With last = 4 this gives the first and fifth names and "(5 tables)"; with last = 2 the loop
    // below gives "A, B and C".
    return name + report_.tableNames[0] + " to " + report_.tableNames[last] + " (" +
           std::to_string(last + 1) + " tables)";
  }
  for (std::size_t i = 0; i <= last; ++i) {
    if (i > 0) name += i == last ? " and " : ", ";
    name += report_.tableNames[i];
  }
  return name;
}

long ExplainRecorder::lineOf(int place, std::uint64_t row) const {
  // Rows of an intermediate result come from no single input line; 0 stands for that, and also for
  // a table without a record.
  if (place < 0) return 0;
  const TableRecord* record = split_.find(tableFiles_[static_cast<std::size_t>(place)]);
  return record == nullptr ? 0 : lineOfRow(*record, row);
}

ExplainTable ExplainRecorder::tableOf(int place, const std::string& file,
                                      const std::string& schema, std::uint64_t rows,
                                      const std::vector<std::string_view>& common) {
  ExplainTable table;
  table.name = sideName(place);
  table.columns = columnsOf(schema);
  const std::vector<std::string_view> entries = schemaEntries(schema);
  // Whole schema entries are compared, not just names, so a column with the same name but a
  // different entry is not marked common.
  for (std::size_t i = 0; i < entries.size() && i < table.columns.size(); ++i)
    table.columns[i].common =
        std::find(common.begin(), common.end(), entries[i]) != common.end();
  table.rowCount = rows;
  forEachRow(file, [&](std::uint64_t n, std::string_view row) {
    // Reading stops at the cap, which is why the row count is passed in and not taken from this
    // loop.
    if (n >= report_.caps.tableRows) return false;
    table.rows.push_back(listedRow(n, row, lineOf(place, n), report_.caps.rowBytes));
    return true;
  });
  return table;
}

void ExplainRecorder::stepStarted(const JoinStep& step) {
  step_ = step;
  // Tables are numbered from 0: of three tables, the step whose right table is 2 is the last.
  lastStep_ = static_cast<std::size_t>(step.right) + 1 == report_.tableNames.size();
  const std::vector<std::string_view> leftEntries = schemaEntries(step.leftSchema);
  std::vector<std::string_view> common;
  commonColumnNames_.clear();
  for (const columnPair& pair : step.pairs) {
    const std::string_view entry = leftEntries[static_cast<std::size_t>(pair.leftIndex)];
    common.push_back(entry);
    commonColumnNames_.emplace_back(columnNameOf(entry));
  }
  // A left side that is an earlier result has as many rows as that step had matches. steps.back()
  // is still the previous step here, so this must come before the push.
  const std::uint64_t leftRows =
      step.left >= 0 ? split_.rowsOf(step.leftFile) : report_.steps.back().matchCount;
  const std::uint64_t rightRows = split_.rowsOf(step.rightFile);

  ExplainStep explained;
  if (report_.steps.size() >= report_.caps.steps) {
    // Counted only: its names and row counts, for the summary.
    explained.drawn = false;
    explained.left.name = sideName(step.left);
    explained.left.rowCount = leftRows;
    explained.right.name = sideName(step.right);
    explained.right.rowCount = rightRows;
    report_.steps.push_back(std::move(explained));
    // A step that is not drawn still needs these flags, one per input row, because stepEnded
    // counts its misses.
    leftMatched_.assign(leftRows, false);
    rightMatched_.assign(rightRows, false);
    // Each step but the last gets its own list, drawn or not, so that a step's index is also its
    // index in parents_. The last step needs none, as its origins are worked out at once.
    if (!lastStep_ && report_.lineageKept) parents_.emplace_back();
    return;
  }
  explained.left = tableOf(step.left, step.leftFile, step.leftSchema, leftRows, common);
  explained.right =
      tableOf(step.right, step.rightFile, step.rightSchema, rightRows, common);
  explained.commonColumns = commonColumnNames_;
  // Columns that look common and are not, each with why.
  for (const ColumnNearMiss& miss :
       columnNearMisses(step.leftSchema, step.rightSchema, !step.pairs.empty())) {
    const auto mark = [&](ExplainTable& table, std::string_view schema,
                          std::string_view entry) {
      if (entry.empty()) return;
      const std::vector<std::string_view> entries = schemaEntries(schema);
      for (std::size_t i = 0; i < entries.size() && i < table.columns.size(); ++i) {
        // The first matching column without a reason takes it. A column keeps its first reason,
        // and a repeated entry passes the next reason on to its next copy.
        if (entries[i] != entry || !table.columns[i].nearMiss.empty()) continue;
        table.columns[i].nearMiss = miss.reason;
        return;
      }
    };
    mark(explained.left, step.leftSchema, miss.leftEntry);
    mark(explained.right, step.rightSchema, miss.rightEntry);
  }
  report_.steps.push_back(std::move(explained));
  leftMatched_.assign(leftRows, false);
  rightMatched_.assign(rightRows, false);
  if (!lastStep_ && report_.lineageKept) parents_.emplace_back();
}

void ExplainRecorder::leftRowMatched(std::uint64_t number, std::string_view) {
  currentLeft_ = number;
  ++report_.steps.back().leftRowsMatched;
  if (number < leftMatched_.size()) leftMatched_[number] = true;
}

// Follows a row of a step's result back to one input line per table, in join order. If row 5 of
// step 1 has parents (2, 7) and row 2 of step 0 has parents (0, 3), the lines are those of row 0
// of table 0, row 3 of table 1 and row 7 of table 2.
std::vector<long> ExplainRecorder::originOf(std::size_t step, std::uint64_t row) const {
  const auto [left, right] = parents_[step][row];
  std::vector<long> lines =
      step == 0 ? std::vector<long>{lineOf(0, left)} : originOf(step - 1, left);
  lines.push_back(lineOf(static_cast<int>(step) + 1, right));
  return lines;
}

std::vector<long> ExplainRecorder::originOfMerge(std::uint64_t left,
                                                 std::uint64_t right) const {
  // The current step is already the last entry of steps, so size() - 2 is the step whose result is
  // its left input.
  std::vector<long> lines = step_.left >= 0 ? std::vector<long>{lineOf(step_.left, left)}
                                            : originOf(report_.steps.size() - 2, left);
  lines.push_back(lineOf(step_.right, right));
  return lines;
}

void ExplainRecorder::merged(std::uint64_t right, std::string_view, std::string_view head,
                             std::string_view tail) {
  ExplainStep& step = report_.steps.back();
  // Result rows are numbered in the order of these calls, starting at 0 in each step; parents_
  // relies on the same order.
  const std::uint64_t out = step.matchCount++;
  if (right == kUnknownRow) {
    // One match with an unknown right row is enough: the flags can no longer tell which right rows
    // found no partner, so no right misses are reported for this step.
    step.rightMissesCounted = false;
  } else if (right < rightMatched_.size()) {
    rightMatched_[right] = true;
  }
  if (step.drawn && step.matches.size() < report_.caps.matches) {
    // Never more of a long row than is listed, not even for a moment.
    const std::size_t room = report_.caps.rowBytes + 4;
    std::string merged(head.substr(0, room));
    merged.append(tail.substr(0, room - merged.size()));
    const std::size_t kept = listedLength(merged, report_.caps.rowBytes);
    merged.resize(kept);
    step.matches.push_back(
        {currentLeft_, right, out, std::move(merged), head.size() + tail.size() - kept});
  }
  if (!report_.lineageKept) return;
  // Origins are kept for all rows or for none. followed_ adds up over all steps before the last,
  // so the cap bounds the whole job; once it is reached or a right row is unknown, what was
  // gathered is released and later calls stop at the test above.
  if (right == kUnknownRow || (!lastStep_ && followed_ >= report_.caps.followedRows)) {
    report_.lineageKept = false;
    report_.lineageLostInPartitions = right == kUnknownRow;
    parents_.clear();
    smallest_.clear();
    return;
  }
  if (!lastStep_) {
    // Grown by hand, so that what is kept never takes more room than the
    // rows still allowed.
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& parents = parents_.back();
    if (parents.size() == parents.capacity()) {
      // At least 1, since a reached cap has returned above. A full list of 100 pairs would double,
      // but with 30 still allowed it grows to 130 only.
      const std::uint64_t allowed = report_.caps.followedRows - followed_;
      parents.reserve(parents.size() +
                      static_cast<std::size_t>(std::min<std::uint64_t>(
                          std::max<std::size_t>(parents.size(), 4), allowed)));
    }
    parents.emplace_back(currentLeft_, right);
    ++followed_;
    return;
  }
  // The last step's rows are the result's: the smallest are kept with
  // their origins, for the rows the result lists.
  if (smallest_.size() >= report_.caps.resultRows &&
      (report_.caps.resultRows == 0 ||
       compareJoined(head, tail, smallest_.rbegin()->first) > 0))
    return;
  std::string text(head);
  text.append(tail);
  noteResultRow(std::move(text), originOfMerge(currentLeft_, right));
}

// Adds one origin to a distinct row. The largest kept row can only become smaller once the map is
// full, so a row skipped or pushed out never comes back, and the count of each row that stays
// covers all its copies.
void ExplainRecorder::noteResultRow(std::string text, std::vector<long> origin) {
  auto found = smallest_.find(text);
  if (found == smallest_.end()) {
    found = smallest_.emplace(std::move(text), Origins{}).first;
    if (smallest_.size() > report_.caps.resultRows) {
      smallest_.erase(std::prev(smallest_.end()));
      if (smallest_.find(found->first) == smallest_.end()) return;
    }
  }
  Origins& origins = found->second;
  // Past the cap an origin is counted but not stored, so count can exceed the number of lines.
  if (origins.lines.size() < report_.caps.origins)
    origins.lines.push_back(std::move(origin));
  ++origins.count;
}

void ExplainRecorder::stepEnded(const std::string& resultFile) {
  ExplainStep& step = report_.steps.back();
  // The right table's number is also the last table joined so far: step 1 has right table 2, so
  // its result is named after tables 0 to 2.
  step.out.name = resultName(static_cast<std::size_t>(step_.right));
  step.out.rowCount = step.matchCount;
  if (!step.drawn) {
    countMisses();
    return;
  }
  step.out.columns = columnsOf(step_.resultSchema);
  forEachRow(resultFile, [&](std::uint64_t n, std::string_view row) {
    if (n >= report_.caps.tableRows) return false;
    step.out.rows.push_back(listedRow(n, row, 0, report_.caps.rowBytes));
    return true;
  });
  listMisses();
}

void ExplainRecorder::countMisses() {
  ExplainStep& step = report_.steps.back();
  const auto count = [](const std::string& file, const std::vector<bool>& matched) {
    std::uint64_t misses = 0;
    forEachRow(file, [&](std::uint64_t n, std::string_view) {
      // A row beyond the flags was never reported as matched, so it counts as a miss.
      if (n >= matched.size() || !matched[n]) ++misses;
      return true;
    });
    return misses;
  };
  step.leftMissCount = count(step_.leftFile, leftMatched_);
  if (step.rightMissesCounted)
    step.rightMissCount = count(step_.rightFile, rightMatched_);
}

void ExplainRecorder::listMisses() {
  ExplainStep& step = report_.steps.back();
  const ExplainCaps& caps = report_.caps;
  // Each row without a partner is counted; the first are listed with why
  // they found none, worked out on the whole row before it is cut: a
  // value equal to one of the other side's but for its form, as the
  // warnings find it, or no row of the other side with its values.
  const auto collect = [&](const std::string& file, const std::vector<bool>& matched,
                           int place, std::vector<ExplainMiss>& misses,
                           std::uint64_t& count, const std::string& otherFile,
                           const std::vector<int>& keys,
                           const std::vector<int>& otherKeys, const std::string& other) {
    // Serves both directions: for the right side's misses, the files, keys and names are passed in
    // swapped.
    const std::string otherName = quotedInMessage(other);
    std::optional<JoinMisses> analysis;
    forEachRow(file, [&](std::uint64_t n, std::string_view row) {
      if (n < matched.size() && matched[n]) return true;
      // Counts the miss and tests the number before it, so exactly the first caps.misses are
      // listed while the reading goes on for the total.
      if (count++ >= caps.misses) return true;
      ExplainMiss miss{listedRow(n, row, lineOf(place, n), caps.rowBytes), {}};
      // Without common columns every row pairs with every other, so a row can lack a partner only
      // when the other side is empty.
      if (keys.empty()) {
        miss.reason = otherName + " has no rows";
        misses.push_back(std::move(miss));
        return true;
      }
      // The other file is read once, at the first miss that is listed; a side without misses does
      // not cost that reading. The analysis calls the other side right, whichever side it is in
      // the step.
      if (!analysis) {
        analysis.emplace(keys, otherKeys, false);
        forEachRow(otherFile, [&](std::uint64_t, std::string_view otherRow) {
          analysis->addRightRow(otherRow);
          return true;
        });
      }
      if (const std::optional<FormMiss> form = analysis->formMissOf(row)) {
        miss.reason = formMissInWords(*form, commonColumnNames_, otherName);
      } else {
        // Relies on keys and commonColumnNames_ being in the same order. Two keys give a reason
        // such as "no row of B has id 7 and city empty".
        miss.reason = "no row of " + otherName + " has ";
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (i > 0) miss.reason += i + 1 == keys.size() ? " and " : ", ";
          const std::string_view value = fieldAt(row, keys[i]);
          miss.reason += shownInMessage(commonColumnNames_[i]) + " " +
                         (value.empty() ? std::string("empty") : shownInMessage(value));
        }
      }
      misses.push_back(std::move(miss));
      return true;
    });
  };
  collect(step_.leftFile, leftMatched_, step_.left, step.leftMisses, step.leftMissCount,
          step_.rightFile, *step_.leftKeys, *step_.rightKeys, sideName(step_.right));
  if (step.rightMissesCounted) {
    // From the second step on the stored left name is used: the current step is now in steps, so
    // sideName would count one table too many.
    collect(step_.rightFile, rightMatched_, step_.right, step.rightMisses,
            step.rightMissCount, step_.leftFile, *step_.rightKeys, *step_.leftKeys,
            report_.steps.size() == 1 ? sideName(step_.left) : step.left.name);
  }
}

// ---- The result ----

void ExplainRecorder::readResult(const std::string& resultSchema,
                                 const std::string& rowsFile) {
  report_.resultColumns = columnsOf(resultSchema);
  // A job of one table has no steps; startJob has set its count already.
  if (!report_.steps.empty())
    report_.rowsBeforeDistinct = report_.steps.back().matchCount;
  forEachRow(rowsFile, [&](std::uint64_t n, std::string_view row) {
    ++report_.resultCount;
    // Rows past the cap are still read, for resultCount.
    if (n >= report_.caps.resultRows) return true;
    const ExplainRow listed = listedRow(0, row, 0, report_.caps.rowBytes);
    ExplainResultRow shown{listed.text, {}, 0, listed.cutBytes};
    if (report_.lineageKept) {
      // Looked up by the whole row, before any cut. The rows file must hold the distinct rows in
      // ascending byte order: only then are its first rows the ones that smallest_ kept.
      const auto found = smallest_.find(row);
      if (found == smallest_.end())
        throw std::logic_error(
            "a result row of the explained job was not made by its joins");
      shown.origins = found->second.lines;
      shown.originCount = found->second.count;
      // One copy is the result row itself and the others are duplicates: a count of 3 lists two,
      // as far as the cap allows.
      for (std::uint64_t copy = 1; copy < shown.originCount &&
                                   report_.duplicates.size() < report_.caps.duplicates;
           ++copy)
        report_.duplicates.push_back(listed);
    }
    report_.result.push_back(std::move(shown));
    return true;
  });
  smallest_.clear();  // the whole rows, needed no more
}

ExplainReport& ExplainRecorder::report() {
  report_.trace = before_.kept;
  report_.traceBytes = before_.bytes;
  // The i-th trace that began with the tag belongs to the i-th step. Both bounds are needed, as
  // the trace and the step calls arrive separately. The texts are copied, so a later call picks up
  // what take has added since.
  for (std::size_t i = 0; i < report_.steps.size() && i < stepTraces_.size(); ++i) {
    report_.steps[i].trace = stepTraces_[i].kept;
    report_.steps[i].traceBytes = stepTraces_[i].bytes;
  }
  return report_;
}

}  // namespace zundervik
