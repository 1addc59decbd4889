#include "cloud/token_scrub.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "core/text.h"

namespace ferolt {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBackspace = 0x08;
constexpr char32_t kBell = 0x07;
constexpr char32_t kC1Csi = 0x9B;
constexpr char32_t kC1StringEnd = 0x9C;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One character of the written text: shown as it is, an escape that stands for a hidden
// character, or a hidden character left raw. `value` is the code point an escape or a
// hidden character stands for, else the character's first byte: a terminal's escape
// sequences are made of ASCII and C1 controls, so nothing more is needed of it.
struct Unit {
  enum Kind { kShown, kEscape, kHidden };
  std::size_t at = 0;
  std::size_t length = 0;
  Kind kind = kShown;
  char32_t value = 0;
};

// The length of the escape at the front of `s` and what it stands for; 0 when none.
std::size_t escapeAtFront(std::string_view s, char32_t& value) {
  if (s.size() < 2 || s[0] != '\\') return 0;
  static constexpr std::string_view kNamed = "abfnrtv";
  static constexpr char32_t kNamedValues[] = {'\a', '\b', '\f', '\n', '\r', '\t', '\v'};
  if (const std::size_t named = kNamed.find(s[1]); named != std::string_view::npos) {
    value = kNamedValues[named];
    return 2;
  }
  std::size_t digits = 0;
  if (s[1] == 'x') digits = 2;
  if (s[1] == 'u') digits = 4;
  if (s[1] == 'U') digits = 8;
  if (digits == 0 || s.size() < 2 + digits) return 0;
  char32_t v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = hexDigit(s[2 + i]);
    if (d < 0) return 0;
    v = v * 16 + static_cast<char32_t>(d);
  }
  value = v;
  return 2 + digits;
}

std::vector<Unit> unitsOf(std::string_view text) {
  std::vector<Unit> units;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    Unit u{.at = at};
    if (const std::size_t n = escapeAtFront(rest, u.value); n != 0) {
      u.length = n;
      u.kind = Unit::kEscape;
    } else {
      const TextUnit t = frontUnit(rest);
      u.length = t.length;
      u.kind = t.hidden ? Unit::kHidden : Unit::kShown;
      const auto first = static_cast<unsigned char>(rest[0]);
      u.value = t.hidden && t.length > 1 ? decodeUtf8(rest).rune : first;
    }
    units.push_back(u);
    at += u.length;
  }
  return units;
}

// One reading of the text: its bytes, lower-cased, and the unit each byte belongs to.
struct Reading {
  std::string bytes;
  std::vector<std::size_t> unit;

  explicit Reading(std::size_t capacity) {
    bytes.reserve(capacity);
    unit.reserve(capacity);
  }

  void add(std::string_view text, const std::vector<Unit>& units, std::size_t index) {
    const Unit& u = units[index];
    for (std::size_t k = 0; k < u.length; ++k) {
      bytes.push_back(lower(text[u.at + k]));
      unit.push_back(index);
    }
  }
};

Reading asItStands(std::string_view text, const std::vector<Unit>& units) {
  Reading r(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) r.add(text, units, i);
  return r;
}

Reading withoutEscapes(std::string_view text, const std::vector<Unit>& units) {
  Reading r(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i].kind == Unit::kShown) r.add(text, units, i);
  }
  return r;
}

bool isStringIntroducer(char32_t c) {
  return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X';
}

// C1 controls that open a control sequence or a string, as ESC and one character do.
bool isC1StringIntroducer(char32_t c) {
  return c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F;
}

// Where the escape sequence whose body starts at unit `i` ends: a control sequence's
// parameters and final character, or a string up to BEL, ST or the next ESC.
std::size_t skipControlSequence(const std::vector<Unit>& units, std::size_t i) {
  while (i < units.size() && units[i].value >= 0x20 && units[i].value <= 0x3F) ++i;
  if (i < units.size() && units[i].value >= 0x40 && units[i].value <= 0x7E) ++i;
  return i;
}

std::size_t skipString(const std::vector<Unit>& units, std::size_t i) {
  while (i < units.size() && units[i].value != kBell && units[i].value != kC1StringEnd &&
         units[i].value != kEsc) {
    ++i;
  }
  if (i < units.size() && units[i].value != kEsc) ++i;
  return i;
}

// After ESC at unit `i`: where its sequence ends.
std::size_t skipEscapeSequence(const std::vector<Unit>& units, std::size_t i) {
  ++i;
  if (i >= units.size()) return i;
  const char32_t kind = units[i].value;
  if (kind == '[') return skipControlSequence(units, i + 1);
  if (isStringIntroducer(kind)) return skipString(units, i + 1);
  while (i < units.size() && units[i].value >= 0x20 && units[i].value <= 0x2F) ++i;
  if (i < units.size() && units[i].value >= 0x30 && units[i].value <= 0x7E) ++i;
  return i;
}

