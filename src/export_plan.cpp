#include "export_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "schema_text.h"

namespace zundervik {

namespace {

// The column of a table that has no column entry: SQL wants one.
constexpr std::string_view kNoColumns = "no_columns";
// The name of the query's one column.
constexpr std::string_view kRowColumn = "\"result_row\"";

// A readable SQL name for a text: its ASCII letters (in lower case) and
// digits, other bytes as one underscore between them; at most 40 bytes, so
// that a suffix still fits in PostgreSQL's 63.
std::string slugOf(std::string_view text, std::string_view fallback) {
  constexpr std::size_t kLongest = 40;
  std::string slug;
  for (unsigned char c : text) {
    if (slug.size() >= kLongest) break;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (letter) {
      slug.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!slug.empty() && slug.back() != '_') {
      slug.push_back('_');
    }
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  return slug.empty() ? std::string(fallback) : slug;
}

// Gives each key a name of its own: the slug, or the slug and a number when
// another key took it. Engines that ignore the case of names then still
// tell them apart, since slugs are in lower case.
class Namer {
 public:
  std::string nameOf(const std::string& key, const std::string& slug) {
    const auto known = names_.find(key);
    if (known != names_.end()) return known->second;
    std::string name = slug;
    for (int n = 2; !used_.insert(name).second; ++n)
      name = slug + "_" + std::to_string(n);
    names_.emplace(key, name);
    return name;
  }

 private:
  std::map<std::string, std::string> names_;
  std::set<std::string> used_;
};

// The fields of a text cut at every comma (n commas: n + 1 fields).
std::vector<std::string_view> allFields(std::string_view text) {
  std::vector<std::string_view> fields = schemaEntries(text);
  fields.push_back(text.substr(text.rfind(',') + 1));
  return fields;
}

std::string quoted(std::string_view identifier) {
  std::string text;
  text.reserve(identifier.size() + 2);
  text.push_back('"');
  text.append(identifier);
  text.push_back('"');
  return text;
}

// A comment line's text: no line end can end it early.
std::string commentText(std::string_view text) {
  std::string comment(text);
  std::replace(comment.begin(), comment.end(), '\r', ' ');
  return comment;
}

}  // namespace

ExportPlan::ExportPlan(const JoinOfTables& join) {
  Namer tableNames, columnNames;
  std::map<std::string, int> tableOfKey;
  for (std::size_t i = 0; i < join.names.size(); ++i) {
    const std::string key = join.tableFiles[i].empty() ? "name:" + join.names[i]
                                                       : "file:" + join.tableFiles[i];
    const auto [found, isNew] = tableOfKey.emplace(key, static_cast<int>(tables_.size()));
    tableOfAlias_.push_back(found->second);
    if (!isNew) continue;
    SqlTable table;
    table.name = tableNames.nameOf(key, slugOf(join.names[i], "table"));
    table.tableFile = join.tableFiles[i];
    std::map<std::string_view, int> seen;
    for (std::string_view entry : schemaEntries(join.schemas[i])) {
      // A repeated entry is a column of its own: number it.
      const int occurrence = seen[entry]++;
      table.entries.emplace_back(entry);
      table.columns.push_back(
          columnNames.nameOf(std::string(entry) + "\n" + std::to_string(occurrence),
                             slugOf(entry, "column")));
    }
    if (table.columns.empty()) table.columns.emplace_back(kNoColumns);
    tables_.push_back(std::move(table));
  }

  // The fields of the result schema after each join, each with the column
  // it comes from, merged by the tool's rule (mergeRecords): the left
  // fields but the common columns' and an empty one past the left columns,
  // then every right field.
  struct Field {
    std::string_view text;
    ColumnSource source;
  };
  const auto fieldsOf = [&](int alias) {
    std::vector<Field> fields;
    const std::vector<std::string_view> texts = allFields(join.schemas[alias]);
    for (std::size_t j = 0; j < texts.size(); ++j) {
      const int column = j + 1 < texts.size() ? static_cast<int>(j) : -1;
      fields.push_back({texts[j], {alias, column}});
    }
    return fields;
  };
  std::vector<Field> result = fieldsOf(0);
  conditions_.assign(join.names.size(), {});
  for (std::size_t i = 1; i < join.names.size(); ++i) {
    const int leftColumnCount = static_cast<int>(result.size()) - 1;
    std::set<int> dropped;
    for (const columnPair& pair : join.pairs[i]) {
      const ColumnSource left = result.at(pair.leftIndex).source;
      if (left.column < 0) throw std::logic_error("a common column without a source");
      conditions_[i].push_back({pair.rightIndex, left});
      dropped.insert(pair.leftIndex);
    }
    std::vector<Field> merged;
    for (int p = 0; p < static_cast<int>(result.size()); ++p) {
      const bool closingComma = p >= leftColumnCount && result[p].text.empty();
      if (dropped.count(p) == 0 && !closingComma) merged.push_back(result[p]);
    }
    for (const Field& field : fieldsOf(static_cast<int>(i))) merged.push_back(field);
    result = std::move(merged);
  }
  std::string spelled;
  for (std::size_t p = 0; p < result.size(); ++p) {
    if (p > 0) spelled.push_back(',');
    spelled.append(result[p].text);
  }
  if (spelled != join.schemasAfter.back()) {
    throw std::logic_error("the result columns do not spell the result schema");
  }
  for (std::size_t p = 0; p + 1 < result.size(); ++p) select_.push_back(result[p].source);
  std::string_view header = join.schemasAfter.back();
  if (!header.empty()) header.remove_suffix(1);
  resultHeader_ = "result(" + std::string(header) + ")";
}

void ExportPlan::appendCsvField(std::string_view value, std::string* out) {
  const bool quote = value.find_first_of("\",\r\n") != std::string_view::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' ' ||
                                         value.front() == '\t' || value.back() == '\t'));
  if (!quote) {
    out->append(value);
    return;
  }
  out->push_back('"');
  for (char c : value) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

std::string ExportPlan::aliasName(int alias) {
  std::string name(1, 't');
  name.append(std::to_string(alias + 1));
  return name;
}

std::string ExportPlan::sqlColumn(ColumnSource source) const {
  if (source.column < 0) return "''";
  const SqlTable& table = tables_[tableOfAlias_[source.alias]];
  return aliasName(source.alias) + "." + quoted(table.columns[source.column]);
}

std::string ExportPlan::daskColumn(ColumnSource source) const {
  if (source.column < 0) return "None";
  const SqlTable& table = tables_[tableOfAlias_[source.alias]];
  return "\"" + aliasName(source.alias) + "__" + table.columns[source.column] + "\"";
}

std::string ExportPlan::schemaSql() const {
  std::string sql;
  for (const SqlTable& table : tables_) {
    sql += "CREATE TABLE " + quoted(table.name) + " (\n";
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      sql += "  " + quoted(table.columns[c]) + " TEXT NOT NULL";
      sql += c + 1 < table.columns.size() ? "," : "";
      sql += c < table.entries.size() ? "  -- " + commentText(table.entries[c]) : "";
      sql += "\n";
    }
    sql += ");\n";
  }
  return sql;
}

