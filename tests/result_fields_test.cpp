// The result's fields kept across joins against the tool's merge of schema
// texts (common columns, type mismatches, the merged schema), and the work
// the joins of a long join line cost.
#include "result_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "comma_fields.h"
#include "merge_sink.h"
#include "schema_text.h"
#include "trace.h"

namespace {

using zundervik::columnPair;
using zundervik::ResultFields;

// The tool's common columns of two schema texts: every pair of equal
// entries, by left position, then right position.
std::vector<columnPair> pairsOf(std::string_view left, std::string_view right) {
  const std::vector<std::string_view> l = zundervik::schemaEntries(left);
  const std::vector<std::string_view> r = zundervik::schemaEntries(right);
  std::vector<columnPair> pairs;
  for (std::size_t i = 0; i < l.size(); ++i)
    for (std::size_t j = 0; j < r.size(); ++j)
      if (l[i] == r[j]) pairs.push_back({static_cast<int>(i), static_cast<int>(j)});
  return pairs;
}

// A schema text from a small pool of entries, so that joins share columns,
// names come with other types, entries repeat and some are empty; now and
// then an empty schema (a table without a section) or one without a last
// comma.
std::string randomSchema(std::mt19937& random) {
  static const char* const kEntries[] = {"k int", "k char", "x int",  "x",    "y int",
                                         "K int", "",       "x char", "z int"};
  if (random() % 10 == 0) return "";
  std::string schema;
  const int columns = static_cast<int>(random() % 5);
  for (int c = 0; c < columns; ++c) {
    schema += kEntries[random() % std::size(kEntries)];
    schema += ',';
  }
  if (random() % 12 == 0) schema += "w int";
  return schema;
}

TEST(ResultFieldsTest, AgreesWithTheMergeOfSchemaTextsOnRandomJoinLines) {
  std::string trace;
  std::string* const before = zundervik::traceCaptureInto(&trace);
  std::mt19937 random(37);
  for (int line = 0; line < 3000; ++line) {
    std::vector<std::string> schemas(1 + random() % 8);
    for (std::string& schema : schemas) schema = randomSchema(random);
    ResultFields fields(schemas);
    std::string text = schemas[0];
    for (std::size_t i = 1; i < schemas.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(line) + ", join " + std::to_string(i) +
                   ": '" + text + "' with '" + schemas[i] + "'");
      const std::vector<columnPair> expected = pairsOf(text, schemas[i]);
      const std::vector<columnPair> pairs = fields.commonColumns(schemas[i]);
      ASSERT_EQ(pairs.size(), expected.size());
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        EXPECT_EQ(pairs[p].leftIndex, expected[p].leftIndex);
        EXPECT_EQ(pairs[p].rightIndex, expected[p].rightIndex);
      }
      const auto mismatches = fields.typeMismatches(schemas[i]);
      const auto expectedMismatches = zundervik::typeMismatches(text, schemas[i]);
      ASSERT_EQ(mismatches.size(), expectedMismatches.size());
      for (std::size_t m = 0; m < mismatches.size(); ++m) {
        EXPECT_EQ(mismatches[m].leftEntry, expectedMismatches[m].leftEntry);
        EXPECT_EQ(mismatches[m].rightEntry, expectedMismatches[m].rightEntry);
      }
      std::string merged, scratch;
      zundervik::mergeRecords(
          zundervik::joinColumnsOf(expected, zundervik::countCommas(text)), text,
          schemas[i], merged, scratch);
      text = merged;
      fields.joinNext(pairs);
      ASSERT_EQ(fields.text(), text);
      ASSERT_EQ(fields.size(), zundervik::countCommas(text) + 1);
      // Each place names the field there, from the table it came from.
      const std::vector<ResultFields::Field> all = fields.fields();
      for (int p = 0; p < fields.size(); ++p) {
        const ResultFields::Field field = fields.at(p);
        EXPECT_EQ(field.text, all[static_cast<std::size_t>(p)].text);
        EXPECT_EQ(field.alias, all[static_cast<std::size_t>(p)].alias);
        const std::string& own = schemas[static_cast<std::size_t>(field.alias)];
        if (field.column >= 0) {
          EXPECT_EQ(field.text, zundervik::schemaEntries(own)[field.column]);
        } else {
          EXPECT_EQ(field.text, std::string_view(own).substr(own.rfind(',') + 1));
        }
      }
    }
  }
  zundervik::traceCaptureInto(before);
}

// The work of the joins of n tables of one shape, as the export finds
// their columns: the common columns and mismatches of each, then the join.
std::uint64_t stepsOfJoinLine(int tables, const std::string& shape) {
  std::vector<std::string> schemas;
  for (int i = 0; i < tables; ++i) {
    const std::string n = std::to_string(i);
    if (shape == "one column") schemas.push_back("k int,");
    if (shape == "a column more each") schemas.push_back("k int,v" + n + " int,");
    if (shape == "a type of its own each") schemas.push_back("k int,x t" + n + ",");
    if (shape == "no common column") schemas.push_back("v" + n + " int,");
  }
  ResultFields fields(schemas);
  for (int i = 1; i < tables; ++i) {
    const std::vector<columnPair> pairs = fields.commonColumns(schemas[i]);
    fields.typeMismatches(schemas[i]);
    fields.joinNext(pairs);
  }
  fields.text();
  return fields.steps();
}

TEST(ResultFieldsTest, TheWorkOfAJoinLineGrowsWithItsTablesNotTheirSquare) {
  // The merge of schema texts looks at every field of the result so far at
  // each join: four times the tables, sixteen times the work where the
  // result grows. A tree of the fields there takes a few steps more per
  // field as their count doubles.
  for (const char* shape : {"one column", "a column more each", "a type of its own each",
                            "no common column"}) {
    const std::uint64_t small = stepsOfJoinLine(4000, shape);
    const std::uint64_t large = stepsOfJoinLine(16000, shape);
    EXPECT_LT(static_cast<double>(large), 5.5 * static_cast<double>(small)) << shape;
    EXPECT_LT(large, 16000u * 100u) << shape;
  }
}

}  // namespace