Reading asATerminalShowsIt(std::string_view text, const std::vector<Unit>& units) {
  Reading r(text.size());
  std::vector<std::size_t> starts;  // where each character of `r` starts in its bytes
  for (std::size_t i = 0; i < units.size();) {
    const Unit& u = units[i];
    if (u.kind == Unit::kShown) {
      starts.push_back(r.bytes.size());
      r.add(text, units, i);
      ++i;
    } else if (u.value == kEsc) {
      i = skipEscapeSequence(units, i);
    } else if (u.value == kC1Csi) {
      i = skipControlSequence(units, i + 1);
    } else if (isC1StringIntroducer(u.value)) {
      i = skipString(units, i + 1);
    } else {
      if (u.value == kBackspace && !starts.empty()) {
        r.bytes.resize(starts.back());
        r.unit.resize(starts.back());
        starts.pop_back();
      }
      ++i;
    }
  }
  return r;
}

// A secret, lower-cased, every piece of it that masks, and the bytes it is made of.
struct SecretPieces {
  std::string lowered;
  std::size_t length = 0;
  std::unordered_set<std::string_view> pieces;  // views into `lowered`
  std::array<bool, 256> bytes{};
};

std::vector<SecretPieces> piecesOf(std::span<const std::string> secrets) {
  std::vector<SecretPieces> out;
  out.reserve(secrets.size());  // the views must not move
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    SecretPieces& s = out.emplace_back();
    s.lowered = secret;
    std::transform(s.lowered.begin(), s.lowered.end(), s.lowered.begin(), lower);
    s.length = std::min(kSecretPieceMin, s.lowered.size());
    // Every piece longer than the minimum is made of overlapping minimum-length ones, so
    // marking those covers it whole.
    for (std::size_t at = 0; at + s.length <= s.lowered.size(); ++at) {
      s.pieces.insert(std::string_view(s.lowered).substr(at, s.length));
    }
    for (const char c : s.lowered) s.bytes[static_cast<unsigned char>(c)] = true;
  }
  return out;
}

void markPieces(const Reading& r, const std::vector<SecretPieces>& secrets,
                std::vector<bool>& covered) {
  const std::string_view bytes = r.bytes;
  for (const SecretPieces& s : secrets) {
    // Only a run of the secret's own bytes can hold a piece of it.
    std::size_t run = 0;
    for (std::size_t end = 0; end < bytes.size(); ++end) {
      run = s.bytes[static_cast<unsigned char>(bytes[end])] ? run + 1 : 0;
      if (run < s.length) continue;
      const std::size_t at = end + 1 - s.length;
      if (!s.pieces.contains(bytes.substr(at, s.length))) continue;
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(r.unit[at]),
                covered.begin() + static_cast<std::ptrdiff_t>(r.unit[end]) + 1, true);
    }
  }
}

}  // namespace

std::string scrubSecrets(std::string_view written, std::span<const std::string> secrets,
                         std::size_t keep) {
  const std::size_t kept = std::min(keep, written.size());
  const std::vector<SecretPieces> pieces = piecesOf(secrets);
  if (pieces.empty()) return std::string(written.substr(0, kept));

  const std::vector<Unit> units = unitsOf(written);
  std::vector<bool> covered(units.size(), false);
  markPieces(asItStands(written, units), pieces, covered);
  markPieces(withoutEscapes(written, units), pieces, covered);
  markPieces(asATerminalShowsIt(written, units), pieces, covered);

  std::string out;
  out.reserve(kept);
  for (std::size_t i = 0; i < units.size() && units[i].at < kept; ++i) {
    const Unit& u = units[i];
    if (!covered[i]) {
      out.append(written.substr(u.at, std::min(u.length, kept - u.at)));
    } else if (i == 0 || !covered[i - 1]) {
      out += "***";
    }
  }
  return out;
}

std::string shownOutsideText(std::string_view raw, std::span<const std::string> secrets,
                             std::size_t keep) {
  // Each side of the cut is escaped alone, so that the kept part is written as it would be
  // without the rest (a CR LF pair or a character that the cut splits).
  const std::size_t kept = std::min(keep, raw.size());
  const std::string shown = escapeHidden(raw.substr(0, kept));
  return scrubSecrets(shown + escapeHidden(raw.substr(kept)), secrets, shown.size());
}

}  // namespace ferolt
