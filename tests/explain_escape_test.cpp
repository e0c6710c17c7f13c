// Input bytes as the views of zundervik-explain show them, and the width a
// terminal gives what they show.
#include "explain_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zundervik;
using namespace std::string_literals;

// Being valid UTF-8 is not enough to be kept: C2 9B, E2 80 AE and EF BB BF are well formed, yet
// they come out as hex even with keepUtf8 true, because a terminal acts on them or hides them.
// With keepUtf8 false every byte above 0x7F is expected as hex, so é becomes \xC3\xA9.
TEST(ExplainEscape, TerminalTextShowsEveryControlAndStrayByteAsHex) {
  const struct {
    // A std::string, so that the case with a NUL keeps its full length through the s suffix; a
    // plain literal would end at the NUL and test only "a".
    std::string bytes;
    bool keepUtf8;
    std::string shown;
  } kCases[] = {
      {"'Ann',1", true, "'Ann',1"},
      {"a\x1b[31mred", true, "a\\x1B[31mred"},
      {"\x1b]0;title\x07", true, "\\x1B]0;title\\x07"},
      {"a\0b"s, true, "a\\x00b"},
      {"\r\t\n\x7f", true, "\\x0D\\x09\\x0A\\x7F"},
      {"D\xc3\xa9partement", true, "D\xc3\xa9partement"},
      {"D\xc3\xa9partement", false, "D\\xC3\\xA9partement"},
      {"\xc3", true, "\\xC3"},                    // a lead byte alone
      {"\xff\xfe", true, "\\xFF\\xFE"},           // no UTF-8 character
      {"\xc0\xaf", true, "\\xC0\\xAF"},           // an overlong '/'
      {"\xed\xa0\x80", true, "\\xED\\xA0\\x80"},  // a surrogate
      {"\xc2\x9b", true, "\\xC2\\x9B"},           // the C1 control CSI
      {"a\xe2\x80\xae"
       "b",
       true, "a\\xE2\\x80\\xAEb"},                  // right-to-left override
      {"\xef\xbb\xbfx", true, "\\xEF\\xBB\\xBFx"},  // byte order mark
      {"\\x41", true, "\\x41"},                     // written so in the input: kept
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(terminalText(c.bytes, c.keepUtf8), c.shown) << c.shown;
  }
}

// A stray byte gets a span in element text but only its bare hex form in an attribute, where a tag
// cannot stand. An entity already in the input is escaped again, a&amp;b to a&amp;amp;b, so the
// page shows the characters the input holds.
TEST(ExplainEscape, HtmlTextLeavesNoTagEntityOrQuoteOfTheInput) {
  const struct {
    std::string bytes;
    std::string html;
    std::string attribute;
  } kCases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;",
       "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"</td>", "&lt;/td&gt;", "&lt;/td&gt;"},
      {"a&amp;b", "a&amp;amp;b", "a&amp;amp;b"},
      {"\"x' onload='y", "&quot;x&#39; onload=&#39;y", "&quot;x&#39; onload=&#39;y"},
      {"1\r", "1<span class=\"byte\">\\x0D</span>", "1\\x0D"},
      {"\xff<", "<span class=\"byte\">\\xFF</span>&lt;", "\\xFF&lt;"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(htmlText(c.bytes), c.html) << c.bytes;
    EXPECT_EQ(htmlAttribute(c.bytes), c.attribute) << c.bytes;
  }
}

// Hex forms pass through the Markdown escaping too: a carriage return becomes \x0D, and its
// backslash is then doubled so that the cell still shows one.
TEST(ExplainEscape, MarkdownTextEscapesWhatMeansSomethingInACell) {
  const struct {
    std::string bytes;
    std::string markdown;
  } kCases[] = {
      {"'Ann',1", "'Ann',1"},
      {"a|b", "a\\|b"},
      {"`x`", "\\`x\\`"},
      {"*b* _i_ ~~s~~", "\\*b\\* \\_i\\_ \\~\\~s\\~\\~"},
      {"[l](http://x)", "\\[l\\](http://x)"},
      {"<script>&lt;", "\\<script\\>\\&lt;"},
      {"$x$ \\", "\\$x\\$ \\\\"},
      {"1\r\n", "1\\\\x0D\\\\x0A"},  // shows as 1\x0D\x0A
  };
  for (const auto& c : kCases) EXPECT_EQ(markdownText(c.bytes), c.markdown) << c.bytes;
}

// A run of backticks as long as the fence would close it early, so the fence is one longer than
// the longest run, and at least three.
TEST(ExplainEscape, MarkdownFenceIsLongerThanAnyRunOfBackticksInside) {
  EXPECT_EQ(markdownFence("plain"), "```");
  EXPECT_EQ(markdownFence("a `b` ``c``"), "```");
  EXPECT_EQ(markdownFence("```"), "````");
  // The longest run counts, not the last: four, then two, gives five.
  EXPECT_EQ(markdownFence("x ```` y ``"), "`````");
}

// Widths are taken of text already escaped, so \x1B counts as its four visible characters, while a
// combining mark adds nothing.
TEST(ExplainEscape, DisplayWidthCountsColumnsNotBytes) {
  const struct {
    std::string shown;
    std::size_t width;
  } kCases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9t\xc3\xa9", 3},         // été
      {"e\xcc\x81", 1},                 // e and a combining acute
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // 日本: wide
      {"\xf0\x9f\x98\x80", 2},          // an emoji
      {"\\x1B", 4},                     // an escaped byte: as shown
      {"\xe2\x94\x82\xe2\x94\x80", 2},  // box drawing
  };
  for (const auto& c : kCases) EXPECT_EQ(displayWidth(c.shown), c.width) << c.shown;
}

TEST(ExplainEscape, WidthPrefixNeverCutsACharacter) {
  EXPECT_EQ(widthPrefix("abcdef", 3), "abc");
  EXPECT_EQ(widthPrefix("abc", 10), "abc");
  // The second character would bring the width to 4, so the result stops at 2, one short of the
  // limit.
  EXPECT_EQ(widthPrefix("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5");
  EXPECT_EQ(widthPrefix("\xc3\xa9\xc3\xa9", 1), "\xc3\xa9");
  EXPECT_EQ(widthPrefix("abc", 0), "");
}

}  // namespace
