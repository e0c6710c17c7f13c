#include "row_sorter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "interrupt.h"
#include "memory_backing.h"
#include "on_threads.h"

namespace zundervik {
namespace {

// The first eight bytes of a row, big-endian, zero-padded (the prefix of
// a SortEntry at depth 0).
std::uint64_t firstBytes(const char* row, std::size_t length) {
  std::uint64_t word = 0;
  std::memcpy(&word, row, std::min<std::size_t>(length, 8));
  return __builtin_bswap64(word);
}

// The rows that part the text's rows by value: part p holds the rows r
// with splitter p - 1 < r <= splitter p, so that equal rows share a part
// and every row of a part comes before those of the parts after it.
class Splitters {
 public:
  // `rows`: sorted, each distinct one once.
  explicit Splitters(std::vector<std::string_view> rows) : rows_(std::move(rows)) {
    // Their prefixes, padded with the greatest to a power of two, for a
    // search without branches.
    std::size_t room = 1;
    while (room < rows_.size() + 1) room *= 2;
    prefixes_.assign(room, ~std::uint64_t{0});
    for (std::size_t i = 0; i < rows_.size(); ++i)
      prefixes_[i] = firstBytes(rows_[i].data(), rows_[i].size());
  }
  std::size_t parts() const { return rows_.size() + 1; }

  // The part of a row with first bytes `prefix`: how many splitters are
  // less than it. Mostly a comparison of prefixes a step; rows compared
  // only where a splitter shares the row's prefix.
  std::size_t partOf(std::uint64_t prefix, std::string_view row) const {
    std::size_t less = 0;  // splitters [0, less) have smaller prefixes
    for (std::size_t step = prefixes_.size() / 2; step > 0; step /= 2)
      less += prefixes_[less + step - 1] < prefix ? step : 0;
    less += prefixes_[less] < prefix ? 1 : 0;
    while (less < rows_.size() && prefixes_[less] == prefix && rows_[less] < row) ++less;
    return less;
  }

  // The bytes that every row of part p starts with: those its two
  // splitters share (a part at either end has only one: none).
  std::size_t sharedBytes(std::size_t p) const {
    if (p == 0 || p >= rows_.size()) return 0;
    const std::string_view a = rows_[p - 1];
    const std::string_view b = rows_[p];
    const std::size_t most = std::min(a.size(), b.size());
    std::size_t shared = 0;
    while (shared < most && a[shared] == b[shared]) ++shared;
    return shared;
  }

