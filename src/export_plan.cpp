#include "export_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "message_text.h"
#include "result_fields.h"
#include "schema_text.h"

namespace zundervik {

namespace {

// The column of a table that has no column entry: SQL wants one.
constexpr std::string_view kNoColumns = "no_columns";
// The name of the query's one column, and of the view of the result.
constexpr std::string_view kRowColumn = "\"result_row\"";
constexpr std::string_view kResultView = "result";
// The longest name PostgreSQL keeps (it cuts longer ones).
constexpr std::size_t kLongestName = 63;
// A chain of more terms than this (|| or AND) is built as a tree of
// parenthesized halves: engines limit how deep an expression may nest
// (sqlite3 and DuckDB: 1000), and a chain nests one level per term.
constexpr std::size_t kFlatTerms = 16;

// The limits of the engines that their scripts must keep to.
constexpr std::size_t kSqliteColumns = 2000;  // SQLITE_MAX_COLUMN
constexpr std::size_t kSqliteJoinTables = 64;
constexpr std::size_t kPostgresqlColumns = 1600;  // MaxHeapAttributeNumber

// The length of the UTF-8 sequence at text[at], 0 when none begins there
// (or it is cut short, overlong, a surrogate or past U+10FFFF).
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
  }
  return length;
}

// True when every byte of the text is valid UTF-8 and none is a control
// character: a name every engine takes as it stands.
bool plainUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7f) return false;
    const std::size_t length = utf8Length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// The first bytes of a UTF-8 text, at most `longest`, not cutting a
// character.
std::string_view cutUtf8(std::string_view text, std::size_t longest) {
  if (text.size() <= longest) return text;
  std::size_t end = longest;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

// The key two names are told apart by: engines that ignore the case of
// names fold ASCII letters.
std::string foldedName(std::string_view name) {
  std::string key(name);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Terms joined by `separator`, nested no deeper than a chain of
// kFlatTerms plus two levels per halving.
std::string chainOf(const std::vector<std::string>& terms, std::size_t begin,
                    std::size_t end, std::string_view separator) {
  std::string text;
  if (end - begin <= kFlatTerms) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin) text.append(separator);
      text.append(terms[i]);
    }
    return text;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  text = "(" + chainOf(terms, begin, middle, separator) + ")";
  text.append(separator);
  text += "(" + chainOf(terms, middle, end, separator) + ")";
  return text;
}

// A readable SQL name for a text: its ASCII letters (in lower case) and
// digits, other bytes as one underscore between them; at most 40 bytes, so
// that a suffix still fits in PostgreSQL's 63.
std::string slugOf(std::string_view text, std::string_view fallback) {
  // Cutting happens before Namer adds its number, so long names that become equal here are still
  // told apart there.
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
      // Leading other bytes are dropped and a run of them gives one underscore: " Net--Price
      // (EUR)" becomes "net_price_eur".
      slug.push_back('_');
    }
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  // A text without any ASCII letter or digit, such as "***", would leave an empty identifier.
  return slug.empty() ? std::string(fallback) : slug;
}

// Gives each key a name of its own: the slug, or the slug and a number when
// another key took it. Engines that ignore the case of names then still
// tell them apart, since slugs are in lower case.
class Namer {
 public:
  // A name no key gets.
  void reserve(const std::string& name) { used_.insert(name); }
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

// A delimited identifier: a double quote in it written twice.
std::string quoted(std::string_view identifier) {
  std::string text;
  text.reserve(identifier.size() + 2);
  text.push_back('"');
  for (char c : identifier) {
    if (c == '"') text.push_back('"');
    text.push_back(c);
  }
  text.push_back('"');
  return text;
}

// A comment line's text in valid UTF-8 (PostgreSQL checks the encoding of
// the whole script, comments too): a control byte or a byte of no UTF-8
// character as \xHH, so that no line end can end the comment early.
std::string commentText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string comment;
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t length = c < 0x20 || c == 0x7f ? 0 : utf8Length(text, at);
    if (length == 0) {
      comment += "\\x";
      comment.push_back(kHex[c >> 4]);
      comment.push_back(kHex[c & 15]);
      ++at;
      continue;
    }
    comment.append(text.substr(at, length));
    at += length;
  }
  return comment;
}

// PostgreSQL's system columns: a column of the same name is refused.
const std::vector<std::string>& systemColumns() {
  static const std::vector<std::string> names = {"ctid", "xmin", "xmax",    "cmin",
                                                 "cmax", "oid",  "tableoid"};
  return names;
}

}  // namespace

