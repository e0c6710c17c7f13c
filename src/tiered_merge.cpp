/*
 * Decides from tier numbers alone whether the newest items are due for a merge.
 */
#include "tiered_merge.h"

#include <algorithm>

namespace zundervik {

std::size_t startOfFullTier(std::span<const unsigned> tiers, std::size_t fanIn) {
  fanIn = std::max<std::size_t>(fanIn, 2);
  // Calling last(fanIn) on a shorter span is undefined.
  if (tiers.size() < fanIn) return tiers.size();
  const std::span<const unsigned> newest = tiers.last(fanIn);
  const bool oneTier = std::all_of(newest.begin(), newest.end(),
                                   [&](unsigned tier) { return tier == newest.front(); });
  // With fanIn 2, tiers 1 0 0 give 1, and 1 0 gives 2, the size.
  return oneTier ? tiers.size() - fanIn : tiers.size();
}

}  // namespace zundervik
