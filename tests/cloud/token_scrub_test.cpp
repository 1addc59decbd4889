#include "cloud/token_scrub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ferolt {
namespace {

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
