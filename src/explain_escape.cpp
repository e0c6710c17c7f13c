/*
 * Makes input bytes printable, and measures what was made. One splitter walks the bytes and
 * decides which runs pass and which single bytes must be written as an escape; the terminal and
 * HTML texts differ only in what they do with each piece, and the attribute and Markdown texts are
 * built on the terminal text. The functions for width work in columns, not bytes, and expect text
 * that has already been made printable.
 */
#include "explain_escape.h"

#include <algorithm>

#include "message_text.h"

namespace zundervik {

namespace {

bool isWide(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  return std::any_of(std::begin(kWide), std::end(kWide),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool isCombining(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// The bytes of the character at the start of `text`: a UTF-8 character, or
// one byte when none starts there.
std::size_t characterLength(std::string_view text) {
  const std::size_t length = utf8CharacterLength(text);
  // Never 0, so the loops that step by this length always move on, even over a stray byte.
  return length == 0 ? 1 : length;
}

// Calls piece(text) for each run shown as it is and byte(b) for each byte
// shown as \xNN, in order.
template <typename Piece, typename Byte>
void forEachShown(std::string_view bytes, bool keepUtf8, Piece piece, Byte byte) {
  while (!bytes.empty()) {
    std::size_t run = 0;
    // Grows the run while another character can be shown. For the bytes a, b, 0x01, c the calls
    // are piece("ab"), byte(0x01), piece("c").
    for (std::size_t n; (n = shownAsItIs(bytes.substr(run), keepUtf8)) != 0;) run += n;
    if (run > 0) {
      piece(bytes.substr(0, run));
      bytes.remove_prefix(run);
      continue;
    }
    byte(static_cast<unsigned char>(bytes[0]));
    bytes.remove_prefix(1);
  }
}

void appendHtmlEscaped(std::string_view text, std::string* out) {
  for (char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      default:
        out->push_back(c);
    }
  }
}

}  // namespace

std::size_t shownAsItIs(std::string_view bytes, bool keepUtf8) {
  if (bytes.empty()) return 0;
  const auto first = static_cast<unsigned char>(bytes[0]);
  if (first < 0x80) return first >= 0x20 && first < 0x7F ? 1 : 0;
  if (!keepUtf8) return 0;
  const std::size_t length = utf8CharacterLength(bytes);
  if (length == 0) return 0;
  return isShownCodePoint(codePointOf(bytes.substr(0, length))) ? length : 0;
}

void appendByteEscape(unsigned char byte, std::string* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHex[byte >> 4]);
  out->push_back(kHex[byte & 0xF]);
}

std::string terminalText(std::string_view bytes, bool keepUtf8) {
  std::string shown;
  shown.reserve(bytes.size());
  forEachShown(
      bytes, keepUtf8, [&](std::string_view run) { shown.append(run); },
      [&](unsigned char byte) { appendByteEscape(byte, &shown); });
  return shown;
}

std::string htmlText(std::string_view bytes) {
  std::string html;
  html.reserve(bytes.size());
  forEachShown(
      bytes, true, [&](std::string_view run) { appendHtmlEscaped(run, &html); },
      [&](unsigned char byte) {
        html += "<span class=\"byte\">";
        appendByteEscape(byte, &html);
        html += "</span>";
      });
  return html;
}

std::string htmlAttribute(std::string_view bytes) {
  std::string html;
  // Spans cannot stand in an attribute value, so the byte escapes are made as plain text first.
  appendHtmlEscaped(terminalText(bytes), &html);
  return html;
}

std::string markdownText(std::string_view bytes) {
  static constexpr std::string_view kMarkup = "\\`*_[]<>|&~$";
  std::string markdown;
  markdown.reserve(bytes.size());
  // Byte escapes are made first, so their backslash is doubled like any other: a tab becomes \x09
  // and then \\x09. Going byte by byte leaves UTF-8 whole, as each byte of a longer character is
  // 0x80 or above and the markup is all ASCII.
  for (char c : terminalText(bytes)) {
    if (kMarkup.find(c) != std::string_view::npos) markdown.push_back('\\');
    markdown.push_back(c);
  }
  return markdown;
}

std::string markdownFence(std::string_view content) {
  std::size_t longest = 0, run = 0;
  for (char c : content) {
    // Any other character ends the run. Content with runs of 2 and 4 backticks gets a fence of 5,
    // content with none a fence of 3.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

std::size_t displayWidth(std::string_view shown) {
  std::size_t width = 0;
  while (!shown.empty()) {
    const std::size_t length = characterLength(shown);
    // A length of 1 is an ASCII character or a stray byte; both count as a space, so codePointOf
    // is given only whole longer characters.
    const char32_t c = length == 1 ? 0x20 : codePointOf(shown.substr(0, length));
    width += isCombining(c) ? 0 : isWide(c) ? 2 : 1;
    shown.remove_prefix(length);
  }
  return width;
}

std::string_view widthPrefix(std::string_view shown, std::size_t width) {
  std::size_t end = 0, used = 0;
  while (end < shown.size()) {
    const std::size_t length = characterLength(shown.substr(end));
    const std::size_t more = displayWidth(shown.substr(end, length));
    // At width 3, a wide character after two narrow ones makes 2 + 2 = 4, so the prefix ends
    // before it, one column short. A combining mark adds 0 and so stays with its character even
    // when the width is used up.
    if (used + more > width) break;
    used += more;
    end += length;
  }
  return shown.substr(0, end);
}

}  // namespace zundervik
