// The right input of a pairwise join, indexed by its values in the common
// columns.
#ifndef ZUNDERVIK_RIGHT_INDEX_H_
#define ZUNDERVIK_RIGHT_INDEX_H_

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "comma_fields.h"
#include "interrupt.h"
#include "job_limits.h"
#include "key_hash.h"
#include "memory_backing.h"

namespace zundervik {

// The rows of the right input grouped by their values in the common
// columns; every group keeps its rows in file order. An open-addressing
// table built once per pairwise join: a slot holds part of the key's hash
// and the group's first row, and each row the next row of its group. A
// probe reads a row's key only when the hash very likely matches, so the
// table stays small and a lookup costs about one cache miss.
//
// The hash is keyed per job (`Hash`, JobKeyHash but in tests), so keys
// cannot be made to share slots. Should many still crowd one place (keys
// that share a whole hash), a probe gives up after kMaxProbe slots: a key
// that finds no place within them goes to an ordered overflow, where it
// costs a few comparisons, not a walk past every crowded key.
// What an index gives, whatever its hash.
struct RightIndexTypes {
  static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;

  // The rows of one group: the first, and whether more follow it.
  struct Matches {
    std::uint32_t first = kEnd;  // kEnd: no row
    bool more = false;
  };
};

template <typename Hash>
class HashedRightIndex : public RightIndexTypes {
 public:
  // Slots a probe looks at before it turns to the overflow. Under a
  // random hash a table at most half full has runs this long about never.
  static constexpr std::size_t kMaxProbe = 32;

  HashedRightIndex(const std::vector<std::string_view>& rows,
                   const std::vector<int>& keyFields, Hash hash = Hash{})
      : rows_(rows),
        keyFields_(keyFields),
        crossProduct_(keyFields.empty()),
        hash_(hash) {
    if (crossProduct_) return;  // no common column: every row agrees
    reserveOnHugePages(next_, rows.size());
    next_.assign(rows.size(), kEnd);
    std::size_t capacity = 16;
    while (capacity < rows.size() * 2) capacity *= 2;
    reserveOnHugePages(slots_, capacity);
    slots_.assign(capacity, Slot{0, kEnd});
    mask_ = capacity - 1;
    // Rows go in from the last to the first, each in front of its group,
    // so that every group runs in file order. Keys and their hashes are
    // worked out a few rows ahead of insertion, and their slots fetched
    // then, so that an insertion rarely waits.
    constexpr std::size_t kAhead = 16;
    struct Pending {
      std::string_view key;  // into the row, or into `built`
      std::string built;     // a key of several columns
      std::uint64_t hash;
    };
    Pending ahead[kAhead];
    ProbeCounts counts;
    const std::size_t n = rows.size();
    for (std::size_t step = 0; step < n + kAhead; ++step) {
      if (step % 4096 == 0) stopIfSignalled();
      Pending& pending = ahead[step % kAhead];
      if (step >= kAhead) {
        add(pending.key, pending.hash,
            static_cast<std::uint32_t>(n - 1 - (step - kAhead)), counts);
      }
      if (step < n) {
        const std::string_view row = rows[n - 1 - step];
        pending.key = keyOf(row, keyFields, &pending.built);
        pending.hash = hash_(pending.key);
        __builtin_prefetch(&slots_[pending.hash & mask_]);
      }
    }
    addCounts(counts);
  }

  // The rows whose key equals the given one.
  Matches matches(std::string_view key) const {
    if (crossProduct_) {
      if (rows_.empty()) return {};
      return {0, rows_.size() > 1};
    }
    ProbeCounts counts;
    const Matches found = matchesOf(key, hash_(key), counts);
    addCounts(counts);
    return found;
  }
  // matches() for many keys at once (at most kMaxBatchRows), with the
  // loads of each step issued for all keys before any of them is waited
  // for.
  void matchesOfEach(const std::vector<std::string_view>& keys, Matches* found) const {
    const std::size_t n = keys.size();
    if (crossProduct_ || n < 4) {
      for (std::size_t i = 0; i < n; ++i) found[i] = matches(keys[i]);
      return;
    }
    ProbeCounts counts;
    std::uint64_t hashes[kMaxBatchRows];
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash_(keys[i]);
      __builtin_prefetch(&slots_[hashes[i] & mask_]);
    }
    // The first slot whose tag matches names the likely group; none
    // within kMaxProbe slots: the key is looked up on its own.
    const Slot* candidates[kMaxBatchRows];
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t tag = tagOf(hashes[i]);
      std::size_t slot = hashes[i] & mask_;
      std::size_t steps = 1;
      for (; slots_[slot].first != kEnd && slots_[slot].tag() != tag && steps < kMaxProbe;
           ++steps)
        slot = (slot + 1) & mask_;
      counts.steps += steps;
      const bool seen = slots_[slot].first == kEnd || slots_[slot].tag() == tag;
      candidates[i] = seen ? &slots_[slot] : nullptr;
      if (seen && candidates[i]->first != kEnd)
        __builtin_prefetch(&rows_[candidates[i]->first]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (candidates[i] != nullptr && candidates[i]->first != kEnd)
        __builtin_prefetch(rows_[candidates[i]->first].data());
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Slot* candidate = candidates[i];
      if (candidate != nullptr && candidate->first == kEnd) {
        found[i] = {};
        continue;
      }
      if (candidate != nullptr &&
          (++counts.comparisons,
           rowKeyEquals(rows_[candidate->first], keyFields_, keys[i]))) {
        found[i] = matchesOfSlot(*candidate);
      } else {
        found[i] = matchesOf(keys[i], hashes[i], counts);  // a tag collision: probe on
      }
      // The merge reads the row, and its successor's number when it has one.
      if (found[i].more) __builtin_prefetch(&next_[found[i].first]);
    }
    addCounts(counts);
  }

