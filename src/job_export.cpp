#include "job_export.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "abandoned_files.h"
#include "comma_fields.h"
#include "export_plan.h"
#include "feladat.h"
#include "file_names.h"
#include "interrupt.h"
#include "job_dask_template.h"
#include "job_error.h"
#include "line_reader.h"
#include "message_text.h"
#include "output_file.h"
#include "posix_file.h"
#include "report.h"
#include "trace.h"

namespace zundervik {

namespace {

constexpr char kUsage[] = "usage: zundervik-export INPUT DIR";
constexpr char kHelp[] =
    "usage: zundervik-export INPUT DIR\n"
    "Reads INPUT as zundervik does (the same warnings and refusals) and writes its\n"
    "join into DIR for other engines: a CSV file per table, schema.sql, join.sql,\n"
    "sqlite3.sql (cd DIR && sqlite3 < sqlite3.sql prints the result rows),\n"
    "duckdb.sql, postgresql.sql, job_dask.py (cd DIR && python3 job_dask.py),\n"
    "result_header.txt, input_copy.txt and a README.\n"
    "DIR is made if missing; an earlier export there is replaced whole; any other\n"
    "directory that holds files is refused.\n"
    "More: man zundervik-export.\n";

constexpr char kCopyName[] = "input_copy.txt";

// The files written into the directory, besides the CSV files.
struct ExportFile {
  const char* name;
  std::string text;
};

std::string joinPath(const std::string& directory, std::string_view name) {
  return directory + "/" + std::string(name);
}

// Removes a file, or a directory and everything in it; what is gone
// already is no error.
void removeTree(const std::string& path) noexcept {
  struct stat info;
  if (fileSystem().lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    fileSystem().unlink(path.c_str());
    return;
  }
  std::vector<std::string> names;
  try {
    fileSystem().listDirectory(path.c_str(), &names);
    for (const std::string& name : names) removeTree(joinPath(path, name));
  } catch (...) {
  }
  fileSystem().rmdir(path.c_str());
}

// The directory the export is built in, beside DIR, removed unless it took
// DIR's place. It is held locked while the export lives, so that another
// export's clean-up (removeAbandonedExportStaging) leaves it alone.
class StagingDirectory {
 public:
  explicit StagingDirectory(const std::string& parent) {
    std::string pattern = joinPath(parent, uniqueNamePattern(FileType::kExportStaging));
    if (fileSystem().makeUniqueDirectory(pattern.data()) != 0) {
      throw JobError{describeFileError("cannot make a directory in", parent, errno) +
                     " (the export is built beside DIR, then put in its place)"};
    }
    path_ = pattern;
    // Without the lock (a file system without flock), no clean-up can take
    // the lock either, so the directory is safe all the same.
    lock_ = fileSystem().open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (lock_ >= 0) fileSystem().lock(lock_, LOCK_EX | LOCK_NB);
  }
  ~StagingDirectory() {
    if (!path_.empty()) removeTree(path_);
    unlock();
  }
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  const std::string& path() const { return path_; }
  // The directory is DIR now: it is neither removed nor held any more.
  void release() {
    path_.clear();
    unlock();
  }
  // The name holds an earlier export now (it traded places with DIR). Its
  // mark goes first, so that were the job killed on the way, what is left
  // is an unfinished export, which the next export's clean-up removes.
  void removeEarlierExport() {
    fileSystem().unlink(joinPath(path_, kExportMark).c_str());
    removeTree(path_);
    release();
  }

 private:
  void unlock() {
    if (lock_ >= 0) fileSystem().close(lock_);
    lock_ = -1;
  }

