// The memory budget of a job: read once from ZUNDERVIK_MEMORY, or half of
// what the process may use when it starts; what the things a job holds
// cost against it; and the switch a job makes once it goes past it.
#ifndef ZUNDERVIK_MEMORY_BUDGET_H_
#define ZUNDERVIK_MEMORY_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "job_limits.h"

namespace zundervik {

// The environment variable that sets the budget.
inline constexpr char kMemoryVariable[] = "ZUNDERVIK_MEMORY";

// A budget setting: a byte count, or a number with a K, M or G suffix in
// either case, optionally followed by B or iB (all powers of 1024: "64m",
// "64MB" and "64MiB" are 64 MiB), or a whole percentage of 1 to 100 of
// `physicalMemory` ("25%"). Blanks (spaces, tabs) around it are allowed.
// Empty when `text` is not a positive size (no digits, other characters,
// zero, a sign, an unknown suffix, an overflow).
std::optional<std::size_t> parseMemorySize(std::string_view text,
                                           std::size_t physicalMemory);

// True when `text` has the form of a size (a positive number with a known
// suffix) but more bytes than a size can hold, e.g. "99999999999G".
bool isMemorySizeTooLarge(std::string_view text);

// The budget for a setting: parseMemorySize(*setting, physicalMemory),
// or, when there is no setting or it holds only blanks, half of `usable`
// less 48 MiB kept aside for thread stacks, allocator arenas and I/O
// buffers (a quarter of `usable` when that is under 96 MiB). Empty when
// the setting is not a positive size.
std::optional<std::size_t> memoryBudgetFor(const char* setting, std::size_t usable,
                                           std::size_t physicalMemory);

// True when a setting says nothing: absent, empty or only blanks.
bool isBlankSetting(const char* setting);

// The machine's physical memory in bytes (SIZE_MAX when unknown).
std::size_t physicalMemoryBytes();

// The budget of one job, the one place that weighs sizes against it.
class MemoryBudget {
 public:
  // Sizes below this are never past a budget that is not set: the default
  // is never this small on a machine that can run a job, so small jobs
  // need no look at the system's memory.
  static constexpr std::uint64_t kAlwaysFits = 1 << 20;

  // The budget a setting gave. Without it, the budget is the default of
  // memoryBudgetFor, worked out from the memory the process may use when
  // a size of kAlwaysFits or more is first weighed.
  void set(std::size_t bytes) {
    bytes_ = bytes;
    known_ = true;
  }
  // The fewest bytes a run, a block or a partition is given (tests: 0).
  void setSmallestPiece(std::size_t bytes) { smallestPiece_ = bytes; }
  std::size_t smallestPiece() const { return smallestPiece_; }

  // The budget in bytes (worked out now when it is not known yet).
  std::size_t bytes();
  // True when `bytes` is more than the budget holds. The first time, the
  // job goes past its budget: large blocks go back to the system when
  // freed from then on (see returnLargeBlocksWhenFreed).
  bool exceeds(std::uint64_t bytes);
  // True once exceeds() was true.
  bool pastBudget() const { return past_; }
  // What is left beside things that cost `held`: nothing when they take
  // it all; no limit while the budget is not known and `comingFrom` (the
  // size of what the rest would come from) is small.
  std::size_t leftBeside(std::uint64_t held, std::uint64_t comingFrom);
  // The bytes a run, a block of right rows or a partition may take: the
  // budget, but never less than the smallest piece nor than one byte.
  std::size_t piece();
  // The same beside things held that cost `held`: what is left of the
  // budget, but never less than the smallest piece nor than one byte.
  std::size_t pieceBeside(std::uint64_t held);

  // What things cost in memory, their text and what is kept beside it:
  // right rows with their views and index places; result rows with their
  // sort entries; a head kept for the result; a right row in a group.
  static std::uint64_t ofIndexedRows(std::uint64_t bytes, std::uint64_t rows) {
    return bytes + rows * kBytesPerIndexedRow;
  }
  static std::uint64_t ofSortedRows(std::uint64_t bytes, std::uint64_t rows) {
    return bytes + rows * kBytesPerSortedRow;
  }
  static std::uint64_t ofSharedHead(std::uint64_t bytes) {
    return bytes + kBytesPerSharedHead;
  }
  static std::uint64_t ofGroupedTail(std::uint64_t bytes) {
    return bytes + kBytesPerGroupedTail;
  }

 private:
  std::size_t bytes_ = SIZE_MAX;
  bool known_ = false;
  bool past_ = false;
  std::size_t smallestPiece_ = defaultSmallestPiece();
};

}  // namespace zundervik

#endif  // ZUNDERVIK_MEMORY_BUDGET_H_
