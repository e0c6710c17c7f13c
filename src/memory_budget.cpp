#include "memory_budget.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zundervik {

std::optional<std::size_t> parseMemorySize(std::string_view text) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const std::size_t digit = static_cast<std::size_t>(text[digits] - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;  // overflow
    value = value * 10 + digit;
  }
  if (digits == 0) return std::nullopt;
  std::string_view suffix = text.substr(digits);
  int shift = 0;
  if (suffix.size() == 1) {
    switch (suffix[0]) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        return std::nullopt;
    }
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  if (value == 0 || value > (kMax >> shift)) return std::nullopt;
  return value << shift;
}

std::optional<std::size_t> memoryBudgetFor(const char* setting, std::size_t usable) {
  if (setting != nullptr && *setting != '\0') return parseMemorySize(setting);
  // Thread stacks, the allocator's arenas and the I/O buffers take their
  // share of an address space limit too: that much is kept aside first.
  constexpr std::size_t kKeptAside = std::size_t{48} << 20;
  const std::size_t room = usable > 2 * kKeptAside ? usable - kKeptAside : usable / 2;
  return std::max<std::size_t>(room / 2, 1);
}

void returnLargeBlocksWhenFreed() {
  // A fixed threshold also ends the allocator's raising of it.
  constexpr int kLargeBlock = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

}  // namespace zundervik
