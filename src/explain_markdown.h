// The Markdown view of an ExplainReport, for course notes: the blocks of
// explain_blocks.h as GitHub Markdown, tables as pipe tables (every byte of
// the input escaped, one value per cell), traces in fenced blocks whose
// fence is longer than any run of backticks inside, dropped duplicates
// struck through (~~).
#ifndef ZUNDERVIK_EXPLAIN_MARKDOWN_H_
#define ZUNDERVIK_EXPLAIN_MARKDOWN_H_

#include <string>

#include "explain_report.h"

namespace zundervik {

std::string explainMarkdown(const ExplainReport& report);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_MARKDOWN_H_
