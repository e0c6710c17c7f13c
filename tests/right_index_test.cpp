#include "right_index.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using zundervik::hashText;
using zundervik::RightIndex;

std::vector<std::uint32_t> rowsOf(const RightIndex& index,
                                  const RightIndex::Matches& matches) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t r = matches.first; r != RightIndex::kEnd;
       r = index.next(r, matches)) {
    rows.push_back(r);
  }
  return rows;
}

TEST(RightIndex, GroupsKeepFileOrder) {
  const std::vector<std::string_view> rows = {"1,a", "2,b", "1,c", "3,d", "1,e", "2,f"};
  const std::vector<int> key = {0};
  const RightIndex index(rows, key);
  struct Case {
    const char* key;
    std::vector<std::uint32_t> rows;
  };
  const Case kCases[] = {
      {"1", {0, 2, 4}}, {"2", {1, 5}}, {"3", {3}}, {"4", {}}, {"", {}}};
  std::vector<std::string_view> keys;
  for (const Case& c : kCases) {
    EXPECT_EQ(rowsOf(index, index.matches(c.key)), c.rows) << c.key;
    keys.push_back(c.key);
  }
  std::vector<RightIndex::Matches> found(keys.size());
  index.matchesOfEach(keys, found.data());  // the batched lookup agrees
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(rowsOf(index, found[i]), kCases[i].rows) << keys[i];
  }
  EXPECT_TRUE(index.hasAtLeast(index.matches("1"), 3));
  EXPECT_FALSE(index.hasAtLeast(index.matches("1"), 4));
}

TEST(RightIndex, KeysOfSeveralColumnsAndNoCommonColumn) {
  const std::vector<std::string_view> rows = {"1,x,a", "1,y,b", "1,x,c"};
  const std::vector<int> twoColumns = {0, 1};
  const RightIndex index(rows, twoColumns);
  EXPECT_EQ(rowsOf(index, index.matches("1,x")), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(rowsOf(index, index.matches("1,y")), (std::vector<std::uint32_t>{1}));
  const std::vector<int> none;
  const RightIndex everyRow(rows, none);
  EXPECT_EQ(rowsOf(everyRow, everyRow.matches("anything")),
            (std::vector<std::uint32_t>{0, 1, 2}));
}

// Two keys whose hashes agree in the tag and in the slot of a small table:
// the batched lookup first meets the other key's slot and must probe on.
TEST(RightIndex, KeysWhoseHashTagsCollide) {
  constexpr std::uint64_t kSmallTableMask = 15;  // a table of 16 slots: up to 8 rows
  std::unordered_map<std::uint64_t, std::string> seen;
  std::string first, second;
  for (int i = 0; second.empty(); ++i) {
    std::string key("k");
    key += std::to_string(i);
    const std::uint64_t hash = hashText(key);
    const std::uint64_t slotAndTag =
        (hash >> 32 & ~std::uint64_t{1}) << 4 | (hash & kSmallTableMask);
    auto [it, added] = seen.emplace(slotAndTag, key);
    if (!added) {
      first = it->second;
      second = key;
    }
  }
  const std::string rowA = first + ",a", rowB = second + ",b";
  const std::vector<std::string_view> rows = {rowB, rowA};
  const std::vector<int> key = {0};
  const RightIndex index(rows, key);
  const std::vector<std::string_view> keys = {second, first, second, "absent", first};
  std::vector<RightIndex::Matches> found(keys.size());
  index.matchesOfEach(keys, found.data());
  const std::vector<std::vector<std::uint32_t>> expected = {{0}, {1}, {0}, {}, {1}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(rowsOf(index, found[i]), expected[i]) << keys[i];
  }
}

}  // namespace
