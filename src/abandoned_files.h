// What killed jobs (SIGKILL, the out-of-memory killer) left where no later
// job makes a file of the same name: new outputs beside an output, job
// directories under ZUNDERVIK_TMPDIR, and exports built beside their DIR. A live job
// holds each of its own locked; a later job removes one only when its name is of the
// exact form a job gives, it is this user's, it was not changed for a while, and no job
// holds it.
#ifndef ZUNDERVIK_ABANDONED_FILES_H_
#define ZUNDERVIK_ABANDONED_FILES_H_

#include <ctime>
#include <string>
#include <vector>

#include "posix_file.h"

namespace zundervik {

// One younger than this may be one that a job has just made and not
// locked yet.
inline constexpr time_t kYoungestAbandoned = 10;

// Removes the new outputs that killed jobs left in `directory`; never one
// of `kept` (the job's own output, its input, where its standard streams
// go) nor one named `keptName` (the job's own output, there or not).
void removeAbandonedNewOutputs(const std::string& directory, const std::string& keptName,
                               const std::vector<FileIdentity>& kept);

// Removes the job directories that killed jobs left in `parent`, with the
// spill files in them; one that holds anything else is left.
void removeAbandonedJobDirectories(const std::string& parent);

// Removes the unfinished exports that killed exports left in `parent`: a
// directory that holds only plain files and no `keptIfHolding` (the mark of
// a finished export, which may be the only copy of an earlier one moved
// aside) is removed with its files; any other is left.
void removeAbandonedExportStaging(const std::string& parent,
                                  const std::string& keptIfHolding);

}  // namespace zundervik

#endif  // ZUNDERVIK_ABANDONED_FILES_H_
