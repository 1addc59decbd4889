#include "cloud/token_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cloud_test_support.h"
#include "core/text.h"

namespace ferolt {
namespace {

using namespace std::string_literals;
using support::splitEvery;

const std::string kToken =
    "skv1_Zq3-Lx8_Tn0pWcV7yRb2Hs5kDf4Ug9Mj1Ae6Oi_Qh-Yt3Xw8Nz0Cv5Bm2Gl7Fr4Ks9Ep1Ia6Du3Jo8Wx0Tb_Q-";
const std::vector<std::string> kTokenOnly = {kToken};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return s;
}

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ScrubSecrets, MasksEveryPieceOfEightOrMoreCharacters) {
  struct Row {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"whole", "a " + kToken + " b", "a *** b"},
      {"alone", kToken, "***"},
      {"twice, side by side", kToken + kToken, "***"},
      {"twice, apart", kToken + "|" + kToken, "***|***"},
      {"in other letter case", "x" + upper(kToken), "x***"},
      {"glued to other text", "id=" + kToken + "&x=1", "id=***&x=1"},
      {"cut at the end, 8 left", "end: " + kToken.substr(0, 8), "end: ***"},
      {"cut at the end, 7 left", "end: " + kToken.substr(0, 7), "end: " + kToken.substr(0, 7)},
      {"cut at the start", kToken.substr(80) + " tail", "*** tail"},
      {"a piece from the middle", "(" + kToken.substr(40, 8) + ")", "(***)"},
      {"a piece of 7 from the middle", "(" + kToken.substr(40, 7) + ")",
       "(" + kToken.substr(40, 7) + ")"},
      {"split by the service", kToken.substr(0, 45) + " / " + kToken.substr(45), "*** / ***"},
      {"nothing of it", "cloud вернул 500 Internal Server Error",
       "cloud вернул 500 Internal Server Error"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(scrubSecrets(r.text, kTokenOnly), r.want) << r.name;
  }
}

