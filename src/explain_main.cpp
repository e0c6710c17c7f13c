// zundervik-explain: a join shown step by step as tables a learner can
// read, as a page, as Markdown, or on the terminal.
#include "explain_command.h"
#include "posix_file.h"

int main(int argc, char** argv) {
  // Before any file is opened, as in zundervik's own entry.
  zundervik::openClosedStandardDescriptors();
  return zundervik::runExplainCommandLine(argc, argv);
}
