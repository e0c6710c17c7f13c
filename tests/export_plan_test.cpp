// The export plan: SQL names, the joins on the tool's common columns, the
// result columns in its order, CSV fields. Whole jobs on real engines are
// in export_test.cpp.
#include "export_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace zundervik::testing {

// The column entries of a schema text ("x int,y int," : x int, y int).
std::vector<std::string> entriesOf(const std::string& schema) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // An entry counts only once a comma ends it, so text after the last comma is dropped: "x int,y
  // int" without its final comma gives x int alone, and an empty schema gives no entries.
  for (std::size_t comma; (comma = schema.find(',', start)) != std::string::npos;) {
    entries.push_back(schema.substr(start, comma - start));
    start = comma + 1;
  }
  return entries;
}

}  // namespace zundervik::testing

namespace {

using zundervik::columnPair;
using zundervik::Engine;
using zundervik::ExportPlan;
using zundervik::JoinOfTables;

// A join of tables of the given schemas, each with the common columns the
// tool would find with the result so far (equal entries), and the result
// schema after the last join by the tool's merge.
JoinOfTables joinOf(const std::vector<std::string>& names,
                    const std::vector<std::string>& schemas) {
  JoinOfTables join;
  join.names = names;
  join.schemas = schemas;
  join.inputName = "in.txt";
  for (std::size_t i = 0; i < names.size(); ++i) {
    join.tableFiles.push_back("tmp_tovrenk_" + names[i]);
    join.records.push_back({.headerLine = static_cast<long>(2 + 2 * i)});
  }
  // Reads the first schema without a check, so the caller must name at least one table and give a
  // schema for each name.
  std::vector<std::string> result = zundervik::testing::entriesOf(schemas[0]);
  // pairs runs parallel to names. The first table has nothing before it to join with, so its entry
  // is empty and pairs[i] belongs to table i.
  join.pairs.push_back({});
  join.resultSchema = schemas[0];
  for (std::size_t i = 1; i < names.size(); ++i) {
    const std::vector<std::string> right = zundervik::testing::entriesOf(schemas[i]);
    std::vector<columnPair> pairs;
    std::vector<std::string> merged;
    for (std::size_t l = 0; l < result.size(); ++l) {
      bool common = false;
      // Stopping at the first equal entry pairs a column of the result so far at most once. A
      // column of the right table can still be in several pairs, when the result repeats its
      // entry.
      for (std::size_t r = 0; r < right.size() && !common; ++r) {
        if (result[l] == right[r]) {
          // The first index counts in the result of the joins so far, not in one table's schema;
          // the second counts in the table being joined.
          pairs.push_back({static_cast<int>(l), static_cast<int>(r)});
          common = true;
        }
      }
      // A common column leaves its place on the left and comes back with the right table's
      // columns: k int,a int, joined with k int,b int, gives a int,k int,b int, in that order.
      if (!common) merged.push_back(result[l]);
    }
    for (const std::string& entry : right) merged.push_back(entry);
    // The next table is matched against this merged list, so it must be replaced before the next
    // round; indexes into the old list no longer hold.
    result = merged;
    std::string after;
    for (const std::string& entry : result) after += entry + ",";
    join.pairs.push_back(pairs);
    join.resultSchema = after;
  }
  return join;
}

// A schema of n columns c0 int, c1 int, ...
std::string wideSchema(int n) {
  std::string schema;
  for (int c = 0; c < n; ++c)
    schema.append("c").append(std::to_string(c)).append(" int,");
  return schema;
}

// How deep parentheses nest in a text.
int nesting(const std::string& text) {
  // The depth is raised before it is compared, so "(a(b)c)" gives 2. Parentheses inside quoted
  // names or literals would count too; the names measured here have none.
  int depth = 0, deepest = 0;
  for (char c : text) {
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')') --depth;
  }
  return deepest;
}

std::string csvField(const std::string& value) {
  std::string out;
  ExportPlan::appendCsvField(value, &out);
  return out;
}

// Quotes are expected for a double quote, a carriage return, and a blank or tab at an end of the
// value. Apostrophes, inner blanks and bytes that are not UTF-8 stay bare. Inside a quoted field
// each double quote is doubled, so the three characters "q" become seven.
TEST(ExportPlan, CsvFieldsQuoteOnlyWhatAReaderWouldChange) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'p'", "'p'"},
      {"", ""},
      {"'it''s'", "'it''s'"},
      {"x y", "x y"},
      {"\xc3\xa9\xff", "\xc3\xa9\xff"},
      {"\"q\"", "\"\"\"q\"\"\""},
      {" 'p'", "\" 'p'\""},
      {"'p' ", "\"'p' \""},
      {"a\rb", "\"a\rb\""},
      {"\tx", "\"\tx\""},
  };
  for (const auto& [value, field] : cases) EXPECT_EQ(csvField(value), field) << value;
}