// The text is judged as it is written: hidden characters escaped. A piece that shows once
// the escapes and hidden characters are taken out, or that a terminal would show from what
// they stand for, goes with its whole span; so does one that shows as the text stands.
TEST(ScrubSecrets, JudgesTheTextAsWritten) {
  const std::size_t beforeR = kToken.find("Fr4") + 1;  // a letter of a named escape
  struct Row {
    const char* name;
    std::string raw, want;
  } rows[] = {
      // Inside escape sequences, where a terminal would not show it but the log does.
      {"window title", "\x1b]0;" + kToken + "\a", R"(\x1b]0;***\a)"},
      {"unterminated window title", "\x1b]0;" + kToken, R"(\x1b]0;***)"},
      {"device control string", "\x1bP" + kToken + "\x1b\\", R"(\x1bP***\x1b\)"},
      {"unterminated application program command", "\x1b_" + kToken, R"(\x1b_***)"},
      {"privacy message", "\x1b^" + kToken + "\x1b\\", R"(\x1b^***\x1b\)"},
      {"control sequence parameters", "\x1b[38;2;" + kToken + "m", R"(\x1b[38;2;***m)"},
      {"C1 control sequence", "\u009b" + kToken + "m", R"(\u009b***m)"},
      {"C1 string, as a lone byte", "\x9d" + kToken + "\x9c", R"(\x9d***\x9c)"},
      {"as many backspaces after it", kToken + std::string(kToken.size(), '\b'),
       "***" + repeated(R"(\b)", kToken.size())},
      // Split by what the escaping writes as escapes or a terminal does not show.
      {"NUL", "a " + splitEvery(kToken, 4, "\0"s) + " b", "a *** b"},
      {"colour reset", "a " + splitEvery(kToken, 4, "\x1b[0m") + " b", "a *** b"},
      {"window titles", splitEvery(kToken, 6, "\x1b]0;x y\a"), "***"},
      {"zero width space", splitEvery(kToken, 3, "\u200b"), "***"},
      {"soft hyphen", splitEvery(kToken, 5, "\u00ad"), "***"},
      {"variation selector", splitEvery(kToken, 2, "\ufe0f"), "***"},
      {"tag characters", splitEvery(kToken, 3, "\U000e0001\U000e0020"), "***"},
      {"Hangul filler and line separator", splitEvery(kToken, 4, "\u3164\u2028"), "***"},
      {"C1 control, as a lone byte too", splitEvery(kToken, 4, "\u0085\x9b"), "***"},
      {"a letter and a backspace", "a " + splitEvery(kToken, 4, "X\b") + " b", "a *** b"},
      {"two letters and two backspaces", splitEvery(kToken, 7, "XY\b\b"), "***"},
      {"lone carriage return", splitEvery(kToken, 7, "\r"), "***"},
      // The service's own backslashes read as escapes too, either way.
      {"escapes written by the service", splitEvery(kToken, 3, R"(\x1b\u200b)"), "***"},
      {"upper-case hex digits", splitEvery(kToken, 3, R"(\x1B\U000E0001)"), "***"},
      {"a backslash before a letter of the token",
       kToken.substr(0, beforeR) + "\\" + kToken.substr(beforeR), "***"},
      // Pieces cut off at either end, behind or before an escape.
      {"8 at the end of a title", "\x1b]0;" + kToken.substr(0, 8), R"(\x1b]0;***)"},
      {"8 at the start, before a bell", kToken.substr(83) + "\a", R"(***\a)"},
      {"7 at the start of a title", "\x1b]0;" + kToken.substr(84) + "\a",
       R"(\x1b]0;)" + kToken.substr(84) + R"(\a)"},
      // What shows splits it: the pieces stay apart.
      {"line feed", kToken.substr(0, 45) + "\n" + kToken.substr(45), "***\n***"},
      {"a visible sign", splitEvery(kToken, 4, "|"), splitEvery(kToken, 4, "|")},
      {"a backspace with nothing before it", "\b" + kToken, R"(\b***)"},
      // Hidden characters next to the token, not inside it, stay.
      {"around it", "\x1b[1m" + kToken + "\x1b[0m.", R"(\x1b[1m***\x1b[0m.)"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(shownOutsideText(r.raw, kTokenOnly), r.want) << r.name;
    // Written first and judged after, the same.
    EXPECT_EQ(scrubSecrets(escapeHidden(r.raw), kTokenOnly), r.want) << r.name;
  }
}

// The bytes past the shown part only tell where a secret the cut goes through ends.
TEST(ScrubSecrets, ShowsOnlyTheKeptBytesButSeesTheTokenWhole) {
  struct Row {
    const char* name;
    std::string raw;
    std::size_t keep;
    std::string want;
  } rows[] = {
      {"cut through the prefix", "ab" + kToken, 4, "ab***"},
      {"cut right after it", "ab" + kToken + "cd", 2 + kToken.size(), "ab***"},
      {"cut before it", "ab" + kToken, 2, "ab"},
      {"no token, cut", "abcdef", 3, "abc"},
      {"keep beyond the text", "abc", 10, "abc"},
      // The cut keeps its place in the text as sent, hidden characters included.
      {"split by NULs, cut after 2 of them", "ab" + splitEvery(kToken, 1, "\0"s), 5, "ab***"},
      {"split by escape sequences across the cut",
       std::string(10, '.') + splitEvery(kToken, 2, "\x1b[0m"), 12, std::string(10, '.') + "***"},
      {"inside a title across the cut", "\x1b]0;" + kToken, 5, R"(\x1b]0;***)"},
      // What the cut leaves is written as it ends there.
      {"CR LF across the cut", "ab\r\ncd", 3, R"(ab\r)"},
      {"a character across the cut", "ab\u2028", 3, "ab\xe2"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(shownOutsideText(r.raw, kTokenOnly, r.keep), r.want) << r.name;
  }
}

// The URL's password is a secret like the token: a short one is masked whole, wherever it
// stands; both are masked in one text.
TEST(ScrubSecrets, EverySecretOfTheListIsMasked) {
  const std::vector<std::string> secrets = {kToken, "hunter2", "p@ss word"};
  struct Row {
    const char* name;
    std::string raw, want;
  } rows[] = {
      {"token and password", "Bearer " + kToken + " user:hunter2", "Bearer *** user:***"},
      {"password in other letter case", "HUNTER2", "***"},
      {"password split by a hidden character", "hun\u200bter2", "***"},
      {"password in a title", "\x1b]0;hunter2\a", R"(\x1b]0;***\a)"},
      {"a piece of the password of 6 is shown", "hunter", "hunter"},
      {"a password with a blank", "p@ss word!", "***!"},
      {"no secret", "ok", "ok"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(shownOutsideText(r.raw, secrets), r.want) << r.name;
  }
  // An empty secret masks nothing.
  EXPECT_EQ(shownOutsideText("a\ab", std::vector<std::string>{""}), R"(a\ab)");
}

}  // namespace
}  // namespace ferolt
