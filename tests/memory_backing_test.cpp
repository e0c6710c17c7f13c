#include "memory_backing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Huge-page advice changes how pages are backed, never what they hold:
// bytes written before it are there after it, for ranges that cover whole
// huge pages, parts of one, or nothing.
TEST(HugePageAdvice, KeepsWhatIsWritten) {
  std::vector<unsigned char> bytes(std::size_t{9} << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(i * 7);
  const struct {
    std::size_t offset, length;
  } kRanges[] = {{0, bytes.size()}, {1, 100}, {4095, std::size_t{3} << 20}, {0, 0}};
  for (const auto& range : kRanges) {
    zundervik::adviseHugePages(bytes.data() + range.offset, range.length);
  }
  std::size_t changed = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<unsigned char>(i * 7)) ++changed;
  }
  EXPECT_EQ(changed, 0u);
}

// The heap's [heap] mappings in /proc/self/smaps, and whether one of
// them is advised to be backed by huge pages ("hg" among its VmFlags).
bool heapHasHugePageAdvice() {
  std::ifstream maps("/proc/self/smaps");
  bool inHeap = false;
  for (std::string line; std::getline(maps, line);) {
    if (line.find('-') < line.find(' ') && line.find(' ') != std::string::npos &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      inHeap = line.find("[heap]") != std::string::npos;
    } else if (inHeap && line.rfind("VmFlags:", 0) == 0 &&
               line.find(" hg") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Once the allocator keeps freed memory, the heap has room ahead of what
// is in use, advised for huge pages before anything is written there, and
// what is written there stays. In a child process: the allocator's
// settings are the process's own. (The sanitizers' allocator has no heap.)
TEST(HeapAdvice, RoomAheadIsAdvisedForHugePages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator does not use the heap";
#endif
  EXPECT_EXIT(
      {
        zundervik::reuseFreedMemory(std::nullopt);
        const bool advised = heapHasHugePageAdvice();
        std::vector<char> written(std::size_t{8} << 20, 'x');  // in the advised room
        zundervik::adviseHeapHugePages();
        std::_Exit(advised && written[written.size() - 1] == 'x' ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
