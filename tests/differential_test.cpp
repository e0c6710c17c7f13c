// Random small inputs, joined by the real binary and by SQLite; the result
// sections must hold the same rows.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using zundervik::testing::MemorySetting;
using zundervik::testing::ProcessResult;
using zundervik::testing::readFile;
using zundervik::testing::runProcess;
using zundervik::testing::ScratchDir;
using zundervik::testing::Stdout;
using zundervik::testing::writeFile;

struct Table {
  std::string name;
  std::vector<std::string> columns;            // whole column entries
  std::vector<std::vector<std::string>> rows;  // values, one per column
};

// Column entries share names across types on purpose: "a int" and "a char"
// are different columns.
const char* const kColumnPool[] = {"a int", "b int", "c char", "a char", "d int"};
// The first value of a row must start a data row line: a digit or an
// apostrophe. Later values may be empty or hold blanks.
const char* const kFirstValues[] = {"1", "2", "10", "'x'", "'y z'"};
const char* const kValues[] = {"1", "2", "10", "'x'", "'y z'", ""};

// Small tables of up to four, or (large) two tables big enough that left
// rows are looked up in several batches.
std::vector<Table> randomTables(std::mt19937& random, bool large) {
  std::vector<Table> tables(std::uniform_int_distribution<>(1, large ? 2 : 4)(random));
  for (std::size_t t = 0; t < tables.size(); ++t) {
    Table& table = tables[t];
    table.name = std::string("T").append(std::to_string(t));
    std::vector<std::string> pool(std::begin(kColumnPool), std::end(kColumnPool));
    std::shuffle(pool.begin(), pool.end(), random);
    pool.resize(std::uniform_int_distribution<>(1, 3)(random));
    table.columns = pool;
    int rowCount = large ? std::uniform_int_distribution<>(40, 120)(random)
                         : std::uniform_int_distribution<>(0, 6)(random);
    for (int r = 0; r < rowCount; ++r) {
      std::vector<std::string> row;
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (c == 0) {
          row.push_back(kFirstValues[std::uniform_int_distribution<>(0, 4)(random)]);
        } else {
          row.push_back(kValues[std::uniform_int_distribution<>(0, 5)(random)]);
        }
      }
      table.rows.push_back(row);
      // Duplicate rows now and then.
      if (std::uniform_int_distribution<>(0, 4)(random) == 0) table.rows.push_back(row);
    }
  }
  return tables;
}

std::string joinWith(const std::vector<std::string>& parts, const std::string& glue) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += glue;
    text += parts[i];
  }
  return text;
}

std::string inputFile(const std::vector<Table>& tables) {
  std::vector<std::string> names;
  for (const Table& table : tables) names.push_back(table.name);
  std::string text = "join(" + joinWith(names, ", ") + ")\n";
  // Sections in reverse order: their order in the file must not matter.
  for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
    text += table->name + "(" + joinWith(table->columns, ", ") + ")\n";
    for (const auto& row : table->rows) text += joinWith(row, ",") + "\n";
  }
  return text;
}

std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << sql << ": " << (error ? error : "");
}

// The rows SQLite finds, in the column order of the tool's joined schema.
std::vector<std::string> sqliteRows(const std::vector<Table>& tables) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::vector<std::string> joinedColumns;
  std::vector<std::string> from;
  for (const Table& table : tables) {
    std::vector<std::string> definitions;
    for (const std::string& column : table.columns) {
      definitions.push_back(quoted(column) + " TEXT");
    }
    exec(db, "CREATE TABLE " + table.name + " (" + joinWith(definitions, ", ") + ")");
    for (const auto& row : table.rows) {
      sqlite3_stmt* insert = nullptr;
      std::string sql = "INSERT INTO " + table.name + " VALUES (" +
                        joinWith(std::vector<std::string>(row.size(), "?"), ",") + ")";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr);
      for (std::size_t i = 0; i < row.size(); ++i) {
        sqlite3_bind_text(insert, static_cast<int>(i + 1), row[i].c_str(), -1,
                          SQLITE_TRANSIENT);
      }
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_finalize(insert);
    }
    // The tool keeps the left input's own columns, then all right columns.
    std::vector<std::string> kept;
    for (const std::string& column : joinedColumns) {
      if (std::find(table.columns.begin(), table.columns.end(), column) ==
          table.columns.end()) {
        kept.push_back(column);
      }
    }
    kept.insert(kept.end(), table.columns.begin(), table.columns.end());
    joinedColumns = kept;
    from.push_back(table.name);
  }
  std::vector<std::string> select;
  for (const std::string& column : joinedColumns) select.push_back(quoted(column));
  std::string sql = "SELECT DISTINCT " + joinWith(select, ", ") + " FROM " +
                    joinWith(from, " NATURAL JOIN ");
  sqlite3_stmt* query = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr), SQLITE_OK) << sql;
  std::vector<std::string> rows;
  while (sqlite3_step(query) == SQLITE_ROW) {
    std::vector<std::string> values;
    for (int i = 0; i < sqlite3_column_count(query); ++i) {
      const unsigned char* text = sqlite3_column_text(query, i);
      values.push_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(joinWith(values, ","));
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The result rows of the tool's output file, after the copy of the input.
std::vector<std::string> toolRows(const std::string& input, const std::string& output) {
  std::string firstPhase = input + "\n";  // the input ends with a line feed
  EXPECT_EQ(output.compare(0, firstPhase.size(), firstPhase), 0) << output;
  std::string section = output.substr(firstPhase.size());
  std::size_t header = section.find(")\n");
  EXPECT_EQ(section.compare(0, 8, "\nresult("), 0) << section;
  std::vector<std::string> rows;
  std::size_t start = header + 2;
  while (start < section.size()) {
    std::size_t end = section.find('\n', start);
    rows.push_back(section.substr(start, end - start));
    start = end + 1;
  }
  return rows;
}

TEST(Differential, RandomInputsAgreeWithSqlite) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 150; ++round) {
    std::vector<Table> tables = randomTables(random, round % 5 == 0);
    std::string input = inputFile(tables);
    ScratchDir dir;
    writeFile(dir.path() / "in.txt", input);
    // Every third round sorts the result in runs on disk: at one byte, or at
    // a few KiB, where some results fit and some do not.
    const char* memory = round % 3 == 1 ? "1" : round % 3 == 2 ? "3K" : nullptr;
    ProcessResult result;
    {
      MemorySetting budget(memory);
      result =
          runProcess({ZUNDERVIK_BINARY, "in.txt", "out.txt"}, dir.path(), Stdout::kPipe);
    }
    ASSERT_EQ(result.status, 0) << input << result.err;
    std::vector<std::string> rows = toolRows(input, readFile(dir.path() / "out.txt"));
    ASSERT_EQ(rows, sqliteRows(tables))
        << "round " << round << " budget " << (memory ? memory : "default") << "\n"
        << input;
    ASSERT_EQ(dir.listing(), (std::vector<std::string>{"in.txt", "out.txt"}));
  }
}

}  // namespace
