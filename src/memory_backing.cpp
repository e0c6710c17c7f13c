#include "memory_backing.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace zundervik {

void adviseHugePages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (first >= end) return;
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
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
}

void returnLargeBlocksWhenFreed() {
  // A fixed threshold also ends the allocator's raising of it.
  constexpr int kLargeBlock = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

}  // namespace zundervik
