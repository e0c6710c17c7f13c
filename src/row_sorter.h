// Sorting rows of text ascending by unsigned bytes, and walking sorted
// rows: cursors over sorted rows, and a merge of such cursors that gives
// each distinct row once.
#ifndef ZUNDERVIK_ROW_SORTER_H_
#define ZUNDERVIK_ROW_SORTER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "job_limits.h"

namespace zundervik {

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

  // `parallelRows`: below this many entries a second thread costs more
  // than it saves.
  explicit RowSorter(std::string_view text,
                     std::size_t parallelRows = Limits{}.parallelSortRows)
      : text_(text), parallelRows_(parallelRows) {}

  // The entry of the row at `offset`, with its first eight bytes loaded.
  SortEntry entry(std::size_t offset, std::size_t length) const {
    SortEntry e{0, static_cast<std::uint64_t>(offset) << 24 |
                       std::min<std::uint64_t>(length, kLongRow)};
    e.prefix = loadPrefix(e, 0);
    return e;
  }

  // Sorts entries made by entry(), on up to `threads` threads. A signal
  // that stops the job stops every thread of the sort within a pass over
  // at most kEntriesBetweenSignalChecks entries; then Interrupted is thrown
  // here, on the calling thread, and the entries are left in some order.
  void sort(SortEntry* entries, std::size_t count, unsigned threads) const;

  static constexpr std::size_t kEntriesBetweenSignalChecks = std::size_t{1} << 16;

  // The entries of the text's non-empty rows (lines ended by a line feed
  // or by the end of the text; `lineFeeds` of them at most, one more),
  // sorted on up to `threads` threads. Many rows (2 * parallelRows at
  // least) are cut at a sample of them into parts by value, eight a thread;
  // each thread makes the entries of one stretch of the text in their
  // parts' places, and the parts are sorted side by side, each from past
  // the bytes its rows share: every thread does about as much, and on one
  // thread too the parts take less than the rows sorted as one. A signal
  // stops it as sort() does.
  struct Sorted {
    std::unique_ptr<SortEntry[]> entries;
    std::size_t count = 0;
  };
  Sorted sortLines(std::size_t lineFeeds, unsigned threads) const;

  static std::size_t offset(const SortEntry& e) { return e.place >> 24; }
  std::string_view row(const SortEntry& e) const {
    return text_.substr(offset(e), size(e));
  }
  std::size_t textSize() const { return text_.size(); }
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
                unsigned threads) const;

  std::string_view tail(const SortEntry& e, std::size_t depth) const;

  Sorted sortLinesAlone(std::size_t lineFeeds, unsigned threads) const;
  Sorted sortLinesInParts(unsigned threads) const;

  std::uint64_t loadPrefix(const SortEntry& e, std::size_t depth) const;
  // Bytes [depth, depth + 8) of the row at `offset`, as loadPrefix() has
  // them.
  std::uint64_t wordAt(std::size_t offset, std::size_t length, std::size_t depth) const;

  // In-place most-significant-byte radix sort on byte `byte` of the prefix
  // (entries agree on the bytes before it).
  void sortByPrefix(SortEntry* entries, std::size_t count, std::size_t depth, int byte,
                    unsigned threads) const;

  // The first prefix byte from `byte` on where the entries differ or one
  // of them ends (8 if none): bytes that all of them have and share need
  // no pass of their own.
  int firstDifferingByte(const SortEntry* entries, std::size_t count, std::size_t depth,
                         int byte) const;

  // Entries partitioned on one byte: bucket b holds [end[b - 1], end[b]).
  struct Buckets {
    SortEntry* entries;
    const std::size_t* end;
    std::size_t depth;
    int byte;
  };

  void sortBuckets(const Buckets& buckets, std::size_t first, std::size_t last,
                   unsigned threads) const;

  // Splits the buckets into two runs of about equal size, the second for a
  // helper thread. A bucket that holds most entries keeps all threads and
  // is split further down instead.
  void sortBucketsInParallel(const Buckets& buckets, unsigned threads) const;

  // Sorts a few entries by integers only: the prefix, then the length as
  // far as it tells (a row that ends within the prefix is a prefix of every
  // longer row with the same prefix). Runs of longer rows that still tie
  // are sorted on from the next eight bytes: a few loads per row instead of
  // a byte comparison of two rows per step.
  void sortSmall(SortEntry* entries, std::size_t count, std::size_t depth) const;

  std::string_view text_;
  std::size_t parallelRows_;
};

