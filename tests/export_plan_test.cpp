// The export plan: SQL names, the joins on the tool's common columns, the
// result columns in its order, CSV fields. Whole jobs on real engines are
// in export_test.cpp.
#include "export_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zundervik::columnPair;
using zundervik::ExportPlan;
using zundervik::JoinOfTables;

std::string csvField(const std::string& value) {
  std::string out;
  ExportPlan::appendCsvField(value, &out);
  return out;
}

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
  join.pairs = {{}, {{1, 0}, {1, 1}}};
  join.schemasAfter = {join.schemas[0], "X int,DName varchar(20),x int,x int,"};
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
  join.pairs = {{}, {}, {{0, 0}}};
  join.schemasAfter = {"k int,", "k int,b char,", "b char,k int,"};
  const ExportPlan plan(join);
  EXPECT_EQ(plan.tables().size(), 2u);
  EXPECT_EQ(plan.tableOfAlias(), (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(plan.querySql(" COLLATE \"C\""),
            "SELECT DISTINCT (t2.\"b_char\" || ',' || t3.\"k_int\") COLLATE \"C\" AS "
            "\"result_row\"\n"
            "FROM \"a\" AS t1\n"
            "CROSS JOIN \"b\" AS t2\n"
            "JOIN \"a\" AS t3 ON t3.\"k_int\" = t1.\"k_int\"\n"
            "ORDER BY \"result_row\";\n");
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
  join.schemasAfter = {"x int,", "x int,<>", "x int,<>,y int,"};
  const ExportPlan plan(join);
  EXPECT_EQ(plan.tables()[1].columns, (std::vector<std::string>{"no_columns"}));
  EXPECT_EQ(plan.tables()[1].tableFile, "");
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
  join.schemasAfter = {"k int,", "k int,"};
  EXPECT_THROW(ExportPlan plan(join), std::logic_error);
}

}  // namespace
