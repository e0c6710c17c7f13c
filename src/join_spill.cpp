// Join engine past the memory budget: a right input too large for memory
// is joined a hash partition (or a block of its rows) at a time, and the
// lines that makes are put back into the nested loop's order.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comma_fields.h"
#include "feladat.h"
#include "job_error.h"
#include "left_batch.h"
#include "line_reader.h"
#include "merge_sink.h"
#include "message_text.h"
#include "output_file.h"
#include "partition_files.h"
#include "posix_file.h"
#include "right_index.h"

using zundervik::JobError;
using zundervik::LineReader;
using zundervik::MergeSink;
using zundervik::OutputFile;
using zundervik::PartitionFiles;
using zundervik::RightIndex;
using zundervik::terminatedLines;

namespace zundervik {

// A part of a spilled join's findings: an index line "<left row> <count>"
// per left row that has matches, in left row order, and the texts of
// those matches, in right row order, one a line.
struct SpillPart {
  std::string index, matches;
  // 0 for a part made by a join; one more than its inputs' for a merged one.
  unsigned tier = 0;
};

}  // namespace zundervik

using zundervik::SpillPart;

namespace {

void openOrThrow(LineReader& reader, const std::string& path) {
  if (!reader.open(path, zundervik::kSpillBlock)) {
    throw JobError{zundervik::describeFileError("cannot open", path, errno)};
  }
}

// Reads a spill part back, a left row at a time.
class SpillReader {
 public:
  explicit SpillReader(const SpillPart& part) {
    openOrThrow(index_, part.index);
    openOrThrow(matches_, part.matches);
    next();
  }
  bool done() const { return done_; }
  std::uint64_t leftRow() const { return leftRow_; }
  std::uint64_t count() const { return count_; }
  // Hands this left row's matches over, then moves on.
  template <typename Match>
  void take(const Match& match) {
    std::string_view line;
    for (std::uint64_t i = 0; i < count_; ++i) {
      matches_.readLine(&line);
      match(line);
    }
    next();
  }

 private:
  void next() {
    std::string_view line;
    if (!index_.readLine(&line)) {
      done_ = true;
      return;
    }
    const char* end = line.data() + line.size();
    const char* at = std::from_chars(line.data(), end, leftRow_).ptr;
    std::from_chars(std::min(at + 1, end), end, count_);
  }
  LineReader index_, matches_;
  bool done_ = false;
  std::uint64_t leftRow_ = 0, count_ = 0;
};

// The two files of a spill part, made new for writing.
struct SpillWriter {
  SpillWriter(zundervik::WorkFiles& files, const SpillPart& part) {
    index.adopt(files.create(part.index, zundervik::FileKind::kWorkFile), part.index);
    matches.adopt(files.create(part.matches, zundervik::FileKind::kWorkFile),
                  part.matches);
  }
  // Writes the index line of a left row.
  void addIndex(std::uint64_t leftRow, std::uint64_t count) {
    char text[48];
    char* end = std::to_chars(text, text + 23, leftRow).ptr;
    *end++ = ' ';
    end = std::to_chars(end, text + sizeof text, count).ptr;
    index.writeLine(std::string_view(text, static_cast<std::size_t>(end - text)));
  }
  void close() {
    index.close();
    matches.close();
  }
  OutputFile index, matches;
};

void removeSpillPart(zundervik::WorkFiles& files, const SpillPart& part) {
  files.remove(part.index);
  files.remove(part.matches);
}

// Reads the parts side by side and hands over every left row's matches in
// left row order; a left row in several parts comes from the earlier part
// first. `leftRow` gets each left row's number and match count before its
// matches.
template <typename LeftRow, typename Match>
void mergeSpillParts(const std::vector<SpillPart>& parts, const LeftRow& leftRow,
                     const Match& match) {
  std::vector<std::unique_ptr<SpillReader>> readers;
  for (const SpillPart& part : parts)
    readers.push_back(std::make_unique<SpillReader>(part));
  const auto later = [&readers](std::size_t x, std::size_t y) {
    return std::pair{readers[x]->leftRow(), x} > std::pair{readers[y]->leftRow(), y};
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> next(later);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (!readers[i]->done()) next.push(i);
  }
  while (!next.empty()) {
    const std::size_t i = next.top();
    next.pop();
    SpillReader& reader = *readers[i];
    leftRow(reader.leftRow(), reader.count());
    reader.take(match);
    if (!reader.done()) next.push(i);
    Feladat::stopIfInterrupted();
  }
}

// How many partitions (up to `most`) right rows costing `cost` bytes in
// memory (`rows` of them; 0: not known) are spread over, so that each
// likely fits.
std::size_t partitionCount(std::uint64_t cost, std::uint64_t rows, std::size_t budget,
                           std::size_t most) {
  // A quarter more than an even spread needs, for uneven keys.
  const std::uint64_t wanted = (cost + cost / 4) / budget + 1;
  std::uint64_t count =
      std::clamp<std::uint64_t>(wanted, 2, std::max<std::size_t>(most, 2));
  if (rows != 0) count = std::min<std::uint64_t>(count, std::max<std::uint64_t>(rows, 2));
  return static_cast<std::size_t>(count);
}

// What right rows cost in memory: their text, views and index places.
std::uint64_t costOfRightRows(std::uint64_t bytes, std::uint64_t rows) {
  return zundervik::MemoryBudget::ofIndexedRows(bytes, rows);
}

// The rows of a file of `bytes`, guessed from the length of its first ones.
std::uint64_t estimatedRows(const std::string& path, std::uint64_t bytes) {
  LineReader reader;
  openOrThrow(reader, path);
  std::uint64_t sampled = 0, rows = 0;
  std::string_view line;
  while (sampled < zundervik::kSpillBlock && reader.readLine(&line)) {
    sampled += line.size() + 1;
    ++rows;
  }
  return rows == 0 ? 0 : bytes / std::max<std::uint64_t>(sampled / rows, 1);
}

constexpr std::uint64_t kLinesBetweenSignalChecks = 4096;

}  // namespace

