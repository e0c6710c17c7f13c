// The warnings about an input that says something other than what its
// writer surely meant: one method per finding, each a line on standard
// error that names the file and line, what was wrong, what the job did and
// what to write instead. The task class calls them where it finds the
// mistake; this class keeps what they need between calls: the input's
// shown name, the line, the header lines, and the count of each kind.
#ifndef ZUNDERVIK_INPUT_DIAGNOSTICS_H_
#define ZUNDERVIK_INPUT_DIAGNOSTICS_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "split_record.h"

namespace zundervik {

// The rows of an input that was not counted: the result of the joins
// before, when they were not run.
inline constexpr std::uint64_t kRowsNotCounted = UINT64_MAX;

class JoinMisses;
class ResultFields;

// The two inputs of a pairwise join, as the warnings about its columns see
// them.
struct PairwiseJoin {
  int a;  // the left table, or -1 when the left input is the result so far
  int b;  // the right table
  const std::vector<std::string>& tableNames;
  const std::vector<std::string>& tableSchemas;
  std::string_view leftSchema;  // unused when leftFields is set
  std::string_view rightSchema;
  const std::string& rightFile;  // the temp file of table b
  bool hasCommonColumn;
  // The rows of each input; asked for only when there is no common column.
  // kRowsNotCounted: the left input may have rows, how many is not known.
  std::function<std::uint64_t()> leftRows;
  std::uint64_t rightRows;
  // The left input's fields when its schema is not spelled out (a job
  // that runs no join keeps the result's fields so): asked for the type
  // mismatches, and spelled out only for a warning shown.
  const ResultFields* leftFields = nullptr;
};

// The values of a table's int and char columns checked row by row: the
// form of each column's values (kOther: not checked) and the values found
// not of it. The splitter keeps one for the table it splits; a worker of
// the split checks a run of rows with one of its own, added to the
// table's in input order.
class ValueChecks {
 public:
  enum class Form : std::uint8_t { kOther, kInt, kChar };
  struct Odd {
    long count = 0;
    long firstLine = 0;
    std::string firstValue;
  };

  // The forms of the columns of schema text `schema`, up to its last
  // checked one (the columns past it are never looked at); empty when no
  // column is checked.
  static std::vector<Form> formsOf(std::string_view schema);

  // Starts afresh with `forms` (empty: nothing is checked).
  void start(std::vector<Form> forms);
  bool checks() const { return !forms_.empty(); }
  // Checks the values of a row on input line `line` of as many values as
  // the table has columns: an int is an optional '-' and digits, a char is
  // in apostrophes.
  void check(std::string_view row, long line);
  // Counts in the odd values that `later` found with the same forms on
  // rows after those checked here.
  void add(const ValueChecks& later);

  const std::vector<Form>& forms() const { return forms_; }
  const std::vector<Odd>& odd() const { return odd_; }

 private:
  std::vector<Form> forms_;
  std::vector<Odd> odd_;
};

class InputDiagnostics {
 public:
  // The warnings name the lines and count the rows that `split` keeps;
  // it must outlive them.
  explicit InputDiagnostics(const SplitRecord& split) : split_(split) {}

  // ---- Where the reader is ----

  // Starts on a new input, shown in messages as `inputFile` is.
  void startInput(std::string_view inputFile);
  const std::string& inputName() const { return inputName_; }
  // The input was read to its end (`lastLineEmpty`: its last line, the one
  // after its last line feed, is empty): the kinds shown a few times are
  // summed up.
  void endOfInput(bool lastLineEmpty = false);
  // Sums up the warnings of each kind past the few shown, not summed up
  // before.
  void summarizeCapped();

  // ---- The join line ----

