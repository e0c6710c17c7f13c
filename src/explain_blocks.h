// An ExplainReport as a plain sequence of headings, paragraphs, tables of
// text and traces, in the order the views show them: what the Markdown and
// the terminal views draw, each in its own way, so that both say the same.
// Cells hold the input's bytes as they are (the views escape them); a
// table's rows hold one value per cell, a row's text cut at its commas.
#ifndef ZUNDERVIK_EXPLAIN_BLOCKS_H_
#define ZUNDERVIK_EXPLAIN_BLOCKS_H_

#include <string>
#include <vector>

#include "explain_report.h"

namespace zundervik {

// How a column's heading is marked (never by colour alone): ★ (or * in
// ASCII) for a common column, ≈ (or ~) for one that looks common but is
// not.
enum class ColumnMark { kNone, kCommon, kNearMiss };

struct GridColumn {
  std::string heading;
  ColumnMark mark = ColumnMark::kNone;
};

// A table of text. Rows may be shorter or longer than the columns (a row
// of fewer values than its header has columns); the views pad them.
struct TextGrid {
  std::vector<GridColumn> columns;
  std::vector<std::vector<std::string>> rows;
  bool struck = false;  // the rows are struck through: dropped duplicates
};

struct ExplainBlock {
  // kLegend: the line saying what the marks of ColumnMark mean, in the
  // view's own marks.
  enum class Kind { kHeading, kParagraph, kGrid, kTrace, kLegend };
  Kind kind = Kind::kParagraph;
  int level = 1;     // of a heading: 1 the page, 2 a step or the result, 3 a part
  std::string text;  // a heading's or paragraph's words, a trace's lines
  TextGrid grid;
};

// The blocks of the report, from the opening words to the summary.
std::vector<ExplainBlock> explainBlocks(const ExplainReport& report);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_BLOCKS_H_
