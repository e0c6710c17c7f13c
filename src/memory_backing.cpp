#include "memory_backing.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace zundervik {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// The room the allocator keeps at the top of its heap, as it has it
// unless told otherwise.
constexpr int kDefaultTopPad = 128 << 10;

// Where the heap's advice ends: the heap's end when it was last advised.
std::uintptr_t heapAdvisedUpTo = 0;

// The rest of the huge page the heap ended in when it was first advised:
// held, never written (volatile, so that it is taken although unused).
void* volatile restOfHugePage = nullptr;

std::uintptr_t heapEnd() { return reinterpret_cast<std::uintptr_t>(sbrk(0)); }

// Makes the heap grow `pad` bytes past what is in use at its top each
// time it grows, and grows it now, so that its room can be advised before
// anything is written there. The huge page the heap ends in already has
// small pages; the rest of it is taken once and left unused (unwritten, it
// costs no memory), so that the job's first blocks lie in the advised room.
void growHeapAhead(std::size_t pad) {
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  const std::uintptr_t end = heapEnd();
  const std::uintptr_t nextHugePage = (end + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t topStart = end - mallinfo2().keepcost;  // the free top of the heap
  constexpr std::uintptr_t kChunkHeader = 32;
  // Once a process: a job run again in the same process (the tests) finds
  // its heap past that page already, and the block stays held by the
  // pointer above rather than lost.
  if (restOfHugePage == nullptr && nextHugePage > topStart + kChunkHeader &&
      nextHugePage - topStart < pad) {
    restOfHugePage = std::malloc(nextHugePage - topStart - kChunkHeader);
  }
  heapAdvisedUpTo = nextHugePage;
  // Volatile, so that the pair is not left out as having no effect.
  void* volatile probe = std::malloc(pad);
  std::free(probe);
}

}  // namespace

void adviseHugePages(const void* data, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (first >= end) return;
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void adviseHeapHugePages() {
  if (heapAdvisedUpTo == 0) return;
  const std::uintptr_t end = heapEnd();
  if (end <= heapAdvisedUpTo) return;
  adviseHugePages(reinterpret_cast<const void*>(heapAdvisedUpTo), end - heapAdvisedUpTo);
  heapAdvisedUpTo = end;
}

void reuseFreedMemory(std::optional<std::size_t> budget) {
  // Blocks below the threshold come from the heap rather than from a
  // mapping of their own, which is unmapped when freed; a trim threshold
  // as large keeps the top of the heap mapped between phases.
  constexpr std::size_t kMostKept = std::size_t{32} << 20;
  const std::size_t kept = budget ? std::min(*budget / 8, kMostKept) : kMostKept;
  if (kept < (std::size_t{1} << 20)) return;  // the allocator's own choice
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kept));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept));
  if (kept / 2 < kHugePage) return;  // no room for a whole huge page
  growHeapAhead(kept / 2);
  adviseHeapHugePages();
}

void returnLargeBlocksWhenFreed() {
  // A fixed threshold also ends the allocator's raising of it.
  constexpr int kLargeBlock = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
  mallopt(M_TOP_PAD, kDefaultTopPad);
  heapAdvisedUpTo = 0;  // the heap shrinks and grows by small steps from now on
}

void keepFreedBlocks(std::size_t bytes) {
  const int kept = static_cast<int>(std::min<std::size_t>(bytes, std::size_t{32} << 20));
  mallopt(M_MMAP_THRESHOLD, kept);
  mallopt(M_TRIM_THRESHOLD, kept);
}

void returnFreedMemory() { malloc_trim(0); }

}  // namespace zundervik
