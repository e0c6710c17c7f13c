// A job of the input file as tables and one query for other engines: the
// tables of the join line with SQL names for them and their columns, the
// pairwise joins on the common columns the tool found, the result columns
// in the tool's order, and the texts of the exported files.
#ifndef ZUNDERVIK_EXPORT_PLAN_H_
#define ZUNDERVIK_EXPORT_PLAN_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "join_of_tables.h"

namespace zundervik {

// The engines a script is written for, each with limits of its own.
enum class Engine { kSqlite, kDuckdb, kPostgresql };

// One table in SQL: one per temp table file (a table listed twice is one
// table with two aliases), or per name for a table without a section.
struct SqlTable {
  std::string name;                  // SQL identifier, also the CSV file's stem
  std::string tableFile;             // its temp table file ("": no rows)
  std::vector<std::string> entries;  // its column entries ("x int")
  std::vector<std::string> columns;  // SQL identifier of each entry
};

// Where a result column comes from: column `column` of the table at
// position `alias` of the join line; column -1 for a field of the result
// schema that is no table's column (a table without a section leaves its
// placeholder there), whose value is the empty text.
struct ColumnSource {
  int alias;
  int column;
};

// One equality of a pairwise join: the column of the table joined on the
// right, and the result column it must equal.
struct JoinCondition {
  int rightColumn;
  ColumnSource left;
};

class ExportPlan {
 public:
  // Throws std::logic_error when the result columns it works out do not
  // spell the result schema the tool found.
  explicit ExportPlan(const JoinOfTables& join);

  const std::vector<SqlTable>& tables() const { return tables_; }
  // The SQL table of each position of the join line.
  const std::vector<int>& tableOfAlias() const { return tableOfAlias_; }
  // The "result(...)" line of the output file, without its line feed.
  const std::string& resultHeader() const { return resultHeader_; }
  // The column names of the view "result", one per result column: the
  // result header's entries as they stand, where every engine takes them.
  const std::vector<std::string>& viewColumns() const { return viewColumns_; }

  // False when the job passes a limit of the engine (its columns in a
  // table, its tables in a join): its script is not written. Why, as
  // "file:line: ..." messages, one per script left out.
  bool holds(Engine engine) const { return whyNot(engine).empty(); }
  std::string whyNot(Engine engine) const;

  std::string csvFileName(const SqlTable& table) const { return table.name + ".csv"; }
  // The bytes of the longest line of table `table`'s CSV file (its line end
  // aside), once written: duckdb.sql lets DuckDB read a line that long.
  void noteLongestCsvLine(std::size_t table, std::size_t bytes);
  // A CSV field of a value: as it stands, or quoted (RFC 4180) when it holds
  // a double quote, a comma, a line end, or blanks at an end.
  static void appendCsvField(std::string_view value, std::string* out);

  // The exported files' texts.
  std::string schemaSql(std::string_view create = "CREATE TABLE") const;
  // The query in standard SQL; `rowCollation` follows the row text ("" for
  // the engine's binary default, " COLLATE \"C\"" for PostgreSQL), which
  // ORDER BY then sorts by.
  std::string querySql(std::string_view rowCollation = "") const;
  // The view "result": a column per result column, then the row text.
  std::string resultViewSql(std::string_view create = "CREATE VIEW") const;
  std::string sqliteScript() const;
  std::string duckdbScript() const;
  std::string postgresqlScript() const;
  // The Dask job: `jobTemplate` with its JOB line filled in.
  std::string daskJob(std::string_view jobTemplate) const;
  std::string readme(std::string_view inputName) const;

 private:
  static std::string aliasName(int alias);
  std::string sqlColumn(ColumnSource source) const;
  std::string rowText() const;
  std::string fromClause() const;
  std::string daskColumn(ColumnSource source) const;
  // Why the engine cannot hold the job ("": it can), the input and the
  // widest table named as given.
  std::string limitPassed(Engine engine, std::string_view inputName,
                          std::string_view widestTable) const;
  // The load of every table; `longLines` adds the option that lets DuckDB
  // read a table's lines past its default longest.
  std::string copyStatements(std::string_view command, std::string_view options,
                             bool longLines = false) const;

  std::vector<SqlTable> tables_;
  std::vector<std::size_t> longestCsvLine_;  // per table, once written
  std::vector<int> tableOfAlias_;
  std::vector<std::vector<JoinCondition>> conditions_;  // per join-line position
  std::vector<ColumnSource> select_;                    // the result columns
  std::string resultHeader_;
  std::vector<std::string> viewColumns_;
  std::string inputName_;
  long widestLine_ = 0;     // the header line of the widest table
  std::size_t widest_ = 0;  // its columns
  std::string widestName_;  // its name on the join line
};

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPORT_PLAN_H_
