#include "spill_join.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comma_fields.h"
#include "job_error.h"
#include "left_batch.h"
#include "line_reader.h"
#include "memory_backing.h"
#include "merge_sink.h"
#include "message_text.h"
#include "output_file.h"
#include "partition_files.h"
#include "posix_file.h"
#include "progress.h"
#include "right_index.h"
#include "side_by_side.h"
#include "tiered_merge.h"

namespace zundervik {

// A part of a spilled join's findings: an index line "<left row> <count>"
// per left row that has matches, in left row order, and the texts of
// those matches, in right row order, one a line.
struct SpillPart {
  std::string index, matches;
  // 0 for a part made by a join; one more than its inputs' for a merged one.
  unsigned tier = 0;
};

namespace {

void openOrThrow(LineReader& reader, const std::string& path) {
  if (!reader.open(path, kSpillBlock)) {
    throw JobError{describeFileError("cannot open", path, errno)};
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

// The two files of a spill part, made new for writing by `create`.
struct SpillWriter {
  template <typename Create>
  SpillWriter(const Create& create, const SpillPart& part) {
    create(index, part.index);
    create(matches, part.matches);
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

// Reads the parts side by side and hands over every left row's matches in
// left row order; a left row in several parts comes from the earlier part
// first. `leftRow` gets each left row's number and match count before its
// matches; `look` is called between left rows, to stop the merge.
template <typename LeftRow, typename Match, typename Look>
void mergeSpillParts(std::span<const SpillPart> parts, const LeftRow& leftRow,
                     const Match& match, const Look& look) {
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
    look();
  }
}

// How many partitions (up to `most`) right rows costing `cost` bytes in
// memory (`rows` of them; 0: not known) are spread over, so that each
// likely fits.
std::uint64_t partitionsWanted(std::uint64_t cost, std::size_t budget) {
  // A quarter more than an even spread needs, for uneven keys.
  return (cost + cost / 4) / std::max<std::size_t>(budget, 1) + 1;
}

std::size_t partitionCount(std::uint64_t cost, std::uint64_t rows, std::size_t budget,
                           std::size_t most) {
  const std::uint64_t wanted = partitionsWanted(cost, budget);
  std::uint64_t count =
      std::clamp<std::uint64_t>(wanted, 2, std::max<std::size_t>(most, 2));
  if (rows != 0) count = std::min<std::uint64_t>(count, std::max<std::uint64_t>(rows, 2));
  return static_cast<std::size_t>(count);
}

// The rows of a file of `bytes`, guessed from the length of its first ones.
std::uint64_t estimatedRows(const std::string& path, std::uint64_t bytes) {
  LineReader reader;
  openOrThrow(reader, path);
  std::uint64_t sampled = 0, rows = 0;
  std::string_view line;
  while (sampled < kSpillBlock && reader.readLine(&line)) {
    sampled += line.size() + 1;
    ++rows;
  }
  return rows == 0 ? 0 : bytes / std::max<std::uint64_t>(sampled / rows, 1);
}

constexpr std::uint64_t kLinesBetweenSignalChecks = 4096;

// What a thread joining partitions holds beside its partition's rows and
// index, at most: the buffers of the spill part it writes and of the left
// rows it reads.
constexpr std::size_t kHeldByPartitionThread = std::size_t{1} << 20;

// What one merge of `fanIn` spill parts holds: two read buffers a part,
// the merged part's two write buffers.
std::size_t heldByMerge(std::size_t fanIn) {
  return fanIn * 2 * kSpillBlock + 2 * kOutputBlock;
}

// The fewest threads that join partitions side by side where their shares
// need a level of partitions more than the budget does.
constexpr unsigned kFewestThreadsForADeeperLevel = 3;

// Thrown on a thread that stops because another one failed: the failure
// itself is already recorded.
struct JoinThreadStopped {};

}  // namespace

void SpillJoin::stopIfAsked() const {
  stopIfSignalled();
  if (stopping_.load(std::memory_order_relaxed)) throw JoinThreadStopped{};
}

std::size_t SpillJoin::piece() { return share_ != 0 ? share_ : budget_.piece(); }

void SpillJoin::noteRightRow(std::size_t length) {
  std::size_t longest = longestRightRow_.load(std::memory_order_relaxed);
  while (length > longest && !longestRightRow_.compare_exchange_weak(
                                 longest, length, std::memory_order_relaxed)) {
  }
}

void SpillJoin::createFile(OutputFile& file, const std::string& name,
                           OutputFile::Buffering buffering) {
  std::lock_guard<std::mutex> lock(filesMutex_);
  files_.createOutput(file, name, FileKind::kWorkFile, buffering);
}

void SpillJoin::removeFile(const std::string& name) {
  std::lock_guard<std::mutex> lock(filesMutex_);
  files_.remove(name);
}

template <typename Work>
void SpillJoin::sideBySide(std::size_t count, unsigned threads, const Work& work) {
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
  std::atomic<std::size_t> next{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  onThreads(threads, [&](unsigned) {
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
        stopIfAsked();
        work(i);
      }
    } catch (const JoinThreadStopped&) {
    } catch (...) {
      std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
      stopping_.store(true, std::memory_order_relaxed);
    }
  });
  returnFreedMemory();
  if (failure) {
    stopping_.store(false, std::memory_order_relaxed);
    std::rethrow_exception(failure);
  }
}

std::string SpillJoin::newSpillName(std::string_view what) {
  std::lock_guard<std::mutex> lock(filesMutex_);
  return files_.newSpillName(FileType::kSpill, what);
}

SpillPart SpillJoin::newSpillPart(std::string_view origin) {
  const std::string kind(origin);
  return {newSpillName(kind + " index"), newSpillName(kind + " matches")};
}

SpillJoin::SpillJoin(WorkFiles& files, MemoryBudget& budget, const Limits& limits,
                     const JoinColumns& columns, std::string phase)
    : files_(files),
      budget_(budget),
      limits_(limits),
      columns_(columns),
      phase_(std::move(phase)) {}

void SpillJoin::run(const LeftInput& left, const std::string& rightFile,
                    MergeSink& sink) {
  std::vector<SpillPart> parts;
  if (columns_.rightKeys.empty()) {
    joinInBlocks(left, rightFile, parts, true);
  } else {
    const std::uint64_t bytes = fileSize(rightFile);
    const std::uint64_t rows = estimatedRows(rightFile, bytes);
    enterStep("partitioning", bytes + fileSize(left.path));
    joinInPartitions(left, rightFile, MemoryBudget::ofIndexedRows(bytes, rows), 0, 0,
                     parts);
  }
  playSpillParts(std::move(parts), left, sink);
}

std::uint64_t SpillJoin::sizeOfParts(const std::vector<SpillPart>& parts) {
  std::uint64_t bytes = 0;
  for (const SpillPart& part : parts)
    bytes += fileSize(part.index) + fileSize(part.matches);
  return bytes;
}

std::uint64_t SpillJoin::blocksExpected(const std::string& rightFile,
                                        std::uint64_t rightBytes) {
  const std::uint64_t cost =
      MemoryBudget::ofIndexedRows(rightBytes, estimatedRows(rightFile, rightBytes));
  return cost / std::max<std::size_t>(piece(), 1) + 1;
}

void SpillJoin::enterStep(const std::string& step, std::uint64_t totalBytes) {
  progressPhase(phase_ + ": " + step, totalBytes);
}

void SpillJoin::joinInPartitions(const LeftInput& left, const std::string& rightFile,
                                 std::uint64_t rightCost, std::uint64_t rightRows,
                                 unsigned level, std::vector<SpillPart>& parts) {
  // The first level's partitions are sized to a thread's share where they
  // are joined side by side; the share stays until they are joined.
  struct ShareKept {
    std::size_t* share;
    ~ShareKept() {
      if (share != nullptr) *share = 0;
    }
  } shareKept{level == 0 ? &share_ : nullptr};
  const unsigned threads = level == 0 ? threadsForPartitions(rightCost) : 1;
  const std::size_t count =
      partitionCount(rightCost, rightRows, piece(), limits_.partitionsAtOnce);
  std::vector<std::string> rightNames, leftNames;
  for (std::size_t p = 0; p < count; ++p) {
    std::string name = "level ";
    name += std::to_string(level);
    rightNames.push_back(newSpillName(name + " right"));
    leftNames.push_back(newSpillName(name + " left"));
  }
  std::unique_lock<std::mutex> making(filesMutex_);
  PartitionFiles right(files_, std::move(rightNames));
  making.unlock();
  if (threads > 1) {
    // The left rows are spread beside the right ones, all of them: a left
    // row whose partition has no right rows is not joined.
    making.lock();
    PartitionFiles leftParts(files_, std::move(leftNames));
    making.unlock();
    sideBySide(2, 2, [&](std::size_t input) {
      if (input == 0) {
        spreadRightRows(rightFile, level, right);
      } else {
        spreadLeftRows(left, level, nullptr, leftParts);
      }
    });
    joinPartitionsSideBySide(right, leftParts, threads, parts);
    return;
  }
  spreadRightRows(rightFile, level, right);
  making.lock();
  PartitionFiles leftParts(files_, std::move(leftNames));
  making.unlock();
  spreadLeftRows(left, level, &right, leftParts);
  for (std::size_t p = 0; p < count; ++p) {
    if (leftParts.lines(p) != 0) {
      if (level == 0) {
        enterStep("partition " + std::to_string(p + 1) + " of " + std::to_string(count),
                  right.bytes(p) + leftParts.bytes(p));
      }
      joinPartition({leftParts.name(p), true}, right.name(p), right.bytes(p),
                    right.lines(p), level, parts);
    }
    removeFile(leftParts.name(p));
    removeFile(right.name(p));
  }
}

unsigned SpillJoin::threadsForPartitions(std::uint64_t rightCost) {
  const std::size_t budget = budget_.bytes();
  const std::size_t smallest = std::max<std::size_t>(budget_.smallestPiece(), 1);
  for (unsigned threads = limits_.spillThreads; threads > 1; --threads) {
    const std::size_t share =
        budget / threads - std::min(kHeldByPartitionThread, budget / threads / 4);
    if (share < smallest) continue;
    // Partitions of a share that need a level more than those of the
    // whole budget are each spread and merged once more: that pays only
    // on more threads than two.
    const bool deeper =
        partitionsWanted(rightCost, share) > limits_.partitionsAtOnce &&
        partitionsWanted(rightCost, budget_.piece()) <= limits_.partitionsAtOnce;
    if (deeper && threads < kFewestThreadsForADeeperLevel) return 1;
    share_ = share;
    return threads;
  }
  return 1;
}

void SpillJoin::joinPartitionsSideBySide(PartitionFiles& right, PartitionFiles& leftParts,
                                         unsigned threads,
                                         std::vector<SpillPart>& parts) {
  const std::size_t count = right.count();
  std::uint64_t bytes = 0;
  for (std::size_t p = 0; p < count; ++p) bytes += right.bytes(p) + leftParts.bytes(p);
  enterStep(
      std::to_string(count) + " partitions, " + std::to_string(threads) + " at once",
      bytes);
  // Each partition's parts apart, merged among themselves as they come,
  // until they are handed over in the partitions' order: then the newest
  // of one tier are merged as one thread merges them (mergeFullTiers), so
  // that few parts are on disk, by one thread at a time, which takes the
  // parts handed over meanwhile by the others along.
  std::vector<std::vector<SpillPart>> found(count);
  std::vector<bool> joined(count, false);
  std::size_t handedOver = 0;  // partitions whose parts are in `parts`
  bool merging = false;        // a thread hands parts over
  std::mutex handOver;
  const std::size_t fanIn = std::clamp<std::size_t>(
      (share_ - std::min(share_, 2 * kOutputBlock)) / (2 * kSpillBlock), 2, spillFanIn());
  const auto handOverInOrder = [&](std::size_t p) {
    std::unique_lock<std::mutex> lock(handOver);
    joined[p] = true;
    if (merging) return;  // that thread takes these parts along
    merging = true;
    for (;;) {
      std::vector<SpillPart> next;
      for (; handedOver < count && joined[handedOver]; ++handedOver) {
        for (SpillPart& part : found[handedOver]) next.push_back(std::move(part));
      }
      if (next.empty()) break;
      lock.unlock();
      for (SpillPart& part : next) {
        parts.push_back(std::move(part));
        zundervik::mergeFullTiers(parts, fanIn, [this](std::span<const SpillPart> group) {
          return mergeSpillGroup(group);
        });
      }
      lock.lock();
    }
    merging = false;
  };
  {
    // A thread's next partition takes the room its last one freed, not
    // fresh pages: each holds no more than its share.
    struct FreedBlocksKept {
      explicit FreedBlocksKept(std::size_t bytes) { keepFreedBlocks(bytes); }
      ~FreedBlocksKept() {
        returnLargeBlocksWhenFreed();
        returnFreedMemory();
      }
    } kept(share_);
    sideBySide(count, threads, [&](std::size_t p) {
      if (leftParts.lines(p) != 0 && right.lines(p) != 0) {
        joinPartition({leftParts.name(p), true}, right.name(p), right.bytes(p),
                      right.lines(p), 0, found[p]);
      }
      removeFile(leftParts.name(p));
      removeFile(right.name(p));
      handOverInOrder(p);
    });
  }
}

void SpillJoin::spreadRightRows(const std::string& rightFile, unsigned level,
                                PartitionFiles& right) {
  LineReader reader;
  openOrThrow(reader, rightFile);
  std::string built;
  std::string_view line;
  for (std::uint64_t n = 1; reader.readLine(&line); ++n) {
    noteRightRow(line.size());
    const std::string_view key = keyOf(line, columns_.rightKeys, &built);
    right.add(partitionOf(key, level, right.count()), {}, line);
    if (n % kLinesBetweenSignalChecks == 0) stopIfAsked();
  }
  right.close();
}

void SpillJoin::spreadLeftRows(const LeftInput& left, unsigned level,
                               const PartitionFiles* right, PartitionFiles& leftParts) {
  LineReader reader;
  if (openLeftInput(left, reader)) {
    std::string built;
    std::string_view line;
    char digits[24];
    for (std::uint64_t n = 0; reader.readLine(&line); ++n) {
      std::string_view number;
      if (left.numbered) {
        number = cutRowNumber(&line);
      } else {
        char* end = std::to_chars(digits, digits + sizeof digits - 1, n).ptr;
        *end++ = ' ';
        number = std::string_view(digits, static_cast<std::size_t>(end - digits));
      }
      const std::string_view key = keyOf(line, columns_.leftKeys, &built);
      const std::size_t p = partitionOf(key, level, leftParts.count());
      if (right == nullptr || right->lines(p) != 0) leftParts.add(p, number, line);
      if (n % kLinesBetweenSignalChecks == 0) stopIfAsked();
    }
  }
  leftParts.close();
}

void SpillJoin::joinPartition(const LeftInput& left, const std::string& rightFile,
                              std::uint64_t rightBytes, std::uint64_t rightRows,
                              unsigned level, std::vector<SpillPart>& parts) {
  const std::uint64_t cost = MemoryBudget::ofIndexedRows(rightBytes, rightRows);
  if (cost <= piece()) {
    joinFittingPartition(left, rightFile, parts);
  } else if (level < kDeepestPartitionLevel && rightRows > 1) {
    joinInPartitions(left, rightFile, cost, rightRows, level + 1, parts);
  } else {
    joinInBlocks(left, rightFile, parts);
  }
}

void SpillJoin::joinFittingPartition(const LeftInput& left, const std::string& rightFile,
                                     std::vector<SpillPart>& parts) {
  std::string text;
  {
    LineReader reader;
    openOrThrow(reader, rightFile);
    reader.readAll(&text);
  }
  const std::vector<std::string_view> rows = terminatedLines(text);
  const RightIndex index(rows, columns_.rightKeys);
  parts.push_back(newSpillPart("partition"));
  spillMatches(left, rows, index, parts.back());
  mergeFullTiers(parts);
}

void SpillJoin::joinInBlocks(const LeftInput& left, const std::string& rightFile,
                             std::vector<SpillPart>& parts, bool showBlocks) {
  LineReader right;
  openOrThrow(right, rightFile);
  const std::size_t budget = piece();
  const std::uint64_t rightBytes = fileSize(rightFile);
  const std::uint64_t leftBytes = showBlocks ? fileSize(left.path) : 0;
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
    while (MemoryBudget::ofIndexedRows(block.size(), rowCount) < budget &&
           (more = right.readLine(&line))) {
      noteRightRow(line.size());
      block.append(line);
      block.push_back('\n');
      ++rowCount;
    }
    if (block.empty()) break;
    if (showBlocks) {
      // Each block reads the whole left input.
      ++blocks;
      enterStep("block " + std::to_string(blocks) + " of about " +
                    std::to_string(std::max(blocks, blocksAbout)),
                leftBytes);
    }
    const std::vector<std::string_view> rows = terminatedLines(block);
    const RightIndex index(rows, columns_.rightKeys);
    parts.push_back(newSpillPart("block"));
    spillMatches(left, rows, index, parts.back());
    mergeFullTiers(parts);
  }
}

void SpillJoin::spillMatches(const LeftInput& left,
                             const std::vector<std::string_view>& rows,
                             const RightIndex& index, const SpillPart& part) {
  SpillWriter out(
      [this](OutputFile& file, const std::string& name) { createFile(file, name); },
      part);
  LineReader reader;
  if (openLeftInput(left, reader)) {
    forEachMatchedLeftRow(
        reader, left.numbered, columns_.leftKeys, limits_.batchRows, index,
        [&](const LeftBatch& batch, std::size_t i, const RightIndex::Matches& matches) {
          std::uint64_t count = 0;
          for (std::uint32_t r = matches.first; r != RightIndex::kEnd;
               r = index.next(r, matches)) {
            out.matches.writeLine(rows[r]);
            ++count;
            if (count % kLinesBetweenSignalChecks == 0) stopIfAsked();
          }
          out.addIndex(batch.number(i), count);
        });
  }
  out.close();
}

std::size_t SpillJoin::spillFanIn() {
  // A reader of a part holds one of its right rows at a time.
  return fanInFor(limits_.partitionsAtOnce, piece(),
                  longestRightRow_.load(std::memory_order_relaxed));
}

SpillPart SpillJoin::mergeSpillGroup(std::span<const SpillPart> group) {
  SpillPart merged = newSpillPart("merged");
  for (const SpillPart& part : group) merged.tier = std::max(merged.tier, part.tier + 1);
  SpillWriter out(
      [this](OutputFile& file, const std::string& name) { createFile(file, name); },
      merged);
  mergeSpillParts(
      group,
      [&out](std::uint64_t leftRow, std::uint64_t count) {
        out.addIndex(leftRow, count);
      },
      [&out](std::string_view match) { out.matches.writeLine(match); },
      [this] { stopIfAsked(); });
  out.close();
  for (const SpillPart& part : group) {
    removeFile(part.index);
    removeFile(part.matches);
  }
  return merged;
}

void SpillJoin::mergeFullTiers(std::vector<SpillPart>& parts) {
  zundervik::mergeFullTiers(
      parts, spillFanIn(),
      [this](std::span<const SpillPart> group) { return mergeSpillGroup(group); });
}

void SpillJoin::playSpillParts(std::vector<SpillPart> parts, const LeftInput& left,
                               MergeSink& sink) {
  const std::size_t fanIn = spillFanIn();
  if (parts.size() > fanIn) enterStep("merging matches", sizeOfParts(parts));
  while (parts.size() > fanIn) {
    // Unlike the last passes of SortedRuns, which merge the smallest runs
    // first, these merge neighbouring parts only: a left row's matches
    // from several blocks lie in several parts, in the blocks' order, and a
    // merge keeps that order only among parts that stand side by side. Runs
    // hold distinct sorted rows, which come out the same whichever runs
    // are merged together.
    // The groups are merged side by side, as many at once as the budget
    // holds their buffers.
    const std::size_t groups = (parts.size() + fanIn - 1) / fanIn;
    const auto threads = static_cast<unsigned>(
        std::clamp<std::size_t>(budget_.bytes() / heldByMerge(fanIn), 1,
                                std::min<std::size_t>(groups, limits_.spillThreads)));
    std::vector<SpillPart> fewer(groups);
    sideBySide(groups, threads, [&](std::size_t g) {
      const std::span<const SpillPart> group =
          std::span<const SpillPart>(parts).subspan(g * fanIn).first(
              std::min(fanIn, parts.size() - g * fanIn));
      fewer[g] = group.size() == 1 ? group.front() : mergeSpillGroup(group);
    });
    parts = std::move(fewer);
  }

  // The left input is read beside the parts: their left rows come in its
  // order, each once or (from blocks) several times in a row.
  enterStep("merging matches with the left rows",
            sizeOfParts(parts) + fileSize(left.path));
  LineReader reader;
  const bool leftOpen = openLeftInput(left, reader);
  std::uint64_t rowsRead = 0;
  std::string_view leftRow;
  mergeSpillParts(
      parts,
      [&](std::uint64_t number, std::uint64_t) {
        if (rowsRead == number + 1) return;  // its matches of an earlier block came first
        while (rowsRead <= number) {
          if (!leftOpen || !reader.readLine(&leftRow)) {
            throw JobError{shownInMessage(left.path) + ": changed while it was joined"};
          }
          ++rowsRead;
        }
        sink.noteLeftRow(number, leftRow);
        sink.startLeftRow(leftRow, columns_);
      },
      [&](std::string_view match) {
        sink.merge(JoinObserver::kUnknownRow, match);
        stopIfSignalled();
      },
      [] { stopIfSignalled(); });
  for (const SpillPart& part : parts) {
    removeFile(part.index);
    removeFile(part.matches);
  }
}

}  // namespace zundervik
