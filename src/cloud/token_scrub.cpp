#include "cloud/token_scrub.h"

#include <algorithm>
#include <vector>

namespace ferolt {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

}  // namespace

std::string scrubToken(std::string_view text, std::string_view token, std::size_t keep) {
  const std::size_t shown = std::min(keep, text.size());
  const std::size_t piece = std::min(kTokenPieceMin, token.size());
  if (piece == 0 || text.size() < piece) return std::string(text.substr(0, shown));

  // Every piece longer than the minimum is made of overlapping minimum-length ones, so
  // marking those covers it whole.
  const std::string lowText = lowered(text);
  const std::string lowToken = lowered(token);
  std::vector<bool> covered(text.size(), false);
  for (std::size_t at = 0; at + piece <= text.size(); ++at) {
    if (lowToken.find(std::string_view(lowText).substr(at, piece)) != std::string::npos) {
      std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(at), piece, true);
    }
  }

  std::string out;
  out.reserve(shown);
  for (std::size_t at = 0; at < shown; ++at) {
    if (!covered[at]) {
      out.push_back(text[at]);
    } else if (at == 0 || !covered[at - 1]) {
      out += "***";
    }
  }
  return out;
}

}  // namespace ferolt