TEST(ExportPlan, NamesAreLowerCaseSlugsOfNameAndTypeKeptApart) {
  JoinOfTables join;
  join.names = {"Emp", "emp!"};
  join.schemas = {"X int,x int,DName varchar(20),", "x int,x int,"};
  join.tableFiles = {"tmp_tovrenk_Emp", "tmp_tovrenk_emp!"};
  // Column 1 of Emp, x int, is paired with both columns of the second table. joinOf pairs a left
  // column only once, so this join is written out by hand.
  join.pairs = {{}, {{1, 0}, {1, 1}}};
  join.resultSchema = "X int,DName varchar(20),x int,x int,";
  const ExportPlan plan(join);
  ASSERT_EQ(plan.tables().size(), 2u);
  EXPECT_EQ(plan.tables()[0].name, "emp");
  EXPECT_EQ(plan.tables()[1].name, "emp_2");
  EXPECT_EQ(plan.tables()[0].columns,
            (std::vector<std::string>{"x_int", "x_int_2", "dname_varchar_20"}));
  // The same entry is the same name in every table; a repeated entry has
  // a name of its own.
  EXPECT_EQ(plan.tables()[1].columns, (std::vector<std::string>{"x_int_2", "x_int_3"}));
  EXPECT_EQ(plan.resultHeader(), "result(X int,DName varchar(20),x int,x int)");
  // Both conditions compare with the same t1 column, one for each pair. The common column is
  // selected from t2, because the merge moved it behind DName, to the right table's place.
  EXPECT_EQ(
      plan.querySql(),
      "SELECT DISTINCT t1.\"x_int\" || ',' || t1.\"dname_varchar_20\" || ',' || "
      "t2.\"x_int_2\" || ',' || t2.\"x_int_3\" AS \"result_row\"\n"
      "FROM \"emp\" AS t1\n"
      "JOIN \"emp_2\" AS t2 ON t2.\"x_int_2\" = t1.\"x_int_2\" AND t2.\"x_int_3\" = "
      "t1.\"x_int_2\"\n"
      "ORDER BY \"result_row\";\n");
}

TEST(ExportPlan, TableListedTwiceIsOneTableUnderTwoAliasesAndNoCommonColumnACrossJoin) {
  JoinOfTables join;
  join.names = {"A", "B", "A"};
  join.schemas = {"k int,", "b char,", "k int,"};
  join.tableFiles = {"tmp_tovrenk_A", "tmp_tovrenk_B", "tmp_tovrenk_A"};
  // Index 0 of the last pair is the k int that came from the first A: after the cross join the
  // result is k int,b char. The merge then drops that one and takes k from the second A, hence t3
  // in the SELECT.
  join.pairs = {{}, {}, {{0, 0}}};
  join.resultSchema = "b char,k int,";
  const ExportPlan plan(join);
  EXPECT_EQ(plan.tables().size(), 2u);
  // Aliases t1 and t3 both lead to table 0, so A is created and loaded once though it is joined
  // twice.
  EXPECT_EQ(plan.tableOfAlias(), (std::vector<int>{0, 1, 0}));
  // COLLATE binds tighter than ||, so the parentheses are needed to put the collation on the whole
  // row text and not on its last term.
  EXPECT_EQ(plan.querySql(" COLLATE \"C\""),
            "SELECT DISTINCT (t2.\"b_char\" || ',' || t3.\"k_int\") COLLATE \"C\" AS "
            "\"result_row\"\n"
            "FROM \"a\" AS t1\n"
            "CROSS JOIN \"b\" AS t2\n"
            "JOIN \"a\" AS t3 ON t3.\"k_int\" = t1.\"k_int\"\n"
            "ORDER BY \"result_row\";\n");
  // The template must contain the JOB = None line, where the job's description goes. Column names
  // in it carry their alias, as in t3__k_int, which keeps the two uses of table A apart.
  const std::string job =
      plan.daskJob("head\nJOB = None  # filled in by zundervik-export\ntail\n");
  EXPECT_NE(job.find("{\"table\": \"a\", \"alias\": \"t3\", \"on\": [(\"t1__k_int\", "
                     "\"t3__k_int\")]}"),
            std::string::npos)
      << job;
  EXPECT_NE(job.find("\"select\": [\"t2__b_char\", \"t3__k_int\"]"), std::string::npos)
      << job;
  EXPECT_THROW(plan.daskJob("no marker"), std::logic_error);
}