  std::string path_;
  int lock_ = -1;
};

// What is at DIR now.
enum class Target { kNew, kEmpty, kEarlierExport };

Target examineTarget(const std::string& directory) {
  struct stat info;
  if (fileSystem().lstat(directory.c_str(), &info) != 0) {
    if (errno == ENOENT) return Target::kNew;
    throw JobError{describeFileError("cannot look at", directory, errno)};
  }
  const std::string shown = shownInMessage(directory);
  if (S_ISLNK(info.st_mode)) {
    throw JobError{shown + " is a symbolic link; name the directory it points to"};
  }
  if (!S_ISDIR(info.st_mode)) {
    throw JobError{shown + " is not a directory; name a new or empty directory"};
  }
  std::vector<std::string> names;
  if (!fileSystem().listDirectory(directory.c_str(), &names)) {
    throw JobError{describeFileError("cannot read directory", directory, errno)};
  }
  if (names.empty()) return Target::kEmpty;
  for (const std::string& name : names) {
    if (name == kExportMark) return Target::kEarlierExport;
  }
  throw JobError{shown + " holds files and no earlier export (no " + kExportMark +
                 " in it); name a new or empty directory"};
}

// DIR without slashes at its end, and the directory it is in.
std::string parentOf(const std::string& directory) {
  const std::size_t slash = directory.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : directory.substr(0, slash);
}

std::string withoutTrailingSlashes(std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

void writeTextFile(const std::string& path, std::string_view text) {
  OutputFile file;
  file.open(path, OutputFile::Mode::kTruncate);
  file.write(text);
  file.close();
}

// The line of the input that holds the `row`-th data row (from 1) of the
// table whose temp file is `tableFile`, found by reading the input again
// the way the splitter does; 0 when it is not found.
long lineOfRow(const std::string& inputFile, const std::string& tableFile, long row) {
  LineReader input;
  if (!input.open(inputFile)) return 0;
  input.setDropCarriageReturn(true);
  std::string_view line;
  bool more = input.readLine(&line);
  long lineNumber = 1;
  bool inTable = false;
  long rows = 0;
  while (more) {
    more = input.readLine(&line);
    ++lineNumber;
    const std::string text = Feladat::trimString(std::string(line));
    if (text.empty()) continue;
    if (text.front() == '\'' || (text.front() >= '0' && text.front() <= '9')) {
      if (inTable && ++rows == row) return lineNumber;
      continue;
    }
    const std::string name = Feladat::trimString(text.substr(0, text.find('(')));
    inTable = Feladat::tempFileOfTable(name) == tableFile;
    if (inTable) rows = 0;  // a second header starts the table again
  }
  return 0;
}

// Writes a table's CSV file: its header, then each row of its temp file.
// Refuses a row whose number of values is not the table's number of
// columns, and a value with a NUL byte.
void writeCsvFile(const std::string& path, const SqlTable& table,
                  const std::string& tableName, const std::string& inputFile) {
  OutputFile file;
  file.open(path, OutputFile::Mode::kTruncate);
  std::string line;
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (c > 0) line.push_back(',');
    line.append(table.columns[c]);
  }
  file.writeLine(line);
  if (!table.tableFile.empty()) {
    LineReader rows;
    if (!rows.open(table.tableFile)) {
      throw JobError{describeFileError("cannot open", table.tableFile, errno)};
    }
    std::string_view row;
    long number = 0;
    for (bool more = true; more;) {
      more = rows.readLine(&row);
      if (!more && row.empty()) break;
      ++number;
      stopIfSignalled();
      const std::size_t values = static_cast<std::size_t>(countCommas(row)) + 1;
      const bool hasNul = row.find('\0') != std::string_view::npos;
      if (values != table.entries.size() || hasNul) {
        const std::string where =
            shownInMessage(inputFile) + ":" +
            std::to_string(lineOfRow(inputFile, table.tableFile, number)) + ": ";
        const std::string quotedTable = quotedInMessage(tableName);
        if (hasNul) {
          throw JobError{
              where + "a row of table " + quotedTable +
              " holds a NUL byte, which CSV readers cut or refuse (remove it)"};
        }
        throw JobError{where + "a row of table " + quotedTable + " has " +
                       std::to_string(values) + (values == 1 ? " value" : " values") +
                       " but the table has " + std::to_string(table.entries.size()) +
                       (table.entries.size() == 1 ? " column" : " columns") +
                       "; zundervik joins such rows by its own rules, which an SQL "
                       "table of one value per column cannot hold (give every row of " +
                       quotedTable + " one value per column)"};
      }
      line.clear();
      std::size_t start = 0;
      for (std::size_t comma = findComma(row, start);; comma = findComma(row, start)) {
        ExportPlan::appendCsvField(
            row.substr(start, comma == kNoField ? kNoField : comma - start), &line);
        if (comma == kNoField) break;
        line.push_back(',');
        start = comma + 1;
      }
      file.writeLine(line);
    }
  }
  file.close();
}

// Gives the directory the usual permissions of a new one (mkdtemp makes
// it 0700).
void makeReadable(const std::string& directory) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const int fd = fileSystem().open(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return;
  fileSystem().fchmod(fd, 0777 & ~mask);
  fileSystem().close(fd);
}

// Where the file system cannot trade two names in one step: the earlier
// export is moved aside, the new one put in its place, and the earlier one
// removed. Between the two renames DIR is missing; were the job killed
// then, the earlier export is left whole beside it (a directory of the
// StagingDirectory form holding its mark, which no clean-up removes).
void replaceInTwoSteps(StagingDirectory& staging, const std::string& directory) {
  StagingDirectory old(parentOf(directory));
  if (fileSystem().rename(directory.c_str(), old.path().c_str()) != 0) {
    throw JobError{
        describeFileError("cannot move the earlier export aside:", directory, errno)};
  }
  if (fileSystem().rename(staging.path().c_str(), directory.c_str()) != 0) {
    const int err = errno;
    std::string kept;
    if (fileSystem().rename(old.path().c_str(), directory.c_str()) != 0) {
      kept = "; the earlier export is kept in " + shownInMessage(old.path());
      old.release();
    }
    throw JobError{
        describeFileError("cannot put the export in place at", directory, err) + kept};
  }
  staging.release();
}

// Puts the finished export in DIR's place: DIR made, or an empty DIR or an
// earlier export replaced whole. DIR is the old or the new export at every
// moment: an earlier export trades places with the new one in one step.
void putInPlace(StagingDirectory& staging, const std::string& directory, Target target) {
  makeReadable(staging.path());
  if (target != Target::kEarlierExport) {
    if (fileSystem().rename(staging.path().c_str(), directory.c_str()) != 0) {
      throw JobError{
          describeFileError("cannot put the export in place at", directory, errno)};
    }
    staging.release();
    return;
  }
  if (fileSystem().exchange(staging.path().c_str(), directory.c_str()) == 0) {
    staging.removeEarlierExport();
    return;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    throw JobError{
        describeFileError("cannot put the export in place at", directory, errno)};
  }
  replaceInTwoSteps(staging, directory);
}

void exportInto(Feladat& job, const std::string& inputFile,
                const std::string& directory) {
  const Target target = examineTarget(directory);
  removeAbandonedExportStaging(parentOf(directory), kExportMark);
  StagingDirectory staging(parentOf(directory));
  if (!job.splitForExport(inputFile, joinPath(staging.path(), kCopyName))) {
    throw JobError{};  // reported
  }
  JoinOfTables join;
  join.names = job.names();
  join.schemas = job.schemas();
  for (std::size_t i = 0; i < join.names.size(); ++i) {
    join.tableFiles.push_back(job.tableFileForExport(i));
  }
  join.pairs = job.pairsOfJoins();
  join.schemasAfter = job.schemasAfterJoins();
  join.inputName = shownInMessage(inputFile);
  for (std::size_t i = 0; i < join.names.size(); ++i) {
    join.headerLines.push_back(job.headerLineForExport(i));
  }
  const ExportPlan plan(join);

  for (const SqlTable& table : plan.tables()) {
    std::size_t alias = 0;
    while (plan.tables()[plan.tableOfAlias()[alias]].name != table.name) ++alias;
    writeCsvFile(joinPath(staging.path(), plan.csvFileName(table)), table,
                 join.names[alias], inputFile);
  }
  std::vector<ExportFile> files = {
      {"schema.sql", plan.schemaSql()},
      {"join.sql", plan.querySql()},
      {"job_dask.py", plan.daskJob(kJobDaskTemplate)},
      {"result_header.txt", plan.resultHeader() + "\n"},
      {"README", plan.readme(shownInMessage(inputFile))},
      {kExportMark, "zundervik-export 1\n"},
  };
  // An engine script that passes a limit of its engine is left out, said;
  // the mark stays the last file.
  const struct {
    Engine engine;
    const char* name;
    std::string (ExportPlan::*text)() const;
  } scripts[] = {{Engine::kSqlite, "sqlite3.sql", &ExportPlan::sqliteScript},
                 {Engine::kDuckdb, "duckdb.sql", &ExportPlan::duckdbScript},
                 {Engine::kPostgresql, "postgresql.sql", &ExportPlan::postgresqlScript}};
  for (const auto& script : scripts) {
    if (plan.holds(script.engine)) {
      files.insert(files.end() - 1, {script.name, (plan.*script.text)()});
    } else {
      reportWarning(plan.whyNot(script.engine));
    }
  }
  for (const ExportFile& file : files)
    writeTextFile(joinPath(staging.path(), file.name), file.text);
  putInPlace(staging, directory, target);
}

}  // namespace

int exportJob(const std::string& inputFile, const std::string& directory) {
  // The reader's trace is zundervik's console; the export shows none of it.
  static std::string discardedTrace;
  traceCaptureInto(&discardedTrace);
  try {
    Feladat job;
    exportInto(job, inputFile, withoutTrailingSlashes(directory));
    return 0;
  } catch (const JobError& error) {
    if (!error.message.empty()) reportError(error.message + "; nothing exported");
  } catch (const Interrupted& signal) {
    reportError("interrupted by signal " + std::to_string(signal.signalNumber) +
                "; nothing exported");
    return 128 + signal.signalNumber;
  } catch (const std::bad_alloc&) {
    reportError("out of memory; nothing exported");
  } catch (const std::logic_error& bug) {
    reportInternalError(bug.what(), "nothing exported");
    return static_cast<int>(ExitStatus::kInternalError);
  } catch (const std::exception& failure) {
    reportError(std::string(failure.what()) + "; nothing exported");
  }
  return 1;
}

int runExportCommandLine(int argc, char** argv) {
  setReportProgram("zundervik-export");
  // The help on standard output, as zundervik gives its own.
  if (argc == 2 &&
      (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    traceWrite(kHelp);
    traceFlush();
    return traceLost() ? 1 : 0;
  }
  if (argc != 3) {
    reportError(std::string("expected two arguments, the input file and a directory; ") +
                kUsage);
    return 1;
  }
  const std::string directory = argv[2];
  if (directory.empty()) {
    reportError("the directory name is empty; " + std::string(kUsage));
    return 1;
  }
  Feladat::installSignalHandlers();
  return exportJob(argv[1], directory);
}

}  // namespace zundervik
