// The join task: one object holds the whole state of one job, from the
// input file to the result section of the output file.
#ifndef ZUNDERVIK_FELADAT_H_
#define ZUNDERVIK_FELADAT_H_

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "comma_fields.h"
#include "directory_lock.h"
#include "input_diagnostics.h"
#include "interrupt.h"
#include "job_limits.h"
#include "job_stage.h"
#include "join_observer.h"
#include "join_of_tables.h"
#include "left_batch.h"
#include "line_reader.h"
#include "memory_budget.h"
#include "merge_sink.h"
#include "output_target.h"
#include "result_rows.h"
#include "split_record.h"
#include "work_files.h"

namespace zundervik {

struct ParsedRange;
struct RowRun;
struct SectionShape;
struct SplitWorkers;

// How the process ends.
enum class ExitStatus : int {
  kSuccess = 0,  // the output file holds its result section
  kFailure = 1,  // bad input or a file that could not be read or written
  // A bug of the tool itself (a broken internal rule, not the input's
  // fault): the job stopped with its files put right, and tests and the
  // fuzzer take it as a crash.
  kInternalError = 70,
};

class Feladat {
 public:
  Feladat();
  // Removes the temp table files, printing a line for each. Never throws.
  virtual ~Feladat();
  Feladat(const Feladat&) = delete;
  Feladat& operator=(const Feladat&) = delete;

  // ---- Driver ----

  // Runs one whole job: split the input, join the tables from left to
  // right, write the result section. Never throws for bad input or file
  // errors; those end up in exitStatus() and on standard error.
  void run(std::string inputFile, std::string outputFile);

  // Ends the job that run() did: removes the temp table files, printing a
  // line for each, writes out the trace, and then puts the new output file
  // in the output's place, unless the trace could not be written whole or
  // a signal came: the earlier output is kept by a job that exits 1.
  // Returns exitStatus(). Without it, the destructor removes the temp
  // table files and the new output is dropped.
  int finish();

  // The process exit status for the job that run() did: an ExitStatus
  // value, or 128 + the signal number when a signal interrupted it.
  int exitStatus() const { return exitStatus_; }
  bool interrupted() const { return exitStatus_ >= 128; }

  // Installs handlers for SIGINT, SIGTERM and SIGHUP that make a running
  // job stop at its next step, remove its files and report the signal.
  static void installSignalHandlers() { zundervik::installSignalHandlers(); }

  // Sets the memory budget of the job. Without it, the budget is half of
  // what the process may use, worked out when a file large enough to
  // matter is first weighed against it.
  void setMemoryBudget(std::size_t bytes) { budget_.set(bytes); }
  // The memory budget in bytes (the default worked out now when none was
  // set).
  std::size_t memoryBudgetBytes() { return budget_.bytes(); }
  // Makes a directory of the job's own under `parent` for the files it
  // spills to (without it: the working directory). Returns 0 or the errno
  // of the failure.
  int makeSpillDirectory(const std::string& parent) {
    return workFiles_.makeSpillDirectory(parent);
  }
  // Sets the fewest bytes a run, block or partition is given (tests: 0
  // reaches every route with small inputs).
  void setSmallestPiece(std::size_t bytes) { budget_.setSmallestPiece(bytes); }

  // ---- Input reader: text utilities ----

  // The text without blanks (spaces only) at either end.
  static std::string trimString(std::string text);
  // The text with every run of two or more blanks shortened to one blank.
  static std::string sokSpaceBolEgymarad(std::string text);
  // "tmp_tovrenk_" + the table name, every byte that is unsafe in one file
  // name component ('/', '\', '%', '(', ')', control bytes) written as %XX.
  static std::string fileNameFromTableName(std::string tableName);
  // The temp table file of a table: named after the table name with its
  // runs of blanks shortened, as header lines are matched with the join
  // line, so that "A  B" in one and "A B" in the other are one table.
  static std::string tempFileOfTable(const std::string& tableName);

  // ---- Input reader: parsers and splitter ----

