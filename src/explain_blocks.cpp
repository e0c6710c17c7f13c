/*
 * Walks a join report once and turns it into a flat list of blocks that a view can draw in order
 * without knowing the report. One builder object holds the report by reference and appends to a
 * single list: the opening, the drawn steps, a note on steps that were not drawn, the result and
 * the summary. The order of the calls is therefore the order of what is shown. Tables of rows
 * become grids whose headings and cells are padded to one common width, computed beforehand from
 * the columns and the listed rows.
 */
#include "explain_blocks.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "explain_links.h"
#include "explain_text.h"

namespace zundervik {

namespace {

using Row = std::vector<std::string>;

// The headings of a table's columns, marked.
std::vector<GridColumn> columnsOf(const std::vector<ExplainColumn>& columns) {
  std::vector<GridColumn> grid;
  for (const ExplainColumn& column : columns) {
    // Common is tested first, so a column that is common and also carries near-miss words gets the
    // common mark; a heading never gets both.
    const ColumnMark mark = column.common              ? ColumnMark::kCommon
                            : !column.nearMiss.empty() ? ColumnMark::kNearMiss
                                                       : ColumnMark::kNone;
    grid.push_back({columnHeading(column), mark});
  }
  return grid;
}

// The cells a table's values take: its columns, or more when a listed row
// has more values than its header has columns.
std::size_t valueWidth(const std::vector<ExplainColumn>& columns,
                       const std::vector<const std::string*>& texts) {
  // At least one cell even without columns, so that such a table still has a place for its values.
  // With 2 columns and listed rows of 1 and 3 values the width is 3, and appendValueColumns then
  // leaves the third heading empty.
  std::size_t width = std::max<std::size_t>(1, columns.size());
  for (const std::string* text : texts) width = std::max(width, rowValues(*text).size());
  return width;
}

// The value headings of a table, padded to `width` cells.
void appendValueColumns(const std::vector<ExplainColumn>& columns, std::size_t width,
                        std::vector<GridColumn>* grid) {
  std::vector<GridColumn> own = columnsOf(columns);
  // Only ever adds unmarked headings without words, because callers pass a width from valueWidth,
  // which is never below the number of columns; a smaller width would cut headings off.
  own.resize(width);
  grid->insert(grid->end(), own.begin(), own.end());
}

// The values of a row, padded to `width` cells; after the last, the words
// on what a row cut at ExplainCaps::rowBytes left out.
void appendValues(std::string_view text, std::size_t width, Row* row,
                  std::uint64_t cutBytes = 0) {
  std::vector<std::string_view> values = rowValues(text);
  // Taken before padding, so that the words on the cut go to the last real value and not to an
  // empty cell. A row holding its place cell, given the values a and b at width 4, has last = 1 +
  // 2 - 1 = 2, the cell of b; two empty cells follow it.
  const std::size_t last = row->size() + values.size() - 1;
  values.resize(std::max(width, values.size()));
  for (std::string_view value : values) row->emplace_back(value);
  if (cutBytes > 0) (*row)[last] += cutWords(cutBytes);
}

// Pointers into the rows, not copies: the rows must stay in place as long as the list is used,
// which here is only to compute a width.
std::vector<const std::string*> textsOf(const std::vector<ExplainRow>& rows) {
  std::vector<const std::string*> texts;
  for (const ExplainRow& row : rows) texts.push_back(&row.text);
  return texts;
}

// Takes an index from 0 and shows it from 1: index 0 reads "match 1", the number matches() puts in
// the first cell of that row.
std::string matchName(std::size_t index) {
  return std::string("match ") + std::to_string(index + 1);
}

// Builds the list in one pass. It keeps only a reference to the report, which must outlive it, and
// moves its blocks out at the end, so an object serves for one call of blocks().
class BlockList {
 public:
  explicit BlockList(const ExplainReport& report) : report_(report) {}

  std::vector<ExplainBlock> blocks() {
    opening();
    // The index is the step's position in the whole report, not among the drawn ones, so with the
    // second step left undrawn the third is still titled from index 2.
    for (std::size_t i = 0; i < report_.steps.size(); ++i)
      if (report_.steps[i].drawn) step(i);
    if (const std::string words = stepsNotDrawnWords(report_); !words.empty())
      paragraph(words);
    result();
    summary();
    return std::move(blocks_);
  }