 private:
  std::vector<std::string_view> rows_;
  std::vector<std::uint64_t> prefixes_;
};

}  // namespace

RowSorter::Sorted RowSorter::sortLines(std::size_t lineFeeds, unsigned threads) const {
  // Parts pay off on one thread too (their entries start past the bytes
  // their rows share), once the rows are many; each part should be worth
  // a thread.
  if (lineFeeds < 2 * parallelRows_) return sortLinesAlone(lineFeeds, threads);
  return sortLinesInParts(static_cast<unsigned>(
      std::clamp<std::size_t>(lineFeeds / parallelRows_, 1, std::max(threads, 1u))));
}

RowSorter::Sorted RowSorter::sortLinesAlone(std::size_t lineFeeds,
                                            unsigned threads) const {
  Sorted sorted;
  const std::size_t room = lineFeeds + 1;
  sorted.entries.reset(new SortEntry[room]);  // left uninitialised: written once below
  adviseHugePages(sorted.entries.get(), room * sizeof(SortEntry));
  std::size_t start = 0;
  while (start < text_.size()) {
    std::size_t newline = text_.find('\n', start);
    if (newline == std::string_view::npos) newline = text_.size();
    if (newline > start) sorted.entries[sorted.count++] = entry(start, newline - start);
    start = newline + 1;
    if (sorted.count % kEntriesBetweenSignalChecks == 0) stopIfSignalled();
  }
  sort(sorted.entries.get(), sorted.count, threads);
  return sorted;
}

RowSorter::Sorted RowSorter::sortLinesInParts(unsigned threads) const {
  // Parts by value: several a thread, so that the threads that sort them
  // come out even when some parts take longer than others.
  const std::size_t wantedParts = std::size_t{8} * threads;
  // The splitters: evenly spaced rows of a sorted sample of the text's
  // rows, each distinct one once.
  constexpr std::size_t kSamplesPerPart = 16;
  std::vector<std::string_view> sample;
  const std::size_t samples = wantedParts * kSamplesPerPart;
  sample.reserve(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t at = (2 * i + 1) * text_.size() / (2 * samples);
    const std::size_t before =
        at == 0 ? std::string_view::npos : text_.rfind('\n', at - 1);
    const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
    std::size_t end = text_.find('\n', start);
    if (end == std::string_view::npos) end = text_.size();
    if (end > start) sample.push_back(text_.substr(start, end - start));
  }
  std::sort(sample.begin(), sample.end());
  std::vector<std::string_view> picked;
  for (std::size_t p = 1; p < wantedParts && !sample.empty(); ++p) {
    const std::string_view row = sample[p * sample.size() / wantedParts];
    if (picked.empty() || picked.back() != row) picked.push_back(row);
  }
  const Splitters splitters(std::move(picked));
  const std::size_t parts = splitters.parts();

  // Each thread takes the rows of one stretch of the text, cut at line
  // starts: it counts them by part, then makes their entries in the places
  // that the counts of all threads give them.
  std::vector<std::size_t> cut(threads + 1, text_.size());
  cut[0] = 0;
  for (unsigned t = 1; t < threads; ++t) {
    const std::size_t at = text_.size() / threads * t;
    const std::size_t newline = text_.find('\n', at == 0 ? 0 : at - 1);
    cut[t] = std::max(cut[t - 1],
                      newline == std::string_view::npos ? text_.size() : newline + 1);
  }
  // Each thread's counts of its rows by part, and then the next place of
  // each part for them: a row of its own, padded so that no two threads
  // write to one cache line (or to neighbouring ones) row by row.
  const std::size_t stride = parts + 16;
  std::vector<std::size_t> counts(std::size_t{threads} * stride, 0);
  auto forEachRow = [&](unsigned t, const auto& use) {
    std::size_t rows = 0;
    const char* const data = text_.data();
    for (std::size_t start = cut[t]; start < cut[t + 1];) {
      const void* found = std::memchr(data + start, '\n', cut[t + 1] - start);
      const std::size_t end =
          found == nullptr ? cut[t + 1] : static_cast<const char*>(found) - data;
      if (end > start) {
        const std::size_t length = end - start;
        const std::uint64_t prefix = wordAt(start, length, 0);
        use(start, length, prefix,
            splitters.partOf(prefix, std::string_view(data + start, length)));
        if (++rows % kEntriesBetweenSignalChecks == 0 && signalPending()) return;
      }
      start = end + 1;
    }
  };
  // Besides, the bytes that all rows share from their start (as
  // firstDifferingByte() finds them, up to 8): no part needs a pass on them.
  struct Shared {
    std::uint64_t differing = 0;
    std::size_t shortest = ~std::size_t{0};
  };
  std::vector<Shared> shared(threads);
  const std::uint64_t someRow = wordAt(0, std::min(text_.find('\n'), text_.size()), 0);
  onThreads(threads, [&](unsigned t) {
    std::size_t* count = &counts[t * stride];
    Shared mine;  // on the thread's stack: kept apart from the others'
    forEachRow(
        t, [&](std::size_t, std::size_t length, std::uint64_t prefix, std::size_t part) {
          ++count[part];
          mine.differing |= prefix ^ someRow;
          mine.shortest = std::min(mine.shortest, length);
        });
    shared[t] = mine;
  });
  stopIfSignalled();
  Shared all;
  for (const Shared& one : shared) {
    all.differing |= one.differing;
    all.shortest = std::min(all.shortest, one.shortest);
  }
  const std::size_t sharedByAll =
      std::min({all.differing == 0 ? std::size_t{8}
                                   : std::size_t(__builtin_clzll(all.differing) / 8),
                all.shortest, std::size_t{8}});
  // The entries of a part start their prefix past the bytes its rows share.
  std::vector<std::size_t> depth(parts);
  for (std::size_t p = 0; p < parts; ++p)
    depth[p] = std::max(sharedByAll, splitters.sharedBytes(p));

  // Part p takes [first[p], first[p + 1]); within it, thread t's rows
  // come after those of the threads before it.
  std::vector<std::size_t> first(parts + 1, 0);
  std::size_t total = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    first[p] = total;
    for (unsigned t = 0; t < threads; ++t) {
      const std::size_t rows = counts[t * stride + p];
      counts[t * stride + p] = total;
      total += rows;
    }
  }
  first[parts] = total;
  Sorted sorted;
  sorted.count = total;
  sorted.entries.reset(
      new SortEntry[std::max<std::size_t>(total, 1)]);  // written once below
  adviseHugePages(sorted.entries.get(), total * sizeof(SortEntry));
  SortEntry* const entries = sorted.entries.get();
  onThreads(threads, [&](unsigned t) {
    std::size_t* next = &counts[t * stride];
    forEachRow(t, [&](std::size_t start, std::size_t length, std::uint64_t prefix,
                      std::size_t part) {
      const std::size_t from = depth[part];
      entries[next[part]++] = {from == 0 ? prefix : wordAt(start, length, from),
                               static_cast<std::uint64_t>(start) << 24 |
                                   std::min<std::uint64_t>(length, kLongRow)};
    });
  });
  stopIfSignalled();

