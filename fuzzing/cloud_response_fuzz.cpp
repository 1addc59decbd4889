// Any status line and body, as a service might send them: the status line reads as a
// code and "NNN Reason", and the error a response makes has one of its two forms, shown
// with no hidden character and no piece of the token ("#"s in the body stand for it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_response.h"
#include "cloud/token_scrub.h"
#include "core/text.h"
#include "fuzz_support.h"

using namespace ferolt;

namespace {

const std::string kToken =
    "skv1_Zq3-Lx8_Tn0pWcV7yRb2Hs5kDf4Ug9Mj1Ae6Oi_Qh-Yt3Xw8Nz0Cv5Bm2Gl7Fr4Ks9Ep1Ia6Du3Jo8Wx0Tb_Q-";

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The status line, then the body after the first line feed.
  const std::size_t newline = input.find('\n');
  const std::string_view line = input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const std::optional<StatusLine> status = parseStatusLine(line);
  if (!status) return 0;
  FUZZ_CHECK(status->code >= 0 && status->code <= 999, "code {}", status->code);
  FUZZ_CHECK(
      status->text.size() >= 3 && status->text.substr(0, 3) == fmt::format("{:03}", status->code),
      "status text starts with the code");

  // Each "#" of the body stands for the token's next character.
  std::string raw(body);
  for (std::size_t at = 0, next = 0; at < raw.size(); ++at) {
    if (raw[at] == '#') raw[at] = kToken[next++ % kToken.size()];
  }
  const std::vector<std::string> secrets = {kToken};
  const Status error = cloudResponseError(status->code, status->text, raw, secrets);
  const bool success = status->code >= 200 && status->code <= 299;
  FUZZ_CHECK(error.has_value() != success, "success exactly for 2xx");
  if (!error) return 0;
  const std::string prefix =
      "cloud вернул " + shownOutsideText(status->text, secrets, kCloudStatusTextLimit);
  const std::string& text = error->text();
  FUZZ_CHECK(text.starts_with(prefix), "prefix and status text");
  for (std::string_view rest = text; !rest.empty();) {
    const TextUnit u = frontUnit(rest);
    FUZZ_CHECK(!u.hidden, "a hidden character in {:?}", text);
    rest.remove_prefix(u.length);
  }
  const std::string lowText = lowered(text);
  for (std::size_t at = 0; at + kSecretPieceMin <= kToken.size(); ++at) {
    FUZZ_CHECK(lowText.find(lowered(kToken.substr(at, kSecretPieceMin))) == std::string::npos,
               "a piece of the token in {:?}", text);
  }
  if (raw.empty()) {
    FUZZ_CHECK(text == prefix, "no body, no colon");
  } else {
    FUZZ_CHECK(text.substr(prefix.size(), 2) == ": ", "a body adds a colon and a blank");
    // Trimmed before it was escaped and masked; escaping the kept bytes is all that grows it,
    // and a mask at the cut.
    const std::string_view shownBody = std::string_view(text).substr(prefix.size() + 2);
    FUZZ_CHECK(trimSpace(shownBody) == shownBody, "the body is trimmed: {:?}", shownBody);
    const std::string escaped = escapeHidden(std::string_view(raw).substr(0, kCloudErrorBodyLimit));
    FUZZ_CHECK(shownBody.size() <= escaped.size() + 3, "the body is cut: {:?}", shownBody);
  }
  return 0;
}
