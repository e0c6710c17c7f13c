/*
 * Draws a finished ExplainReport as text for a terminal of limited width and returns it as one
 * string. page() walks the blocks explainBlocks() makes of the report, and each kind of block
 * appends its lines to the shared out_. Text goes through shown() first, is then measured and
 * wrapped or cut, and gets its colour codes last, so those codes take no part in the widths.
 * Headings and paragraphs wrap, while table cells and trace lines are cut with an ellipsis and a
 * note below says so.
 */
#include "explain_terminal.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "explain_blocks.h"
#include "explain_escape.h"

namespace zundervik {

namespace {

// The characters the view draws with.
struct Glyphs {
  // kBoxes and kAscii fill these members by position, so adding or moving one means changing both
  // lists in step.
  std::string_view horizontal, vertical;
  std::string_view topLeft, topMiddle, topRight;
  std::string_view middleLeft, middleMiddle, middleRight;
  std::string_view bottomLeft, bottomMiddle, bottomRight;
  std::string_view ellipsis, common, nearMiss, underline1, underline2;
};

constexpr Glyphs kBoxes = {"─", "│", "┌", "┬", "┐", "├", "┼", "┤",
                           "└", "┴", "┘", "…", "★", "≈", "═", "─"};
constexpr Glyphs kAscii = {"-", "|", "+", "+",   "+", "+", "+", "+",
                           "+", "+", "+", "...", "*", "~", "=", "-"};

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCommonColour = "\x1b[1;33m";
constexpr std::string_view kStruck = "\x1b[9m";
constexpr std::string_view kReset = "\x1b[0m";

// The narrowest a table's column is drawn: a character and an ellipsis.
constexpr std::size_t kNarrowestColumn = 4;

std::string repeated(std::string_view glyph, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += glyph;
  return text;
}

// The widths of columns of the given natural widths within `available`
// columns: all natural when they fit, else each cut to one cap (the
// largest that fits, at least kNarrowestColumn), what is left over given
// to the widest.
std::vector<std::size_t> fittedWidths(const std::vector<std::size_t>& natural,
                                      std::size_t available) {
  // The table's total width if no column were wider than `cap`; it never shrinks as `cap` grows,
  // which the binary search below relies on.
  const auto total = [&](std::size_t cap) {
    std::size_t sum = 0;
    for (std::size_t w : natural) sum += std::min(w, cap);
    return sum;
  };
  // `natural` must not be empty, since the result of max_element is dereferenced.
  const std::size_t widest = *std::max_element(natural.begin(), natural.end());
  if (total(widest) <= available) return natural;
  // The caller leaves at least kNarrowestColumn for each column, so total(low) fits from the
  // start; it also means `widest` is above `low` once the early return is passed.
  std::size_t low = kNarrowestColumn, high = widest;  // total(low) fits, total(high) not
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    (total(middle) <= available ? low : high) = middle;
  }
  std::vector<std::size_t> widths;
  // With natural widths 3, 10, 20 and 22 available, the search ends at a cap of 9 (3 + 9 + 9 = 21)
  // and one column is left over. It goes to the first column wider than the cap, giving 3, 10, 9.
  // The rest is always smaller than the number of capped columns, or a larger cap would have
  // fitted, so one extra each uses it up.
  std::size_t left = available - total(low);
  for (std::size_t w : natural) {
    std::size_t width = std::min(w, low);
    if (w > low && left > 0) {
      ++width;
      --left;
    }
    widths.push_back(width);
  }
  return widths;
}

class TerminalPage {
 public:
  // Keeps a reference to `look`, which must outlive the page.
  TerminalPage(const TerminalLook& look)
      : look_(look),
        glyphs_(look.ascii ? kAscii : kBoxes),
        width_(std::max(look.width, kNarrowestTerminal)) {}

  // Moves out_ into the result, so one TerminalPage serves one call.
  std::string page(const ExplainReport& report) {
    bool first = true;
    for (const ExplainBlock& block : explainBlocks(report)) {
      if (!first) out_ += "\n";
      first = false;
      // The loop variable hides the method of the same name, hence `this->`.
      this->block(block);
    }
    return std::move(out_);
  }

 private:
  std::string shown(std::string_view text) const {
    return terminalText(text, !look_.ascii);
  }

  std::string styled(std::string_view style, const std::string& text) const {
    if (!look_.colour || text.empty()) return text;
    return std::string(style) + text + std::string(kReset);
  }

