// Result rows: the sort of row texts, numbered lines and the rows of a
// join kept as heads and tails until they are written sorted and distinct.
#include "result_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "interrupt.h"
#include "line_reader.h"
#include "output_file.h"

namespace zundervik {
namespace {

// Frees what the object holds. Assigning an empty one is not enough: a
// vector assigned {} and a string assigned a short one keep their storage.
template <typename T>
void freeStorage(T& object) {
  T empty;
  std::swap(object, empty);
}

// A row for sorting: where it lies in its text, and a copy of eight of its
// bytes, so that sorting mostly reads the 16-byte entries themselves and
// not the scattered row texts.
struct SortEntry {
  std::uint64_t prefix;  // bytes [depth, depth + 8), big-endian, zero-padded
  std::uint64_t place;   // offset << 24 | length (kLongRow: look it up)
};

// Sorts the rows of one text, ascending by unsigned bytes.
class RowSorter {
 public:
  static constexpr std::uint64_t kLongRow = (1u << 24) - 1;

  explicit RowSorter(std::string_view text) : text_(text) {}

  // The entry of the row at `offset`, with its first eight bytes loaded.
  SortEntry entry(std::size_t offset, std::size_t length) const {
    SortEntry e{0, static_cast<std::uint64_t>(offset) << 24 |
                       std::min<std::uint64_t>(length, kLongRow)};
    e.prefix = loadPrefix(e, 0);
    return e;
  }

  // Sorts entries made by entry(), on up to `threads` threads.
  void sort(SortEntry* entries, std::size_t count, unsigned threads) const {
    sortByPrefix(entries, count, 0, 0, threads);
  }
  static std::size_t offset(const SortEntry& e) { return e.place >> 24; }
  std::string_view row(const SortEntry& e) const {
    return text_.substr(offset(e), size(e));
  }
  std::size_t size(const SortEntry& e) const {
    std::uint64_t length = e.place & kLongRow;
    if (length != kLongRow) return length;
    std::size_t end = text_.find('\n', offset(e));  // a long row: find its end
    return (end == std::string_view::npos ? text_.size() : end) - offset(e);
  }

 private:
  // Sorts entries that agree on their first `depth` bytes, on up to
  // `threads` threads. Rows that still tie after many bytes (long
  // duplicates) are left to a comparison sort, so the recursion stays
  // shallow.
  void sortFrom(SortEntry* entries, std::size_t count, std::size_t depth,
                unsigned threads) const {
    constexpr std::size_t kRadixDepth = 64;
    if (depth >= kRadixDepth) {
      std::sort(entries, entries + count, [&](const SortEntry& a, const SortEntry& b) {
        return tail(a, depth) < tail(b, depth);
      });
      return;
    }
    // Past the first bytes the entries no longer follow the text, so the
    // rows a few places ahead are fetched early.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kAhead < count)
        __builtin_prefetch(text_.data() + offset(entries[i + kAhead]) + depth);
      entries[i].prefix = loadPrefix(entries[i], depth);
    }
    sortByPrefix(entries, count, depth, 0, threads);
  }

  std::string_view tail(const SortEntry& e, std::size_t depth) const {
    std::string_view text = row(e);
    return text.substr(std::min(text.size(), depth));
  }

  std::uint64_t loadPrefix(const SortEntry& e, std::size_t depth) const {
    std::string_view text = row(e);
    std::uint64_t word = 0;
    if (text.size() > depth) {
      std::memcpy(&word, text.data() + depth,
                  std::min<std::size_t>(8, text.size() - depth));
    }
    return __builtin_bswap64(word);
  }