TEST(ExportPlan, TableWithoutSectionHasAColumnForSqlAndItsPlaceholderNoSource) {
  JoinOfTables join;
  join.names = {"A", "Dept", "C"};
  join.schemas = {"x int,", "<>", "y int,"};
  join.tableFiles = {"tmp_tovrenk_A", "", "tmp_tovrenk_C"};
  join.pairs = {{}, {}, {}};
  // The tool's merge keeps the placeholder, which becomes a field.
  join.resultSchema = "x int,<>,y int,";
  const ExportPlan plan(join);
  EXPECT_EQ(plan.tables()[1].columns, (std::vector<std::string>{"no_columns"}));
  EXPECT_EQ(plan.tables()[1].tableFile, "");
  // The placeholder keeps its place in the row text as an empty literal, so values 1 and 2 around
  // it would spell 1,,2 with both commas.
  EXPECT_NE(plan.querySql().find("t1.\"x_int\" || ',' || '' || ',' || t3.\"y_int\""),
            std::string::npos)
      << plan.querySql();
}

TEST(ExportPlan, ResultColumnsThatDoNotSpellTheToolsSchemaAreALogicError) {
  JoinOfTables join;
  join.names = {"A", "B"};
  join.schemas = {"k int,", "k int,"};
  join.tableFiles = {"tmp_tovrenk_A", "tmp_tovrenk_B"};
  join.pairs = {{}, {}};  // the tool would have found (0, 0)
  join.resultSchema = "k int,";
  // Without a pair both columns survive, which spells k int,k int, against the given k int, and
  // the constructor throws. A plan is thus never built on a column order that differs from the
  // schema it was given.
  EXPECT_THROW(ExportPlan plan(join), std::logic_error);
}

TEST(ExportPlan, NamesAnEngineReservesGetOtherSlugs) {
  // sqlite3 keeps sqlite_* for itself; "result" is the view's; xmin and the
  // like are PostgreSQL's system columns (an entry without a type slugs to
  // its name alone).
  const JoinOfTables join =
      joinOf({"sqlite_stat1", "SQLite_Data", "Result", "t_sqlite_stat1"},
             {"xmin,ctid,", "tableoid,cmin,", "cmax,xmax,oid,", "k int,"});
  const ExportPlan plan(join);
  std::vector<std::string> tables, columns;
  for (const auto& table : plan.tables()) {
    tables.push_back(table.name);
    for (const std::string& column : table.columns) columns.push_back(column);
  }
  // sqlite3 reserves the prefix sqlite_, so a number at the end would not help and the slug gets
  // t_ in front. The last table's plain slug is by then taken by the first table, so it becomes
  // t_sqlite_stat1_2.
  EXPECT_EQ(tables, (std::vector<std::string>{"t_sqlite_stat1", "t_sqlite_data",
                                              "result_2", "t_sqlite_stat1_2"}));
  EXPECT_EQ(columns, (std::vector<std::string>{"xmin_2", "ctid_2", "tableoid_2", "cmin_2",
                                               "cmax_2", "xmax_2", "oid_2", "k_int"}));
}

TEST(ExportPlan, ViewColumnsAreTheHeadersEntriesWhereEveryEngineTakesThem) {
  // PostgreSQL keeps at most 63 bytes of a name; 70 is past that.
  const std::string longName(70, 'n');
  // The suffix counts towards the 63 bytes. Both long entries cut to the same 63 letters, so the
  // second keeps 59 of them and adds the four bytes of " (2)".
  const std::string cut63 = std::string(63 - 4, 'n') + " (2)";
  // Entry, and the view's name for it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Name char", "Name char"},
      {"name char", "name char (2)"},  // equal but for case
      {"result_row", "result_row (2)"},
      {"a\"b; -- c", "a\"b; -- c"},
      {"\xc3\xa9 int", "\xc3\xa9 int"},
      {"k\xff int", "k_int"},             // not UTF-8: its SQL column's name
      {std::string("n\0ul", 4), "n_ul"},  // a control byte: the same
      {longName, std::string(63, 'n')},
      {longName + "x", cut63},
  };
  std::string schema;
  for (const auto& [entry, name] : cases) schema += entry + ",";
  const ExportPlan plan(joinOf({"A"}, {schema}));
  // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
  ASSERT_EQ(plan.viewColumns().size(), cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c)
    EXPECT_EQ(plan.viewColumns()[c], cases[c].second) << c;
  const std::string view = plan.resultViewSql();
  EXPECT_NE(view.find("t1.\"a_b_c\" AS \"a\"\"b; -- c\",\n"), std::string::npos) << view;
  // rfind with position 0 can match only at the start, so this checks that the script begins with
  // the text.
  EXPECT_EQ(view.rfind("CREATE VIEW \"result\" AS\nSELECT DISTINCT t1.\"name_char\" AS "
                       "\"Name char\",\n",
                       0),
            0u)
      << view;
  // The schema's comments are UTF-8 with no control byte: PostgreSQL
  // checks the whole script.
  const std::string tables = plan.schemaSql();
  EXPECT_NE(tables.find("-- k\\xff int\n"), std::string::npos) << tables;
  EXPECT_NE(tables.find("-- n\\x00ul\n"), std::string::npos) << tables;
  EXPECT_EQ(tables.find('\0'), std::string::npos);
}