std::string Feladat::newSpillName(std::string_view what) {
  return workFiles_.newSpillName("spill", what);
}

SpillPart Feladat::newSpillPart(std::string_view origin) {
  const std::string kind(origin);
  return {newSpillName(kind + " index"), newSpillName(kind + " matches")};
}

void Feladat::joinPastBudget(int a, int b, const JoinKeys& keys, OutputFile& res) {
  const std::string rightFile = tempFileOfTable(tableNames[b]);
  const LeftInput left = leftInputOf(a);
  std::vector<SpillPart> parts;
  longestRightRow_ = 0;
  joinPhase_ = phase_;
  if (keys.right.empty()) {
    joinInBlocks(left, rightFile, keys, parts, true);
  } else {
    const std::uint64_t bytes = sizeOfFile(rightFile);
    const std::uint64_t rows = estimatedRows(rightFile, bytes);
    enterJoinStep("partitioning", bytes + sizeOfFile(left.path));
    joinInPartitions(left, rightFile, costOfRightRows(bytes, rows), 0, keys, 0, parts);
  }
  playSpillParts(std::move(parts), left, keys, res);
}

std::uint64_t Feladat::sizeOfParts(const std::vector<SpillPart>& parts) {
  std::uint64_t bytes = 0;
  for (const SpillPart& part : parts)
    bytes += sizeOfFile(part.index) + sizeOfFile(part.matches);
  return bytes;
}

std::uint64_t Feladat::blocksExpected(const std::string& rightFile,
                                      std::uint64_t rightBytes) {
  const std::uint64_t cost =
      costOfRightRows(rightBytes, estimatedRows(rightFile, rightBytes));
  return cost / std::max<std::size_t>(budget_.piece(), 1) + 1;
}

void Feladat::enterJoinStep(const std::string& step, std::uint64_t totalBytes) {
  enterPhase(joinPhase_ + ": " + step, totalBytes);
}

