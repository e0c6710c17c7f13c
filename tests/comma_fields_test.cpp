/*
 * Checks the helpers that find, count and match comma-separated fields, first against tables of
 * worked cases. The last test then sets two ways of matching a key against each other on random
 * rows: rowKeyEquals() in place, and buildKey() followed by a string comparison. Its generator has
 * a fixed seed, so a failure comes back on the next run.
 */
#include "comma_fields.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using zundervik::buildKey;
using zundervik::countByte;
using zundervik::findComma;
using zundervik::kNoField;
using zundervik::rowKeyEquals;

// The result counts from the start of the text, not from `from`: "01234567," searched from 1 gives
// 8, not 7.
TEST(CommaFields, FindComma) {
  struct Case {
    const char* text;
    std::size_t from;
    std::size_t comma;
  };
  static const Case kCases[] = {
      {"", 0, kNoField},
      {"abc", 0, kNoField},
      {",", 0, 0},
      {",", 1, kNoField},
      {"a,b", 2, kNoField},
      {"a,b", 9, kNoField},  // past the end
      {"a,b", kNoField, kNoField},
      {"0123456789abcdef,", 0, 16},
      {"0123456789abcdef,", 3, 16},
      {"01234567,", 1, 8},
      {",1234567890,", 1, 11},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(findComma(c.text, c.from), c.comma) << c.text << " from " << c.from;
  }
}

// Runs of the byte longer than the 255 counted at a time, and between.
TEST(CommaFields, CountByte) {
  struct Case {
    std::string text;
    std::size_t commas;
  };
  // A count held in one byte would wrap to 0 at 256 commas. The mixed case adds 1000 and 300 and
  // leaves out the x between them.
  const Case kCases[] = {
      {"", 0},
      {"a", 0},
      {",a,", 2},
      {std::string(255, ','), 255},
      {std::string(256, ','), 256},
      {std::string(1000, ',') + "x" + std::string(300, ','), 1300},
      {std::string(700, 'x') + ",", 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(countByte(c.text, ','), c.commas) << c.text.size() << " bytes";
  }
}

// A key is the chosen values in list order, joined by commas: fields {2, 0} of "1,'a',x" give
// "x,1". An empty row has one empty field, so {0, 1} takes it twice and gives ",".
TEST(CommaFields, RowKeyEquals) {
  struct Case {
    const char* row;
    std::vector<int> fields;
    const char* key;
    bool equal;
  };
  static const Case kCases[] = {
      {"1,'a',x", {0}, "1", true},
      {"1,'a',x", {1}, "'a'", true},
      {"1,'a',x", {1}, "'a',x", false},
      {"1,'a',x", {0, 2}, "1,x", true},
      {"1,'a',x", {2, 0}, "x,1", true},
      {"1,'a',x", {0, 2}, "1,y", false},   // same first value
      {"1,'a',x", {0, 2}, "2,x", false},   // same second value
      {"1,'a',x", {0, 2}, "1", false},     // too few values
      {"1,'a',x", {0, 2}, "1,x,", false},  // too many
      {"1,'a',x", {0, 2}, "1,x,y", false},
      {"1,,x", {0, 1, 2}, "1,,x", true},
      {"1,,x", {1, 2}, ",x", true},
      {"1,'a'", {0, 7}, "1,'a'", true},  // past the last field: the last one
      {"", {0, 1}, ",", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(rowKeyEquals(c.row, c.fields, c.key), c.equal) << c.row << " key " << c.key;
    std::string built;
    buildKey(c.row, c.fields, &built);
    // Holds buildKey() to the same expectation as the comparison in place.
    EXPECT_EQ(built == c.key, c.equal) << c.row << " key " << c.key;
  }
}

// For random rows and field lists, comparing in place agrees with
// comparing the built keys.
TEST(CommaFields, RowKeyEqualsAgreesWithBuiltKeys) {
  // The comma stands twice, so two bytes in five are commas on average and empty fields come up
  // often.
  const char kBytes[] = {',', ',', 'a', 'b', '1'};
  std::mt19937 random(11);
  auto randomRow = [&] {
    std::string row(random() % 12, ' ');
    for (char& c : row) c = kBytes[random() % sizeof kBytes];
    return row;
  };
  std::string keyA, keyB;
  for (int round = 0; round < 20000; ++round) {
    std::vector<int> fields(1 + random() % 3);
    // Rows have at most 11 bytes and often few fields, so numbers up to 4 also reach past the last
    // one; a number may repeat.
    for (int& field : fields) field = static_cast<int>(random() % 5);
    const std::string a = randomRow(), b = randomRow();
    buildKey(a, fields, &keyA);
    buildKey(b, fields, &keyB);
    // Stops at the first disagreement, with both rows shown.
    ASSERT_EQ(rowKeyEquals(b, fields, keyA), keyA == keyB) << a << " | " << b;
  }
}

}  // namespace
