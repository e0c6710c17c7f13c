// zundervik-explain's command line: the arguments, the view a report's
// name asks for (a page, Markdown, or the terminal), and how the terminal
// is drawn on (its width, its character set, colour or none).
#ifndef ZUNDERVIK_EXPLAIN_COMMAND_H_
#define ZUNDERVIK_EXPLAIN_COMMAND_H_

namespace zundervik {

// Runs "zundervik-explain [--ascii] INPUT [REPORT]" (or --help); returns
// the exit status.
int runExplainCommandLine(int argc, char** argv);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_COMMAND_H_
