#include "memory_budget.h"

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
  if (setting == nullptr || *setting == '\0') return usable / 2 > 0 ? usable / 2 : 1;
  return parseMemorySize(setting);
}

}  // namespace zundervik
