// Bytes of the input as the views of zundervik-explain show them: as HTML
// text, as the text of a Markdown table cell, on a terminal; and the width
// a terminal gives what is shown.
//
// Every view shows the same characters. Printable ASCII stays as it is, and
// so does well-formed UTF-8 unless the view is ASCII only. Every other byte
// is written as \xNN, as the tool's messages write it: controls (NUL, tab,
// line feed, carriage return, ESC, DEL, the C1 controls), bytes of no UTF-8
// character, and characters that are invisible or turn the text around
// (U+00AD, U+200B to U+200F, U+2028 to U+202E, U+2060 to U+206F, U+FEFF).
// So no byte of the input reaches a terminal raw, and no input can start a
// tag, an entity or Markdown markup.
#ifndef ZUNDERVIK_EXPLAIN_ESCAPE_H_
#define ZUNDERVIK_EXPLAIN_ESCAPE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace zundervik {

// The number of bytes at the start of `bytes` that are shown as they are:
// one printable ASCII byte, or (with keepUtf8) one UTF-8 character that is
// shown. 0 when the first byte is shown as \xNN (or `bytes` is empty).
std::size_t shownAsItIs(std::string_view bytes, bool keepUtf8);

// Appends \xNN of `byte` (upper-case hex digits) to *out.
void appendByteEscape(unsigned char byte, std::string* out);

// The bytes for a terminal or for a fenced Markdown block: shownAsItIs
// pieces as they are, every other byte as \xNN. With keepUtf8 false the
// text is ASCII only.
std::string terminalText(std::string_view bytes, bool keepUtf8 = true);

// The bytes as HTML text, fit for an element's content: & < > " ' written
// as entities, every byte shown as \xNN inside <span class="byte">, so that
// a reader can tell it from the four characters \xNN written in the input.
std::string htmlText(std::string_view bytes);

// The bytes for a quoted HTML attribute value: as htmlText, without spans.
std::string htmlAttribute(std::string_view bytes);

// The bytes as the text of a GitHub Markdown table cell, or of a line of
// prose (never the start of a line): the characters that mean something
// there (\ ` * _ [ ] < > | & ~ $) each behind a backslash, every other
// byte as \xNN (its backslash doubled, so that it shows as written).
std::string markdownText(std::string_view bytes);

// A fence of backticks for a Markdown block holding `content`: one longer
// than the longest run of backticks in it, and at least three.
std::string markdownFence(std::string_view content);

// The columns a terminal gives `shown` (text made by terminalText, or the
// views' own words): one per character, two for the wide characters of
// East Asian scripts and for emoji, none for combining marks. A byte of no
// UTF-8 character counts one.
std::size_t displayWidth(std::string_view shown);

// The longest start of `shown` no wider than `width` columns, never cut
// inside a character.
std::string_view widthPrefix(std::string_view shown, std::size_t width);

}  // namespace zundervik

#endif  // ZUNDERVIK_EXPLAIN_ESCAPE_H_