  // In-place most-significant-byte radix sort on byte `byte` of the prefix
  // (entries agree on the bytes before it).
  void sortByPrefix(SortEntry* entries, std::size_t count, std::size_t depth, int byte,
                    unsigned threads) const {
    constexpr std::size_t kSmall = 256;
    if (count < kSmall) {
      sortSmall(entries, count, depth);
      return;
    }
    byte = firstDifferingByte(entries, count, depth, byte);
    if (byte == 8) {
      sortFrom(entries, count, depth + 8, threads);
      return;
    }
    const std::size_t position = depth + static_cast<std::size_t>(byte);
    const int shift = 56 - 8 * byte;
    // Bucket 0: rows that end before this byte; byte value b: bucket b + 1.
    auto bucketOf = [&](const SortEntry& e) -> std::size_t {
      return size(e) > position ? ((e.prefix >> shift) & 0xFF) + 1 : 0;
    };
    std::size_t end[257] = {};
    for (std::size_t i = 0; i < count; ++i) ++end[bucketOf(entries[i])];
    std::size_t next[257];
    std::size_t sum = 0;
    for (std::size_t b = 0; b < 257; ++b) {
      next[b] = sum;
      sum += end[b];
      end[b] = sum;
    }
    // Move every entry to its bucket, following cycles of displaced entries.
    for (std::size_t b = 0; b < 257; ++b) {
      while (next[b] < end[b]) {
        SortEntry entry = entries[next[b]];
        for (std::size_t k = bucketOf(entry); k != b; k = bucketOf(entry)) {
          std::swap(entry, entries[next[k]++]);
        }
        entries[next[b]++] = entry;
      }
    }
    // Bucket 0 holds equal rows; the others are sorted one byte further on.
    Buckets buckets{entries, end, depth, byte};
    if (threads > 1 && count >= kParallelRows) {
      sortBucketsInParallel(buckets, threads);
    } else {
      sortBuckets(buckets, 1, 257, 1);
    }
  }

  // The first prefix byte from `byte` on where the entries differ or one
  // of them ends (8 if none): bytes that all of them have and share need
  // no pass of their own.
  int firstDifferingByte(const SortEntry* entries, std::size_t count, std::size_t depth,
                         int byte) const {
    std::uint64_t differing = 0;
    std::size_t shortest = size(entries[0]);
    for (std::size_t i = 1; i < count; ++i) {
      differing |= entries[i].prefix ^ entries[0].prefix;
      shortest = std::min(shortest, size(entries[i]));
    }
    const std::size_t shared = differing == 0 ? 8 : __builtin_clzll(differing) / 8;
    const std::size_t present = shortest > depth ? shortest - depth : 0;
    return std::max(byte, static_cast<int>(std::min({shared, present, std::size_t{8}})));
  }

  // Entries partitioned on one byte: bucket b holds [end[b - 1], end[b]).
  struct Buckets {
    SortEntry* entries;
    const std::size_t* end;
    std::size_t depth;
    int byte;
  };

  // Below this many entries a second thread costs more than it saves.
  static constexpr std::size_t kParallelRows = 1 << 15;

  void sortBuckets(const Buckets& buckets, std::size_t first, std::size_t last,
                   unsigned threads) const {
    for (std::size_t b = first; b < last; ++b) {
      std::size_t from = buckets.end[b - 1];
      std::size_t rows = buckets.end[b] - from;
      if (rows < 2) continue;
      SortEntry* bucket = buckets.entries + from;
      if (buckets.byte == 7) {
        sortFrom(bucket, rows, buckets.depth + 8, threads);
      } else {
        sortByPrefix(bucket, rows, buckets.depth, buckets.byte + 1, threads);
      }
    }
  }

  // Splits the buckets into two runs of about equal size, the second for a
  // helper thread. A bucket that holds most entries keeps all threads and
  // is split further down instead.
  void sortBucketsInParallel(const Buckets& buckets, unsigned threads) const {
    auto entriesBefore = [&](std::size_t b) {
      return buckets.end[b - 1] - buckets.end[0];
    };
    const std::size_t total = entriesBefore(257);
    const std::size_t half = total / 2;
    std::size_t cut = 1;  // buckets [1, cut) stay here, [cut, 257) go to the helper
    while (cut < 257 && entriesBefore(cut + 1) <= half) ++cut;
    if (cut < 257 && entriesBefore(cut + 1) - half < half - entriesBefore(cut)) ++cut;
    const std::size_t first = entriesBefore(cut);
    const std::size_t second = total - first;
    if (std::min(first, second) < total / 4) {
      for (std::size_t b = 1; b < 257; ++b) {
        bool dominant = buckets.end[b] - buckets.end[b - 1] > total / 2;
        sortBuckets(buckets, b, b + 1, dominant ? threads : 1);
      }
      return;
    }
    const unsigned helperThreads = threads / 2;
    std::thread helper;
    try {
      zundervik::SignalsBlockedForNewThreads signalsStayWithTheJob;
      helper = std::thread([&] { sortBuckets(buckets, cut, 257, helperThreads); });
    } catch (const std::system_error&) {
      sortBuckets(buckets, 1, 257, 1);  // no thread to be had: sort alone
      return;
    }
    sortBuckets(buckets, 1, cut, threads - helperThreads);
    helper.join();
  }