  // Parses the join line into tableNames (placeholder "<>" in
  // tableSchemas), printing one line per table and the count; a line that
  // does not begin with "join(" is rejected with two lines, lists empty.
  void analyze_join_line(std::string line);
  // Parses a trimmed table header line into a schema text stored at every
  // position of its table; prints the TABLE_SCHEME line.
  void get_table_schema(std::string line);
  // Copies the input into the output and splits it into temp table files.
  // Returns 0 when the input was read to its end, -1 when the job cannot
  // start (input unreadable, output unwritable, or both the same file).
  int tablakBontasaFajlokba(std::string inputFile, std::string outputFile);

  // ---- Join engine: comma record fields ----

  // Number of commas in the text (columns of a schema text).
  static int getNumberOfColumns(std::string text);
  // The field at index (fields are cut at every comma); an index past the
  // last field gives the last field.
  static std::string getColumnValue(std::string text, int index);
  // Same as getColumnValue; used on schema texts.
  static std::string getColumnName(std::string text, int index);
  // The text with the field at index emptied, its commas kept. An empty
  // field or an index past the last field leaves the text unchanged.
  // Prints "removeColumnValue:<text>[<index>]-><result>".
  static std::string removeColumnValue(std::string text, int index);

  // ---- Join engine: common columns and row merge ----

  // Finds the common columns of the left input (table a, or the
  // accumulated result when a < 0) and table b, prints them and sets
  // resultSchema to the joined schema.
  void saveSameColumns(int a, int b);
  // True when the two rows agree in every common column.
  bool same_columns_are_equal(std::string leftRow, std::string rightRow);
  // Merges a left and a right record (schema or row) into one record of the
  // joined table, each common column once; prints one removeColumnValue
  // line per common column.
  std::string trim_same_columns(std::string left, std::string right);

  // ---- Join engine: pairwise join ----

  // Joins the left input (table a, or the accumulated result when a < 0)
  // with table b into the result file. The last join (b is the last table)
  // keeps the rows of left rows with many matches in memory instead, for
  // the result section.
  void join(int a, int b);

  // ---- The job path and its stages ----

  // Runs one whole job as `stage` says: the job's opening (the output
  // name, the lock, the claims on the work files, the split into temp table
  // files with its warnings, the join-line refusal, the tables without a
  // section), then the stage's work; whatever stops the job is put right
  // (work files removed, the output as it was) and reported here, once,
  // with the stage's words. `target` is the command's second argument, of
  // which the stage makes the file the input is copied into. The result is
  // in exitStatus(); finish() ends the job.
  void run(const std::string& inputFile, const std::string& target, JobStage& stage);

  // zundervik's stage: joins the tables from left to right into the result
  // file and writes the result section.
  void joinAndWriteResult();
  // The joins alone: the tables joined from left to right into the result
  // file (one table: it is the result).
  void joinTables();
  // After joinTables(): the result's rows, sorted and distinct, as the
  // result section has them, written into the work file kResFile.
  void writeResultRowsToWorkFile();
  // Tells `observer` (null: none) of every pairwise join from now on; a
  // watched job joins on one worker, every row through its result file.
  void observeJoinsWith(JoinObserver* observer) { observer_ = observer; }
  // Makes the split note the input line of every row (SplitRecord).
  void noteLinesOfRows() { split_.noteLinesOfRows(); }
  const SplitRecord& split() const { return split_; }
  // Whether the split wrote a temp file of the table (one with rows).
  bool hasTableFile(const std::string& tableName) const { return hasTempFile(tableName); }
  // For a stage whose output is a file of its own (copiesInput() false),
  // opened with the job: `write` fills the new output file, which takes the
  // output's place when the job ends as finish() says.
  void writeOwnOutput(const std::function<void(OutputFile&)>& write);
  // For a stage that writes no result section: the copy of the input,
  // written whole, takes the output's place now.
  void putCopyInPlace();
  // The tables as split and the common columns of each pairwise join, as
  // join() finds them (with its warnings about the columns), untraced use
  // aside: no join is run.
  JoinOfTables columnsOfJoins();
  // Names what the job does now, for the progress line and for a message
  // when memory runs out; `totalBytes` is what the phase reads (0: unknown).
  void enterPhase(std::string name, std::uint64_t totalBytes);

