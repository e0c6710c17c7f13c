#include "tiered_merge.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace {

using zundervik::mergeFullTiers;
using zundervik::startOfFullTier;

TEST(TieredMerge, StartOfFullTierIsWhereTheNewestFanInOfOneTierStart) {
  struct Case {
    std::vector<unsigned> tiers;
    std::size_t fanIn;
    std::size_t start;  // tiers.size(): nothing to merge
  };
  const Case cases[] = {
      {{}, 2, 0},        {{0}, 2, 1},
      {{0, 0}, 2, 0},    {{0, 0, 0, 0}, 2, 2},  // the newest, not the oldest
      {{1, 0}, 2, 2},                           // of two tiers
      {{1, 0, 0}, 2, 1},                        // an older tier before them stays
      {{0, 0, 0}, 3, 0}, {{0, 0}, 3, 2},        // too few
      {{1, 0, 0}, 3, 3}, {{2, 1, 1, 1}, 3, 1},
      {{0, 1, 1}, 2, 1},  // a higher tier is merged the same way
      {{0, 0}, 1, 0},     // under 2 counts as 2
      {{0}, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startOfFullTier(c.tiers, c.fanIn), c.start)
        << "tiers " << testing::PrintToString(c.tiers) << ", fan-in " << c.fanIn;
  }
}

struct Item {
  std::string name;
  unsigned tier = 0;
};

// Adds items named by the letters of `names` one at a time, merging full
// tiers after each as the users do; a merge names its result after its
// inputs in their order. Returns "name/tier" of the items left.
std::vector<std::string> addAndMerge(const std::string& names, std::size_t fanIn) {
  std::vector<Item> items;
  for (char name : names) {
    items.push_back({std::string(1, name)});
    mergeFullTiers(items, fanIn, [](std::span<const Item> group) {
      Item merged{"("};
      for (const Item& item : group) merged.name += item.name;
      merged.name += ")";
      merged.tier = 99;  // the helper sets the tier
      return merged;
    });
  }
  std::vector<std::string> left;
  for (const Item& item : items)
    left.push_back(item.name + "/" + std::to_string(item.tier));
  return left;
}

TEST(TieredMerge, MergesTheNewestOfOneTierInOrderAndCascades) {
  struct Case {
    std::string names;
    std::size_t fanIn;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"ab", 3, {"a/0", "b/0"}},
      {"abc", 3, {"(abc)/1"}},
      {"abcde", 3, {"(abc)/1", "d/0", "e/0"}},
      {"abcdef", 3, {"(abc)/1", "(def)/1"}},
      {"abcdefghi", 3, {"((abc)(def)(ghi))/2"}},
      {"abcdefghij", 3, {"((abc)(def)(ghi))/2", "j/0"}},
      {"abcdefg", 2, {"((ab)(cd))/2", "(ef)/1", "g/0"}},
      {"abcdefgh", 2, {"(((ab)(cd))((ef)(gh)))/3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(addAndMerge(c.names, c.fanIn), c.left)
        << c.names << " at a fan-in of " << c.fanIn;
  }
}

}  // namespace