  // The largest parts first, so that the last ones to start are small. A
  // part that holds more than a thread's share (one value many times, say)
  // is sorted on all threads, before the others.
  std::vector<std::size_t> order(parts);
  for (std::size_t p = 0; p < parts; ++p) order[p] = p;
  auto rowsOf = [&first](std::size_t p) { return first[p + 1] - first[p]; };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rowsOf(a) > rowsOf(b); });
  std::size_t large = 0;
  for (; large < parts && rowsOf(order[large]) > total / threads; ++large) {
    const std::size_t p = order[large];
    sortByPrefix(entries + first[p], rowsOf(p), depth[p], 0, threads);
  }
  std::atomic<std::size_t> taken{large};
  onThreads(threads, [&](unsigned) {
    for (std::size_t i = taken++; i < parts; i = taken++) {
      if (signalPending()) return;
      const std::size_t p = order[i];
      if (rowsOf(p) > 1) sortByPrefix(entries + first[p], rowsOf(p), depth[p], 0, 1);
    }
  });
  stopIfSignalled();
  return sorted;
}

void RowSorter::sort(SortEntry* entries, std::size_t count, unsigned threads) const {
  sortByPrefix(entries, count, 0, 0, threads);
  stopIfSignalled();
}

void RowSorter::sortFrom(SortEntry* entries, std::size_t count, std::size_t depth,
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
    // Each load may miss the cache: many rows tied on their first bytes
    // take a while.
    if (i % kEntriesBetweenSignalChecks == 0 && signalPending()) return;
    if (i + kAhead < count)
      __builtin_prefetch(text_.data() + offset(entries[i + kAhead]) + depth);
    entries[i].prefix = loadPrefix(entries[i], depth);
  }
  sortByPrefix(entries, count, depth, 0, threads);
}

std::string_view RowSorter::tail(const SortEntry& e, std::size_t depth) const {
  std::string_view text = row(e);
  return text.substr(std::min(text.size(), depth));
}

std::uint64_t RowSorter::wordAt(std::size_t offset, std::size_t length,
                                std::size_t depth) const {
  if (length <= depth) return 0;
  const std::size_t bytes = std::min<std::size_t>(8, length - depth);
  const std::size_t at = offset + depth;
  std::uint64_t word = 0;
  if (at + 8 <= text_.size()) {  // the usual case: one load, the rest masked off
    std::memcpy(&word, text_.data() + at, 8);
    word = __builtin_bswap64(word);
    return bytes == 8 ? word : word & ~std::uint64_t{0} << (64 - 8 * bytes);
  }
  std::memcpy(&word, text_.data() + at, bytes);
  return __builtin_bswap64(word);
}

std::uint64_t RowSorter::loadPrefix(const SortEntry& e, std::size_t depth) const {
  std::string_view text = row(e);
  std::uint64_t word = 0;
  if (text.size() > depth) {
    std::memcpy(&word, text.data() + depth,
                std::min<std::size_t>(8, text.size() - depth));
  }
  return __builtin_bswap64(word);
}

