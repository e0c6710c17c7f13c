// Which listed items of an explained step name which: the listed row of a
// row number, the first listed match of a left or right row, the match
// that made a row of the step's result, the listed miss of a row. The
// views use it to link (HTML) or point (Markdown, terminal) from one list
// to another, and to say "not listed" where a list was cut.
#ifndef ZUNDERVIK_EXPLAIN_LINKS_H_
#define ZUNDERVIK_EXPLAIN_LINKS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "explain_report.h"

namespace zundervik {

class StepLinks {
 public:
  explicit StepLinks(const ExplainStep& step);

  // The listed row of that number, or nullptr.
  const ExplainRow* leftRow(std::uint64_t number) const { return find(left_, number); }
  const ExplainRow* rightRow(std::uint64_t number) const { return find(right_, number); }
  const ExplainRow* outRow(std::uint64_t number) const { return find(out_, number); }

  // The index in step.matches of the first match of the row, or nothing.
  std::optional<std::size_t> matchOfLeft(std::uint64_t number) const;
  std::optional<std::size_t> matchOfRight(std::uint64_t number) const;
  // The index of the match that made the result row of that number.
  std::optional<std::size_t> matchOfOut(std::uint64_t number) const;
  // The index in leftMisses (rightMisses) of the row of that number.
  std::optional<std::size_t> missOfLeft(std::uint64_t number) const;
  std::optional<std::size_t> missOfRight(std::uint64_t number) const;

 private:
  using RowsByNumber = std::unordered_map<std::uint64_t, const ExplainRow*>;
  using IndexByNumber = std::unordered_map<std::uint64_t, std::size_t>;
  static const ExplainRow* find(const RowsByNumber& rows, std::uint64_t number);
  static std::optional<std::size_t> find(const IndexByNumber& index,
                                         std::uint64_t number);

  RowsByNumber left_, right_, out_;
  IndexByNumber matchOfLeft_, matchOfRight_, matchOfOut_, missOfLeft_, missOfRight_;
};

// The step and side where table `k` of the join line is an input: table 0
// is the left input of step 0, table k (k >= 1) the right input of step
// k - 1. Nothing when the join has no such step.
struct InputPlace {
  std::size_t step = 0;
  bool left = true;
};
std::optional<InputPlace> inputPlaceOf(const ExplainReport& report, std::size_t k);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_LINKS_H_
