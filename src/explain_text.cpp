/*
 * Turns the counts, names and flags of an ExplainReport into finished phrases; it only reads the
 * report and returns strings. Nearly all counts pass through countText, and countOf puts a noun on
 * top of it, so the longer sentences are pieced together from those two. Names go in byte for
 * byte. Functions that have nothing to say return an empty string, which a caller can test for.
 * summaryHeadings and summaryCells are tied together by position alone.
 */
#include "explain_text.h"

#include <algorithm>

namespace zundervik {

std::string countText(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before digit i when the digits from i to the end are a multiple of three: the
    // seven digits of 1234567 get one at i = 1 and i = 4, giving 1,234,567. The test i > 0 keeps
    // 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

std::string countOf(std::uint64_t count, std::string_view noun) {
  std::string text = countText(count) + " ";
  text += noun;
  // Only 1 is singular, so zero reads "0 rows". The s lands at the very end, so a noun of several
  // words must end in the one to be made plural, as "distinct row" does.
  if (count != 1) text += "s";
  return text;
}

// The values are views into the bytes of `text`, so those bytes must outlive the result.
std::vector<std::string_view> rowValues(std::string_view text) {
  std::vector<std::string_view> values;
  for (std::size_t comma; (comma = text.find(',')) != std::string_view::npos;) {
    values.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  // What follows the last comma is a value even when empty: "a,,b" gives three values and "a,"
  // gives two.
  values.push_back(text);
  return values;
}

std::string columnHeading(const ExplainColumn& column) {
  return column.type.empty() ? column.name : column.name + " " + column.type;
}

std::string leftOutWords(std::size_t listed, std::uint64_t count, std::string_view noun) {
  // Besides the empty answer for a full list, this keeps the unsigned count - listed below from
  // wrapping.
  if (listed >= count) return "";
  std::string words = std::string("showing the first ") + countText(listed) + " of " +
                      countOf(count, noun);
  words += std::string("; ") + countText(count - listed) +
           (count - listed == 1 ? " is" : " are");
  words += " not listed";
  return words;
}

std::string stepTitle(const ExplainStep& step, std::size_t index) {
  return std::string("Step ") + std::to_string(index + 1) + ": " + step.left.name +
         " with " + step.right.name;
}

std::string commonColumnsWords(const ExplainStep& step) {
  if (step.commonColumns.empty()) {
    // The product shown is the step's own row count, not multiplied here.
    return std::string("no common column: every row of ") + step.left.name +
           " meets every row of " + step.right.name + ", a cross product of " +
           countText(step.left.rowCount) + " x " + countText(step.right.rowCount) +
           " = " + countOf(step.out.rowCount, "row");
  }
  std::string words =
      step.commonColumns.size() == 1 ? "common column: " : "common columns: ";
  for (std::size_t i = 0; i < step.commonColumns.size(); ++i) {
    if (i > 0) words += ", ";
    words += step.commonColumns[i];
  }
  return words;
}

std::string nearMissWords(const ExplainTable& table, const ExplainColumn& column) {
  return column.name + " of " + table.name + ": " + column.nearMiss;
}

std::string rowPlace(const ExplainRow& row) {
  // A line above 0 is an input line. Otherwise the number, which counts from 0, is shown from 1,
  // and the # keeps it from being read as a line.
  if (row.line > 0) return std::to_string(row.line);
  return std::string("#") + std::to_string(row.number + 1);
}

std::string lineText(std::string_view inputName, long line) {
  std::string text(inputName);
  return text + ":" + std::to_string(line);
}

std::string originText(std::string_view inputName, const std::vector<long>& origin) {
  std::string text;
  for (std::size_t i = 0; i < origin.size(); ++i) {
    if (i > 0) text += " + ";
    text += lineText(inputName, origin[i]);
  }
  return text;
}

std::string rightMissesNotCountedWords(const ExplainStep& step) {
  return std::string("the rows of ") + step.right.name +
         " without a partner were not counted: it was joined past the memory budget, in "
         "partitions";
}

std::uint64_t duplicatesDropped(const ExplainReport& report) {
  // Both counts are unsigned: 5 rows before and 3 after give 2, while a smaller count before gives
  // 0 instead of wrapping to a huge number.
  return report.rowsBeforeDistinct >= report.resultCount
             ? report.rowsBeforeDistinct - report.resultCount
             : 0;
}

std::string distinctWords(const ExplainReport& report) {
  const std::uint64_t dropped = duplicatesDropped(report);
  return countOf(report.resultCount, "distinct row") + "; " +
         countOf(dropped, "duplicate") + " dropped of the " +
         countOf(report.rowsBeforeDistinct, "row") +
         (report.steps.empty() ? " of the table" : " the last step made");
}

std::string traceWords(std::string_view kept, std::uint64_t allBytes) {
  // Lines are counted by their line ends, so a last line cut in the middle is not counted: "a\nb"
  // is 1 line.
  const auto lines =
      static_cast<std::uint64_t>(std::count(kept.begin(), kept.end(), '\n'));
  std::string words = std::string("the trace: ") + countOf(lines, "line");
  if (kept.size() < allBytes) {
    words += std::string(", the first ") + countText(kept.size()) + " of its " +
             countOf(allBytes, "byte");
  }
  return words;
}

const std::vector<std::string>& summaryHeadings() {
  // Built at the first call and kept from then on, so the returned reference stays valid between
  // calls. A column added or moved here needs the same change in summaryCells.
  static const std::vector<std::string> kHeadings = {"step",
                                                     "rows left",
                                                     "rows right",
                                                     "matched pairs",
                                                     "left rows without a partner",
                                                     "right rows without a partner",
                                                     "rows out"};
  return kHeadings;
}

std::string cutWords(std::uint64_t cutBytes) {
  return " [" + countText(cutBytes) + " more bytes of the row, not listed]";
}

std::string lineageNotKeptWords(const ExplainReport& report) {
  return std::string("The input lines of the result rows were not kept: ") +
         (report.lineageLostInPartitions
              ? "a right input was larger than the memory budget, so it was joined in "
                "partitions, whose rows are no longer told apart."
              : "an intermediate result had more rows than the report follows.");
}

std::string stepsNotDrawnWords(const ExplainReport& report) {
  // Only the number of drawn steps is taken, and the words assume that they are the first ones:
  // with 2 of 3 drawn, the answer names step 3.
  const std::size_t drawn = static_cast<std::size_t>(
      std::count_if(report.steps.begin(), report.steps.end(),
                    [](const ExplainStep& step) { return step.drawn; }));
  if (drawn == report.steps.size()) return "";
  return (drawn + 1 == report.steps.size()
              ? "Step " + countText(drawn + 1) + " is"
              : "Steps " + countText(drawn + 1) + " to " +
                    countText(report.steps.size()) + " are") +
         " not drawn, only counted in the summary: a report draws the first " +
         countOf(drawn, "step") + ".";
}

std::vector<std::string> summaryCells(const ExplainStep& step, std::size_t index) {
  // One cell per heading, in the same order. A right count that was not taken is said in words,
  // since a 0 would claim that every right row found a partner.
  return {std::to_string(index + 1) + ": " + step.left.name + " with " + step.right.name,
          countText(step.left.rowCount),
          countText(step.right.rowCount),
          countText(step.matchCount),
          countText(step.leftMissCount),
          step.rightMissesCounted ? countText(step.rightMissCount) : "not counted",
          countText(step.out.rowCount)};
}

}  // namespace zundervik
