#include "memory_backing.h"

#include <gtest/gtest.h>

#include <cstddef>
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

}  // namespace
