// A job of the input file as tables and one query for other engines: the
// tables of the join line with SQL names for them and their columns, the
// pairwise joins on the common columns the tool found, the result columns
// in the tool's order, and the texts of the exported files.
#ifndef ZUNDERVIK_EXPORT_PLAN_H_
#define ZUNDERVIK_EXPORT_PLAN_H_

#include <string>
#include <string_view>
#include <vector>

#include "join_of_tables.h"

namespace zundervik {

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

  std::string csvFileName(const SqlTable& table) const { return table.name + ".csv"; }
  // A CSV field of a value: as it stands, or quoted (RFC 4180) when it holds
  // a double quote, a comma, a line end, or blanks at an end.
  static void appendCsvField(std::string_view value, std::string* out);

  // The exported files' texts.
  std::string schemaSql() const;
  // The query in standard SQL; `orderCollation` follows ORDER BY's column
  // ("" for the engine's binary default, " COLLATE \"C\"" for PostgreSQL).
  std::string querySql(std::string_view orderCollation = "") const;
  std::string sqliteScript() const;
  std::string duckdbScript() const;
  std::string postgresqlScript() const;
  // The Dask job: `jobTemplate` with its JOB line filled in.
  std::string daskJob(std::string_view jobTemplate) const;
  std::string readme(std::string_view inputName) const;

 private:
  static std::string aliasName(int alias);
  std::string sqlColumn(ColumnSource source) const;
  std::string daskColumn(ColumnSource source) const;
  std::string copyStatements(std::string_view command, std::string_view options) const;

  std::vector<SqlTable> tables_;
  std::vector<int> tableOfAlias_;
  std::vector<std::vector<JoinCondition>> conditions_;  // per join-line position
  std::vector<ColumnSource> select_;                    // the result columns
  std::string resultHeader_;
};

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPORT_PLAN_H_
