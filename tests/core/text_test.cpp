#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ferolt {
namespace {

using namespace std::string_literals;

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \t\n", "a b"},
      {"\u00a0x\u0085", "x"},
      {"\u1680\u2000\u200a\u3000x\u2028\u2029\u202f\u205f", "x"},
      {"a\u00a0 \u3000b", "a\u00a0 \u3000b"},
      // Not White_Space: zero width space and the byte order mark stay.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // Bare bytes of U+00A0 and U+0085 without their lead byte are invalid, not blanks.
      {"\xa0x\x85", "\xa0x\x85"},
      {" x\xc2 ", "x\xc2"},
      {"\xe3\x80 x", "\xe3\x80 x"},
      {" Привет, мир ", "Привет, мир"},
      {"\0x\0"s, "\0x\0"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << quoteQ(c.in);
  }
}

TEST(QuoteQ, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 1", R"("abc 1")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f"s + '\0', R"("\x01\x1f\x7f\x00")"},
      {"Температура 22,5 °C", R"("Температура 22,5 °C")"},
      {"日本€😀", R"("日本€😀")"},
      {"\u00a0\u0085\u0080\u00ad", R"("\u00a0\u0085\u0080\u00ad")"},
      {"\u200b\u2028\u3000\ufeff", R"("\u200b\u2028\u3000\ufeff")"},
      {"\ue000\U000F0000", R"("\ue000\U000f0000")"},
      // Invalid UTF-8: stray bytes, a truncated sequence, an overlong form, a surrogate.
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xd0", R"("a\xd0")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xd0\xd0\x9f", R"("\xd0П")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteQ(c.in), c.want);
  }
}

// What a terminal would act on, or may not show, is escaped; all else stays byte for byte.
TEST(EscapeHidden, EscapesControlsAndInvisibleCharactersOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text, Текст €😀", "plain text, Текст €😀"},
      // Tab, line feed and the CR of a CR LF pair stay; a lone CR does not.
      {"a\tb\nc\r\nd", "a\tb\nc\r\nd"},
      {"a\rb\r", R"(a\rb\r)"},
      {"\r\r\n", "\\r\r\n"},
      {"\x1b[2J\x1b]0;t\a", R"(\x1b[2J\x1b]0;t\a)"},
      {"x\by\0z"s, R"(x\by\x00z)"},
      {"\x01\x1f\x7f\v\f", R"(\x01\x1f\x7f\v\f)"},
      // C1 controls as characters and as lone bytes; other invalid UTF-8 stays.
      {"\u0080\u0085\u009b\u009f", R"(\u0080\u0085\u009b\u009f)"},
      {"\x80\x9b\x9f", R"(\x80\x9b\x9f)"},
      {"\xa0\xff\xc3", "\xa0\xff\xc3"},
      {"\xd0\x9f\xd0", "П\xd0"},
      // Unicode's classes: format characters, line and paragraph separators, private use,
      // unassigned code points and default ignorables of any category.
      {"\u00ad\u200b\u200c\u200f\u202a\u202e\u2060\u2064\u2066\u2069\ufeff",
       R"(\u00ad\u200b\u200c\u200f\u202a\u202e\u2060\u2064\u2066\u2069\ufeff)"},
      {"\ufe00\ufe0f\U000e0001\U000e0020\U000e007f\U000e0100\U000e01ef",
       R"(\ufe00\ufe0f\U000e0001\U000e0020\U000e007f\U000e0100\U000e01ef)"},
      {"\u034f\u061c\u206a\u180e\u180b\ufffb\u2028\u2029\u3164\uffa0\u115f\u17b4",
       R"(\u034f\u061c\u206a\u180e\u180b\ufffb\u2028\u2029\u3164\uffa0\u115f\u17b4)"},
      {"\u0378\u2065\ufff0\ufdd0\ufffe\U000e0000\U000e01f0\U0010ffff",
       R"(\u0378\u2065\ufff0\ufdd0\ufffe\U000e0000\U000e01f0\U0010ffff)"},
      {"\ue000\uf8ff\U000f0000\U0010fffd", R"(\ue000\uf8ff\U000f0000\U0010fffd)"},
      {"emoji\ufe0f, a family \U0001f468\u200d\U0001f469", R"(emoji\ufe0f, a family 👨\u200d👩)"},
      // Printable characters of any script stay, spaces and combining marks among them.
      {"\u00a0\u00ae\u200a\u2010\u202f\u3000 Ж ё 中文 한 😀 🇷🇺 e\u0301 ‰",
       "\u00a0\u00ae\u200a\u2010\u202f\u3000 Ж ё 中文 한 😀 🇷🇺 e\u0301 ‰"},
      // A backslash is no escape of its own.
      {R"(C:\x1b)", R"(C:\x1b)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeHidden(c.in), c.want) << quoteQ(c.in);
  }
}

TEST(FormatShortest, FixedNotationThatReadsBack) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {60, "60"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-7, "0.00000015"},
      {1e21, "1000000000000000000000"},
      {0, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatShortest(c.in), c.want);
  }
}

}  // namespace
}  // namespace ferolt