 private:
  void heading(int level, std::string text) {
    blocks_.push_back({ExplainBlock::Kind::kHeading, level, std::move(text), {}});
  }
  void paragraph(std::string text) {
    blocks_.push_back({ExplainBlock::Kind::kParagraph, 0, std::move(text), {}});
  }
  void grid(TextGrid grid) {
    blocks_.push_back({ExplainBlock::Kind::kGrid, 0, {}, std::move(grid)});
  }
  void leftOut(std::size_t listed, std::uint64_t count, std::string_view noun) {
    std::string words = leftOutWords(listed, count, noun);
    if (!words.empty()) paragraph(words + ".");
  }
  void trace(const std::string& text, std::uint64_t allBytes, const std::string& of) {
    // Nothing is added only when there is neither text nor a byte count; an empty text with a
    // count above 0 still gets its words and an empty trace block.
    if (text.empty() && allBytes == 0) return;
    paragraph(traceWords(text, allBytes) + " (" + of + "):");
    blocks_.push_back({ExplainBlock::Kind::kTrace, 0, text, {}});
  }

  void opening() {
    heading(1, std::string("The join of ") + report_.inputName);
    std::string line = "join(";
    for (std::size_t i = 0; i < report_.tableNames.size(); ++i) {
      if (i > 0) line += ", ";
      line += report_.tableNames[i];
    }
    paragraph(line + "): " + countOf(report_.steps.size(), "step") +
              ", then the result.");
    blocks_.push_back({ExplainBlock::Kind::kLegend, 0, {}, {}});
    if (report_.steps.empty()) {
      paragraph("The join names one table: the result is its distinct rows.");
    }
    trace(report_.trace, report_.traceBytes, "the split");
  }

  void step(std::size_t index) {
    const ExplainStep& step = report_.steps[index];
    // Finds matches, misses and rows by row number. Built once here and shared by the tables of
    // the step, so that what they say of each other agrees.
    const StepLinks links(step);
    heading(2, stepTitle(step, index));
    paragraph(commonColumnsWords(step) + ".");
    for (const ExplainTable* table : {&step.left, &step.right}) {
      for (const ExplainColumn& column : table->columns) {
        if (!column.nearMiss.empty())
          paragraph(std::string("Not common: ") + nearMissWords(*table, column));
      }
    }
    inputTable(step.left, true, links);
    inputTable(step.right, false, links);
    matches(step, links);
    misses(step, true);
    misses(step, false);
    stepResult(index, step, links);
    trace(step.trace, step.traceBytes, std::string("step ") + std::to_string(index + 1));
  }

  void inputTable(const ExplainTable& table, bool left, const StepLinks& links) {
    heading(3, std::string(left ? "Left: " : "Right: ") + table.name + ", " +
                   countOf(table.rowCount, "row"));
    leftOut(table.rows.size(), table.rowCount, "row");
    TextGrid grid;
    // The first listed row decides for the whole table, so the heading fits only if the listed
    // rows agree on having a line. A table without listed rows is headed "line".
    const bool lines = table.rows.empty() || table.rows.front().line > 0;
    grid.columns.push_back({lines ? "line" : "row"});
    const std::size_t width = valueWidth(table.columns, textsOf(table.rows));
    appendValueColumns(table.columns, width, &grid.columns);
    grid.columns.push_back({"partner"});
    for (const ExplainRow& row : table.rows) {
      Row cells{rowPlace(row)};
      appendValues(row.text, width, &cells, row.cutBytes);
      const auto match =
          left ? links.matchOfLeft(row.number) : links.matchOfRight(row.number);
      const auto miss =
          left ? links.missOfLeft(row.number) : links.missOfRight(row.number);
      // A match goes before a miss. The cell stays empty when the links know neither for this row,
      // so an empty cell does not say that the row has no partner.
      cells.push_back(match ? matchName(*match) : miss ? "no partner" : "");
      grid.rows.push_back(std::move(cells));
    }
    // The local variable hides the method of the same name, hence the this->.
    this->grid(std::move(grid));
  }

