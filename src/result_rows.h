// The rows of a job's result, held compactly until the result section is
// written sorted and distinct.
#ifndef ZUNDERVIK_RESULT_ROWS_H_
#define ZUNDERVIK_RESULT_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  bool empty() const { return count_ == 0; }
  void reserve(std::size_t bytes, std::size_t lines);
  // The lines in number order (views into this object).
  std::vector<std::string_view> lines() const;

  // Sorts the lines, ascending by unsigned bytes, on up to `threads`
  // threads. Sets (*rankOf)[n] to the place of line n among the distinct
  // lines and returns the distinct lines in that order (views into this
  // object).
  std::vector<std::string_view> rank(std::vector<std::uint32_t>* rankOf,
                                     unsigned threads) const;

 private:
  std::string block_;
  std::uint32_t count_ = 0;
};

// A join's result rows, most of them as pairs of a head and a tail: the
// row's text is head + tail. A head is what every merge of one left row
// starts with; a tail is a row of the right input. A million rows made of
// ten thousand left and ten thousand right rows take eight bytes each,
// and sorting them needs only the order of the heads and of the tails.
// Rows that are not made that way are kept whole.
class ResultRows {
 public:
  // Takes over the right input's text; its lines ended by a line feed
  // become the tails 0, 1, ... in file order.
  void takeTails(std::string text);
  // The tails in number order; valid as long as this object.
  const std::vector<std::string_view>& tails() const { return tails_; }
  // Adds a head; returns its number for addRow().
  std::uint32_t addHead(std::string_view head) { return heads_.add(head); }
  // Adds the row head + tail.
  void addRow(std::uint32_t head, std::uint32_t tail) {
    pairs_.push_back(std::uint64_t{head} << 32 | tail);
  }
  // Adds the row head + tail, kept as one text.
  void addWholeRow(std::string_view head, std::string_view tail = {});
  // Takes over a text of whole rows, one per line (the last one may lack
  // its line feed); `lineFeeds` is the number of line feeds in it.
  void takeWholeRows(std::string text, std::size_t lineFeeds);

  // Writes every distinct non-empty row once, ascending by unsigned bytes,
  // each followed by a line feed. Sorts on up to `threads` threads. The
  // rows are used up.
  void writeSortedDistinct(OutputFile& output, unsigned threads);

 private:
  // Turns every pair into a whole row.
  void makePairsWhole();

  NumberedLines heads_;
  std::string tailText_;
  std::vector<std::string_view> tails_;
  std::vector<std::uint64_t> pairs_;  // head << 32 | tail
  std::string wholeRows_;             // rows separated by line feeds
  std::size_t wholeLineFeeds_ = 0;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_RESULT_ROWS_H_