ExportPlan::ExportPlan(const JoinOfTables& join) {
  Namer tableNames, columnNames;
  // The view of the result takes a name among the tables'.
  tableNames.reserve(std::string(kResultView));
  for (const std::string& name : systemColumns()) columnNames.reserve(name);
  inputName_ = join.inputName;
  std::map<std::string, int> tableOfKey;
  for (std::size_t i = 0; i < join.names.size(); ++i) {
    const std::string key = join.tableFiles[i].empty() ? "name:" + join.names[i]
                                                       : "file:" + join.tableFiles[i];
    const auto [found, isNew] = tableOfKey.emplace(key, static_cast<int>(tables_.size()));
    tableOfAlias_.push_back(found->second);
    if (!isNew) continue;
    SqlTable table;
    std::string slug = slugOf(join.names[i], "table");
    // sqlite3 keeps names that begin so for its own tables.
    if (slug.starts_with("sqlite_")) slug = "t_" + slug;
    table.name = tableNames.nameOf(key, slug);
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
    if (table.columns.size() > widest_) {
      widest_ = table.columns.size();
      widestName_ = join.names[i];
      widestLine_ = i < join.records.size() ? join.records[i].headerLine : 0;
    }
    tables_.push_back(std::move(table));
  }

  // The fields of the result schema after each join, each with the column
  // it comes from, merged by the tool's rule: the left fields but the
  // common columns' and an empty one past the left columns, then every
  // right field.
  ResultFields merging(join.schemas);
  conditions_.assign(join.names.size(), {});
  for (std::size_t i = 1; i < join.names.size(); ++i) {
    for (const columnPair& pair : join.pairs[i]) {
      const ResultFields::Field left = merging.at(pair.leftIndex);
      if (left.column < 0) throw std::logic_error("a common column without a source");
      conditions_[i].push_back({pair.rightIndex, {left.alias, left.column}});
    }
    merging.joinNext(join.pairs[i]);
  }
  const std::vector<ResultFields::Field> result = merging.fields();
  if (merging.text() != join.resultSchema) {
    throw std::logic_error("the result columns do not spell the result schema");
  }
  const auto sourceOf = [](const ResultFields::Field& field) {
    return ColumnSource{field.alias, field.column};
  };
  for (std::size_t p = 0; p + 1 < result.size(); ++p)
    select_.push_back(sourceOf(result[p]));

  // The view's column names: each result column's entry as it stands where
  // every engine takes it as a name, else cut to PostgreSQL's longest, or
  // (not UTF-8, control bytes, empty) its SQL column's name; a name equal
  // to one before it but for case gets a number.
  std::set<std::string> viewNames = {foldedName("result_row")};
  for (std::size_t p = 0; p + 1 < result.size(); ++p) {
    const std::string_view entry = result[p].text;
    std::string name;
    if (!entry.empty() && plainUtf8(entry)) {
      name = cutUtf8(entry, kLongestName);
    } else if (result[p].column >= 0) {
      const ColumnSource source = sourceOf(result[p]);
      name = tables_[tableOfAlias_[source.alias]].columns[source.column];
    } else {
      name = "column";
    }
    for (int n = 2; !viewNames.insert(foldedName(name)).second; ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      std::string base = plainUtf8(entry) && !entry.empty() ? std::string(entry) : name;
      name = std::string(cutUtf8(base, kLongestName - suffix.size())) + suffix;
    }
    viewColumns_.push_back(std::move(name));
  }
  std::string_view header = join.resultSchema;
  if (!header.empty()) header.remove_suffix(1);
  resultHeader_ = "result(" + std::string(header) + ")";
}

void ExportPlan::appendCsvField(std::string_view value, std::string* out) {
  // The empty test comes first because front() and back() are undefined on an empty view. An empty
  // value is written without quotes.
  const bool quote = value.find_first_of("\",\r\n") != std::string_view::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' ' ||
                                         value.front() == '\t' || value.back() == '\t'));
  if (!quote) {
    out->append(value);
    return;
  }
  out->push_back('"');
  for (char c : value) {
    // A quote inside a quoted field is doubled: a"b is written as "a""b".
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

// Positions count from 0 and aliases from 1, so position 0 is t1.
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
  // The alias prefix keeps equal column names of different tables apart, as in "t1__x_int" and
  // "t2__x_int".
  return "\"" + aliasName(source.alias) + "__" + table.columns[source.column] + "\"";
}

