// zundervik-export: the tables of an input file, read as zundervik reads
// them, written into a directory as CSV files with the join as SQL scripts
// and a Dask job, in place of an earlier export there.
#ifndef ZUNDERVIK_JOB_EXPORT_H_
#define ZUNDERVIK_JOB_EXPORT_H_

#include <string>

namespace zundervik {

// Exports the job of `inputFile` into `directory`. Returns the exit status:
// 0, 1 after a message on standard error (nothing written), 70 after an
// internal error, or 128 + the number of a signal that stopped it. It runs
// the job path of every command with the export's stage.
int exportJob(const std::string& inputFile, const std::string& directory);

// Runs "zundervik-export INPUT DIR"; returns the exit status.
int runExportCommandLine(int argc, char** argv);

}  // namespace zundervik

#endif  // ZUNDERVIK_JOB_EXPORT_H_
