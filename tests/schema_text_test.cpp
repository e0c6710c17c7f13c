/*
 * Checks how a column entry splits into name and type, and which columns of two schemas share a
 * name but disagree on type. Both tests walk a table of cases, and the second compares the whole
 * list of mismatches, order included.
 */
#include "schema_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using zundervik::columnNameOf;
using zundervik::columnTypeOf;
using zundervik::typeMismatches;

TEST(SchemaText, NameAndTypeOfAnEntry) {
  // The first space divides an entry, so "id unsigned int" keeps "unsigned int" as its type.
  // Without a space, or with nothing after it, the type is empty.
  const struct {
    const char* entry;
    const char* name;
    const char* type;
  } kCases[] = {
      {"x int", "x", "int"},
      {"DeptId", "DeptId", ""},
      {"id unsigned int", "id", "unsigned int"},
      {"", "", ""},
      {"x ", "x", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(columnNameOf(c.entry), c.name) << c.entry;
    EXPECT_EQ(columnTypeOf(c.entry), c.type) << c.entry;
  }
}

TEST(SchemaText, TypeMismatches) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* left;
    const char* right;
    // Pairs follow the order of the left schema: x comes before y even where the right side lists
    // y first.
    Pairs mismatches;
  } kCases[] = {
      {"Name char,DeptId int,",
       "DeptId char,Title char,",
       {{"DeptId int", "DeptId char"}}},
      {"x int,y char,", "y char,z int,", {}},
      {"x int,y char,", "y int,x char,", {{"x int", "x char"}, {"y char", "y int"}}},
      {"DeptId,", "DeptId int,", {{"DeptId", "DeptId int"}}},
      // A name that is a common column once is no mismatch.
      {"x char,x int,", "x int,", {}},
      {"x int,", "x char,x int,", {}},
      // Each name once, with the first entry of each side.
      {"x int,x date,", "x char,x text,", {{"x int", "x char"}}},
      {"", "x int,", {}},
      {"a b c,", "a b d,", {{"a b c", "a b d"}}},
      {"a b c,", "a d c,", {{"a b c", "a d c"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    Pairs found;
    for (const auto& m : typeMismatches(c.left, c.right)) {
      found.emplace_back(m.leftEntry, m.rightEntry);
    }
    EXPECT_EQ(found, c.mismatches);
  }
}

}  // namespace
