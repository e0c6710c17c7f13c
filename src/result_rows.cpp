// Result rows: numbered lines, and the rows of a join kept as heads and
// tails until they are written sorted and distinct.
#include "result_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interrupt.h"
#include "line_reader.h"
#include "memory_backing.h"
#include "memory_budget.h"
#include "output_file.h"
#include "row_sorter.h"

namespace zundervik {
namespace {

// Frees what the object holds. Assigning an empty one is not enough: a
// vector assigned {} and a string assigned a short one keep their storage.
template <typename T>
void freeStorage(T& object) {
  T empty;
  std::swap(object, empty);
}

}  // namespace

// ---- Numbered lines ----

std::uint32_t NumberedLines::add(std::string_view line) {
  const std::uint32_t number = count_++;
  char bytes[sizeof number];
  std::memcpy(bytes, &number, sizeof number);
  block_.append(bytes, sizeof number);
  block_.append(line);
  block_.push_back('\n');
  return number;
}

void NumberedLines::reserve(std::size_t bytes, std::size_t lines) {
  block_.reserve(bytes + lines * (sizeof(std::uint32_t) + 1));
}

std::vector<std::string_view> NumberedLines::lines() const {
  std::vector<std::string_view> lines;
  lines.reserve(count_);
  for (std::size_t at = 0; at < block_.size();) {
    const std::size_t start = at + sizeof(std::uint32_t);
    const std::size_t end = block_.find('\n', start);
    lines.emplace_back(block_.data() + start, end - start);
    at = end + 1;
  }
  return lines;
}

std::vector<NumberedLines::Sorted> NumberedLines::sorted(const Limits& limits) const {
  RowSorter sorter(block_, limits.parallelSortRows);
  std::vector<SortEntry> entries;
  reserveOnHugePages(entries, count_);
  for (std::string_view line : lines())
    entries.push_back(sorter.entry(line.data() - block_.data(), line.size()));
  sorter.sort(entries.data(), entries.size(), limits.sortThreads);

  std::vector<Sorted> sorted;
  sorted.reserve(entries.size());
  for (const SortEntry& entry : entries) {
    std::string_view line = sorter.row(entry);
    std::uint32_t number;
    std::memcpy(&number, line.data() - sizeof number, sizeof number);
    sorted.push_back({line, number});
  }
  return sorted;
}

// ---- Result rows ----

void ResultRows::takeTails(std::string text, const IndexBuild& cut) {
  tailText_ = std::move(text);
  tails_ = terminatedLines(tailText_, cut.threads, cut.parallelBytes);
  groupOfTail_.clear();  // made by the first group
}

std::uint32_t ResultRows::addGroup() {
  groups_.emplace_back();
  headsOfGroup_.push_back({0, 0});
  return static_cast<std::uint32_t>(groups_.size() - 1);
}

void ResultRows::addToGroup(std::uint32_t group, std::uint32_t tail) {
  if (groupOfTail_.empty()) {
    groupOfTail_.assign(tails_.size(), kNoGroup);
    heldBytes_ += tails_.size() * sizeof(std::uint32_t);
  }
  groups_[group].push_back(tail);
  groupOfTail_[tail] = group;
  heldBytes_ += MemoryBudget::ofGroupedTail(tails_[tail].size());
}

void ResultRows::addHead(std::string_view head, std::uint32_t group) {
  heads_.add(head);
  groupOfHead_.push_back(group);
  headsOfGroup_[group].count += 1;
  headsOfGroup_[group].bytes += head.size();
  heldBytes_ += MemoryBudget::ofSharedHead(head.size());
}

void ResultRows::releaseTailsIfUnused() {
  if (heads_.size() > 0) return;
  freeStorage(tailText_);
  freeStorage(tails_);
  freeStorage(groupOfTail_);
  freeStorage(groups_);
}

void ResultRows::takeWholeRows(std::string text, std::size_t lineFeeds) {
  wholeRows_ = std::move(text);
  wholeLineFeeds_ = lineFeeds;
}

std::uint64_t ResultRows::rowBytes() const {
  std::uint64_t bytes = wholeRows_.size();
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const HeadsOfGroup& heads = headsOfGroup_[g];
    if (heads.count == 0) continue;
    std::uint64_t tailBytes = 0;
    for (std::uint32_t tail : groups_[g]) tailBytes += tails_[tail].size() + 1;
    bytes += heads.bytes * groups_[g].size() + heads.count * tailBytes;
  }
  return bytes;
}

bool ResultRows::sortingHeadsPaysOff() const {
  std::size_t rows = 0;
  for (std::uint32_t group : groupOfHead_) rows += groups_[group].size();
  std::size_t groupedTails = 0;
  for (const std::vector<std::uint32_t>& group : groups_) groupedTails += group.size();
  return rows > heads_.size() + groupedTails;
}

template <typename Row>
void ResultRows::forEachRowOfHeads(const Row& row) const {
  const std::vector<std::string_view> heads = heads_.lines();
  for (std::size_t h = 0; h < heads.size(); ++h) {
    for (std::uint32_t tail : groups_[groupOfHead_[h]]) row(heads[h], tails_[tail]);
    stopIfSignalled();  // the rows of all heads can be many millions
  }
}

void ResultRows::dropHeads() {
  freeStorage(heads_);
  freeStorage(groupOfHead_);
}

