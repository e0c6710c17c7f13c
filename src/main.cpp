// zundervik: natural join of the tables of one input file, with a trace of
// every step on standard output.
#include "command_line.h"
#include "posix_file.h"

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard descriptor would be
  // taken by the output or a work file, and trace or warnings go into it.
  zundervik::openClosedStandardDescriptors();
  return runCommandLine(argc, argv);
}
