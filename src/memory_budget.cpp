/*
 * Turns a budget setting into a byte count and weighs a job's sizes against it. Text is trimmed,
 * its digits are read and its suffix becomes a shift or a percentage; a form that does not parse
 * gives an empty optional. The weighing methods share one budget through bytes(), which works out
 * the default on first need and keeps it, so a set() made earlier spares that work. Going past the
 * budget is noted only by exceeds(), which also switches the allocator.
 */
#include "memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "memory_backing.h"
#include "memory_limit.h"

namespace zundervik {

namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view withoutBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The power of 1024 a unit suffix stands for: "", "B", "K", "KB", "KiB",
// ... in either case; -1 for anything else.
int shiftOfSuffix(std::string_view suffix) {
  if (suffix.empty()) return 0;
  int shift = 0;
  switch (suffix.front()) {
    case 'b':
    case 'B':
      return suffix.size() == 1 ? 0 : -1;
    case 'k':
    case 'K':
      shift = 10;
      break;
    case 'm':
    case 'M':
      shift = 20;
      break;
    case 'g':
    case 'G':
      shift = 30;
      break;
    default:
      return -1;
  }
  suffix.remove_prefix(1);
  // The "i" goes only when one more character follows, so "KiB" passes while "Ki" ends in -1.
  if (suffix.size() == 2 && (suffix[0] == 'i' || suffix[0] == 'I'))
    suffix.remove_prefix(1);
  if (suffix.empty() || (suffix.size() == 1 && (suffix[0] == 'b' || suffix[0] == 'B'))) {
    return shift;
  }
  return -1;
}

}  // namespace

std::optional<std::size_t> parseMemorySize(std::string_view text,
                                           std::size_t physicalMemory) {
  text = withoutBlanks(text);
  std::size_t value = 0;
  std::size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const std::size_t digit = static_cast<std::size_t>(text[digits] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently and leave a small,
    // plausible value.
    if (value > (kMaxSize - digit) / 10) return std::nullopt;  // overflow
    value = value * 10 + digit;
  }
  if (digits == 0 || value == 0) return std::nullopt;
  const std::string_view suffix = text.substr(digits);
  if (suffix == "%") {
    if (value > 100) return std::nullopt;
    // Dividing first keeps the product within physicalMemory, at the cost of rounding down; the
    // floor of 1 keeps a tiny memory from giving a zero budget.
    return std::max<std::size_t>(physicalMemory / 100 * value, 1);
  }
  const int shift = shiftOfSuffix(suffix);
  // Compares against the limit shifted down, because shifting value up first would lose its high
  // bits.
  if (shift < 0 || value > (kMaxSize >> shift)) return std::nullopt;
  return value << shift;
}

bool isMemorySizeTooLarge(std::string_view text) {
  text = withoutBlanks(text);
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  const std::string_view number = text.substr(0, digits);
  const int shift = shiftOfSuffix(text.substr(digits));
  // A percentage has no shift, so "200%" is not reported as too large although it does not parse.
  if (number.find_first_not_of('0') == std::string_view::npos || shift < 0) return false;
  // Too large when it cannot be parsed, though its form is right.
  return !parseMemorySize(text, kMaxSize).has_value();
}

bool isBlankSetting(const char* setting) {
  return setting == nullptr || withoutBlanks(setting).empty();
}

std::optional<std::size_t> memoryBudgetFor(const char* setting, std::size_t usable,
                                           std::size_t physicalMemory) {
  if (!isBlankSetting(setting)) return parseMemorySize(setting, physicalMemory);
  // Thread stacks, the allocator's arenas and the I/O buffers take their
  // share of an address space limit too: that much is kept aside first.
  constexpr std::size_t kKeptAside = std::size_t{48} << 20;
  // Both branches give 48 MiB at 96 MiB, so the default does not jump there. With 1024 MiB usable,
  // room is 976 MiB and the budget 488 MiB.
  const std::size_t room = usable > 2 * kKeptAside ? usable - kKeptAside : usable / 2;
  return std::max<std::size_t>(room / 2, 1);
}

std::size_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return kMaxSize;
  const auto count = static_cast<std::size_t>(pages);
  const auto size = static_cast<std::size_t>(pageSize);
  return count > kMaxSize / size ? kMaxSize : count * size;
}

std::size_t MemoryBudget::bytes() {
  // The dereference holds because a null setting takes the default branch, which returns a value.
  if (!known_) set(*memoryBudgetFor(nullptr, usableMemoryBytes(), physicalMemoryBytes()));
  return bytes_;
}

bool MemoryBudget::exceeds(std::uint64_t size) {
  if (!known_ && size < kAlwaysFits) return false;
  if (size <= bytes()) return false;
  // past_ is never reset, so the allocator is switched once however many sizes exceed the budget.
  if (!past_) returnLargeBlocksWhenFreed();
  past_ = true;
  return true;
}

std::size_t MemoryBudget::leftBeside(std::uint64_t held, std::uint64_t comingFrom) {
  if (!known_ && comingFrom < kAlwaysFits) return SIZE_MAX;
  const std::size_t budget = bytes();
  return held < budget ? budget - held : 0;
}

std::size_t MemoryBudget::piece() {
  return std::max({bytes(), smallestPiece_, std::size_t{1}});
}

std::size_t MemoryBudget::pieceBeside(std::uint64_t held) {
  const std::size_t budget = bytes();
  // The comparison guards the unsigned subtraction: with a budget of 100 and 130 held, left is 0
  // and the floors below decide.
  const std::size_t left = held < budget ? budget - static_cast<std::size_t>(held) : 0;
  return std::max({left, smallestPiece_, std::size_t{1}});
}

}  // namespace zundervik
