#include "message_text.h"

#include <cstdio>

namespace zundervik {

std::string shownInMessage(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool cut = text.size() > kShownBytes;
  if (cut) text = text.substr(0, kShownBytes);
  std::string shown;
  shown.reserve(text.size() + 3);
  for (char c : text) {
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

std::string sizeInMiB(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace zundervik