  // Warns about a join line (`tableNames` parsed from it) that lost its
  // last character for want of a closing parenthesis, or that names no
  // table or an empty one.
  void joinLine(std::string_view line, const std::vector<std::string>& tableNames);
  // Why the first line (`line`) is no join line, and what to write instead
  // (a UTF-16 file, a byte order mark, lines that end in a carriage return
  // alone, ...).
  std::string whyNotAJoinLine(std::string_view line) const;
  // Warns about each join-line table without a table section, with a near
  // name among the headers of tables not on the join line.
  void tablesWithoutSection(const std::vector<std::string>& tableNames,
                            const std::function<bool(const std::string&)>& hasSection);

  // ---- Headers and rows ----

  [[gnu::cold]] void rowBeforeHeader();
  // Counts `rows` more data rows before the first table header past the
  // ones shown (rowBeforeHeader() was called for each row that may be).
  void countRowsBeforeHeader(long rows);
  // Notes a column of the header being read that has no type: `column` its
  // name, `readAs` the column it was read into when the comma after it was
  // taken into a name ("Name, DeptId"), or "" when it is stored with an
  // empty type. The warning comes with header(), one for the header.
  void columnWithoutType(std::string_view column, std::string readAs);
  // Notes a column of the header being read whose type holds a blank
  // (`Name char DeptId int`, a comma missing), for the warning about rows
  // wider than the header.
  void typeWithBlank(std::string_view column, std::string_view type);
  // Warns about a header line (trimmed `header`, its table and temp file;
  // `columnCount` -1 when its table is not on the join line, `hasJoin`
  // false when the first line is no join line): a tab in front, a line of
  // only a tab (with the rows it took, once they are known), a table not
  // on the join line, no closing parenthesis, a no-break space, a column
  // without a type, a second header of one table.
  void header(std::string_view header, const std::string& tableName,
              const std::string& fileName, int columnCount, bool hasJoin);
  // False when a table's temp file name is too long for a file name and
  // the table is not on the join line (it is never joined: its section is
  // skipped, as warned with its header). Throws JobError when such a table
  // is on the join line, or there is no join line, before any file system
  // says so of a name it made up.
  bool tableNameFits(const std::string& tableName, const std::string& fileName,
                     bool joined, bool hasJoin) const;
  // True when `fileName` is short enough for a file name.
  static bool fileNameFits(const std::string& fileName);
  // Warns about the rows of a table whose number of values is not its
  // number of columns; `firstRow` is the first of them.
  void rowWidths(const std::string& table, long rows, long firstLine,
                 std::string_view firstRow, int columnCount);

  // ---- Values of int and char columns ----

  // Starts the rows of a table on the join line with schema text `schema`.
  void startTable(std::string_view schema);
  // True when the table has a column whose values are checked.
  bool checksValues() const { return values_.checks(); }
  // Checks the values of a row of as many values as the table has columns:
  // an int is an optional '-' and digits, a char is in apostrophes.
  void checkValues(std::string_view row) { values_.check(row, split_.line()); }
  // The forms checked in the table's rows (empty: none).
  const std::vector<ValueChecks::Form>& checkedForms() const { return values_.forms(); }
  // Counts in the values that a worker of the split checked, with the
  // table's forms, in rows after those checked so far.
  void addCheckedValues(const ValueChecks& rows) { values_.add(rows); }
  // Warns, once per column, about the values of the table's rows that
  // cannot be of their column's type; a row is linked to its table by the
  // temp file, whose rows are counted for the warnings about joins.
  void endTable(const std::string& table, const std::string& fileName, long rows);

  // After a file could not be made in the working directory: throws
  // JobError when no file can be made there at all. The job writes its temp
  // files there, and the message says so instead of naming one of them.
  void checkWorkingDirectory() const;

  // ---- Pairwise joins ----

  // Warns about column names both inputs of the join have with different
  // types (the join does not use them), and about a join without a common
  // column of two inputs with rows (a cross product), naming the nearest
  // miss: one line a join.
  void columnsOfJoin(const PairwiseJoin& join);
  // Warns about the rows of a join on common columns (their names:
  // `columns`, in the order of the keys) as `misses` found them, one line a
  // join: a join of two inputs with rows that gives no row (`gaveNoRow`),
  // with its nearest miss; rows without a partner that equal one up to
  // form.
  void rowsOfJoin(const PairwiseJoin& join, std::span<const std::string> columns,
                  const JoinMisses& misses, bool gaveNoRow);