void RowSorter::sortByPrefix(SortEntry* entries, std::size_t count, std::size_t depth,
                             int byte, unsigned threads) const {
  constexpr std::size_t kSmall = 256;
  if (count < kSmall) {
    sortSmall(entries, count, depth);
    return;
  }
  // The helper threads cannot throw to the job's thread: every thread
  // leaves its part as it is once a signal came, and sort() throws.
  if (signalPending()) return;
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
  // A cycle can take in most entries, so the signal is looked for in it.
  std::size_t untilCheck = kEntriesBetweenSignalChecks;
  for (std::size_t b = 0; b < 257; ++b) {
    while (next[b] < end[b]) {
      SortEntry entry = entries[next[b]];
      for (std::size_t k = bucketOf(entry); k != b; k = bucketOf(entry)) {
        std::swap(entry, entries[next[k]++]);
        if (--untilCheck == 0) {
          untilCheck = kEntriesBetweenSignalChecks;
          if (signalPending()) {
            entries[next[b]] = entry;  // the entries stay a permutation
            return;
          }
        }
      }
      entries[next[b]++] = entry;
    }
  }
  // Bucket 0 holds equal rows; the others are sorted one byte further on.
  Buckets buckets{entries, end, depth, byte};
  if (threads > 1 && count >= parallelRows_) {
    sortBucketsInParallel(buckets, threads);
  } else {
    sortBuckets(buckets, 1, 257, 1);
  }
}