std::string ExportPlan::schemaSql(std::string_view create) const {
  std::string sql;
  for (const SqlTable& table : tables_) {
    sql += std::string(create) + " " + quoted(table.name) + " (\n";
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

std::string ExportPlan::rowText() const {
  if (select_.empty()) return "''";
  std::vector<std::string> terms;
  for (const ColumnSource& source : select_) terms.push_back(sqlColumn(source));
  return chainOf(terms, 0, terms.size(), " || ',' || ");
}

std::string ExportPlan::fromClause() const {
  std::string sql;
  for (std::size_t i = 0; i < tableOfAlias_.size(); ++i) {
    const SqlTable& table = tables_[tableOfAlias_[i]];
    const std::string alias = aliasName(static_cast<int>(i));
    if (i == 0) {
      sql += "FROM " + quoted(table.name) + " AS " + alias + "\n";
    } else if (conditions_[i].empty()) {
      sql += "CROSS JOIN " + quoted(table.name) + " AS " + alias + "\n";
    } else {
      std::vector<std::string> equalities;
      for (const JoinCondition& condition : conditions_[i]) {
        equalities.push_back(sqlColumn({static_cast<int>(i), condition.rightColumn}) +
                             " = " + sqlColumn(condition.left));
      }
      sql += "JOIN " + quoted(table.name) + " AS " + alias + " ON " +
             chainOf(equalities, 0, equalities.size(), " AND ") + "\n";
    }
  }
  return sql;
}

std::string ExportPlan::querySql(std::string_view rowCollation) const {
  std::string row = rowText();
  if (!rowCollation.empty()) row = "(" + row + ")" + std::string(rowCollation);
  return "SELECT DISTINCT " + row + " AS " + std::string(kRowColumn) + "\n" +
         fromClause() + "ORDER BY " + std::string(kRowColumn) + ";\n";
}

std::string ExportPlan::resultViewSql(std::string_view create) const {
  std::string sql =
      std::string(create) + " " + quoted(kResultView) + " AS\nSELECT DISTINCT ";
  for (std::size_t p = 0; p < select_.size(); ++p) {
    sql += sqlColumn(select_[p]) + " AS " + quoted(viewColumns_[p]) + ",\n  ";
  }
  sql += rowText() + " AS " + std::string(kRowColumn) + "\n" + fromClause();
  sql.back() = ';';
  sql += "\n";
  return sql;
}

std::string ExportPlan::whyNot(Engine engine) const {
  return limitPassed(engine, inputName_, quotedInMessage(widestName_));
}

std::string ExportPlan::limitPassed(Engine engine, std::string_view inputName,
                                    std::string_view widestTable) const {
  std::string script, name;
  std::size_t columns = 0;
  switch (engine) {
    case Engine::kSqlite:
      script = "sqlite3.sql", name = "sqlite3", columns = kSqliteColumns;
      break;
    case Engine::kPostgresql:
      script = "postgresql.sql", name = "PostgreSQL", columns = kPostgresqlColumns;
      break;
    case Engine::kDuckdb:
      return "";
  }
  const std::string leftOut =
      "; " + script + " is not written (the other scripts are; to run the job on " + name;
  const std::string joinLine = std::string(inputName) + ":1: ";
  if (widest_ > columns) {
    return std::string(inputName) + ":" + std::to_string(widestLine_) + ": table " +
           std::string(widestTable) + " has " + std::to_string(widest_) +
           " columns, more than " + name + " holds in a table (" +
           std::to_string(columns) + ")" + leftOut + ", give each table at most " +
           std::to_string(columns) + " columns)";
  }
  if (select_.size() + 1 > columns) {
    return joinLine + "the result has " + std::to_string(select_.size()) +
           " columns, more than " + name +
           " holds in the view of the result beside its row text (" +
           std::to_string(columns - 1) + ")" + leftOut + ", give the result at most " +
           std::to_string(columns - 1) + " columns)";
  }
  if (engine == Engine::kSqlite && tableOfAlias_.size() > kSqliteJoinTables) {
    return joinLine + "the join line has " + std::to_string(tableOfAlias_.size()) +
           " tables, more than sqlite3 joins in one query (" +
           std::to_string(kSqliteJoinTables) + ")" + leftOut + ", join at most " +
           std::to_string(kSqliteJoinTables) + " tables)";
  }
  return "";
}

std::string ExportPlan::sqliteScript() const {
  std::string script =
      "-- cd into this directory, then: sqlite3 < sqlite3.sql\n"
      "-- prints the result rows, one a line (sqlite3 3.32 or later).\n"
      "-- sqlite3 ../job.db < sqlite3.sql keeps the tables and the view\n"
      "-- \"result\" in job.db beside this directory.\n"
      ".bail on\n";
  script += schemaSql();
  for (const SqlTable& table : tables_) {
    script += ".import --csv --skip 1 " + csvFileName(table) + " " + table.name + "\n";
  }
  script += resultViewSql();
  script += ".mode list\n.headers off\n";
  script += querySql();
  return script;
}

void ExportPlan::noteLongestCsvLine(std::size_t table, std::size_t bytes) {
  if (longestCsvLine_.size() < tables_.size()) longestCsvLine_.resize(tables_.size(), 0);
  longestCsvLine_.at(table) = bytes;
}

std::string ExportPlan::copyStatements(std::string_view command, std::string_view options,
                                       bool longLines) const {
  // DuckDB refuses a CSV line longer than this unless told how long its
  // lines are (a line end aside).
  constexpr std::size_t kDuckdbLongestLine = 2'000'000;
  std::string statements;
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    const SqlTable& table = tables_[t];
    std::string columns;
    for (const std::string& column : table.columns) {
      columns += (columns.empty() ? "" : ", ") + quoted(column);
    }
    std::string tableOptions(options);
    const std::size_t longest = t < longestCsvLine_.size() ? longestCsvLine_[t] : 0;
    if (longLines && longest > kDuckdbLongestLine)
      tableOptions += ", MAX_LINE_SIZE " + std::to_string(longest);
    statements += std::string(command) + " " + quoted(table.name) + " FROM '" +
                  csvFileName(table) + "' (FORMAT csv, HEADER true" + tableOptions +
                  ", FORCE_NOT_NULL (" + columns + "))";
    statements += command == "COPY" ? ";\n" : "\n";
  }
  return statements;
}

std::string ExportPlan::duckdbScript() const {
  std::string script =
      "-- cd into this directory, then: duckdb -list -noheader < duckdb.sql\n"
      "-- prints the result rows, one a line. Values must be UTF-8 here.\n"
      "-- duckdb ../job.duckdb < duckdb.sql keeps the tables and the view\n"
      "-- \"result\" in job.duckdb beside this directory.\n";
  script += schemaSql();
  script += copyStatements(
      "COPY", ", DELIMITER ',', QUOTE '\"', ESCAPE '\"', AUTO_DETECT false", true);
  script += resultViewSql();
  script += querySql();
  return script;
}

std::string ExportPlan::postgresqlScript() const {
  std::string script =
      "-- cd into this directory, then: psql -X -q -A -t -f postgresql.sql\n"
      "-- prints the result rows, one a line. Values must be valid in the\n"
      "-- database's encoding (UTF8: valid UTF-8). The tables and the view\n"
      "-- \"result\" are temporary: in psql, \\i postgresql.sql keeps them for\n"
      "-- the session; nothing is left in the database.\n"
      "\\set ON_ERROR_STOP on\n";
  script += schemaSql("CREATE TEMPORARY TABLE");
  script += copyStatements("\\copy", "");
  script += resultViewSql("CREATE TEMPORARY VIEW");
  // COLLATE "C" on the row text itself: ORDER BY takes an output column's
  // name only bare, so the collation cannot follow it there.
  script += querySql(" COLLATE \"C\"");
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
    // The first step has an empty "on" list, since conditions_[0] is empty; so does a join without
    // common columns.
    job += "        {\"table\": \"" + tables_[tableOfAlias_[i]].name +
           "\", \"alias\": \"" + aliasName(static_cast<int>(i)) + "\", \"on\": [";
    for (std::size_t k = 0; k < conditions_[i].size(); ++k) {
      const JoinCondition& condition = conditions_[i][k];
      // The pair is written left column first, then the column of the table being joined.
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
  // Must match the template's line byte for byte, comment and line feed included; a change on one
  // side makes the export throw.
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
      "                                         and this client all read the CSV\n"
      "                                         files at /shared/DIR\n"
      "\n"
      "Files: one CSV file per table (a header of column names, then the rows,\n"
      "every value as exact text); schema.sql (the tables); join.sql (the query,\n"
      "in standard SQL); result_header.txt (the result(...) line); input_copy.txt\n"
      "(the first part of zundervik's output file: the copy of the input).\n"
      "Column names are made of the column's name and type (x int: x_int);\n"
      "schema.sql gives each one's column entry.\n"
      "\n"
      "Each SQL script also makes the view \"result\": a column per result\n"
      "column, named as in result_header.txt (\"x int\"), then the row text,\n"
      "\"result_row\". sqlite3 ../job.db < sqlite3.sql keeps it in ../job.db.\n"
      "\n"
      "zundervik's whole output file, rebuilt from an engine's rows beside this\n"
      "directory (a later export here refuses files it did not write):\n"
      "\n"
      "  { cat input_copy.txt; echo; cat result_header.txt; sqlite3 < sqlite3.sql; } > "
      "../out.txt\n";
  for (const Engine engine : {Engine::kSqlite, Engine::kDuckdb, Engine::kPostgresql}) {
    if (!holds(engine)) {
      text += "\nNot written: " +
              limitPassed(engine, inputName, "'" + shownInAscii(widestName_) + "'") +
              "\n";
    }
  }
  return text;
}

}  // namespace zundervik
