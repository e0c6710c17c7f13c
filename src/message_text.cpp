/*
 * Turns arbitrary bytes into printable text for messages, and tells whether a typed name is a near
 * miss of another. Bytes that are not printable ASCII are measured as UTF-8, decoded and checked
 * for visibility; what fails a step is written as \xNN. Whether UTF-8 is kept is one atomic flag
 * for the whole process, taken from the locale on first use unless it was set before; shownInAscii
 * passes it by.
 */
#include "message_text.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace zundervik {

namespace {

// -1: not worked out yet; 0 or 1.
std::atomic<int> keepsUtf8{-1};

bool localeIsUtf8() {
  // A locale object of its own: the process's locale stays "C", which the
  // rest of the program counts on.
  const locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;  // not installed: "C"
  const char* codeset = nl_langinfo_l(CODESET, locale);
  const bool utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 ||
                                           std::strcmp(codeset, "utf8") == 0);
  // Freed only after the comparisons, since the codeset name may live in the locale object.
  freelocale(locale);
  return utf8;
}

}  // namespace

bool isShownCodePoint(char32_t c) {
  // Printable ASCII is refused here too; escapedText copies it before it would ask.
  if (c < 0xA0 || c == 0xAD || c == 0xFEFF) return false;
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  return true;
}

// Needs one whole character as measured by utf8CharacterLength, since no length or byte is checked
// here. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t codePointOf(std::string_view character) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(character[i]));
  };
  switch (character.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    case 3:
      return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    default:
      return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
             (byte(3) & 0x3Fu);
  }
}

bool keepsUtf8InMessages() {
  int keep = keepsUtf8.load(std::memory_order_relaxed);
  if (keep < 0) {
    // Threads that meet here may each work it out; relaxed order is enough because the flag guards
    // no other data.
    keep = localeIsUtf8() ? 1 : 0;
    keepsUtf8.store(keep, std::memory_order_relaxed);
  }
  return keep == 1;
}

void setKeepsUtf8InMessages(bool keep) {
  keepsUtf8.store(keep ? 1 : 0, std::memory_order_relaxed);
}

std::size_t utf8CharacterLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto first = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // no overlong form
    if (first == 0xED) high = 0x9F;  // no surrogate
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;   // no overlong form
    if (first == 0xF4) high = 0x8F;  // at most U+10FFFF
  } else {
    // ASCII ends here as well as stray continuation bytes, so 0 does not by itself mean a bad
    // byte.
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

namespace {

std::string escapedText(std::string_view text, bool utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  bool cut = text.size() > kShownBytes;
  std::string shown;
  shown.reserve(std::min(text.size(), kShownBytes) + 3);
  const auto escape = [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    shown += "\\x";
    shown.push_back(kHex[byte >> 4]);
    shown.push_back(kHex[byte & 0xF]);
  };
  // The limit counts bytes of input: escaped ones take four characters each, so the result can be
  // longer than kShownBytes.
  const std::size_t end = std::min(text.size(), kShownBytes);
  for (std::size_t i = 0; i < end;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      shown.push_back(text[i++]);
      continue;
    }
    // Measured against the whole rest of the text, not just up to `end`, so that a character
    // crossing the cut is recognised and left out rather than escaped in pieces.
    const std::size_t length =
        utf8 && byte >= 0x80 ? utf8CharacterLength(text.substr(i)) : 0;
    if (length == 0) {
      // Only one byte is passed over, so valid text right after a broken sequence is still shown.
      escape(text[i++]);
      continue;
    }
    if (i + length > kShownBytes) {
      // The character would run past the cut: the cut comes before it.
      cut = true;
      break;
    }
    const std::string_view character = text.substr(i, length);
    if (isShownCodePoint(codePointOf(character))) {
      shown.append(character);
    } else {
      for (char c : character) escape(c);
    }
    i += length;
  }
  if (cut) shown += "...";
  return shown;
}

}  // namespace

std::string shownInMessage(std::string_view text) {
  return escapedText(text, keepsUtf8InMessages());
}

std::string shownInAscii(std::string_view text) { return escapedText(text, false); }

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
      if (i > 1 && j > 1 && lowerCase(a[i - 1]) == lowerCase(b[j - 2]) &&
          lowerCase(a[i - 2]) == lowerCase(b[j - 1])) {
        // A swap costs one edit on top of the row two back: "form" to "from" is 1, where two
        // changed bytes would make 2.
        row[j] = std::min(row[j], older[j - 2] + 1);
      }
    }
    std::swap(older, last);
    // The oldest row becomes `row`, whose stale values are all overwritten in the next round.
    std::swap(last, row);
  }
  // The finished row was swapped into `last`; with an empty `a` it is still the starting row,
  // giving b.size().
  return last[b.size()];
}

}  // namespace

bool isNearName(std::string_view typed, std::string_view meant) {
  // The table takes time in the product of both lengths, so long names are refused first.
  if (typed.size() > kShownBytes || meant.size() > kShownBytes) return false;
  const std::size_t allowed = std::max(typed.size(), meant.size()) <= 4 ? 1 : 2;
  // Each edit changes the length by one at most.
  const std::size_t apart = typed.size() > meant.size() ? typed.size() - meant.size()
                                                        : meant.size() - typed.size();
  if (apart > allowed) return false;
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
  // 1572864 bytes give "1.5 MiB"; even the largest 64-bit count fits the buffer.
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace zundervik