// Compares row with head + tail by unsigned bytes, like memcmp.
int compareWithPair(std::string_view row, std::string_view head, std::string_view tail);
// Compares a.head + a.tail with b.head + b.tail by unsigned bytes.
int compareParts(std::string_view aHead, std::string_view aTail, std::string_view bHead,
                 std::string_view bTail);

// Distinct rows in ascending order, each given as a head and a tail (a
// whole row: an empty tail).
class RowCursor {
 public:
  virtual ~RowCursor() = default;
  virtual bool done() const = 0;
  virtual std::string_view head() const = 0;
  virtual std::string_view tail() const = 0;
  virtual void advance() = 0;
};

// The rows of one text, one a line, sorted; each distinct one once, empty
// lines left out.
class SortedWholeRows final : public RowCursor {
 public:
  SortedWholeRows(std::string_view text, std::size_t lineFeeds, const Limits& limits);
  bool done() const override { return next_ == sorted_.count; }
  std::string_view head() const override { return sorter_.row(sorted_.entries[next_]); }
  std::string_view tail() const override { return {}; }
  void advance() override;

  // Whether writeInBlocks() would share the work between threads: enough
  // rows are left and more than one thread may be used.
  bool writesInParallel() const;
  // Calls `write` with the distinct rows left, each followed by a line
  // feed, in order, in blocks. When writesInParallel(), the blocks are
  // filled on up to limits.sortThreads threads while the calling thread
  // hands them to `write`, in order, as each is ready; at most four a
  // thread wait at once. A block holds about kBlockBytes of rows (a long
  // row: more), less where that is needed for the blocks waiting at once to
  // hold no more than a 16th of the text and kMostWaitingBytes, but
  // kSmallestBlock at least. Few large blocks keep the threads from
  // waiting for each other's turn. A signal stops it within a block; then
  // Interrupted is thrown. An exception from `write`, or from a helper
  // (no room for a block, say), stops the threads and goes on to the caller
  // once they are all back. The cursor is used up.
  void writeInBlocks(const std::function<void(std::string_view)>& write);
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMostWaitingBytes = std::size_t{16} << 20;
  static constexpr std::size_t kSmallestBlock = std::size_t{1} << 12;

 private:
  // Appends the distinct rows of entries [from, to) to `block`, leaving
  // out those equal to the row before `from`.
  void fillBlock(std::size_t from, std::size_t to, std::string& block) const;

  RowSorter sorter_;
  RowSorter::Sorted sorted_;
  std::size_t next_ = 0;
  unsigned threads_;
  std::size_t parallelRows_;
};

// A distinct head, in order, and where the sorted distinct tails of its
// rows are.
struct HeadRun {
  std::string_view head;
  std::uint32_t tails;  // index into the sorted tails of the groups
};

// The rows of sorted heads, each head with its sorted distinct tails.
class SortedHeadRows final : public RowCursor {
 public:
  SortedHeadRows(const std::vector<HeadRun>& runs,
                 const std::vector<std::vector<std::string_view>>& tails);
  bool done() const override { return run_ == runs_.size(); }
  std::string_view head() const override { return runs_[run_].head; }
  std::string_view tail() const override { return tails_[runs_[run_].tails][tail_]; }
  void advance() override;

 private:
  void skipEmptyRuns();
  const std::vector<HeadRun>& runs_;
  const std::vector<std::vector<std::string_view>>& tails_;
  std::size_t run_ = 0;
  std::size_t tail_ = 0;
};

// Walks the cursors' rows together in ascending order and calls `emit`
// with each distinct non-empty row once (as head and tail). The cursors
// are used up.
void mergeDistinct(const std::vector<RowCursor*>& cursors,
                   const std::function<void(std::string_view, std::string_view)>& emit);

// mergeDistinct of a single cursor, called on its own type so that the
// per-row calls are direct (the usual case: all rows of a section come
// from one cursor).
template <typename Cursor, typename Emit>
void drainDistinct(Cursor& cursor, const Emit& emit) {
  for (; !cursor.done(); cursor.advance()) {
    if (!cursor.head().empty() || !cursor.tail().empty())
      emit(cursor.head(), cursor.tail());
  }
}

}  // namespace zundervik

#endif  // ZUNDERVIK_ROW_SORTER_H_
