#include "cloud/token_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cloud_test_support.h"

namespace ferolt {
namespace {

using support::splitEvery;

const std::string kToken =
    "skv1_Zq3-Lx8_Tn0pWcV7yRb2Hs5kDf4Ug9Mj1Ae6Oi_Qh-Yt3Xw8Nz0Cv5Bm2Gl7Fr4Ks9Ep1Ia6Du3Jo8Wx0Tb_Q-";

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return s;
}

TEST(ScrubToken, MasksEveryPieceOfEightOrMoreCharacters) {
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
    EXPECT_EQ(scrubToken(r.text, kToken), r.want) << r.name;
  }
}

// A terminal shows the token whole although other characters split it: the pieces are
// looked for in what it shows, and the whole span goes, with what splits it.
TEST(ScrubToken, SeesThroughWhatATerminalDoesNotShow) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"NUL", "a " + splitEvery(kToken, 4, "\0"s) + " b", "a *** b"},
      {"colour reset", "a " + splitEvery(kToken, 4, "\x1b[0m") + " b", "a *** b"},
      {"window title", splitEvery(kToken, 6, "\x1b]0;x y\a"), "***"},
      {"zero width space", splitEvery(kToken, 3, "\u200b"), "***"},
      {"soft hyphen", splitEvery(kToken, 5, "\u00ad"), "***"},
      {"C1 control, as a lone byte too", splitEvery(kToken, 4, "\u0085\x9b"), "***"},
      {"a letter and a backspace", "a " + splitEvery(kToken, 4, "X\b") + " b", "a *** b"},
      {"two letters and two backspaces", splitEvery(kToken, 7, "XY\b\b"), "***"},
      {"lone carriage return", splitEvery(kToken, 7, "\r"), "***"},
      // What a terminal shows splits it: the pieces stay apart.
      {"line feed", kToken.substr(0, 45) + "\n" + kToken.substr(45), "***\n***"},
      {"a visible sign", splitEvery(kToken, 4, "|"), splitEvery(kToken, 4, "|")},
      {"a backspace with nothing before it", "\b" + kToken, "\b***"},
      // Hidden characters next to the token, not inside it, stay for the escaping.
      {"around it", "\x1b[1m" + kToken + "\x1b[0m.", "\x1b[1m***\x1b[0m."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(scrubToken(r.text, kToken), r.want) << r.name;
  }
  // The cut keeps its place in the text as sent, hidden characters included.
  const std::string split = splitEvery(kToken, 4, "\0"s);
  EXPECT_EQ(scrubToken(std::string(10, '.') + split, kToken, 12), std::string(10, '.') + "***");
}

// The bytes past the shown part only tell where a token the cut goes through ends.
TEST(ScrubToken, ShowsOnlyTheKeptBytesButSeesTheTokenWhole) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t keep;
    std::string want;
  } rows[] = {
      {"cut through the prefix", "ab" + kToken, 4, "ab***"},
      {"cut right after it", "ab" + kToken + "cd", 2 + kToken.size(), "ab***"},
      {"cut before it", "ab" + kToken, 2, "ab"},
      {"no token, cut", "abcdef", 3, "abc"},
      {"keep beyond the text", "abc", 10, "abc"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(scrubToken(r.text, kToken, r.keep), r.want) << r.name;
  }
}

}  // namespace
}  // namespace ferolt
