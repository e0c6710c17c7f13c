/*
 * Turns the blocks of a report, in their order, into one Markdown string. explainMarkdown walks
 * the blocks and appendBlock picks the writer for each kind, all appending to the same string.
 * Headings, paragraphs and table cells are escaped by markdownText, while trace lines go through
 * terminalText and are then fenced.
 */
#include "explain_markdown.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "explain_blocks.h"
#include "explain_escape.h"

namespace zundervik {

namespace {

std::string headingCell(const GridColumn& column) {
  switch (column.mark) {
    case ColumnMark::kCommon:
      return std::string("★ ") + markdownText(column.heading);
    case ColumnMark::kNearMiss:
      return std::string("≈ ") + markdownText(column.heading);
    case ColumnMark::kNone:
      break;
  }
  return markdownText(column.heading);
}

std::string valueCell(const std::string& text, bool struck) {
  // Strike marks around an empty value would leave a bare ~~~~ in the cell.
  if (!struck || text.empty()) return markdownText(text);
  return std::string("~~") + markdownText(text) + "~~";
}

// A pipe table: every row as wide as the widest, so that no value is lost
// (a Markdown table drops the cells past its header's).
void appendGrid(const TextGrid& grid, std::string* out) {
  // With two headings and a row of three values the width is 3: the header gets a blank third
  // cell, and shorter rows are padded the same way.
  std::size_t width = grid.columns.size();
  for (const auto& row : grid.rows) width = std::max(width, row.size());
  if (width == 0) return;
  *out += "|";
  for (std::size_t c = 0; c < width; ++c) {
    *out += ' ';
    if (c < grid.columns.size()) *out += headingCell(grid.columns[c]);
    *out += " |";
  }
  *out += "\n|";
  for (std::size_t c = 0; c < width; ++c) *out += " --- |";
  *out += "\n";
  for (const auto& row : grid.rows) {
    *out += "|";
    for (std::size_t c = 0; c < width; ++c) {
      *out += ' ';
      if (c < row.size()) *out += valueCell(row[c], grid.struck);
      *out += " |";
    }
    *out += "\n";
  }
}

void appendTrace(std::string_view trace, std::string* out) {
  std::string lines;
  while (!trace.empty()) {
    const std::size_t end = trace.find('\n');
    lines += terminalText(trace.substr(0, end));
    lines += '\n';
    // Without a final newline, end is npos and the rest is taken whole; the newline added above
    // still puts the closing fence on a line of its own.
    trace.remove_prefix(end == std::string_view::npos ? trace.size() : end + 1);
  }
  // Measured on the converted lines, since those are what the fence has to enclose.
  const std::string fence = markdownFence(lines);
  *out += fence + "text\n" + lines + fence + "\n";
}

void appendBlock(const ExplainBlock& block, std::string* out) {
  switch (block.kind) {
    case ExplainBlock::Kind::kHeading:
      *out += std::string(static_cast<std::size_t>(block.level), '#') + " " +
              markdownText(block.text) + "\n";
      break;
    case ExplainBlock::Kind::kParagraph:
      *out += markdownText(block.text) + "\n";
      break;
    case ExplainBlock::Kind::kLegend:
      *out += "★ marks a common column, ≈ a column that looks common but is not.\n";
      break;
    case ExplainBlock::Kind::kGrid:
      appendGrid(block.grid, out);
      break;
    case ExplainBlock::Kind::kTrace:
      appendTrace(block.text, out);
      break;
  }
}

}  // namespace

std::string explainMarkdown(const ExplainReport& report) {
  std::string out;
  bool first = true;
  for (const ExplainBlock& block : explainBlocks(report)) {
    // The blank line keeps Markdown from reading a block as the continuation of the paragraph
    // before it.
    if (!first) out += "\n";
    first = false;
    appendBlock(block, &out);
  }
  return out;
}

}  // namespace zundervik
