// The rows of a job's result, held compactly until the result section is
// written sorted and distinct.
#ifndef ZUNDERVIK_RESULT_ROWS_H_
#define ZUNDERVIK_RESULT_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job_limits.h"
#include "row_sorter.h"

namespace zundervik {

class OutputFile;

// Lines of text in one block, numbered 0, 1, ... in the order they are
// added. Each line is stored as its number (4 bytes), its text and a line
// feed, so that a line found in any order still tells its number.
class NumberedLines {
 public:
  // Adds a line (text without a line feed); returns its number.
  std::uint32_t add(std::string_view line);
  std::uint32_t size() const { return count_; }
  void reserve(std::size_t bytes, std::size_t lines);
  // The lines in number order (views into this object).
  std::vector<std::string_view> lines() const;

  struct Sorted {
    std::string_view text;  // a view into this object
    std::uint32_t number;
  };
  // The lines ascending by unsigned bytes (equal ones next to each other),
  // sorted on up to `threads` threads.
  std::vector<Sorted> sorted(const Limits& limits) const;

 private:
  std::string block_;
  std::uint32_t count_ = 0;
};

// A join's result rows. A left row with many matches is kept once, as a
// head: the part that all its merged rows start with, together with the
// group of right rows (tails) it matched; its rows are head + each tail.
// The groups partition the right rows by their common-column values, so
// many left rows share each. A million rows made of ten thousand left and
// ten thousand right rows are then held in about the space of those, and
// sorting them needs only the order of the heads and of the tails. Other
// rows come whole, as a text of lines.
class ResultRows {
 public:
  static constexpr std::uint32_t kNoGroup = 0xFFFFFFFFu;

  // Takes over the right input's text; its lines ended by a line feed
  // become the tails 0, 1, ... in file order (cut on `cut.threads`).
  void takeTails(std::string text, const IndexBuild& cut = {});
  // The tails in number order; valid as long as this object.
  const std::vector<std::string_view>& tails() const { return tails_; }

  // The group that holds the tail, or kNoGroup.
  std::uint32_t groupOf(std::uint32_t tail) const {
    return groupOfTail_.empty() ? kNoGroup : groupOfTail_[tail];
  }
  // Starts a new, empty group; returns its number.
  std::uint32_t addGroup();
  // Puts a tail that is in no group yet into the group.
  void addToGroup(std::uint32_t group, std::uint32_t tail);
  // Adds the rows head + t for every tail t of the group.
  void addHead(std::string_view head, std::uint32_t group);

  // The bytes of all the rows held (each with its line feed), duplicates
  // included: what writeSortedDistinct() writes at most.
  std::uint64_t rowBytes() const;

  // Frees the tails when no head uses them.
  void releaseTailsIfUnused();
  // What the heads and their groups take, up to and through their sort.
  std::size_t heldBytes() const { return heldBytes_; }
  // What the rows held take in memory: the right rows kept for the heads'
  // groups, with their views, and what heldBytes() counts.
  std::uint64_t memoryBytes() const {
    return tailText_.capacity() + tails_.capacity() * sizeof(std::string_view) +
           heldBytes_;
  }
  // Readies the heads for writeSortedDistinct(): sorted, with the tails of
  // their groups, when that gives byte order and pays off. Otherwise their
  // rows are to be made whole; returns what those take in memory, with
  // their sort entries (0: nothing to make whole).
  std::size_t prepareHeads(const Limits& limits);
  // Writes the rows of every head, whole, one a line, to `file`, and drops
  // the heads.
  void writeHeadsWhole(OutputFile& file);

  // Takes over a text of whole rows, one per line (the last one may lack
  // its line feed); `lineFeeds` is the number of line feeds in it. Rows
  // given whole and rows of heads may repeat each other.
  void takeWholeRows(std::string text, std::size_t lineFeeds);

  // Writes every distinct non-empty row once, ascending by unsigned bytes,
  // each followed by a line feed: these rows and those of the `more`
  // cursors (sorted runs on disk). Sorts on up to limits.sortThreads
  // threads. The rows are used up. The bytes written count as progress.
  void writeSortedDistinct(OutputFile& output, const Limits& limits,
                           const std::vector<RowCursor*>& more = {});

 private:
  // Whether sorting heads and tails costs less than sorting the rows.
  bool sortingHeadsPaysOff() const;
  // Turns the rows of every head into whole rows.
  void makeHeadsWhole();
  // Calls row(head, tail) for each row of every head, head by head.
  template <typename Row>
  void forEachRowOfHeads(const Row& row) const;
  // Frees the heads (their groups stay).
  void dropHeads();
  // Sorts the heads and the tails of each group; false (nothing done) when
  // a head is the start of another, so that the order of the heads does
  // not decide the order of their rows.
  bool sortHeadsAndTails(const Limits& limits);
  // Fills sortedTails_: each group's distinct tails in order.
  void sortTailsOfGroups(const Limits& limits);
  // Adds the distinct tails of all the groups, in order, to sortedTails_;
  // returns their place there.
  std::uint32_t mergeTailsOfGroups(std::vector<std::uint32_t> groups);

  NumberedLines heads_;
  std::vector<std::uint32_t> groupOfHead_;
  std::vector<std::vector<std::uint32_t>> groups_;  // tails in file order
  // The heads of each group: how many, and their bytes.
  struct HeadsOfGroup {
    std::uint64_t count, bytes;
  };
  std::vector<HeadsOfGroup> headsOfGroup_;
  std::string tailText_;
  std::vector<std::string_view> tails_;
  std::vector<std::uint32_t> groupOfTail_;
  std::string wholeRows_;  // rows separated by line feeds
  std::size_t wholeLineFeeds_ = 0;

  // Made by sortHeadsAndTails().
  std::vector<HeadRun> headRuns_;
  std::vector<std::vector<std::string_view>> sortedTails_;
  bool headsPrepared_ = false;
  bool headsSorted_ = false;
  std::size_t heldBytes_ = 0;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_RESULT_ROWS_H_
