/*
 * Turns raw bytes and sizes into short message text and judges whether two names are nearly alike.
 * Quoting builds on the escaping of shownInMessage, and isNearName compares the result of
 * editDistance with a small allowance. The functions keep no state between calls.
 */
#include "message_text.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace zundervik {

std::string shownInMessage(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  // The cut counts input bytes, before escaping: 100 control bytes still show as 400 characters.
  const bool cut = text.size() > kShownBytes;
  if (cut) text = text.substr(0, kShownBytes);
  std::string shown;
  shown.reserve(text.size() + 3);
  for (char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index kHex out of bounds.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown.push_back(c);
    } else {
      shown += "\\x";
      shown.push_back(kHex[byte >> 4]);
      shown.push_back(kHex[byte & 0xF]);
    }
  }
  if (cut) shown += "...";
  return shown;
}

namespace {

char lowerCase(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Edits (a byte changed, added, removed, or two side by side swapped)
// from a to b, case aside.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the classic table: the one before last, the last, this.
  std::vector<std::size_t> older(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = lowerCase(a[i - 1]) == lowerCase(b[j - 1]);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
      // Two swapped neighbours cost one edit instead of two, counted from the row before last:
      // "jion" to "join" is 1.
      if (i > 1 && j > 1 && lowerCase(a[i - 1]) == lowerCase(b[j - 2]) &&
          lowerCase(a[i - 2]) == lowerCase(b[j - 1])) {
        row[j] = std::min(row[j], older[j - 2] + 1);
      }
    }
    // Rotates the rows without copying: the finished one becomes last, and the oldest is
    // overwritten next.
    std::swap(older, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

}  // namespace

bool isNearName(std::string_view typed, std::string_view meant) {
  if (typed.size() > kShownBytes || meant.size() > kShownBytes) return false;
  // Long names were refused above, which bounds the table. One edit is allowed up to four bytes,
  // two from five on, by the longer name.
  const std::size_t allowed = std::max(typed.size(), meant.size()) <= 4 ? 1 : 2;
  return editDistance(typed, meant) <= allowed;
}

std::string quotedInMessage(std::string_view text) {
  std::string quoted = shownInMessage(text);
  quoted.insert(quoted.begin(), '\'');
  quoted.push_back('\'');
  return quoted;
}

std::string sizeInMiB(std::uint64_t bytes) {
  char text[32];
  // Dividing as double keeps the fraction: 1572864 bytes give "1.5 MiB".
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace zundervik
