#include "right_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "colliding_keys.h"

namespace {

using zundervik::HashedRightIndex;
using zundervik::RightIndex;
using zundervik::testing::keysOfOneUnkeyedHash;
using zundervik::testing::UnkeyedHash;
using zundervik::testing::unkeyedHash;

template <typename Index>
std::vector<std::uint32_t> rowsOf(const Index& index,
                                  const typename Index::Matches& matches) {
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
  EXPECT_EQ(index.groups(), 3u);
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
  EXPECT_EQ(index.groups(), 2u);
  EXPECT_EQ(everyRow.groups(), 1u);  // a cross product: one group of every row
}

// Two keys whose hashes agree in the tag and in the slot of a small table
// (found for the unkeyed hash, which the index is built on here): the
// batched lookup first meets the other key's slot and must probe on.
TEST(RightIndex, KeysWhoseHashTagsCollide) {
  constexpr std::uint64_t kSmallTableMask = 15;  // a table of 16 slots: up to 8 rows
  std::unordered_map<std::uint64_t, std::string> seen;
  std::string first, second;
  for (int i = 0; second.empty(); ++i) {
    std::string key("k");
    key += std::to_string(i);
    const std::uint64_t hash = unkeyedHash(key);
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
  const HashedRightIndex<UnkeyedHash> index(rows, key);
  const std::vector<std::string_view> keys = {second, first, second, "absent", first};
  std::vector<RightIndex::Matches> found(keys.size());
  index.matchesOfEach(keys, found.data());
  const std::vector<std::vector<std::uint32_t>> expected = {{0}, {1}, {0}, {}, {1}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(rowsOf(index, found[i]), expected[i]) << keys[i];
  }
}

// Keys made to share one 64-bit hash under the unkeyed hash, each in two
// right rows (row i and row i + n), looked up singly and in batches, with as
// many absent keys of that same hash. Under the job's keyed hash they
// spread like any keys; on the unkeyed hash, where they do share a whole
// hash, a probe still stops after kMaxProbe slots and the rest is a search
// of the overflow. Either way each insertion and lookup costs a bounded
// number of slots and key comparisons; a plain linear probe walks past
// every key inserted before (n / 2 of each on average).
template <typename Index>
void expectFewProbesForKeysOfOneHash(const std::vector<std::string>& keys,
                                     const std::vector<std::string>& absent,
                                     double maxSteps, double maxComparisons) {
  const std::size_t n = keys.size();
  std::vector<std::string> rowTexts;
  for (std::size_t copy = 0; copy < 2; ++copy) {
    for (std::size_t i = 0; i < n; ++i)
      rowTexts.push_back(keys[i] + "," + std::to_string(copy));
  }
  const std::vector<std::string_view> rows(rowTexts.begin(), rowTexts.end());
  const std::vector<int> keyField = {0};
  const Index index(rows, keyField);

  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::uint32_t> expected = {static_cast<std::uint32_t>(i),
                                                 static_cast<std::uint32_t>(i + n)};
    if (rowsOf(index, index.matches(keys[i])) != expected) ++wrong;
    if (index.matches(absent[i]).first != RightIndex::kEnd) ++wrong;
  }
  constexpr std::size_t kBatch = zundervik::kMaxBatchRows / 2;  // two keys each
  for (std::size_t from = 0; from < n; from += kBatch) {
    std::vector<std::string_view> batch;
    for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
      batch.push_back(keys[i]);
      batch.push_back(absent[i]);
    }
    std::vector<typename Index::Matches> found(batch.size());
    index.matchesOfEach(batch, found.data());
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const std::uint32_t i = static_cast<std::uint32_t>(from + j / 2);
      const std::vector<std::uint32_t> expected =
          j % 2 == 0 ? std::vector<std::uint32_t>{i, i + static_cast<std::uint32_t>(n)}
                     : std::vector<std::uint32_t>{};
      if (rowsOf(index, found[j]) != expected) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  // Insertions, single lookups and batched lookups.
  const double operations = static_cast<double>(2 * n + 2 * n + 2 * n);
  EXPECT_LE(static_cast<double>(index.probeSteps()) / operations, maxSteps);
  EXPECT_LE(static_cast<double>(index.keyComparisons()) / operations, maxComparisons);
}

TEST(RightIndex, KeysMadeToCollideCostFewProbes) {
  constexpr std::size_t kKeys = 4000;
  const std::vector<std::string> made = keysOfOneUnkeyedHash(2 * kKeys, '\'');
  ASSERT_EQ(unkeyedHash(made.front()), unkeyedHash(made.back()));
  const std::vector<std::string> keys(made.begin(), made.begin() + kKeys);
  const std::vector<std::string> absent(made.begin() + kKeys, made.end());
  {
    SCOPED_TRACE("the job's keyed hash");
    expectFewProbesForKeysOfOneHash<RightIndex>(keys, absent, 4, 4);
  }
  {
    SCOPED_TRACE("one whole hash shared by every key");
    // An overflow search of a few thousand keys: a dozen comparisons.
    constexpr double kOverflowSearch = 2 * std::bit_width(kKeys);
    constexpr double kBound = RightIndex::kMaxProbe + kOverflowSearch;
    expectFewProbesForKeysOfOneHash<HashedRightIndex<UnkeyedHash>>(keys, absent, kBound,
                                                                   kBound);
  }
}

}  // namespace
