// zundervik-export: the tables of one input file, read as zundervik reads
// them, with their join as SQL scripts and a Dask job, in a directory.
#include "job_export.h"
#include "posix_file.h"

int main(int argc, char** argv) {
  // Before any file is opened, as in zundervik's own entry.
  zundervik::openClosedStandardDescriptors();
  return zundervik::runExportCommandLine(argc, argv);
}
