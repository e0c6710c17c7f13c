// Work files merged as they are made, in tiers: when the newest `fanIn`
// (as many as one merge reads) are all of one tier, they become one file of
// the next tier in their place. A file is merged only with files of its
// own tier, so each byte is merged about once per tier, and few files are
// on disk at any moment. The files merged are the newest, side by side, so
// the list keeps its order: a merge that takes equal rows from the earlier
// of its inputs first keeps their order across the whole list.
#ifndef ZUNDERVIK_TIERED_MERGE_H_
#define ZUNDERVIK_TIERED_MERGE_H_

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace zundervik {

// Where the newest `fanIn` of `tiers` (one per file, oldest first) start
// when there are as many and they are all of one tier; `tiers.size()`
// otherwise. A `fanIn` under 2 counts as 2: one file merged alone would be
// merged for ever.
std::size_t startOfFullTier(std::span<const unsigned> tiers, std::size_t fanIn);

// Merges the newest `fanIn` of `items` into one in their place while they
// are of one tier (an item's `tier`: 0 when made, one more than its
// inputs' when merged, which is set here). `merge` gets the items to merge,
// oldest first, and returns the one made of them.
template <typename Item, typename Merge>
void mergeFullTiers(std::vector<Item>& items, std::size_t fanIn, const Merge& merge) {
  std::vector<unsigned> tiers;
  for (;;) {
    tiers.clear();
    for (const Item& item : items) tiers.push_back(item.tier);
    const std::size_t first = startOfFullTier(tiers, fanIn);
    if (first == items.size()) return;
    Item merged = merge(std::span<const Item>(items).subspan(first));
    merged.tier = tiers[first] + 1;
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(first), items.end());
    items.push_back(std::move(merged));
  }
}

}  // namespace zundervik

#endif  // ZUNDERVIK_TIERED_MERGE_H_
