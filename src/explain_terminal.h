// The terminal view of an ExplainReport: the blocks of explain_blocks.h as
// lines that fit the terminal's width, tables drawn with box-drawing
// characters (or +-| in ASCII), cells too wide for the width cut with an
// ellipsis, and the cut said under the table. Every byte of the input that
// is not shown as it is (a control, ESC among them) is written as \xNN, so
// nothing of the input reaches the terminal raw.
#ifndef ZUNDERVIK_EXPLAIN_TERMINAL_H_
#define ZUNDERVIK_EXPLAIN_TERMINAL_H_

#include <cstddef>
#include <string>

#include "explain_report.h"

namespace zundervik {

struct TerminalLook {
  // The terminal's columns: no line is wider (displayWidth of
  // explain_escape.h). A width under kNarrowestTerminal is taken as that.
  std::size_t width = 80;
  // ASCII only: +-| tables, * and ~ as marks, "..." as the ellipsis, and
  // every byte of the input past ASCII as \xNN.
  bool ascii = false;
  // Bold and colour (ANSI), as well as the marks: for a terminal whose
  // user has not asked for none (NO_COLOR); the caller decides.
  bool colour = false;
};

inline constexpr std::size_t kNarrowestTerminal = 24;

std::string explainTerminal(const ExplainReport& report, const TerminalLook& look);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_TERMINAL_H_