void Feladat::joinInPartitions(const LeftInput& left, const std::string& rightFile,
                               std::uint64_t rightCost, std::uint64_t rightRows,
                               const JoinKeys& keys, unsigned level,
                               std::vector<SpillPart>& parts) {
  const std::size_t budget = budget_.piece();
  const std::size_t count =
      partitionCount(rightCost, rightRows, budget, limits_.partitionsAtOnce);
  std::vector<std::string> rightNames, leftNames;
  for (std::size_t p = 0; p < count; ++p) {
    const std::string name = "level " + std::to_string(level);
    rightNames.push_back(newSpillName(name + " right"));
    leftNames.push_back(newSpillName(name + " left"));
  }

  // The right rows, each in the partition of its key.
  PartitionFiles right(workFiles_, std::move(rightNames));
  {
    LineReader reader;
    openOrThrow(reader, rightFile);
    std::string built;
    std::string_view line;
    for (std::uint64_t n = 1; reader.readLine(&line); ++n) {
      longestRightRow_ = std::max(longestRightRow_, line.size());
      const std::string_view key = zundervik::keyOf(line, keys.right, &built);
      right.add(zundervik::partitionOf(key, level, count), {}, line);
      if (n % kLinesBetweenSignalChecks == 0) stopIfInterrupted();
    }
  }
  right.close();

  // The left rows that can have matches, each after its number.
  PartitionFiles leftParts(workFiles_, std::move(leftNames));
  {
    LineReader reader;
    if (openLeftInput(left, reader)) {
      std::string built;
      std::string_view line;
      char digits[24];
      for (std::uint64_t n = 0; reader.readLine(&line); ++n) {
        std::string_view number;
        if (left.numbered) {
          number = zundervik::cutRowNumber(&line);
        } else {
          char* end = std::to_chars(digits, digits + sizeof digits - 1, n).ptr;
          *end++ = ' ';
          number = std::string_view(digits, static_cast<std::size_t>(end - digits));
        }
        const std::string_view key = zundervik::keyOf(line, keys.left, &built);
        const std::size_t p = zundervik::partitionOf(key, level, count);
        if (right.lines(p) != 0) leftParts.add(p, number, line);
        if (n % kLinesBetweenSignalChecks == 0) stopIfInterrupted();
      }
    }
  }
  leftParts.close();

  for (std::size_t p = 0; p < count; ++p) {
    if (leftParts.lines(p) != 0) {
      if (level == 0) {
        enterJoinStep(
            "partition " + std::to_string(p + 1) + " of " + std::to_string(count),
            right.bytes(p) + leftParts.bytes(p));
      }
      const LeftInput part{leftParts.name(p), true};
      const std::uint64_t cost = costOfRightRows(right.bytes(p), right.lines(p));
      if (cost <= budget) {
        joinFittingPartition(part, right.name(p), keys, parts);
      } else if (level < zundervik::kDeepestPartitionLevel && right.lines(p) > 1) {
        joinInPartitions(part, right.name(p), cost, right.lines(p), keys, level + 1,
                         parts);
      } else {
        joinInBlocks(part, right.name(p), keys, parts);
      }
    }
    leftParts.remove(p);
    right.remove(p);
  }
}

void Feladat::joinFittingPartition(const LeftInput& left, const std::string& rightFile,
                                   const JoinKeys& keys, std::vector<SpillPart>& parts) {
  std::string text;
  {
    LineReader reader;
    openOrThrow(reader, rightFile);
    reader.readAll(&text);
  }
  const std::vector<std::string_view> rows = terminatedLines(text);
  const RightIndex index(rows, keys.right);
  parts.push_back(newSpillPart("partition"));
  spillMatches(left, keys, rows, index, parts.back());
  mergeFullTiers(parts);
}

void Feladat::joinInBlocks(const LeftInput& left, const std::string& rightFile,
                           const JoinKeys& keys, std::vector<SpillPart>& parts,
                           bool showBlocks) {
  LineReader right;
  openOrThrow(right, rightFile);
  const std::size_t budget = budget_.piece();
  const std::uint64_t rightBytes = sizeOfFile(rightFile);
  const std::uint64_t leftBytes = showBlocks ? sizeOfFile(left.path) : 0;
  const std::uint64_t blocksAbout =
      showBlocks ? blocksExpected(rightFile, rightBytes) : 0;
  std::uint64_t blocks = 0;
  // Reserved whole: grown by doubling, a block could take twice the budget.
  std::string block;
  block.reserve(std::min<std::uint64_t>(budget, rightBytes + 1));
  std::string_view line;
  for (bool more = true; more;) {
    // A block of the right rows (those a line feed ends) within the budget.
    // Each row also costs its view and its places in the index.
    block.clear();
    std::size_t rowCount = 0;
    while (costOfRightRows(block.size(), rowCount) < budget &&
           (more = right.readLine(&line))) {
      longestRightRow_ = std::max(longestRightRow_, line.size());
      block.append(line);
      block.push_back('\n');
      ++rowCount;
    }
    if (block.empty()) break;
    if (showBlocks) {
      // Each block reads the whole left input.
      ++blocks;
      enterJoinStep("block " + std::to_string(blocks) + " of about " +
                        std::to_string(std::max(blocks, blocksAbout)),
                    leftBytes);
    }
    const std::vector<std::string_view> rows = terminatedLines(block);
    const RightIndex index(rows, keys.right);
    parts.push_back(newSpillPart("block"));
    spillMatches(left, keys, rows, index, parts.back());
    mergeFullTiers(parts);
  }
}