TEST(ExportPlan, LongChainsNestAsTreesNotOneLevelPerTerm) {
  // 500 result columns (sqlite3 stopped at 1000 levels of ||), 1,000
  // common columns (as many of AND).
  for (const int n : {17, 500, 1000}) {
    // Equal schemas make all n columns common, and the result is then t2's columns alone. That
    // gives n terms in the row text and n in the join condition, so n - 1 separators and n - 1
    // ANDs.
    const ExportPlan plan(joinOf({"A", "B"}, {wideSchema(n), wideSchema(n)}));
    const std::string query = plan.querySql();
    // A balanced tree over 1,000 terms is 10 levels deep, as 2 to the 10th is 1,024; the bound
    // allows twice that. A chain nested one level per term would reach hundreds.
    EXPECT_LE(nesting(query), 2 * 10) << n;
    std::size_t bars = 0, ands = 0;
    for (std::size_t at = 0; (at = query.find(" || ',' || ", at)) != std::string::npos;
         ++at)
      ++bars;
    for (std::size_t at = 0; (at = query.find(" AND ", at)) != std::string::npos; ++at)
      ++ands;
    EXPECT_EQ(bars, static_cast<std::size_t>(n - 1));
    EXPECT_EQ(ands, static_cast<std::size_t>(n - 1));
    // The terms in their order.
    std::size_t last = 0;
    for (int c = 0; c < n; ++c) {
      // Finds the first mention of each column, which is in the SELECT list ahead of the join
      // condition. The _int ending keeps c1 from matching c10.
      const std::size_t at = query.find("t2.\"c" + std::to_string(c) + "_int\"");
      // A missing column must stop the test here: npos is the largest value and would pass the
      // order check below.
      ASSERT_NE(at, std::string::npos) << c;
      EXPECT_GT(at, last);
      last = at;
    }
  }
}

TEST(ExportPlan, ScriptsWhoseEngineCannotHoldTheJobSayWhy) {
  struct Case {
    std::vector<std::string> names, schemas;
    std::string sqlite, postgresql;  // why not ("": holds)
  };
  std::vector<std::string> many, manySchemas;
  for (int i = 0; i < 65; ++i) {
    many.push_back(std::string("T").append(std::to_string(i)));
    manySchemas.push_back("k int,");
  }
  // The cases sit on both sides of each limit. Where c0 is common, the result is as wide as the
  // first table, 1599 or 1600 columns. With 2001 columns both the table and the result are too
  // wide for PostgreSQL, and the table is the reason reported.
  const std::vector<Case> cases = {
      {{"A", "B"}, {wideSchema(1599), "c0 int,"}, "", ""},
      {{"A", "B"},
       {wideSchema(1600), "c0 int,"},
       "",
       "in.txt:1: the result has 1600 columns, more than PostgreSQL holds in the view of "
       "the result beside its row text (1599); postgresql.sql is not written (the other "
       "scripts are; to run the job on PostgreSQL, give the result at most 1599 "
       "columns)"},
      {{"A", "B"},
       {"k int,", wideSchema(2001)},
       "in.txt:4: table 'B' has 2001 columns, more than sqlite3 holds in a table (2000); "
       "sqlite3.sql is not written (the other scripts are; to run the job on sqlite3, "
       "give each table at most 2000 columns)",
       "in.txt:4: table 'B' has 2001 columns, more than PostgreSQL holds in a table "
       "(1600); postgresql.sql is not written (the other scripts are; to run the job on "
       "PostgreSQL, give each table at most 1600 columns)"},
      {many, manySchemas,
       "in.txt:1: the join line has 65 tables, more than sqlite3 joins in one query "
       "(64); "
       "sqlite3.sql is not written (the other scripts are; to run the job on sqlite3, "
       "join at most 64 tables)",
       ""},
  };
  for (const Case& c : cases) {
    const ExportPlan plan(joinOf(c.names, c.schemas));
    EXPECT_EQ(plan.whyNot(Engine::kSqlite), c.sqlite);
    // holds and whyNot must agree: an engine holds the job exactly when its reason is empty.
    EXPECT_EQ(plan.holds(Engine::kSqlite), c.sqlite.empty());
    EXPECT_EQ(plan.whyNot(Engine::kPostgresql), c.postgresql);
    EXPECT_TRUE(plan.holds(Engine::kDuckdb));
  }
}

}  // namespace
