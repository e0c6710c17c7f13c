// The name of every file and directory a job makes, made and read back in
// this one place: each kind has its FileType, so that the clean-up of what
// killed jobs left knows every kind there is, and takes nothing whose name
// is not of the exact form a job gives.
#ifndef ZUNDERVIK_FILE_NAMES_H_
#define ZUNDERVIK_FILE_NAMES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zundervik {

enum class FileType {
  kTempTable,      // tmp_tovrenk_<table name, escaped>
  kJoinOutput,     // tmp_tovrenk_(res): the pairwise join being written
  kResult,         // tmp_tovrenk_(result): the joins so far
  kLock,           // tmp_tovrenk_(lock): the directory lock
  kRun,            // tmp_tovrenk_(run <n>): a sorted run of the result
  kSpill,          // tmp_tovrenk_(spill <n> <what>): a partition or spill part
  kNewOutput,      // .zundervik-out-<pid>-XXXXXX: the output being written
  kJobDirectory,   // zundervik-job-<pid>-XXXXXX: spill files under ZUNDERVIK_TMPDIR
  kExportStaging,  // .zundervik-export-<pid>-XXXXXX: an export built beside its DIR
};

// What becomes of a file of a kind when the job that made it was killed.
enum class LeftOver {
  // Its name is fixed: the next job in the directory empties or removes it.
  kTakenOverByName,
  // The lock file: the next job locks it.
  kLockedAgain,
  // Numbered: the next job in the same directory removes it.
  kRemovedByNextJob,
  // Unique to its job and held locked while the job lives: removed by a
  // later job once unlocked and old enough.
  kRemovedOnceUnlocked,
};
LeftOver leftOverOf(FileType type);

// Names that begin with this are reserved for the job's work files: a table
// name never yields one, since '(' is escaped in temp table file names.
inline constexpr std::string_view kWorkFilePrefix = "tmp_tovrenk_(";

// True when `name` (a plain file name) is reserved for a work file.
bool isWorkFileName(std::string_view name);

// The temp file of a table: "tmp_tovrenk_" + the table name, every byte
// that is unsafe in one file name component ('/', '\', '%', '(', ')',
// control bytes) written as %XX. So it never begins with kWorkFilePrefix.
std::string tempFileName(std::string_view tableName);

// The name of a work file of a fixed name: kJoinOutput, kResult or kLock.
std::string workFileName(FileType type);

// The name of the `number`th file the job spills to, of type kRun or
// kSpill; `detail` (no parenthesis in it) says what it holds.
std::string spillFileName(FileType type, std::uint64_t number,
                          std::string_view detail = {});

// The pattern for mkostemp(3) or mkdtemp(3) of a kNewOutput, kJobDirectory
// or kExportStaging name: its prefix, this process's id, "-XXXXXX".
std::string uniqueNamePattern(FileType type);

// The type of a plain file name of the exact form a job gives; nullopt
// for any other name.
std::optional<FileType> parseFileName(std::string_view name);

}  // namespace zundervik

#endif  // ZUNDERVIK_FILE_NAMES_H_