  // Read access for tests and tools.
  const std::vector<std::string>& names() const { return tableNames; }
  const std::vector<std::string>& schemas() const { return tableSchemas; }
  const std::string& schemaOfResult() const { return resultSchema; }
  const std::vector<columnPair>& pairs() const { return sameColumns; }
  const std::vector<std::string>& temporaryFiles() const { return tempFiles; }

  // Names of the two work files of the join engine. They hold '(' and so
  // can never be the temp table file of a table.
  static inline const std::string kResFile = workFileName(FileType::kJoinOutput);
  static inline const std::string kResultFile = workFileName(FileType::kResult);

 private:
  // Members named by the design, in their order.
  std::vector<columnPair> sameColumns;
  std::string resultSchema;
  std::string joinLine;
  std::vector<std::string> tableNames;
  std::vector<std::string> tableSchemas;
  std::vector<std::string> tempFiles;

  // Column count of the left schema of the pairwise join in progress.
  int leftColumnCount_ = 0;
  // Positions in tableNames of each name, its runs of blanks shortened.
  std::unordered_map<std::string, std::vector<std::size_t>> tablePositions_;
  // Column count of the last table header parsed; -1 when its table is not
  // in the join line.
  int headerColumnCount_ = -1;
  // The columns of the schema text that header gave, as the join counts
  // them (its commas); -1 as above.
  int headerSchemaColumns_ = -1;
  // What the job is doing, for a message when it runs out of memory.
  std::string phase_ = "starting";
  // The files the job makes, and the output file.
  WorkFiles workFiles_;
  OutputTarget output_;
  // What the split wrote of each table and where it is in the input; the
  // warnings about the input read it.
  SplitRecord split_;
  InputDiagnostics diagnostics_{split_};
  int exitStatus_ = static_cast<int>(ExitStatus::kFailure);
  // The output file is written whole and waits for finish() to take the
  // output's place.
  bool outputReady_ = false;
  DirectoryLock lock_{workFileName(FileType::kLock)};
  // The rows of the result: those that the last pairwise join keeps in
  // memory, and then those of the result file.
  ResultRows resultRows_;
  // The rows of the result file: those the last join merged.
  std::uint64_t resultFileRows_ = 0;
  // The tuning of the join and the result sort, and the memory budget.
  Limits limits_;
  MemoryBudget budget_;
  // False when the stage's output is no copy of the input (JobStage).
  bool copiesInput_ = true;
  // Told of every pairwise join, when set.
  JoinObserver* observer_ = nullptr;

