// The words and numbers that the HTML, Markdown and terminal views of an
// ExplainReport share, as plain text with the input's bytes as they are:
// each view escapes them its own way (explain_escape.h). One wording, so
// that the three views say the same.
#ifndef ZUNDERVIK_EXPLAIN_TEXT_H_
#define ZUNDERVIK_EXPLAIN_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "explain_report.h"

namespace zundervik {

// A count as a person reads it: 10,000,000.
std::string countText(std::uint64_t count);

// "1 row", "3 rows": the count and the noun, its plural made with an s.
std::string countOf(std::uint64_t count, std::string_view noun);

// The values of a row: its text cut at every comma (no quoting), so
// "'a,b'" is two values. An empty text is one empty value.
std::vector<std::string_view> rowValues(std::string_view text);

// A column as its header gives it: "DeptId int", or the name alone when it
// has no type.
std::string columnHeading(const ExplainColumn& column);

// What a list shorter than its count left out, or "" when it lists all:
// "showing the first 200 of 10,000,000 rows; 9,999,800 are not listed".
std::string leftOutWords(std::size_t listed, std::uint64_t count, std::string_view noun);

// "Step 1: Emp with Dept".
std::string stepTitle(const ExplainStep& step, std::size_t index);

// "common column: DeptId" or "common columns: x, z"; for a cross product
// "no common column: every row of A meets every row of B, a cross product
// of 3 x 2 = 6 rows".
std::string commonColumnsWords(const ExplainStep& step);

// Why a column that looks common is not: "DeptId of Emp: <its reason>".
std::string nearMissWords(const ExplainTable& table, const ExplainColumn& column);

// The row's place for a reader: its input line ("3"), or for a row the
// join made its number from 1 ("#1").
std::string rowPlace(const ExplainRow& row);

// The input lines of one origin of a result row: "in.txt:3 + in.txt:7".
std::string originText(std::string_view inputName, const std::vector<long>& origin);

// One input line of an origin: "in.txt:3".
std::string lineText(std::string_view inputName, long line);

// The words on the right rows without a partner when they were not
// counted.
std::string rightMissesNotCountedWords(const ExplainStep& step);

// What a report says of the steps it does not draw (past
// ExplainCaps::steps), or "" when it draws them all: "Steps 101 to 5,000
// are not drawn, only counted in the summary: a page draws the first 100
// steps."
std::string stepsNotDrawnWords(const ExplainReport& report);

// What a view writes after the last value listed of a row cut at
// ExplainCaps::rowBytes: " [9,995,904 more bytes of the row, not listed]".
std::string cutWords(std::uint64_t cutBytes);

// Why the input lines of the result rows were not kept.
std::string lineageNotKeptWords(const ExplainReport& report);

// The rows the last step made that the result drops as duplicates.
std::uint64_t duplicatesDropped(const ExplainReport& report);

// "3 distinct rows; 2 duplicates dropped of the 5 rows the last step made".
std::string distinctWords(const ExplainReport& report);

// What the trace of a step (or of the split) holds: "the trace: 12 lines"
// and, when it was cut, how many of its bytes are shown.
std::string traceWords(std::string_view kept, std::uint64_t allBytes);

// The headings of the summary table, one per column, in order: step, rows
// left, rows right, matched pairs, left rows without a partner, right rows
// without a partner, rows out.
const std::vector<std::string>& summaryHeadings();

// The cells of the summary row of a step, in the order of summaryHeadings.
std::vector<std::string> summaryCells(const ExplainStep& step, std::size_t index);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_TEXT_H_
