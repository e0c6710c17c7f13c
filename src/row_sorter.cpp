#include "row_sorter.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "interrupt.h"
#include "memory_backing.h"

namespace zundervik {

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
    : sorter_(text, limits.parallelSortRows) {
  reserveOnHugePages(rows_, lineFeeds + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) newline = text.size();
    if (newline > start) rows_.push_back(sorter_.entry(start, newline - start));
    start = newline + 1;
    if (rows_.size() % RowSorter::kEntriesBetweenSignalChecks == 0) stopIfSignalled();
  }
  sorter_.sort(rows_.data(), rows_.size(), limits.sortThreads);
}

void SortedWholeRows::advance() {
  // Sorted rows lie scattered in memory, so the rows a few places ahead
  // are fetched early.
  const std::string_view current = head();
  do {
    ++next_;
    constexpr std::size_t kAhead = 8;
    if (next_ + kAhead < rows_.size())
      __builtin_prefetch(sorter_.row(rows_[next_ + kAhead]).data());
  } while (!done() && head() == current);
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