  // Sorts a few entries by integers only: the prefix, then the length as
  // far as it tells (a row that ends within the prefix is a prefix of every
  // longer row with the same prefix). Runs of longer rows that still tie
  // are sorted on from the next eight bytes: a few loads per row instead of
  // a byte comparison of two rows per step.
  void sortSmall(SortEntry* entries, std::size_t count, std::size_t depth) const {
    const std::size_t tailStart = depth + 8;
    auto shortLength = [&](const SortEntry& e) {
      return std::min(size(e), tailStart + 1);
    };
    // Rows that all share the prefix and go on past it (one left row's
    // matches, say) are ordered by their tails alone.
    const bool tieOnPrefix =
        std::all_of(entries, entries + count, [&](const SortEntry& e) {
          return e.prefix == entries[0].prefix && size(e) > tailStart;
        });
    if (tieOnPrefix) {
      sortFrom(entries, count, tailStart, 1);
      return;
    }
    std::sort(entries, entries + count, [&](const SortEntry& a, const SortEntry& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return shortLength(a) < shortLength(b);
    });
    for (std::size_t from = 0; from < count;) {
      std::size_t to = from + 1;
      while (to < count && entries[to].prefix == entries[from].prefix &&
             shortLength(entries[to]) == shortLength(entries[from])) {
        ++to;
      }
      if (to - from > 1 && size(entries[from]) > tailStart) {
        sortFrom(entries + from, to - from, tailStart, 1);
      }
      from = to;
    }
  }

  std::string_view text_;
};

// Compares row with head + tail by unsigned bytes, like memcmp.
int compareWithPair(std::string_view row, std::string_view head, std::string_view tail) {
  const std::size_t shared = std::min(row.size(), head.size());
  if (int order = std::string_view(row.data(), shared).compare(head.substr(0, shared)))
    return order;
  if (row.size() < head.size()) return -1;
  return row.substr(head.size()).compare(tail);
}

// Whole rows in order, each distinct one once. Sorted rows lie scattered
// in memory, so the rows a few places ahead are fetched early.
class SortedWholeRows {
 public:
  SortedWholeRows(std::string_view text, std::size_t lineFeeds, unsigned threads)
      : sorter_(text) {
    rows_.reserve(lineFeeds + 1);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t newline = text.find('\n', start);
      if (newline == std::string_view::npos) newline = text.size();
      if (newline > start) rows_.push_back(sorter_.entry(start, newline - start));
      start = newline + 1;
    }
    sorter_.sort(rows_.data(), rows_.size(), threads);
  }
  bool done() const { return next_ == rows_.size(); }
  std::string_view row() const { return sorter_.row(rows_[next_]); }
  void advance() {
    std::string_view current = row();
    do {
      ++next_;
      constexpr std::size_t kAhead = 8;
      if (next_ + kAhead < rows_.size())
        __builtin_prefetch(sorter_.row(rows_[next_ + kAhead]).data());
    } while (!done() && row() == current);
  }

 private:
  RowSorter sorter_;
  std::vector<SortEntry> rows_;
  std::size_t next_ = 0;
};

// The rows of sorted heads, each head with its sorted distinct tails.
class SortedHeadRows {
 public:
  SortedHeadRows(const std::vector<ResultRows::HeadRun>& runs,
                 const std::vector<std::vector<std::string_view>>& tails)
      : runs_(runs), tails_(tails) {
    skipEmptyRuns();
  }
  bool done() const { return run_ == runs_.size(); }
  std::string_view head() const { return runs_[run_].head; }
  std::string_view tail() const { return tails_[runs_[run_].tails][tail_]; }
  void advance() {
    ++tail_;
    skipEmptyRuns();
  }