  // Driver helpers.
  // The job's opening, the same for every stage; false when the job ends
  // there (input unreadable, no join line: reported).
  bool openJob(const std::string& inputFile, const std::string& outputFile,
               const JobStage& stage);
  // Refuses an output that names a work file of the job; throws JobError.
  void checkOutputName(const std::string& outputFile);
  // Makes sure the work file names are free to use: not symbolic links and
  // not the input or output file; throws JobError otherwise.
  void claimWorkFiles(const std::string& inputFile);
  // Stops the job's files after a failure: work files removed, the output
  // as it was before the job.
  void abandonFiles() noexcept;
  // The single-table case: the table's temp file becomes the result file.
  void takeOnlyTableAsResult();
  void acquireDirectoryLock();
  void writeResultSection();
  // The result's rows, sorted and distinct, into `file`; the result file
  // is removed then.
  void writeResultRows(OutputFile& file);
  void removeWorkFiles();
  void removeTempFilesQuietly() noexcept;
  // Removes the temp table files, printing "Removing temp file: " lines.
  void removeTempFilesTraced() noexcept;
  // Puts the finished output file in place; the earlier output is kept
  // when the trace was lost or a signal is pending.
  void replaceOutput();
  bool hasTempFile(const std::string& tableName) const;
  // Input reader helpers.
  // The table section being split: its temp file, its name, its rows, and
  // those whose number of values is not the header's number of columns.
  // A skipped section (a table not on the join line whose name is too long
  // for a file name) has no temp file; its rows are copied only.
  struct TableSection {
    OutputFile file;
    TableRecord* record = nullptr;  // in split_
    std::string name;
    std::string fileName;
    bool skipped = false;
    long rows = 0;
    long oddRows = 0;
    long firstOddLine = 0;
    std::string firstOddRow;
  };
  // Opens the input and the output of the split; false (after its trace
  // line and message) when either cannot be opened.
  bool openSplitFiles(const std::string& inputFile, const std::string& outputFile,
                      LineReader& input);
  // A data row of the section (or, before any header, a warning). On the
  // path of every data row: inlined into the splitter's loop (defined
  // beside it), its rare warning kept out of line.
  [[gnu::always_inline]] inline void addRow(TableSection& section, std::string_view row);
  // The shape of the section a header line (trimmed) starts, as
  // startSection() will find it; changes nothing, so that any thread may
  // ask.
  SectionShape shapeOfHeader(std::string_view header) const;
  // True (and *workers set) when the rest of `input` is split in ranges
  // on more than one thread: an input large enough, more than one core,
  // and room in the budget.
  bool splitsInRanges(const LineReader& input, SplitWorkers* workers);
  // A range parsed apart, taken in input order: the copy's bytes, its
  // headers, and each run of rows as addRow() would have taken its rows.
  void takeRange(TableSection& section, const ParsedRange& range, OutputFile* copy);
  void takeRun(TableSection& section, const RowRun& run, const ParsedRange& range);
  // Closes the section's temp file and warns about its odd rows.
  void closeSection(TableSection& section);
  // Starts the section of a table header line (trimmed).
  void startSection(TableSection& section, const std::string& header);
  void openOutput(const std::string& inputFile, const std::string& outputFile);
  // Makes a temp or work file in the working directory.
  void createInWorkingDirectory(OutputFile& file, const std::string& name, FileKind kind);

  // Join engine helpers.
  // saveSameColumns with the rows of the left input, for the warning about
  // a join without a common column, told by `leftRows` (kRowsNotCounted:
  // not known).
  void findCommonColumns(int a, int b, const std::function<std::uint64_t()>& leftRows);
  // The trace lines of a join's common columns.
  static void traceSameColumns(const std::vector<columnPair>& pairs);
  // The common columns of two schema texts, in the order of the left
  // position, then the right one.
  static std::vector<columnPair> commonColumns(std::string_view left,
                                               std::string_view right);
  // Finds and prints the common columns and the result schema.
  JoinColumns prepareColumns(int a, int b);
  // Reads the rows of table b (none without a temp file) into *text; false
  // (and *text empty) when they, with their views and index places, are
  // more than the memory budget holds.
  bool readRightInput(int b, std::string* text);
  // The rows of the right input's text: kept in *rows, or, in the last
  // join, in the result rows as their tails.
  const std::vector<std::string_view>& rowsOfRightInput(
      bool lastJoin, std::string* text, std::vector<std::string_view>* rows);
  // The left input of a join with table a (the result file when a < 0).
  LeftInput leftInputOf(int a) const;
  // The rows of table a, or of the result file when a < 0.
  std::uint64_t rowsOfInput(int a) const;
  // The common columns of the pairwise join in progress, as its merges use
  // them: positions into sameColumns, keys, dropped left positions.
  JoinColumns joinColumns() const;
  // After the merges of a join of table a (the result so far when a < 0,
  // whose schema was `leftSchema`) with table b: when left rows found no
  // partner, looks at both inputs again for why (near_miss.h) and warns.
  void lookForMisses(int a, int b, const std::string& leftSchema,
                     const JoinColumns& columns, const MergeCounts& counts);
};

}  // namespace zundervik

// The task class and the exit status keep their names where they are used.
using zundervik::columnPair;
using zundervik::ExitStatus;
using zundervik::Feladat;

#endif  // ZUNDERVIK_FELADAT_H_
