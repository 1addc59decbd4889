// Any text from outside that holds the token, cut anywhere and split by anything, through
// the escaping and the scrub: what is shown holds no hidden character and no piece of a
// secret, even once its escapes are taken out, and differs from the escaped text only where
// it masks.
//
// Input: two bytes that choose the cut (none when the first has its high bit set), then
// the text, in which every "#" stands for the token's next character and every "%" for the
// password's, so that the fuzzer can split them with whatever it likes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_test_support.h"
#include "cloud/token_scrub.h"
#include "core/text.h"
#include "fuzz_support.h"

using namespace ferolt;

namespace {

const std::string kToken =
    "skv1_Zq3-Lx8_Tn0pWcV7yRb2Hs5kDf4Ug9Mj1Ae6Oi_Qh-Yt3Xw8Nz0Cv5Bm2Gl7Fr4Ks9Ep1Ia6Du3Jo8Wx0Tb_Q-";
const std::string kPassword = "hunter2";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool cut = (data[0] & 0x80) == 0;
  const std::size_t choice = (static_cast<std::size_t>(data[0] & 0x7F) << 8) | data[1];
  std::string raw(reinterpret_cast<const char*>(data + 2), size - 2);
  std::size_t nextToken = 0, nextPassword = 0;
  for (char& c : raw) {
    if (c == '#') c = kToken[nextToken++ % kToken.size()];
    if (c == '%') c = kPassword[nextPassword++ % kPassword.size()];
  }
  const std::size_t keep = cut ? choice % (raw.size() + 1) : std::string_view::npos;

  const std::vector<std::string> secrets = {kToken, kPassword};
  const std::string shown = shownOutsideText(raw, secrets, keep);
  const std::string escaped = escapeHidden(std::string_view(raw).substr(0, keep));

  for (std::string_view rest = shown; !rest.empty();) {
    const TextUnit u = frontUnit(rest);
    FUZZ_CHECK(!u.hidden, "{:?} shown as {:?} keeps a hidden character", raw, shown);
    rest.remove_prefix(u.length);
  }
  for (const std::string& secret : secrets) {
    FUZZ_CHECK(!support::showsSecretPiece(shown, secret),
               "{:?} shown as {:?} shows {:?}, as written or without its escapes", raw, shown,
               secret);
  }
  // Nothing masked: the escaped text as it is. A mask takes 3 bytes, and only one, at the
  // cut, can stand for fewer than the 7 of the shortest secret.
  if (shown.find("***") == std::string::npos) {
    FUZZ_CHECK(shown == escaped, "{:?} shown as {:?}, not {:?}", raw, shown, escaped);
  }
  FUZZ_CHECK(shown.size() <= escaped.size() + 3, "{:?} shown as {:?} grew", raw, shown);
  return 0;
}
