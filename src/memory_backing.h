// How the job's memory is backed: huge pages for the large arrays read at
// random, and how long the allocator keeps what is freed. Advice to the
// system and the allocator only: what the memory holds never depends on it.
#ifndef ZUNDERVIK_MEMORY_BACKING_H_
#define ZUNDERVIK_MEMORY_BACKING_H_

#include <cstddef>
#include <optional>
#include <vector>

namespace zundervik {

// Asks the system to back the whole 2 MiB pages of [data, data + bytes)
// with huge pages when they are first touched. Large arrays that are read
// at random (the join's index, the sort's entries) then miss the TLB far
// less, and take one page fault per 2 MiB instead of per 4 KiB. Call it
// before writing the array; pages already touched keep their size. Only
// advice: does nothing where the system has no such pages or refuses.
void adviseHugePages(const void* data, std::size_t bytes);

// Reserves room for `count` elements in the empty `array` and advises huge
// pages for it, before anything is written there.
template <typename T>
void reserveOnHugePages(std::vector<T>& array, std::size_t count) {
  array.reserve(count);
  adviseHugePages(array.data(), array.capacity() * sizeof(T));
}

// Asks the allocator to keep memory that is freed for the next allocation
// instead of handing it back to the system, for blocks up to 32 MiB, or an
// eighth of a budget that is set (`budget`), if less: every page the system
// hands out afresh costs a fault and zero-filling, and the job frees and
// takes arrays of a few MiB at each phase. Kept blocks that the heap cannot
// reuse add to the peak, hence the bound by the budget. Called once, before
// the job starts; returnLargeBlocksWhenFreed() ends it. The heap grows
// ahead by half that much, its room advised to be backed by huge pages.
void reuseFreedMemory(std::optional<std::size_t> budget);

// Advises huge pages for the part of the heap that reuseFreedMemory() or
// a later growth added since the last call: the heap then grows ahead of
// what is in use, so that the room is advised before it is written. Each
// fresh 4 KiB page costs a fault, which on a virtual machine can take as
// long as copying a megabyte; a huge page takes one for 2 MiB. Called at
// the start of each phase of a job; does nothing once
// returnLargeBlocksWhenFreed() was called.
void adviseHeapHugePages();

// Makes every block of 1 MiB or more that is allocated from now on go back
// to the system when it is freed, and the top of the heap once 1 MiB of it
// is free. Called once a job works past its budget: the allocator would
// otherwise keep freed large blocks of one phase (it raises its threshold
// as they come and go), and the resident set would hold them beside the
// next phase's. Not done before, since reusing freed
// blocks is faster for a job that fits.
void returnLargeBlocksWhenFreed();

// Makes freed blocks of up to `bytes` (32 MiB at most) stay with the
// allocator for the next allocation, each thread's in its own arena, until
// returnLargeBlocksWhenFreed() is called again: for threads past the
// budget that each take and free arrays within a share of it, one after
// another, so that each fresh page is touched once, not once an array.
void keepFreedBlocks(std::size_t bytes);

// Hands the free memory of every arena of the allocator back to the
// system: called once threads that allocated in arenas of their own have
// ended, whose freed blocks, each under the size that goes back by
// itself, would otherwise stay in the resident set beside the next phase.
void returnFreedMemory();

}  // namespace zundervik

#endif  // ZUNDERVIK_MEMORY_BACKING_H_
