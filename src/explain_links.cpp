/*
 * Indexes the listed rows, matches and misses of one explained step by row number, so that a view
 * can go from one list to another without searching. The constructor fills the maps once and the
 * lookups only read them. The row maps hold pointers into the step's own vectors, so the step must
 * outlive its StepLinks and its row lists must not change meanwhile. A number whose item is not
 * listed is absent from its map and gives nullptr or nothing.
 */
#include "explain_links.h"

namespace zundervik {

namespace {

void addRows(const std::vector<ExplainRow>& rows,
             std::unordered_map<std::uint64_t, const ExplainRow*>* byNumber) {
  for (const ExplainRow& row : rows) byNumber->emplace(row.number, &row);
}

void addMisses(const std::vector<ExplainMiss>& misses,
               std::unordered_map<std::uint64_t, std::size_t>* byNumber) {
  for (std::size_t i = 0; i < misses.size(); ++i)
    byNumber->emplace(misses[i].row.number, i);
}

}  // namespace

StepLinks::StepLinks(const ExplainStep& step) {
  addRows(step.left.rows, &left_);
  addRows(step.right.rows, &right_);
  addRows(step.out.rows, &out_);
  for (std::size_t i = 0; i < step.matches.size(); ++i) {
    // emplace keeps the first match of each row.
    matchOfLeft_.emplace(step.matches[i].left, i);
    matchOfRight_.emplace(step.matches[i].right, i);
    matchOfOut_.emplace(step.matches[i].outRow, i);
  }
  addMisses(step.leftMisses, &missOfLeft_);
  addMisses(step.rightMisses, &missOfRight_);
}

const ExplainRow* StepLinks::find(const RowsByNumber& rows, std::uint64_t number) {
  const auto found = rows.find(number);
  return found == rows.end() ? nullptr : found->second;
}

std::optional<std::size_t> StepLinks::find(const IndexByNumber& index,
                                           std::uint64_t number) {
  const auto found = index.find(number);
  if (found == index.end()) return std::nullopt;
  return found->second;
}

std::optional<std::size_t> StepLinks::matchOfLeft(std::uint64_t number) const {
  return find(matchOfLeft_, number);
}
std::optional<std::size_t> StepLinks::matchOfRight(std::uint64_t number) const {
  return find(matchOfRight_, number);
}
std::optional<std::size_t> StepLinks::matchOfOut(std::uint64_t number) const {
  return find(matchOfOut_, number);
}
std::optional<std::size_t> StepLinks::missOfLeft(std::uint64_t number) const {
  return find(missOfLeft_, number);
}
std::optional<std::size_t> StepLinks::missOfRight(std::uint64_t number) const {
  return find(missOfRight_, number);
}

std::optional<InputPlace> inputPlaceOf(const ExplainReport& report, std::size_t k) {
  if (k == 0 && !report.steps.empty()) return InputPlace{0, true};
  // k >= 1 is tested first because k - 1 would wrap around at 0. With two steps, k = 2 gives the
  // right side of step 1 and k = 3 gives nothing.
  if (k >= 1 && k - 1 < report.steps.size()) return InputPlace{k - 1, false};
  return std::nullopt;
}

}  // namespace zundervik
