#include "core/number_syntax.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace ferolt {
namespace {

bool isDecDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDecDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (isDecDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool equalsIgnoreCase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] | 0x20) : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

Error invalidSyntax() {
  return Error(std::string(kInvalidSyntax));
}

// The number's text without sign, prefix and underscores, split into its parts.
struct CleanNumber {
  bool hex = false;
  std::string mantissa;  // digits with at most one point
  std::string exponent;  // optional sign and decimal digits; empty when absent
};

// Scans a run of digits (as told by isDigit) and, when `allowPoint`, one point; copies
// it to `out` without underscores. An underscore must have a digit on both sides, or,
// when `afterPrefix` holds at the run's start, may directly follow the prefix.
bool scanDigits(std::string_view s, std::size_t& i, bool (*isDigit)(char), bool allowPoint,
                bool afterPrefix, std::string& out, int& digitCount) {
  const std::size_t start = i;
  bool point = false;
  digitCount = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (isDigit(c)) {
      out += c;
      ++digitCount;
    } else if (c == '.' && allowPoint && !point) {
      point = true;
      out += c;
    } else if (c == '_') {
      const bool before = (i > start && isDigit(s[i - 1])) || (i == start && afterPrefix);
      const bool after = i + 1 < s.size() && isDigit(s[i + 1]);
      if (!before || !after) return false;
    } else {
      break;
    }
    ++i;
  }
  return true;
}

bool scan(std::string_view s, CleanNumber& n) {
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    n.hex = true;
    i = 2;
  }
  int digits = 0;
  if (!scanDigits(s, i, n.hex ? isHexDigit : isDecDigit, true, n.hex, n.mantissa, digits) ||
      digits == 0) {
    return false;
  }
  const bool hasExponent =
      i < s.size() && (n.hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  if (n.hex && !hasExponent) return false;
  if (hasExponent) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.exponent += s[i++];
    if (!scanDigits(s, i, isDecDigit, false, false, n.exponent, digits) || digits == 0) {
      return false;
    }
  }
  return i == s.size();
}

// Whether a number that from_chars found out of range is too large (not too small):
// the power of its leading non-zero digit, with the exponent, is at least 0.
bool isOverflow(const CleanNumber& n) {
  const int bitsPerDigit = n.hex ? 4 : 1;  // hex digits count in powers of two
  std::int64_t power = 0;
  const std::size_t point = n.mantissa.find('.');
  const std::size_t intDigits = point == std::string::npos ? n.mantissa.size() : point;
  std::size_t digitIndex = 0;  // index among digits, the point skipped
  bool found = false;
  for (char c : n.mantissa) {
    if (c == '.') continue;
    if (hexValue(c) != 0) {
      power = (static_cast<std::int64_t>(intDigits) - 1 - static_cast<std::int64_t>(digitIndex)) *
              bitsPerDigit;
      found = true;
      break;
    }
    ++digitIndex;
  }
  if (!found) return false;
  // Saturate the exponent; any value this far out is decided by its sign.
  std::int64_t exp = 0;
  bool negative = false;
  for (char c : n.exponent) {
    if (c == '-') negative = true;
    if (isDecDigit(c) && exp < 100'000'000) exp = exp * 10 + (c - '0');
  }
  return power + (negative ? -exp : exp) >= 0;
}

}  // namespace

Result<double> parseNumber(std::string_view text) {
  std::string_view s = text;
  bool signGiven = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    signGiven = true;
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreCase(s, "inf") || equalsIgnoreCase(s, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equalsIgnoreCase(s, "nan")) {
    if (signGiven) return invalidSyntax();
    return std::numeric_limits<double>::quiet_NaN();
  }

  CleanNumber n;
  if (!scan(s, n)) return invalidSyntax();
  const std::string clean =
      n.mantissa + (n.exponent.empty() && !n.hex ? "" : (n.hex ? "p" : "e")) + n.exponent;
  double value = 0;
  const auto res = std::from_chars(clean.data(), clean.data() + clean.size(), value,
                                   n.hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (isOverflow(n)) return Error(std::string(kValueOutOfRange));
    value = 0;
  } else if (res.ec != std::errc() || res.ptr != clean.data() + clean.size()) {
    return invalidSyntax();
  }
  return negative ? -value : value;
}

}  // namespace ferolt