  // The row after `row` among the matches, or kEnd.
  std::uint32_t next(std::uint32_t row, const Matches& matches) const {
    if (!matches.more) return kEnd;
    if (crossProduct_) return row + 1 < rows_.size() ? row + 1 : kEnd;
    return next_[row];
  }

  // Slots looked at and keys compared by every insertion and lookup so
  // far (an overflow search counted as the comparisons it takes).
  std::uint64_t probeSteps() const { return probeSteps_.load(std::memory_order_relaxed); }
  std::uint64_t keyComparisons() const {
    return keyComparisons_.load(std::memory_order_relaxed);
  }

  // The groups of rows of one key (one for a cross product of any rows).
  std::size_t groups() const {
    if (crossProduct_) return rows_.empty() ? 0 : 1;
    return groups_;
  }

  // Whether the matches are at least `count` rows.
  bool hasAtLeast(const Matches& matches, int count) const {
    for (std::uint32_t row = matches.first; row != kEnd; row = next(row, matches)) {
      if (--count <= 0) return true;
    }
    return count <= 0;
  }

 private:
  struct Slot {
    // The high half of the key's hash, whose low bit is taken to tell
    // whether the group has more than one row.
    std::uint32_t tagAndMore;
    std::uint32_t first;  // the group's first row; kEnd: a free slot
    std::uint32_t tag() const { return tagAndMore & ~1u; }
  };

  static std::uint32_t tagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32) & ~1u;
  }
  static Matches matchesOfSlot(const Slot& slot) {
    if (slot.first == kEnd) return {};
    return {slot.first, (slot.tagAndMore & 1u) != 0};
  }

  static constexpr std::size_t kNoSlot = SIZE_MAX;

  // What one insertion or lookup (or a batch of them) cost, added to the
  // totals once at its end: lookups run on two threads at once.
  struct ProbeCounts {
    std::uint64_t steps = 0;
    std::uint64_t comparisons = 0;
  };
  void addCounts(const ProbeCounts& counts) const {
    probeSteps_.fetch_add(counts.steps, std::memory_order_relaxed);
    keyComparisons_.fetch_add(counts.comparisons, std::memory_order_relaxed);
  }

  // The slot of the key's group, or the free slot where it would go;
  // kNoSlot when neither is among the first kMaxProbe slots of its probe.
  std::size_t findSlot(std::string_view key, std::uint64_t hash,
                       ProbeCounts& counts) const {
    const std::uint32_t tag = tagOf(hash);
    std::size_t slot = hash & mask_;
    for (std::size_t steps = 1;; ++steps, slot = (slot + 1) & mask_) {
      ++counts.steps;
      const Slot& at = slots_[slot];
      if (at.first == kEnd) return slot;
      if (at.tag() == tag &&
          (++counts.comparisons, rowKeyEquals(rows_[at.first], keyFields_, key)))
        return slot;
      if (steps == kMaxProbe) return kNoSlot;
    }
  }

  Matches matchesOf(std::string_view key, std::uint64_t hash, ProbeCounts& counts) const {
    const std::size_t slot = findSlot(key, hash, counts);
    if (slot != kNoSlot) return matchesOfSlot(slots_[slot]);
    if (overflow_.empty()) return {};
    counts.comparisons += overflowDepth_;
    const auto found = overflow_.find(key);
    return found == overflow_.end() ? Matches{} : matchesOfSlot(found->second);
  }

  // Puts the row in front of its group.
  void add(std::string_view key, std::uint64_t hash, std::uint32_t row,
           ProbeCounts& counts) {
    const std::size_t at = findSlot(key, hash, counts);
    Slot* slot = at == kNoSlot ? nullptr : &slots_[at];
    if (slot == nullptr) {
      auto [entry, added] = overflow_.try_emplace(std::string(key), Slot{0, kEnd});
      if (added) overflowDepth_ = std::bit_width(overflow_.size());
      counts.comparisons += overflowDepth_;
      slot = &entry->second;
    }
    if (slot->first == kEnd) {
      *slot = Slot{tagOf(hash), row};
      ++groups_;
      return;
    }
    next_[row] = slot->first;
    slot->first = row;
    slot->tagAndMore |= 1u;
  }

  const std::vector<std::string_view>& rows_;
  const std::vector<int>& keyFields_;
  bool crossProduct_;
  std::vector<std::uint32_t> next_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  Hash hash_;
  // The groups of keys that found no slot within kMaxProbe, by key.
  std::map<std::string, Slot, std::less<>> overflow_;
  std::size_t overflowDepth_ = 0;  // comparisons a search of it takes, about
  std::size_t groups_ = 0;

  // What probes have cost so far, for tests and benchmarks to bound.
  mutable std::atomic<std::uint64_t> probeSteps_{0};
  mutable std::atomic<std::uint64_t> keyComparisons_{0};
};

// The index of a job's joins.
using RightIndex = HashedRightIndex<JobKeyHash>;

}  // namespace zundervik

#endif  // ZUNDERVIK_RIGHT_INDEX_H_
