// The right input of a pairwise join, indexed by its values in the common
// columns.
#ifndef ZUNDERVIK_RIGHT_INDEX_H_
#define ZUNDERVIK_RIGHT_INDEX_H_

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comma_fields.h"
#include "interrupt.h"
#include "job_limits.h"
#include "key_hash.h"
#include "memory_backing.h"
#include "side_by_side.h"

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
  // random hash, a table at most half full sends about one key in 200,000
  // there.
  static constexpr std::size_t kMaxProbe = 32;
  // The most partitions a table is cut into (bits of the hash that choose
  // one): more would leave too few bits of the low word to place a key
  // within its partition.
  static constexpr unsigned kMostPartitionBits = 12;

  // The table is cut into partitions by the hash: a key's partition, then
  // its slot within it. On one thread, or for few rows, the table is one
  // partition, filled as the rows are read. Else (`build`) each thread
  // counts the rows of each partition in a stretch of rows, then lists
  // them in file order where the partition's slots will be, and the
  // partitions are filled side by side, each by one thread from its list:
  // a partition's slots fit in a core's own cache while it is filled.
  HashedRightIndex(const std::vector<std::string_view>& rows,
                   const std::vector<int>& keyFields, const IndexBuild& build = {},
                   Hash hash = Hash{})
      : rows_(rows),
        keyFields_(keyFields),
        crossProduct_(keyFields.empty()),
        hash_(hash) {
    if (crossProduct_) return;  // no common column: every row agrees
    const std::size_t n = rows.size();
    next_.reset(new std::uint32_t[std::max<std::size_t>(n, 1)]);  // each written below
    adviseHugePages(next_.get(), n * sizeof(std::uint32_t));
    const unsigned threads = build.threads;
    if (threads <= 1 || n < build.parallelRows) {
      fillAlone();
    } else {
      fillInPartitions(threads, std::max<std::size_t>(build.rowsPerPartition, 1));
    }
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
    std::size_t homes[kMaxBatchRows];
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = hash_(keys[i]);
      homes[i] = homeOf(hashes[i]);
      __builtin_prefetch(&slots_[homes[i]]);
    }
    // The first slot whose tag matches names the likely group; none
    // within kMaxProbe slots: the key is looked up on its own.
    const Slot* candidates[kMaxBatchRows];
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t tag = tagOf(hashes[i]);
      const Slot* slot = &slots_[homes[i]];
      std::size_t steps = 1;
      for (; slot->first != kEnd && slot->tag() != tag && steps < kMaxProbe; ++steps)
        ++slot;
      counts.steps += steps;
      const bool seen = slot->first == kEnd || slot->tag() == tag;
      candidates[i] = seen ? slot : nullptr;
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
  // The partitions of the table (1 when it was filled on one thread), and
  // the groups that found no slot within kMaxProbe of their place.
  std::size_t partitions() const { return parts_.size(); }
  std::size_t overflowGroups() const { return overflow_.size(); }
  // The most bytes the index held at once beside the rows and their views
  // (its table, the rows' links, the lists of a fill in partitions), the
  // overflow left out.
  std::uint64_t heldBytes() const { return heldBytes_; }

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
  // A partition of the table: a key of it is placed in [begin, begin +
  // size) and probes on from there, past the end into kMaxProbe - 1 slots
  // more of its own, so that a probe never wraps.
  struct Part {
    std::uint64_t begin;
    std::uint64_t size;  // under 2^32
  };

  // Slots a partition (or the whole table) has for its rows: two a row.
  static std::uint64_t slotsFor(std::uint64_t rows) {
    const std::uint64_t size = std::max<std::uint64_t>(rows * 2, 8);
    return std::min<std::uint64_t>(size, std::uint64_t{0xFFFFFFFF});
  }

  static std::uint32_t tagOf(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32) & ~1u;
  }
  static Matches matchesOfSlot(const Slot& slot) {
    if (slot.first == kEnd) return {};
    return {slot.first, (slot.tagAndMore & 1u) != 0};
  }
  // The partition of a key: the top bits of the low word of its hash; its
  // place within it: the rest of that word scaled to the partition's size.
  std::size_t partOf(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash & 0xFFFFFFFFu) >> partShift_);
  }
  std::size_t homeOf(std::uint64_t hash) const {
    const Part& part = parts_[partOf(hash)];
    const std::uint64_t rest = static_cast<std::uint32_t>(hash << (32 - partShift_));
    return part.begin + ((rest * part.size) >> 32);
  }

  static constexpr std::size_t kNoSlot = SIZE_MAX;

  // What one insertion or lookup (or a batch of them) cost, added to the
  // totals once at its end: lookups run on several threads at once.
  struct ProbeCounts {
    std::uint64_t steps = 0;
    std::uint64_t comparisons = 0;
  };
  void addCounts(const ProbeCounts& counts) const {
    probeSteps_.fetch_add(counts.steps, std::memory_order_relaxed);
    keyComparisons_.fetch_add(counts.comparisons, std::memory_order_relaxed);
  }

  using Overflow = std::map<std::string, Slot, std::less<>>;
  // What the insertions of one thread made besides slots: the keys of
  // its partitions that found no slot (no other thread's keys are among
  // them), the groups, the cost.
  struct Filling {
    Overflow overflow;
    std::size_t overflowDepth = 0;  // comparisons a search of it takes, about
    std::size_t groups = 0;
    ProbeCounts counts;
  };
  void keep(Filling& filling) {
    overflow_.merge(filling.overflow);
    overflowDepth_ = std::bit_width(overflow_.size());
    groups_ += filling.groups;
    addCounts(filling.counts);
  }

  // The table of one partition, every row put in as it is read.
  void fillAlone() {
    const std::size_t n = rows_.size();
    partShift_ = 32;
    parts_.push_back({0, slotsFor(n)});
    allocateSlots(parts_[0].size + kMaxProbe - 1);
    std::fill_n(slots_.get(), parts_[0].size + kMaxProbe - 1, Slot{0, kEnd});
    std::fill_n(next_.get(), n, kEnd);
    heldBytes_ = slotCount_ * sizeof(Slot) + n * sizeof(std::uint32_t);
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
    Filling filling;
    for (std::size_t step = 0; step < n + kAhead; ++step) {
      if (step % 4096 == 0) stopIfSignalled();
      Pending& pending = ahead[step % kAhead];
      if (step >= kAhead) {
        add(pending.key, pending.hash,
            static_cast<std::uint32_t>(n - 1 - (step - kAhead)), filling);
      }
      if (step < n) {
        const std::string_view row = rows_[n - 1 - step];
        pending.key = keyOf(row, keyFields_, &pending.built);
        pending.hash = hash_(pending.key);
        __builtin_prefetch(&slots_[homeOf(pending.hash)]);
      }
    }
    keep(filling);
  }

  // The table in partitions, filled side by side (see the constructor).
  void fillInPartitions(unsigned threads, std::size_t rowsPerPartition) {
    const std::size_t n = rows_.size();
    unsigned bits = 0;
    while (bits < kMostPartitionBits &&
           ((std::size_t{1} << bits) * rowsPerPartition < n ||
            (std::size_t{1} << bits) < 4 * std::size_t{threads}))
      ++bits;
    partShift_ = 32 - bits;
    const std::size_t parts = std::size_t{1} << bits;
    // Thread t's stretch of rows: [n * t / threads, n * (t + 1) / threads).
    const auto stretch = [&](unsigned t) {
      return std::pair<std::size_t, std::size_t>{n * t / threads, n * (t + 1) / threads};
    };
    std::vector<std::uint64_t> place(std::size_t{threads} * parts, 0);
    // Which partition a row's key is of, and the key, with its hash.
    const auto partOfRow = [this](std::size_t row, std::string* built) {
      return partOf(hash_(keyOf(rows_[row], keyFields_, built)));
    };
    onThreadsStoppingTogether(threads, [&](unsigned t, const auto& stop) {
      std::uint64_t* count = &place[std::size_t{t} * parts];
      std::string built;
      const auto [from, to] = stretch(t);
      std::fill(next_.get() + from, next_.get() + to, kEnd);
      for (std::size_t row = from; row < to; ++row) {
        if (row % 4096 == 0 && stop()) return;
        ++count[partOfRow(row, &built)];
      }
    });
    // Partition p lists its rows at the start of its own slots, those of
    // each stretch after the stretches before it: in file order. (Its
    // slots are four times the room they take.)
    std::vector<std::uint64_t> listed(parts, 0);
    std::uint64_t slots = 0;
    parts_.resize(parts);
    for (std::size_t p = 0; p < parts; ++p) {
      for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t rows = place[std::size_t{t} * parts + p];
        place[std::size_t{t} * parts + p] = listed[p];
        listed[p] += rows;
      }
      parts_[p] = {slots, slotsFor(listed[p])};
      slots += parts_[p].size + kMaxProbe - 1;
    }
    allocateSlots(slots);
    const auto listOf = [this](std::size_t p) {
      return reinterpret_cast<char*>(slots_.get() + parts_[p].begin);
    };
    onThreadsStoppingTogether(threads, [&](unsigned t, const auto& stop) {
      std::uint64_t* next = &place[std::size_t{t} * parts];
      std::string built;
      const auto [from, to] = stretch(t);
      for (std::size_t row = from; row < to; ++row) {
        if (row % 4096 == 0 && stop()) return;
        const std::size_t p = partOfRow(row, &built);
        const std::uint32_t number = static_cast<std::uint32_t>(row);
        std::memcpy(listOf(p) + next[p]++ * sizeof number, &number, sizeof number);
      }
    });
    // Each partition's list is taken out of its slots before they are
    // cleared and filled.
    std::vector<Filling> fillings(threads);
    std::vector<std::vector<std::uint32_t>> lists(threads);
    std::atomic<std::size_t> taken{0};
    onThreadsStoppingTogether(threads, [&](unsigned t, const auto& stop) {
      Filling& filling = fillings[t];
      std::vector<std::uint32_t>& list = lists[t];
      for (std::size_t p = taken++; p < parts; p = taken++) {
        if (stop()) return;
        list.resize(listed[p]);
        if (!list.empty())
          std::memcpy(list.data(), listOf(p), list.size() * sizeof(std::uint32_t));
        fillPartition(parts_[p], list.data(), list.size(), filling);
      }
    });
    heldBytes_ = slots * sizeof(Slot) + std::uint64_t{n} * sizeof(std::uint32_t);
    for (const std::vector<std::uint32_t>& list : lists)
      heldBytes_ += list.capacity() * sizeof(std::uint32_t);
    for (Filling& filling : fillings) keep(filling);
  }

  // One partition's slots cleared, then its rows put in from the last to
  // the first, each in front of its group: every group runs in file
  // order. Each row's view and text are fetched a few rows ahead. Stops
  // early at a signal (a partition may hold most rows).
  void fillPartition(const Part& part, const std::uint32_t* list, std::size_t count,
                     Filling& filling) {
    std::fill_n(slots_.get() + part.begin, part.size + kMaxProbe - 1, Slot{0, kEnd});
    constexpr std::size_t kViewAhead = 16, kTextAhead = 8;
    std::string built;
    for (std::size_t i = count; i-- > 0;) {
      if (i % 4096 == 0 && signalPending()) return;
      if (i >= kViewAhead) __builtin_prefetch(&rows_[list[i - kViewAhead]]);
      if (i >= kTextAhead) __builtin_prefetch(rows_[list[i - kTextAhead]].data());
      const std::uint32_t row = list[i];
      const std::string_view key = keyOf(rows_[row], keyFields_, &built);
      add(key, hash_(key), row, filling);
    }
  }

  void allocateSlots(std::uint64_t count) {
    slotCount_ = count;
    slots_.reset(new Slot[count]);
    adviseHugePages(slots_.get(), count * sizeof(Slot));
  }

  // The slot of the key's group, or the free slot where it would go;
  // kNoSlot when neither is among the first kMaxProbe slots of its probe.
  std::size_t findSlot(std::string_view key, std::uint64_t hash,
                       ProbeCounts& counts) const {
    const std::uint32_t tag = tagOf(hash);
    std::size_t slot = homeOf(hash);
    for (std::size_t steps = 1;; ++steps, ++slot) {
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
           Filling& filling) {
    const std::size_t at = findSlot(key, hash, filling.counts);
    Slot* slot = at == kNoSlot ? nullptr : &slots_[at];
    if (slot == nullptr) {
      auto [entry, added] = filling.overflow.try_emplace(std::string(key), Slot{0, kEnd});
      if (added) filling.overflowDepth = std::bit_width(filling.overflow.size());
      filling.counts.comparisons += filling.overflowDepth;
      slot = &entry->second;
    }
    if (slot->first == kEnd) {
      *slot = Slot{tagOf(hash), row};
      ++filling.groups;
      return;
    }
    next_[row] = slot->first;
    slot->first = row;
    slot->tagAndMore |= 1u;
  }

  const std::vector<std::string_view>& rows_;
  const std::vector<int>& keyFields_;
  bool crossProduct_;
  std::unique_ptr<std::uint32_t[]> next_;
  std::unique_ptr<Slot[]> slots_;
  std::uint64_t slotCount_ = 0;
  std::vector<Part> parts_;
  unsigned partShift_ = 32;  // 32 less the bits that choose a partition
  Hash hash_;
  // The groups of keys that found no slot within kMaxProbe, by key.
  Overflow overflow_;
  std::size_t overflowDepth_ = 0;  // comparisons a search of it takes, about
  std::size_t groups_ = 0;
  std::uint64_t heldBytes_ = 0;

  // What probes have cost so far, for tests and benchmarks to bound.
  mutable std::atomic<std::uint64_t> probeSteps_{0};
  mutable std::atomic<std::uint64_t> keyComparisons_{0};
};

// The index of a job's joins.
using RightIndex = HashedRightIndex<JobKeyHash>;

}  // namespace zundervik

#endif  // ZUNDERVIK_RIGHT_INDEX_H_
