#include "message_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

using zundervik::shownInMessage;

TEST(ShownInMessage, Cases) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Bytes are escaped one at a time with capital hex digits, while a backslash stays single. The
  // text with a NUL needs its length of 8 given, or it would end at "nul". The cut starts at 101
  // bytes.
  const Case kCases[] = {
      {"", ""},
      {"in.txt", "in.txt"},
      {"A B(x int)", "A B(x int)"},
      {"tab\there", "tab\\x09here"},
      {"line\nfeed", "line\\x0Afeed"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\xEF\xBB\xBFjoin(", "\\xEF\\xBB\\xBFjoin("},
      {"\x7F", "\\x7F"},
      {"back\\slash", "back\\slash"},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), std::string(100, 'a') + "..."},
      {std::string(50 << 20, 'n'), std::string(100, 'n') + "..."},
  };
  for (const Case& c : kCases) {
    // Only the start of the text is printed on failure, as one case is 50 MiB long.
    EXPECT_EQ(shownInMessage(c.text), c.shown) << c.text.substr(0, 20);
  }
}

// Under a UTF-8 locale, well-formed characters stay as they are; bytes of
// no character, controls and characters that cannot be seen or that turn
// the text around are escaped, and the cut never splits a character.
TEST(ShownInMessage, KeepsUtf8UnderAUtf8Locale) {
  const bool before = zundervik::keepsUtf8InMessages();
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case kCases[] = {
      {"D\xC3\xA9partement", "D\xC3\xA9partement"},
      {"\xE2\x80\x98"
       "Ann\xE2\x80\x99",
       "\xE2\x80\x98"
       "Ann\xE2\x80\x99"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes
      {"Name\xC2\xA0"
       "char",
       "Name\xC2\xA0"
       "char"},  // a no-break space is seen
      {"tab\there", "tab\\x09here"},
      {"\xC3(", "\\xC3("},                           // a lead byte alone
      {"\xA9", "\\xA9"},                             // a continuation byte alone
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},           // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xF0\x9F\x98", "\\xF0\\x9F\\x98"},           // cut short
      {"\xC2\x85", "\\xC2\\x85"},                    // a C1 control
      {"\xE2\x80\xAE"
       "abc",
       "\\xE2\\x80\\xAE"
       "abc"},                                        // right-to-left override
      {"\xE2\x80\x8B", "\\xE2\\x80\\x8B"},            // zero-width space
      {"\xEF\xBB\xBFjoin(", "\\xEF\\xBB\\xBFjoin("},  // byte order mark
      {"\xC2\xAD", "\\xC2\\xAD"},                     // soft hyphen
      {std::string(98, 'a') + "\xC3\xA9", std::string(98, 'a') + "\xC3\xA9"},
      {std::string(99, 'a') + "\xC3\xA9", std::string(99, 'a') + "..."},
      {std::string(99, 'a') + "\xC3\xA9"
                              "b",
       std::string(99, 'a') + "..."},
  };
  zundervik::setKeepsUtf8InMessages(true);
  for (const Case& c : kCases) EXPECT_EQ(shownInMessage(c.text), c.shown) << c.shown;
  // Text for files is the same in every locale.
  EXPECT_EQ(zundervik::shownInAscii("D\xC3\xA9partement"), "D\\xC3\\xA9partement");
  zundervik::setKeepsUtf8InMessages(false);
  EXPECT_EQ(shownInMessage("D\xC3\xA9partement"), "D\\xC3\\xA9partement");
  zundervik::setKeepsUtf8InMessages(before);
}

// The cut counts bytes of the text, not of its escapes.
TEST(ShownInMessage, CutAfterEscapes) {
  const std::string shown = shownInMessage(std::string(150, '\x01'));
  // Of 150 bytes 100 are kept, four characters each, plus the dots: 403. The last seven characters
  // show that no escape is cut in half.
  EXPECT_EQ(shown.size(), 100 * 4 + 3);
  EXPECT_EQ(shown.substr(shown.size() - 7), "\\x01...");
}

TEST(IsNearName, SlipsOfTheKeys) {
  const struct {
    const char* typed;
    const char* meant;
    bool near;
  } kCases[] = {
      {"Dept", "Dpet", true},          // two letters swapped
      {"Dept", "dept", true},          // case
      {"Dept", "Depts", true},         // one extra
      {"Dept", "Dep", true},           // one missing
      {"Employee", "Employe", true},   //
      {"Employee", "Emplyoe", true},   // swapped and one missing
      {"Employee", "Emp", false},      // too far
      {"A", "B", true},                // one of one
      {"AB", "CD", false},             //
      {"Dept", "Emp", false},          //
      {"Orders", "Ordres", true},      //
      {"Orders", "Customers", false},  //
      {"", "A", true},                 //
      {"Dept", "Dept", true},          //
  };
  // Two slips pass in an eight-letter name (Emplyoe) but not in a two-letter one (AB, CD).
  for (const auto& c : kCases) {
    EXPECT_EQ(zundervik::isNearName(c.typed, c.meant), c.near)
        << c.typed << " / " << c.meant;
  }
  // Names this long are not near, even when they are equal.
  EXPECT_FALSE(zundervik::isNearName(std::string(101, 'a'), std::string(101, 'a')));
}

TEST(SizeInMiB, Cases) {
  // One decimal and no larger unit: 49946624 / 1048576 is about 47.63, and 3 TiB stays in MiB.
  const std::pair<std::uint64_t, const char*> kCases[] = {
      {0, "0.0 MiB"},
      {1, "0.0 MiB"},
      {1 << 20, "1.0 MiB"},
      {49946624, "47.6 MiB"},
      {std::uint64_t{3} << 40, "3145728.0 MiB"},
  };
  for (const auto& [bytes, shown] : kCases) EXPECT_EQ(zundervik::sizeInMiB(bytes), shown);
}

}  // namespace
