// Text taken from the input or the command line, made fit for a one-line
// message on standard error.
#ifndef ZUNDERVIK_MESSAGE_TEXT_H_
#define ZUNDERVIK_MESSAGE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zundervik {

// Bytes of text shown in a message before it is cut.
inline constexpr std::size_t kShownBytes = 100;

// The text with every byte outside printable ASCII written as \xNN, cut
// after kShownBytes bytes of the text with "..." appended, so that a
// message stays one short line whatever the input holds.
std::string shownInMessage(std::string_view text);

// shownInMessage(text) in single quotes: 'A B'.
std::string quotedInMessage(std::string_view text);

// True when `typed` looks like a slip of the keys for `meant`: equal but
// for letter case, or one or two letters wrong, missing, extra or swapped
// (one for names of up to four bytes). Names over kShownBytes are never
// near.
bool isNearName(std::string_view typed, std::string_view meant);

// A byte count in MiB with one decimal, as a person reads it: "47.6 MiB".
std::string sizeInMiB(std::uint64_t bytes);

}  // namespace zundervik

#endif  // ZUNDERVIK_MESSAGE_TEXT_H_