void Feladat::spillMatches(const LeftInput& left, const JoinKeys& keys,
                           const std::vector<std::string_view>& rows,
                           const RightIndex& index, const SpillPart& part) {
  SpillWriter out(workFiles_, part);
  LineReader reader;
  if (openLeftInput(left, reader)) {
    zundervik::forEachMatchedLeftRow(
        reader, left.numbered, keys.left, limits_.batchRows, index,
        [&](const zundervik::LeftBatch& batch, std::size_t i,
            const RightIndex::Matches& matches) {
          std::uint64_t count = 0;
          for (std::uint32_t r = matches.first; r != RightIndex::kEnd;
               r = index.next(r, matches)) {
            out.matches.writeLine(rows[r]);
            ++count;
            if (count % kLinesBetweenSignalChecks == 0) stopIfInterrupted();
          }
          out.addIndex(batch.number(i), count);
        });
  }
  out.close();
}

std::size_t Feladat::spillFanIn() {
  // A reader of a part holds one of its right rows at a time.
  return zundervik::fanInFor(limits_.partitionsAtOnce, budget_.piece(), longestRightRow_);
}

SpillPart Feladat::mergeSpillGroup(const std::vector<SpillPart>& group) {
  SpillPart merged = newSpillPart("merged");
  for (const SpillPart& part : group) merged.tier = std::max(merged.tier, part.tier + 1);
  SpillWriter out(workFiles_, merged);
  mergeSpillParts(
      group,
      [&out](std::uint64_t leftRow, std::uint64_t count) {
        out.addIndex(leftRow, count);
      },
      [&out](std::string_view match) { out.matches.writeLine(match); });
  out.close();
  for (const SpillPart& part : group) removeSpillPart(workFiles_, part);
  return merged;
}

void Feladat::mergeFullTiers(std::vector<SpillPart>& parts) {
  // As many parts of one tier as one merge reads become one of the next
  // tier, so that the parts on disk stay few at any budget. They are the
  // newest parts, side by side: the order of one left row's parts stays.
  const std::size_t fanIn = spillFanIn();
  while (parts.size() >= fanIn) {
    const auto first = parts.end() - static_cast<std::ptrdiff_t>(fanIn);
    if (std::any_of(first, parts.end(),
                    [&](const SpillPart& part) { return part.tier != first->tier; })) {
      return;
    }
    const std::vector<SpillPart> group(first, parts.end());
    parts.erase(first, parts.end());
    parts.push_back(mergeSpillGroup(group));
  }
}

void Feladat::playSpillParts(std::vector<SpillPart> parts, const LeftInput& left,
                             const JoinKeys& keys, OutputFile& res) {
  const std::size_t fanIn = spillFanIn();
  if (parts.size() > fanIn) enterJoinStep("merging matches", sizeOfParts(parts));
  while (parts.size() > fanIn) {
    // Neighbouring parts are merged, so that the order of the parts of one
    // left row stays.
    std::vector<SpillPart> fewer;
    for (std::size_t first = 0; first < parts.size(); first += fanIn) {
      const std::vector<SpillPart> group(
          parts.begin() + static_cast<std::ptrdiff_t>(first),
          parts.begin() +
              static_cast<std::ptrdiff_t>(std::min(first + fanIn, parts.size())));
      fewer.push_back(group.size() == 1 ? group.front() : mergeSpillGroup(group));
    }
    parts = std::move(fewer);
  }

  // The left input is read beside the parts: their left rows come in its
  // order, each once or (from blocks) several times in a row.
  enterJoinStep("merging matches with the left rows",
                sizeOfParts(parts) + sizeOfFile(left.path));
  LineReader reader;
  const bool leftOpen = openLeftInput(left, reader);
  std::uint64_t rowsRead = 0;
  std::string_view leftRow;
  bool fast = false;
  MergeSink sink(res, nullptr, limits_.matchesToShareHead);
  std::string merged, scratch;
  mergeSpillParts(
      parts,
      [&](std::uint64_t number, std::uint64_t) {
        if (rowsRead == number + 1) return;  // its matches of an earlier block came first
        while (rowsRead <= number) {
          if (!leftOpen || !reader.readLine(&leftRow)) {
            throw JobError{zundervik::shownInMessage(left.path) +
                           ": changed while it was joined"};
          }
          ++rowsRead;
        }
        fast = sink.startLeftRow(leftRow, sameColumns, keys.drop, leftColumnCount_);
      },
      [&](std::string_view match) {
        if (fast) {
          sink.merge(0, match);
        } else {
          mergeInto(leftRow, match, keys.drop, merged, scratch);
          sink.addWhole(merged);
        }
        stopIfInterrupted();
      });
  for (const SpillPart& part : parts) removeSpillPart(workFiles_, part);
}