std::string ExportPlan::querySql(std::string_view orderCollation) const {
  std::string sql = "SELECT DISTINCT ";
  if (select_.empty()) sql += "''";
  for (std::size_t p = 0; p < select_.size(); ++p) {
    if (p > 0) sql += " || ',' || ";
    sql += sqlColumn(select_[p]);
  }
  sql += " AS " + std::string(kRowColumn) + "\n";
  for (std::size_t i = 0; i < tableOfAlias_.size(); ++i) {
    const SqlTable& table = tables_[tableOfAlias_[i]];
    const std::string alias = aliasName(static_cast<int>(i));
    if (i == 0) {
      sql += "FROM " + quoted(table.name) + " AS " + alias + "\n";
    } else if (conditions_[i].empty()) {
      sql += "CROSS JOIN " + quoted(table.name) + " AS " + alias + "\n";
    } else {
      sql += "JOIN " + quoted(table.name) + " AS " + alias + " ON ";
      for (std::size_t k = 0; k < conditions_[i].size(); ++k) {
        const JoinCondition& condition = conditions_[i][k];
        if (k > 0) sql += " AND ";
        sql += sqlColumn({static_cast<int>(i), condition.rightColumn}) + " = " +
               sqlColumn(condition.left);
      }
      sql += "\n";
    }
  }
  sql += "ORDER BY " + std::string(kRowColumn) + std::string(orderCollation) + ";\n";
  return sql;
}

std::string ExportPlan::sqliteScript() const {
  std::string script =
      "-- cd into this directory, then: sqlite3 < sqlite3.sql\n"
      "-- prints the result rows, one a line (sqlite3 3.32 or later).\n"
      ".bail on\n";
  script += schemaSql();
  for (const SqlTable& table : tables_) {
    script += ".import --csv --skip 1 " + csvFileName(table) + " " + table.name + "\n";
  }
  script += ".mode list\n.headers off\n";
  script += querySql();
  return script;
}

std::string ExportPlan::copyStatements(std::string_view command,
                                       std::string_view options) const {
  std::string statements;
  for (const SqlTable& table : tables_) {
    std::string columns;
    for (const std::string& column : table.columns) {
      columns += (columns.empty() ? "" : ", ") + quoted(column);
    }
    statements += std::string(command) + " " + quoted(table.name) + " FROM '" +
                  csvFileName(table) + "' (FORMAT csv, HEADER true" +
                  std::string(options) + ", FORCE_NOT_NULL (" + columns + "))";
    statements += command == "COPY" ? ";\n" : "\n";
  }
  return statements;
}

