#include "cloud/token_scrub.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace ferolt {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBackspace = '\b';
constexpr char kBell = '\a';

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The length of the escape sequence at the front of `s` (which starts with ESC): a control
// sequence ("ESC [ 0 m"), a string up to BEL or the next ESC (a window title, a link
// target), or ESC with intermediate bytes and one final byte. A terminal shows none of it.
std::size_t escapeSequenceLength(std::string_view s) {
  std::size_t i = 1;
  if (i >= s.size()) return i;
  const char kind = s[i];
  if (kind == '[') {
    ++i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x3F) ++i;
    if (i < s.size() && s[i] >= 0x40 && s[i] <= 0x7E) ++i;
    return i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    while (i < s.size() && s[i] != kBell && s[i] != kEsc) ++i;
    if (i < s.size() && s[i] == kBell) ++i;
    return i;
  }
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i < s.size() && s[i] >= 0x30 && s[i] <= 0x7E) ++i;
  return i;
}

// What a terminal shows of a text, lower-cased, with where each byte of it stands in the
// text. Hidden characters take no place, nor do escape sequences, and a backspace takes
// back the character before it.
struct ShownText {
  std::string bytes;
  std::vector<std::size_t> origin;
};

ShownText shownText(std::string_view text) {
  ShownText shown;
  std::vector<std::size_t> unitStarts;  // where each shown character starts in `bytes`
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    if (rest.front() == kEsc) {
      at += escapeSequenceLength(rest);
      continue;
    }
    const TextUnit unit = frontUnit(rest);
    if (rest.front() == kBackspace && !unitStarts.empty()) {
      shown.bytes.resize(unitStarts.back());
      shown.origin.resize(unitStarts.back());
      unitStarts.pop_back();
    } else if (!unit.hidden) {
      unitStarts.push_back(shown.bytes.size());
      for (std::size_t k = 0; k < unit.length; ++k) {
        shown.bytes.push_back(lower(text[at + k]));
        shown.origin.push_back(at + k);
      }
    }
    at += unit.length;
  }
  return shown;
}

}  // namespace

std::string scrubToken(std::string_view text, std::string_view token, std::size_t keep) {
  const std::size_t kept = std::min(keep, text.size());
  const std::size_t piece = std::min(kTokenPieceMin, token.size());
  if (piece == 0 || text.size() < piece) return std::string(text.substr(0, kept));

  // Every piece longer than the minimum is made of overlapping minimum-length ones, so
  // marking those covers it whole. A piece covers its span of the text, with whatever
  // stands hidden between its characters.
  const ShownText shown = shownText(text);
  const std::string lowToken = lowered(token);
  std::vector<bool> covered(text.size(), false);
  for (std::size_t at = 0; at + piece <= shown.bytes.size(); ++at) {
    if (lowToken.find(std::string_view(shown.bytes).substr(at, piece)) != std::string::npos) {
      const auto first = static_cast<std::ptrdiff_t>(shown.origin[at]);
      const auto last = static_cast<std::ptrdiff_t>(shown.origin[at + piece - 1]);
      std::fill(covered.begin() + first, covered.begin() + last + 1, true);
    }
  }

  std::string out;
  out.reserve(kept);
  for (std::size_t at = 0; at < kept; ++at) {
    if (!covered[at]) {
      out.push_back(text[at]);
    } else if (at == 0 || !covered[at - 1]) {
      out += "***";
    }
  }
  return out;
}

}  // namespace ferolt