  // The place and values of one side of a match, "not listed" when the
  // row is not.
  static void matchSide(const ExplainRow* row, std::uint64_t number, std::size_t width,
                        Row* cells) {
    if (row == nullptr) {
      cells->push_back(std::string("#") + std::to_string(number + 1));
      // Goes through appendValues so that the words fill one cell and padding the rest, which
      // keeps the cells after this side under their headings.
      appendValues("not listed", width, cells);
      return;
    }
    cells->push_back(rowPlace(*row));
    appendValues(row->text, width, cells, row->cutBytes);
  }

  void matches(const ExplainStep& step, const StepLinks& links) {
    heading(3, std::string("Matches: ") + countOf(step.matchCount, "matched pair"));
    leftOut(step.matches.size(), step.matchCount, "matched pair");
    if (step.matches.empty()) return;
    const std::size_t leftWidth = valueWidth(step.left.columns, textsOf(step.left.rows));
    const std::size_t rightWidth =
        valueWidth(step.right.columns, textsOf(step.right.rows));
    TextGrid grid;
    grid.columns.push_back({"match"});
    grid.columns.push_back({"left"});
    appendValueColumns(step.left.columns, leftWidth, &grid.columns);
    grid.columns.push_back({"right"});
    appendValueColumns(step.right.columns, rightWidth, &grid.columns);
    grid.columns.push_back({"merged, as the trace has it"});
    grid.columns.push_back({"out row"});
    for (std::size_t i = 0; i < step.matches.size(); ++i) {
      const ExplainMatch& match = step.matches[i];
      Row cells{std::to_string(i + 1)};
      // The matches of one left row follow each other: its cells are shown
      // once, on the first.
      if (i > 0 && step.matches[i - 1].left == match.left) {
        // One place cell and leftWidth value cells are left empty. With leftWidth 3 the row grows
        // from 1 cell to 5, so the right place becomes the sixth cell, under the heading "right".
        cells.resize(cells.size() + 1 + leftWidth);
      } else {
        matchSide(links.leftRow(match.left), match.left, leftWidth, &cells);
      }
      matchSide(links.rightRow(match.right), match.right, rightWidth, &cells);
      cells.push_back(match.merged + (match.mergedCutBytes > 0
                                          ? cutWords(match.mergedCutBytes)
                                          : std::string()));
      cells.push_back(std::string("#") + std::to_string(match.outRow + 1));
      grid.rows.push_back(std::move(cells));
    }
    this->grid(std::move(grid));
  }

  void misses(const ExplainStep& step, bool left) {
    const ExplainTable& table = left ? step.left : step.right;
    // Only the right side can be uncounted. Returning here keeps a count that was never taken from
    // being shown as a number of rows.
    if (!left && !step.rightMissesCounted) {
      heading(3,
              std::string("Rows of ") + table.name + " without a partner: not counted");
      paragraph(rightMissesNotCountedWords(step) + ".");
      return;
    }
    const std::vector<ExplainMiss>& list = left ? step.leftMisses : step.rightMisses;
    const std::uint64_t count = left ? step.leftMissCount : step.rightMissCount;
    heading(3, std::string("Rows of ") + table.name +
                   " without a partner: " + countText(count));
    leftOut(list.size(), count, "row");
    if (list.empty()) return;
    std::vector<const std::string*> texts;
    for (const ExplainMiss& miss : list) texts.push_back(&miss.row.text);
    const std::size_t width = valueWidth(table.columns, texts);
    TextGrid grid;
    grid.columns.push_back({list.front().row.line > 0 ? "line" : "row"});
    appendValueColumns(table.columns, width, &grid.columns);
    grid.columns.push_back({"why"});
    for (const ExplainMiss& miss : list) {
      Row cells{rowPlace(miss.row)};
      appendValues(miss.row.text, width, &cells, miss.row.cutBytes);
      cells.push_back(miss.reason);
      grid.rows.push_back(std::move(cells));
    }
    this->grid(std::move(grid));
  }