  // The text cut to `width` columns, the ellipsis ending it; *cut says so.
  std::string cutTo(const std::string& text, std::size_t width, bool* cut) const {
    // `*cut` is left alone when the text fits, so one flag can gather the answer over many calls.
    if (displayWidth(text) <= width) return text;
    *cut = true;
    const std::size_t ellipsis = displayWidth(glyphs_.ellipsis);
    return std::string(widthPrefix(text, width > ellipsis ? width - ellipsis : 0)) +
           std::string(glyphs_.ellipsis);
  }

  void block(const ExplainBlock& block) {
    switch (block.kind) {
      case ExplainBlock::Kind::kHeading:
        heading(block.level, shown(block.text));
        break;
      case ExplainBlock::Kind::kParagraph:
        wrapped(shown(block.text), {});
        break;
      case ExplainBlock::Kind::kLegend:
        wrapped(std::string(glyphs_.common) + " marks a common column, " +
                    std::string(glyphs_.nearMiss) +
                    " a column that looks common but is not.",
                {});
        break;
      case ExplainBlock::Kind::kGrid:
        grid(block.grid);
        break;
      case ExplainBlock::Kind::kTrace:
        trace(block.text);
        break;
    }
  }

  // The words of `text` in lines of at most the width; a word wider than a
  // line is cut into pieces.
  std::vector<std::string> wrap(const std::string& text) const {
    // Starts with one empty line, so empty text still yields a line.
    std::vector<std::string> lines(1);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      std::string_view word = rest.substr(0, space);
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
      // At width 10, "ab abcdefghijklm" puts "ab" on the first line; the long word does not fit
      // behind it, so it starts a new line, fills it with "abcdefghij" and leaves "klm" for a
      // third. Repeated spaces give empty words, which skip this loop and so collapse into a
      // single gap.
      while (!word.empty()) {
        std::string& line = lines.back();
        const std::size_t used = displayWidth(line);
        const std::size_t gap = line.empty() ? 0 : 1;
        if (used + gap + displayWidth(word) <= width_) {
          if (gap != 0) line += ' ';
          line += word;
          break;
        }
        if (!line.empty()) {
          lines.emplace_back();
          continue;
        }
        const std::string_view piece = widthPrefix(word, width_);
        line += piece;
        // Removing at least one byte makes the loop end even if no character fits the width.
        word.remove_prefix(std::max<std::size_t>(1, piece.size()));
        if (!word.empty()) lines.emplace_back();
      }
    }
    return lines;
  }

  void wrapped(const std::string& text, std::string_view style) {
    for (const std::string& line : wrap(text)) {
      out_ += style.empty() ? line : styled(style, line);
      out_ += '\n';
    }
  }

  void heading(int level, const std::string& text) {
    std::size_t widest = 0;
    // Wrapped before styling, so the underline is as wide as the longest line drawn.
    for (const std::string& line : wrap(text)) {
      out_ += styled(kBold, line) + "\n";
      widest = std::max(widest, displayWidth(line));
    }
    if (level <= 2) {
      out_ +=
          repeated(level == 1 ? glyphs_.underline1 : glyphs_.underline2, widest) + "\n";
    }
  }

  std::string headingCell(const GridColumn& column) const {
    switch (column.mark) {
      case ColumnMark::kCommon:
        // The mark is part of the cell's text, so it counts towards the column's width and still
        // shows without colour.
        return std::string(glyphs_.common) + " " + shown(column.heading);
      case ColumnMark::kNearMiss:
        return std::string(glyphs_.nearMiss) + " " + shown(column.heading);
      case ColumnMark::kNone:
        break;
    }
    return shown(column.heading);
  }

  std::string border(const std::vector<std::size_t>& widths, std::string_view left,
                     std::string_view middle, std::string_view right) const {
    std::string line(left);
    for (std::size_t c = 0; c < widths.size(); ++c) {
      // The 2 covers the space tableLine() puts on either side of a cell.
      line += repeated(glyphs_.horizontal, widths[c] + 2);
      line += c + 1 < widths.size() ? middle : right;
    }
    return line + "\n";
  }