int RowSorter::firstDifferingByte(const SortEntry* entries, std::size_t count,
                                  std::size_t depth, int byte) const {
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

void RowSorter::sortBuckets(const Buckets& buckets, std::size_t first, std::size_t last,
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

void RowSorter::sortBucketsInParallel(const Buckets& buckets, unsigned threads) const {
  auto entriesBefore = [&](std::size_t b) { return buckets.end[b - 1] - buckets.end[0]; };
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
  } catch (const std::bad_alloc&) {
    // No room for a thread's state: likewise. (Thrown on from a sort
    // nested in another's, it would end the process: the outer helper
    // would be destroyed unjoined, or the exception would leave a helper.)
    sortBuckets(buckets, 1, 257, 1);
    return;
  }
  sortBuckets(buckets, 1, cut, threads - helperThreads);
  helper.join();
}

void RowSorter::sortSmall(SortEntry* entries, std::size_t count,
                          std::size_t depth) const {
  const std::size_t tailStart = depth + 8;
  auto shortLength = [&](const SortEntry& e) { return std::min(size(e), tailStart + 1); };
  // Rows that all share the prefix and go on past it (one left row's
  // matches, say) are ordered by their tails alone.
  const bool tieOnPrefix = std::all_of(entries, entries + count, [&](const SortEntry& e) {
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

int compareWithPair(std::string_view row, std::string_view head, std::string_view tail) {
  const std::size_t shared = std::min(row.size(), head.size());
  if (int order = std::string_view(row.data(), shared).compare(head.substr(0, shared)))
    return order;
  if (row.size() < head.size()) return -1;
  return row.substr(head.size()).compare(tail);
}

int compareParts(std::string_view aHead, std::string_view aTail, std::string_view bHead,
                 std::string_view bTail) {
  if (aTail.empty()) return compareWithPair(aHead, bHead, bTail);
  if (bTail.empty()) return -compareWithPair(bHead, aHead, aTail);
  // Both in two parts: compare the shorter head's length first.
  if (aHead.size() > bHead.size()) return -compareParts(bHead, bTail, aHead, aTail);
  const std::string_view bFirst = bHead.substr(0, aHead.size());
  if (int order = aHead.compare(bFirst)) return order;
  // a's tail now meets the rest of b's head, then b's tail.
  return compareWithPair(aTail, bHead.substr(aHead.size()), bTail);
}

// ---- Cursors ----

SortedWholeRows::SortedWholeRows(std::string_view text, std::size_t lineFeeds,
                                 const Limits& limits)
    : sorter_(text, limits.parallelSortRows),
      sorted_(sorter_.sortLines(lineFeeds, limits.sortThreads)),
      threads_(limits.sortThreads),
      parallelRows_(limits.parallelSortRows) {}

void SortedWholeRows::advance() {
  // Sorted rows lie scattered in memory, so the rows a few places ahead
  // are fetched early.
  const std::string_view current = head();
  do {
    ++next_;
    constexpr std::size_t kAhead = 8;
    if (next_ + kAhead < sorted_.count)
      __builtin_prefetch(sorter_.row(sorted_.entries[next_ + kAhead]).data());
  } while (!done() && head() == current);
}

bool SortedWholeRows::writesInParallel() const {
  return threads_ > 1 && sorted_.count - next_ >= 2 * parallelRows_;
}

void SortedWholeRows::fillBlock(std::size_t from, std::size_t to,
                                std::string& block) const {
  const SortEntry* const rows = sorted_.entries.get();
  std::string_view previous =
      from > next_ ? sorter_.row(rows[from - 1]) : std::string_view();
  bool first = from == next_;
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = from; i < to; ++i) {
    if (i + kAhead < to) __builtin_prefetch(sorter_.row(rows[i + kAhead]).data());
    const std::string_view row = sorter_.row(rows[i]);
    if (first || row != previous) {
      block.append(row);
      block.push_back('\n');
    }
    first = false;
    previous = row;
  }
}

void SortedWholeRows::writeInBlocks(const std::function<void(std::string_view)>& write) {
  const std::size_t rows = sorted_.count - next_;
  if (rows == 0) return;
  // Blocks of rows, each about kBlockBytes of text by the rows' mean size.
  const std::size_t textBytes = std::max<std::size_t>(sorter_.textSize(), 1);
  const unsigned fillers = writesInParallel() ? threads_ : 0;
  // Four blocks a thread may wait at once, so that a thread seldom waits
  // for its turn; together they hold no more than a 16th of the text and
  // kMostWaitingBytes.
  const std::size_t slots = std::size_t{4} * std::max(fillers, 1u);
  const std::size_t blockBytes = std::clamp<std::size_t>(
      std::min(textBytes / 16, kMostWaitingBytes) / slots, kSmallestBlock, kBlockBytes);
  const std::size_t rowsPerBlock = std::max<std::size_t>(
      1, static_cast<std::size_t>(static_cast<double>(blockBytes) /
                                  static_cast<double>(textBytes) *
                                  static_cast<double>(sorted_.count)));
  const std::size_t blocks = (rows + rowsPerBlock - 1) / rowsPerBlock;
  const std::size_t start = next_;
  auto rowsOf = [&](std::size_t b) {
    return std::pair{start + b * rowsPerBlock,
                     std::min(start + (b + 1) * rowsPerBlock, sorted_.count)};
  };
  std::vector<std::thread> helpers;
  // Each on cache lines of its own: a thread that fills one changes its
  // string's size row by row.
  struct alignas(128) Slot {
    std::string bytes;
    std::size_t block = 0;
    bool ready = false;
  };
  // Their room is taken here: taken on the threads that fill them, it
  // would come from an allocator arena of each, and stay there.
  std::vector<Slot> slot(slots);
  for (Slot& s : slot) s.bytes.reserve(blockBytes + blockBytes / 4);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t written = 0;  // blocks handed to `write`
  bool stop = false;
  std::exception_ptr failed;  // the first exception of a helper
  std::atomic<std::size_t> taken{0};
  auto fill = [&] {
    try {
      for (std::size_t b = taken++; b < blocks; b = taken++) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return stop || b < written + slots; });
          if (stop) return;
        }
        Slot& s = slot[b % slots];  // its block before was written: it is free
        s.bytes.clear();
        const auto [from, to] = rowsOf(b);
        if (!signalPending()) fillBlock(from, to, s.bytes);  // a long row may grow it
        std::lock_guard<std::mutex> lock(mutex);
        if (signalPending()) stop = true;
        s.block = b;
        s.ready = true;
        changed.notify_all();
      }
    } catch (...) {
      // Handed to the writing thread, which throws it once all are back.
      std::lock_guard<std::mutex> lock(mutex);
      if (!failed) failed = std::current_exception();
      stop = true;
      changed.notify_all();
    }
  };
  helpers.reserve(fillers);  // so that only a thread's start can fail below
  {
    SignalsBlockedForNewThreads signalsStayWithTheJob;
    try {
      for (unsigned t = 0; t < fillers; ++t) helpers.emplace_back(fill);
    } catch (const std::system_error&) {
      // Fewer helpers, or none: then this thread fills the blocks itself.
    } catch (const std::bad_alloc&) {
    }
  }
  auto stopHelpers = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      changed.notify_all();
    }
    for (std::thread& helper : helpers) helper.join();
  };
  try {
    for (std::size_t b = 0; b < blocks; ++b) {
      Slot& s = slot[b % slots];
      if (helpers.empty()) {  // alone: fill each block here
        s.bytes.clear();
        const auto [from, to] = rowsOf(b);
        fillBlock(from, to, s.bytes);
        stopIfSignalled();
      } else {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || (s.ready && s.block == b); });
        if (stop) break;
      }
      write(s.bytes);
      std::lock_guard<std::mutex> lock(mutex);
      s.ready = false;
      written = b + 1;
      changed.notify_all();
    }
  } catch (...) {
    stopHelpers();
    throw;
  }
  stopHelpers();
  if (failed) std::rethrow_exception(failed);
  next_ = sorted_.count;
  stopIfSignalled();
}