void ResultRows::makeHeadsWhole() {
  if (!wholeRows_.empty() && wholeRows_.back() != '\n') {
    wholeRows_.push_back('\n');  // a taken text may lack its last line feed
    ++wholeLineFeeds_;
  }
  // Room for all at once: a text of millions of rows that doubled as it
  // grew would copy itself, a fraction of a second each time, with no
  // point between where the job could stop.
  wholeRows_.reserve(rowBytes());
  forEachRowOfHeads([this](std::string_view head, std::string_view tail) {
    wholeRows_.append(head).append(tail).push_back('\n');
    ++wholeLineFeeds_;
  });
  dropHeads();
}

std::size_t ResultRows::prepareHeads(const Limits& limits) {
  if (headsPrepared_ || heads_.size() == 0) return 0;
  headsPrepared_ = true;
  // Rows ordered by head, then by tail, are in byte order unless a head
  // is the start of another (an empty one, or one of a short left row).
  headsSorted_ = sortingHeadsPaysOff() && sortHeadsAndTails(limits);
  if (headsSorted_) return 0;
  std::size_t bytes = 0;
  forEachRowOfHeads([&bytes](std::string_view head, std::string_view tail) {
    bytes += MemoryBudget::ofSortedRows(head.size() + tail.size() + 1, 1);
  });
  return bytes;
}

void ResultRows::writeHeadsWhole(OutputFile& file) {
  forEachRowOfHeads([&file](std::string_view head, std::string_view tail) {
    file.writeLine(head, tail);
    stopIfSignalled();
  });
  dropHeads();
  headRuns_.clear();
  sortedTails_.clear();
  headsSorted_ = false;
}

void ResultRows::sortTailsOfGroups(const Limits& limits) {
  // The tails of all groups are sorted at once and then dealt out to
  // their groups in that order.
  NumberedLines grouped;
  std::vector<std::uint32_t> tailOf;
  for (const std::vector<std::uint32_t>& group : groups_) {
    for (std::uint32_t tail : group) {
      grouped.add(tails_[tail]);
      tailOf.push_back(tail);
    }
  }
  sortedTails_.assign(groups_.size(), {});
  for (const NumberedLines::Sorted& line : grouped.sorted(limits)) {
    const std::uint32_t tail = tailOf[line.number];
    std::vector<std::string_view>& groupTails = sortedTails_[groupOfTail_[tail]];
    if (groupTails.empty() || groupTails.back() != line.text)
      groupTails.push_back(tails_[tail]);
  }
}

std::uint32_t ResultRows::mergeTailsOfGroups(std::vector<std::uint32_t> groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::vector<std::string_view> merged;
  for (std::uint32_t group : groups)
    merged.insert(merged.end(), sortedTails_[group].begin(), sortedTails_[group].end());
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  sortedTails_.push_back(std::move(merged));
  return static_cast<std::uint32_t>(sortedTails_.size() - 1);
}

bool ResultRows::sortHeadsAndTails(const Limits& limits) {
  const std::vector<NumberedLines::Sorted> heads = heads_.sorted(limits);
  for (std::size_t i = 1; i < heads.size(); ++i) {
    if (heads[i].text != heads[i - 1].text &&
        heads[i].text.starts_with(heads[i - 1].text))
      return false;
  }
  sortTailsOfGroups(limits);
  // One run per distinct head. Equal heads of different groups (left rows
  // that differ only in the common columns) get their tails merged.
  headRuns_.clear();
  for (std::size_t i = 0; i < heads.size();) {
    std::vector<std::uint32_t> groups{groupOfHead_[heads[i].number]};
    std::size_t end = i + 1;
    for (; end < heads.size() && heads[end].text == heads[i].text; ++end)
      groups.push_back(groupOfHead_[heads[end].number]);
    const bool oneGroup = std::all_of(groups.begin(), groups.end(),
                                      [&](std::uint32_t g) { return g == groups[0]; });
    headRuns_.push_back(
        {heads[i].text, oneGroup ? groups[0] : mergeTailsOfGroups(std::move(groups))});
    i = end;
  }
  return true;
}

void ResultRows::writeSortedDistinct(OutputFile& output, const Limits& limits,
                                     const std::vector<RowCursor*>& more) {
  if (heads_.size() > 0) {
    prepareHeads(limits);
    if (!headsSorted_) makeHeadsWhole();
  }
  releaseTailsIfUnused();  // every row may be whole by now
  SortedWholeRows whole(wholeRows_, wholeLineFeeds_, limits);
  SortedHeadRows headed(headRuns_, sortedTails_);
  output.countAsProgress(true);
  const auto write = [&output](std::string_view head, std::string_view tail) {
    if (tail.empty()) {
      output.writeLine(head);
    } else {
      output.writeLine(head, tail);
    }
  };
  std::vector<RowCursor*> cursors{&whole, &headed};
  cursors.insert(cursors.end(), more.begin(), more.end());
  const auto live =
      std::count_if(cursors.begin(), cursors.end(),
                    [](const RowCursor* cursor) { return !cursor->done(); });
  if (live > 1) {
    mergeDistinct(cursors, write);
  } else if (whole.writesInParallel()) {
    whole.writeInBlocks([&output](std::string_view block) { output.write(block); });
  } else if (!whole.done()) {
    drainDistinct(whole, write);
  } else if (!headed.done()) {
    drainDistinct(headed, write);
  } else {
    mergeDistinct(cursors, write);  // one run, or none
  }
  output.countAsProgress(false);
}

}  // namespace zundervik
