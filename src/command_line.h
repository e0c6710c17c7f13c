// The command: its arguments, the job, the closing trace line and the exit
// status.
#ifndef ZUNDERVIK_COMMAND_LINE_H_
#define ZUNDERVIK_COMMAND_LINE_H_

// Runs "zundervik INPUT OUTPUT" (any other number of arguments: the usage
// lines and the bundled example; --help, -h or --version alone: that text
// on standard output and no job) and returns the exit status: an
// ExitStatus value, or 128 + the number of a signal that stopped the job
// (also one that came during the clean-up). Never throws.
int runCommandLine(int argc, char** argv);

#endif  // ZUNDERVIK_COMMAND_LINE_H_