 private:
  // Every kind of warning can come by the thousand: each is shown a few
  // times, then counted and summed up.
  enum class Capped {
    kTab,
    kNotJoined,
    kRowBeforeHeader,
    kSecondHeader,
    kHeaderEnd,
    kNoType,
    kNoSection,
    kRowWidth,
    kValueForm,
    kJoinColumns,
    kNoBreakSpace,
    kJoinRows,
  };
  static constexpr int kCappedKinds = 12;
  // Shows the message if fewer than a few of its kind were; true then.
  bool warnCapped(Capped kind, const std::string& message);
  // True when a warning of the kind would still be shown.
  bool shows(Capped kind) const;
  // The nearest miss of a join without a common column, or "".
  std::string nearestMiss(const PairwiseJoin& join, std::string_view leftSchema) const;
  // Keeps the name and line of a header whose table is not on the join
  // line, for a "did you mean" about a join-line table without a section.
  void noteUnjoinedHeader(const std::string& tableName);
  // "in.txt:7: ", of the line the reader is on.
  std::string here() const;
  // Says what became of the rows after a line of only a tab, once the
  // line after them (`nextLine`) is known.
  void lostRowsAfterTab(long nextLine);
  // Why the rows of a table are not as wide as its header: in the parenthesis
  // of the warning about them.
  std::string widthCause(std::string_view row, int columnCount) const;
  // The warning about the header's columns without a type, or "".
  std::string typelessColumnsMessage(const std::string& table) const;

  const SplitRecord& split_;
  std::string inputName_;
  // Lines the input had (its last one may lack a line feed).
  long lineCount_ = 0;
  long cappedCounts_[kCappedKinds] = {};
  long summarizedCounts_[kCappedKinds] = {};
  // Lines that end in a carriage return alone were seen (said once).
  bool carriageReturns_ = false;
  // The int and char columns of the table being split, and what was
  // found there.
  ValueChecks values_;
  // The schema text of the table being split, for its column names.
  std::string schema_;
  // Says once that the lines end in a carriage return alone.
  void carriageReturnLineEnds();
  // The first headers of tables not on the join line: name and line.
  std::vector<std::pair<std::string, long>> unjoinedHeaders_;
  // What the header being read is at fault for, when its rows are not as
  // wide as its columns.
  enum class HeaderFault : std::uint8_t { kNone, kNoBreakSpace, kNoType, kTypeWithBlank };
  HeaderFault headerFault_ = HeaderFault::kNone;
  // The first column without a type of the header being read, and what it
  // was read into ("" when it was stored with an empty type).
  std::string typelessColumn_;
  std::string typelessReadAs_;
  bool typelessNoted_ = false;
  // The first column of the header being read whose type holds a blank
  // ("" when none), as a message shows it.
  std::string blankTypeColumn_;
  std::string blankType_;
  // That column of the header of the table being read, when its rows are
  // wider than its columns.
  std::string faultColumn_;
  std::string faultType_;
  // The table of the last header, for a line of only a tab after its rows.
  std::string lastTable_;
  // A line of only a tab: read as a header, it takes the rows after it.
  struct TabLine {
    bool pending = false;
    long line = 0;
    std::string tableBefore;  // the table whose rows it cut off ("": none)
    std::string fileName;     // the temp file its rows went to
    std::uint64_t rows = 0;
  };
  TabLine tabLine_;
  // How the join line ends badly: the fix to name where its last table has
  // no section or a header has that table's name ("": it ends with ")").
  std::string joinLineFix_;
  std::string lastJoinName_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_INPUT_DIAGNOSTICS_H_