SortedHeadRows::SortedHeadRows(const std::vector<HeadRun>& runs,
                               const std::vector<std::vector<std::string_view>>& tails)
    : runs_(runs), tails_(tails) {
  skipEmptyRuns();
}

void SortedHeadRows::advance() {
  ++tail_;
  skipEmptyRuns();
}

void SortedHeadRows::skipEmptyRuns() {
  while (!done() && tail_ == tails_[runs_[run_].tails].size()) {
    ++run_;
    tail_ = 0;
  }
}

// ---- Merge ----

namespace {

int compareRows(const RowCursor* a, const RowCursor* b) {
  return compareParts(a->head(), a->tail(), b->head(), b->tail());
}

// The order of std::make_heap and its kin, which keep the greatest on top:
// here the cursor with the least row.
bool laterRow(const RowCursor* a, const RowCursor* b) { return compareRows(b, a) < 0; }

// mergeDistinct of two cursors: one comparison a row.
void mergeTwoDistinct(
    RowCursor& a, RowCursor& b,
    const std::function<void(std::string_view, std::string_view)>& emit) {
  while (!a.done() && !b.done()) {
    const int order = compareRows(&a, &b);
    RowCursor& first = order <= 0 ? a : b;
    if (order == 0) b.advance();  // the same row: given once
    if (!first.head().empty() || !first.tail().empty()) emit(first.head(), first.tail());
    first.advance();
  }
  drainDistinct(a.done() ? b : a, emit);
}

}  // namespace

void mergeDistinct(const std::vector<RowCursor*>& cursors,
                   const std::function<void(std::string_view, std::string_view)>& emit) {
  // A heap of the cursors by their rows: a row costs a few comparisons
  // however many runs are merged, where a scan of them all costs two per run.
  std::vector<RowCursor*> heap;
  for (RowCursor* cursor : cursors) {
    if (!cursor->done()) heap.push_back(cursor);
  }
  std::make_heap(heap.begin(), heap.end(), laterRow);
  auto takeLeast = [&heap] {
    std::pop_heap(heap.begin(), heap.end(), laterRow);
    RowCursor* least = heap.back();
    heap.pop_back();
    return least;
  };
  auto putBack = [&heap](RowCursor* cursor) {
    if (cursor->done()) return;
    heap.push_back(cursor);
    std::push_heap(heap.begin(), heap.end(), laterRow);
  };
  while (heap.size() > 2) {
    RowCursor* first = takeLeast();
    // The others at that same row step past it, so that it is given once.
    while (!heap.empty() && compareRows(heap.front(), first) == 0) {
      RowCursor* same = takeLeast();
      same->advance();
      putBack(same);
    }
    if (!first->head().empty() || !first->tail().empty())
      emit(first->head(), first->tail());
    first->advance();
    putBack(first);
  }
  if (heap.size() == 2) {
    mergeTwoDistinct(*heap[0], *heap[1], emit);
  } else if (heap.size() == 1) {
    drainDistinct(*heap.front(), emit);
  }
}

}  // namespace zundervik
