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
// message stays one short line whatever the input holds. When standard
// error's locale is UTF-8 (keepsUtf8InMessages()), well-formed UTF-8 stays
// as it is ('Département' shows as written), and only bytes that are
// no part of a well-formed character, controls (C0, DEL, C1) and
// characters that are invisible or turn the text around (U+00AD, U+200B to
// U+200F, U+2028 to U+202E, U+2060 to U+206F, U+FEFF) are written as
// \xNN; the cut never splits a character.
std::string shownInMessage(std::string_view text);

// shownInMessage(text) as it is outside a UTF-8 locale: for text written
// into files, which must not depend on the locale.
std::string shownInAscii(std::string_view text);

// True when messages keep UTF-8 as it is: the character set of the
// locale that LC_ALL, LC_CTYPE and LANG name (as a C program's
// setlocale(LC_CTYPE, "") would take it) is UTF-8. Worked out once.
bool keepsUtf8InMessages();
// Tests: messages keep UTF-8 (or not) whatever the locale.
void setKeepsUtf8InMessages(bool keep);

// The length of the well-formed UTF-8 character at the start of `text`
// (two to four bytes, no overlong form, no surrogate, at most U+10FFFF), or
// 0 when it does not start with one (an ASCII byte included).
std::size_t utf8CharacterLength(std::string_view text);

// The code point of a well-formed UTF-8 character (one to four bytes).
char32_t codePointOf(std::string_view character);
// Whether a character past ASCII is shown as it is, in a message or a view:
// no C1 control, nothing invisible and nothing that turns the text around.
bool isShownCodePoint(char32_t c);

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
