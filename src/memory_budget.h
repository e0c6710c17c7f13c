// The memory budget of a job: read once from ZUNDERVIK_MEMORY, or half of
// what the process may use when it starts.
#ifndef ZUNDERVIK_MEMORY_BUDGET_H_
#define ZUNDERVIK_MEMORY_BUDGET_H_

#include <cstddef>
#include <optional>
#include <string_view>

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

// Makes every block of 1 MiB or more that is allocated from now on go back
// to the system when it is freed. Called once a job works past its budget:
// the allocator would otherwise keep freed large blocks of one phase (it
// raises its threshold as they come and go), and the resident set would
// hold them beside the next phase's. Not done before, since reusing freed
// blocks is faster for a job that fits.
void returnLargeBlocksWhenFreed();

}  // namespace zundervik

#endif  // ZUNDERVIK_MEMORY_BUDGET_H_