  void stepResult(std::size_t index, const ExplainStep& step, const StepLinks& links) {
    heading(3, std::string("Result of step ") + std::to_string(index + 1) + ": " +
                   countOf(step.out.rowCount, "row") +
                   ", duplicates kept as the join made them");
    leftOut(step.out.rows.size(), step.out.rowCount, "row");
    const std::size_t width = valueWidth(step.out.columns, textsOf(step.out.rows));
    TextGrid grid;
    grid.columns.push_back({"row"});
    appendValueColumns(step.out.columns, width, &grid.columns);
    grid.columns.push_back({"made by"});
    for (const ExplainRow& row : step.out.rows) {
      Row cells{std::string("#") + std::to_string(row.number + 1)};
      appendValues(row.text, width, &cells, row.cutBytes);
      const auto match = links.matchOfOut(row.number);
      cells.push_back(match ? matchName(*match) : "");
      grid.rows.push_back(std::move(cells));
    }
    this->grid(std::move(grid));
  }

  // The origins that were kept, then how many were not: 2 kept of 5 reads as two origins followed
  // by "and 3 more". Nothing is added when all were kept.
  std::string originsText(const ExplainResultRow& row) const {
    std::string text;
    for (std::size_t i = 0; i < row.origins.size(); ++i) {
      if (i > 0) text += "; ";
      text += originText(report_.inputName, row.origins[i]);
    }
    if (row.origins.size() < row.originCount) {
      text += std::string("; and ") + countText(row.originCount - row.origins.size()) +
              " more";
    }
    return text;
  }

  void result() {
    heading(2, "The result");
    paragraph(distinctWords(report_) + ", in the order of the output file.");
    leftOut(report_.result.size(), report_.resultCount, "distinct row");
    if (!report_.lineageKept) {
      paragraph(lineageNotKeptWords(report_));
    }
    std::vector<const std::string*> texts;
    for (const ExplainResultRow& row : report_.result) texts.push_back(&row.text);
    const std::size_t width = valueWidth(report_.resultColumns, texts);
    TextGrid grid;
    grid.columns.push_back({"row"});
    appendValueColumns(report_.resultColumns, width, &grid.columns);
    if (report_.lineageKept) grid.columns.push_back({"from the input lines"});
    for (std::size_t i = 0; i < report_.result.size(); ++i) {
      Row cells{std::string("#") + std::to_string(i + 1)};
      appendValues(report_.result[i].text, width, &cells, report_.result[i].cutBytes);
      if (report_.lineageKept) cells.push_back(originsText(report_.result[i]));
      grid.rows.push_back(std::move(cells));
    }
    this->grid(std::move(grid));
    duplicates();
  }

  void duplicates() {
    // Without listed duplicates the whole part is left out, its heading too.
    if (report_.duplicates.empty()) return;
    const std::uint64_t dropped = duplicatesDropped(report_);
    heading(3, std::string("Duplicates dropped: ") + countText(dropped));
    leftOut(report_.duplicates.size(), dropped, "duplicate");
    std::vector<const std::string*> texts;
    for (const ExplainRow& row : report_.duplicates) texts.push_back(&row.text);
    const std::size_t width = valueWidth(report_.resultColumns, texts);
    TextGrid grid;
    // There is no place column here, so the first cell is already a value: appendValues starts
    // from an empty row, and for two values its last is 0 + 2 - 1 = 1.
    appendValueColumns(report_.resultColumns, width, &grid.columns);
    grid.struck = true;
    for (const ExplainRow& row : report_.duplicates) {
      Row cells;
      appendValues(row.text, width, &cells, row.cutBytes);
      grid.rows.push_back(std::move(cells));
    }
    this->grid(std::move(grid));
  }

  void summary() {
    heading(2, "Summary");
    TextGrid grid;
    for (const std::string& heading : summaryHeadings())
      grid.columns.push_back({heading});
    // Goes through every step, drawn or not, so the summary also gives the numbers of steps that
    // have no part of their own above.
    for (std::size_t i = 0; i < report_.steps.size(); ++i) {
      grid.rows.push_back(summaryCells(report_.steps[i], i));
    }
    // As many cells as there are headings, empty but for the first and the last, so that the count
    // stands under the last heading however many there are.
    Row last(summaryHeadings().size());
    last.front() = "distinct rows of the result";
    last.back() = countText(report_.resultCount);
    grid.rows.push_back(std::move(last));
    this->grid(std::move(grid));
  }

  const ExplainReport& report_;
  std::vector<ExplainBlock> blocks_;
};

}  // namespace

std::vector<ExplainBlock> explainBlocks(const ExplainReport& report) {
  return BlockList(report).blocks();
}

}  // namespace zundervik