std::string ExportPlan::duckdbScript() const {
  std::string script =
      "-- cd into this directory, then: duckdb -list -noheader < duckdb.sql\n"
      "-- prints the result rows, one a line. Values must be UTF-8 here.\n";
  script += schemaSql();
  script += copyStatements("COPY",
                           ", DELIMITER ',', QUOTE '\"', ESCAPE '\"', AUTO_DETECT false");
  script += querySql();
  return script;
}

std::string ExportPlan::postgresqlScript() const {
  std::string script =
      "-- cd into this directory, then: psql -X -q -A -t -f postgresql.sql\n"
      "-- prints the result rows, one a line. Values must be valid in the\n"
      "-- database's encoding (UTF8: valid UTF-8).\n"
      "\\set ON_ERROR_STOP on\n"
      "BEGIN;\n";
  std::string schema = schemaSql();
  // Tables of this transaction only: nothing is left in the database.
  for (std::size_t at = schema.find("CREATE TABLE"); at != std::string::npos;
       at = schema.find("CREATE TABLE", at + 1)) {
    schema.replace(at, 12, "CREATE TEMPORARY TABLE");
  }
  script += schema;
  script += copyStatements("\\copy", "");
  script += querySql(" COLLATE \"C\"");
  script += "ROLLBACK;\n";
  return script;
}

std::string ExportPlan::daskJob(std::string_view jobTemplate) const {
  std::string job = "JOB = {\n    \"tables\": {\n";
  for (const SqlTable& table : tables_) {
    job += "        \"" + table.name + "\": {\"file\": \"" + csvFileName(table) +
           "\", \"columns\": [";
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      job += (c > 0 ? ", \"" : "\"") + table.columns[c] + "\"";
    }
    job += "]},\n";
  }
  job += "    },\n    \"steps\": [\n";
  for (std::size_t i = 0; i < tableOfAlias_.size(); ++i) {
    job += "        {\"table\": \"" + tables_[tableOfAlias_[i]].name +
           "\", \"alias\": \"" + aliasName(static_cast<int>(i)) + "\", \"on\": [";
    for (std::size_t k = 0; k < conditions_[i].size(); ++k) {
      const JoinCondition& condition = conditions_[i][k];
      job += (k > 0 ? ", (" : "(") + daskColumn(condition.left) + ", " +
             daskColumn({static_cast<int>(i), condition.rightColumn}) + ")";
    }
    job += "]},\n";
  }
  job += "    ],\n    \"select\": [";
  for (std::size_t p = 0; p < select_.size(); ++p) {
    job += (p > 0 ? ", " : "") + daskColumn(select_[p]);
  }
  job += "],\n}\n";
  std::string text(jobTemplate);
  const std::string_view marker = "JOB = None  # filled in by zundervik-export\n";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos)
    throw std::logic_error("the Dask job template has no JOB line");
  text.replace(at, marker.size(), job);
  return text;
}

std::string ExportPlan::readme(std::string_view inputName) const {
  std::string text =
      "The join of " + std::string(inputName) +
      ", exported by zundervik-export for SQL engines and Dask.\n"
      "\n"
      "Each run prints the result rows of zundervik's output file, one a line:\n"
      "\n"
      "  sqlite3 < sqlite3.sql                  sqlite3 3.32 or later\n"
      "  duckdb -list -noheader < duckdb.sql    DuckDB (values in UTF-8)\n"
      "  psql -X -q -A -t -f postgresql.sql     PostgreSQL (values in UTF-8)\n"
      "  python3 job_dask.py                    Dask, a local cluster of worker "
      "processes\n"
      "  python3 job_dask.py --scheduler tcp://HOST:8786 --data /shared/DIR\n"
      "                                         Dask, a running cluster whose workers\n"
      "                                         all read the CSV files at /shared/DIR\n"
      "\n"
      "Files: one CSV file per table (a header of column names, then the rows,\n"
      "every value as exact text); schema.sql (the tables); join.sql (the query,\n"
      "in standard SQL); result_header.txt (the result(...) line); input_copy.txt\n"
      "(the first part of zundervik's output file: the copy of the input).\n"
      "Column names are made of the column's name and type (x int: x_int);\n"
      "schema.sql gives each one's column entry.\n"
      "\n"
      "zundervik's whole output file, rebuilt from an engine's rows beside this\n"
      "directory (a later export here refuses files it did not write):\n"
      "\n"
      "  { cat input_copy.txt; echo; cat result_header.txt; sqlite3 < sqlite3.sql; } > "
      "../out.txt\n";
  return text;
}

}  // namespace zundervik