  // One line of a table; styles[c] (may be empty) colours cell c.
  std::string tableLine(const std::vector<std::string>& cells,
                        const std::vector<std::size_t>& widths,
                        const std::vector<std::string_view>& styles, bool* cut) const {
    std::string line(glyphs_.vertical);
    for (std::size_t c = 0; c < widths.size(); ++c) {
      const std::string cell = cutTo(c < cells.size() ? cells[c] : "", widths[c], cut);
      // Measured on the unstyled cell. The subtraction is unsigned, so it relies on cutTo()
      // returning nothing wider than the column.
      const std::string padding(widths[c] - displayWidth(cell), ' ');
      line += std::string(" ") + (styles[c].empty() ? cell : styled(styles[c], cell)) +
              padding + " ";
      line += glyphs_.vertical;
    }
    return line + "\n";
  }

  void grid(const TextGrid& grid) {
    std::vector<std::string> headings;
    std::vector<std::string_view> headingStyles;
    for (const GridColumn& column : grid.columns) {
      headings.push_back(headingCell(column));
      headingStyles.push_back(column.mark == ColumnMark::kCommon ? kCommonColour : kBold);
    }
    std::vector<std::vector<std::string>> rows;
    std::size_t columns = headings.size();
    for (const auto& row : grid.rows) {
      std::vector<std::string> cells;
      for (const std::string& cell : row) cells.push_back(shown(cell));
      // A row may have more cells than there are headings; the extra columns get empty headings
      // below.
      columns = std::max(columns, cells.size());
      rows.push_back(std::move(cells));
    }
    if (columns == 0) return;
    headings.resize(columns);
    headingStyles.resize(columns, kBold);
    // Columns past what the width holds at their narrowest are left out.
    const std::size_t kept = std::min(
        columns, std::max<std::size_t>(1, (width_ - 1) / (kNarrowestColumn + 3)));
    // Starting from 1 keeps a column without any text visible.
    std::vector<std::size_t> natural(kept, 1);
    for (std::size_t c = 0; c < kept; ++c) {
      natural[c] = std::max(natural[c], displayWidth(headings[c]));
      for (const auto& row : rows) {
        if (c < row.size()) natural[c] = std::max(natural[c], displayWidth(row[c]));
      }
    }
    // A table line takes one border plus, for each column, two spaces and a border. At width 80 at
    // most 79 / 7 = 11 columns are kept, leaving 79 - 33 = 46 for their text, enough for 4 each.
    const std::vector<std::size_t> widths = fittedWidths(natural, width_ - 1 - 3 * kept);
    const std::vector<std::string_view> rowStyles(
        kept, grid.struck ? kStruck : std::string_view());
    bool cut = false;
    out_ += border(widths, glyphs_.topLeft, glyphs_.topMiddle, glyphs_.topRight);
    out_ += tableLine(headings, widths, headingStyles, &cut);
    out_ += border(widths, glyphs_.middleLeft, glyphs_.middleMiddle, glyphs_.middleRight);
    for (const auto& row : rows) out_ += tableLine(row, widths, rowStyles, &cut);
    out_ += border(widths, glyphs_.bottomLeft, glyphs_.bottomMiddle, glyphs_.bottomRight);
    tableNotes(cut, columns - kept);
  }

  void tableNotes(bool cut, std::size_t leftOutColumns) {
    const std::string width = std::to_string(width_);
    if (cut) {
      wrapped(std::string("(cells ending in ") + std::string(glyphs_.ellipsis) +
                  " are cut to fit " + width + " columns)",
              {});
    }
    if (leftOutColumns > 0) {
      wrapped(std::string("(the last ") + std::to_string(leftOutColumns) +
                  (leftOutColumns == 1 ? " column is" : " columns are") +
                  " not shown: they do not fit " + width + " columns)",
              {});
    }
  }

  void trace(std::string_view text) {
    bool cut = false;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      // Trace lines are cut rather than wrapped, so each stays on one line; the 2 is the indent.
      out_ +=
          std::string("  ") + cutTo(shown(text.substr(0, end)), width_ - 2, &cut) + "\n";
      // A final line end leaves nothing behind, so it adds no empty line.
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (cut) {
      wrapped(std::string("(trace lines ending in ") + std::string(glyphs_.ellipsis) +
                  " are cut to fit " + std::to_string(width_) + " columns)",
              {});
    }
  }

  const TerminalLook& look_;
  const Glyphs& glyphs_;
  const std::size_t width_;
  std::string out_;
};

}  // namespace

std::string explainTerminal(const ExplainReport& report, const TerminalLook& look) {
  return TerminalPage(look).page(report);
}

}  // namespace zundervik