 private:
  void skipEmptyRuns() {
    while (!done() && tail_ == tails_[runs_[run_].tails].size()) {
      ++run_;
      tail_ = 0;
    }
  }
  const std::vector<ResultRows::HeadRun>& runs_;
  const std::vector<std::vector<std::string_view>>& tails_;
  std::size_t run_ = 0;
  std::size_t tail_ = 0;
};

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

std::vector<NumberedLines::Sorted> NumberedLines::sorted(unsigned threads) const {
  RowSorter sorter(block_);
  std::vector<SortEntry> entries;
  entries.reserve(count_);
  for (std::string_view line : lines())
    entries.push_back(sorter.entry(line.data() - block_.data(), line.size()));
  sorter.sort(entries.data(), entries.size(), threads);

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

void ResultRows::takeTails(std::string text) {
  tailText_ = std::move(text);
  tails_ = terminatedLines(tailText_);
  groupOfTail_.clear();  // made by the first group
}

std::uint32_t ResultRows::addGroup() {
  groups_.emplace_back();
  return static_cast<std::uint32_t>(groups_.size() - 1);
}

void ResultRows::addToGroup(std::uint32_t group, std::uint32_t tail) {
  if (groupOfTail_.empty()) groupOfTail_.assign(tails_.size(), kNoGroup);
  groups_[group].push_back(tail);
  groupOfTail_[tail] = group;
}

void ResultRows::addHead(std::string_view head, std::uint32_t group) {
  heads_.add(head);
  groupOfHead_.push_back(group);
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

bool ResultRows::sortingHeadsPaysOff() const {
  std::size_t rows = 0;
  for (std::uint32_t group : groupOfHead_) rows += groups_[group].size();
  std::size_t groupedTails = 0;
  for (const std::vector<std::uint32_t>& group : groups_) groupedTails += group.size();
  return rows > heads_.size() + groupedTails;
}

void ResultRows::makeHeadsWhole() {
  if (!wholeRows_.empty() && wholeRows_.back() != '\n') {
    wholeRows_.push_back('\n');  // a taken text may lack its last line feed
    ++wholeLineFeeds_;
  }
  const std::vector<std::string_view> heads = heads_.lines();
  for (std::size_t h = 0; h < heads.size(); ++h) {
    for (std::uint32_t tail : groups_[groupOfHead_[h]]) {
      wholeRows_.append(heads[h]).append(tails_[tail]).push_back('\n');
      ++wholeLineFeeds_;
    }
  }
  freeStorage(heads_);
  freeStorage(groupOfHead_);
}

void ResultRows::sortTailsOfGroups(unsigned threads) {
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
  for (const NumberedLines::Sorted& line : grouped.sorted(threads)) {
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

bool ResultRows::sortHeadsAndTails(unsigned threads) {
  const std::vector<NumberedLines::Sorted> heads = heads_.sorted(threads);
  for (std::size_t i = 1; i < heads.size(); ++i) {
    if (heads[i].text != heads[i - 1].text &&
        heads[i].text.starts_with(heads[i - 1].text))
      return false;
  }
  sortTailsOfGroups(threads);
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

void ResultRows::writeSortedDistinct(OutputFile& output, unsigned threads) {
  if (heads_.size() > 0) {
    // Rows ordered by head, then by tail, are in byte order unless a head
    // is the start of another (an empty one, or one of a short left row).
    if (!sortingHeadsPaysOff() || !sortHeadsAndTails(threads)) makeHeadsWhole();
  }
  releaseTailsIfUnused();  // every row may be whole by now
  SortedWholeRows whole(wholeRows_, wholeLineFeeds_, threads);
  SortedHeadRows headed(headRuns_, sortedTails_);

  auto writeWhole = [&] {
    output.writeLine(whole.row());
    whole.advance();
  };
  auto writeHeaded = [&] {
    if (!headed.head().empty() || !headed.tail().empty()) {
      output.writeLine(headed.head(), headed.tail());
    }
    headed.advance();
  };
  while (!whole.done() && !headed.done()) {
    const int order = compareWithPair(whole.row(), headed.head(), headed.tail());
    if (order == 0) headed.advance();  // the same row twice
    if (order <= 0) {
      writeWhole();
    } else {
      writeHeaded();
    }
  }
  while (!whole.done()) writeWhole();
  while (!headed.done()) writeHeaded();
}

}  // namespace zundervik
