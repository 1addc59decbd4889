/*
 * Implements the text helpers on top of a small UTF-8 decoder, decodeUtf8, which every other
 * function uses to step through strings. Two sorted range tables answer White_Space and
 * printability by binary search, for trimming and for quoteQ. escapeHidden instead asks utf8proc
 * for a code point's category, through frontUnit. Both quoting paths share appendEscape and
 * appendByteEscape, so an escaped character reads the same in either.
 */
#include "core/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <system_error>

namespace ferolt {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Characters with the Unicode White_Space property.
constexpr RuneRange kWhiteSpace[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

// Code points shown as escapes: controls, format characters, separators other than
// the blank, surrogates, private use and noncharacters. Sorted, not overlapping.
constexpr RuneRange kNonPrintable[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

template <std::size_t N>
bool inRanges(const RuneRange (&ranges)[N], char32_t r) {
  // upper_bound finds the first range that starts after r, so only the range before it can hold r.
  // For example, r = 0x2005 lands on {0x2028, 0x2029}, whose predecessor {0x2000, 0x200A} contains
  // it.
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), r,
                                    [](char32_t v, const RuneRange& g) { return v < g.first; });
  return it != std::begin(ranges) && r <= std::prev(it)->last;
}

bool isWhiteSpace(char32_t r) {
  return inRanges(kWhiteSpace, r);
}

bool isPrintable(char32_t r) {
  // Noncharacters at the end of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return !inRanges(kNonPrintable, r);
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  // Writes exactly `digits` hex digits, high nibble first and zero-padded: 0x1B with 2 digits uses
  // shifts 4 and 0, giving "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Escapes a character that is not shown as it is: a named escape where there is one,
// else \xHH below U+0080, \uHHHH, or \UHHHHHHHH.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x80) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r <= 0xFFFF) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void appendByteEscape(std::string& out, char byte) {
  out += "\\x";
  appendHex(out, static_cast<unsigned char>(byte), 2);
}

// The classes come from utf8proc's tables, not a list of our own, so that they follow
// Unicode. Its `ignorable` marks the default ignorable code points that are assigned; the
// unassigned ones (U+2065, U+FFF0, U+E0000, ...) are Cn.
bool isHiddenRune(char32_t r) {
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
  switch (p->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return true;
    default:
      return p->ignorable != 0;
  }
}

}  // namespace

TextUnit frontUnit(std::string_view s) {
  if (s.empty()) return {};
  const DecodedRune d = decodeUtf8(s);
  if (d.length == 0) {
    const auto b = static_cast<unsigned char>(s[0]);
    // An invalid byte is a unit of length 1. Only 0x80 to 0x9F count as hidden, so a stray 0x9B is
    // escaped while 0xC0 or 0xFF pass through.
    return {1, b >= 0x80 && b <= 0x9F};
  }
  const char32_t r = d.rune;
  // Tab, line feed and the CR of a CR LF pair are Cc, so they are caught before the category
  // lookup. A lone CR, or one at the end of `s`, falls through and is escaped as \r.
  if (r == '\t' || r == '\n' || (r == '\r' && s.size() > 1 && s[1] == '\n')) {
    return {d.length, false};
  }
  return {d.length, isHiddenRune(r)};
}

std::string escapeHidden(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const TextUnit u = frontUnit(s);
    if (!u.hidden) {
      out.append(s.substr(0, u.length));
    } else if (const DecodedRune d = decodeUtf8(s); d.length != 0) {
      appendEscape(out, d.rune);
    } else {
      appendByteEscape(out, s[0]);
    }
    s.remove_prefix(u.length);
  }
  return out;
}

DecodedRune decodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t rune;
  char32_t min;
  // Lead bytes C0, C1 and F5 to FF are rejected outright, because they can only start overlong or
  // out-of-range sequences.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < len) return {};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    // Adds six bits per continuation byte. For example, C3 A9 starts with 0x03 and then becomes
    // (0x03<<6)|0x29 = 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  // min rejects overlong forms such as E0 80 80, which builds 0, below 0x800. The other tests
  // reject F4 90 80 80, which builds 0x110000, and encoded surrogates.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {};
  return {rune, len};
}

std::string_view trimSpaceView(std::string_view s) {
  // Leading: decode forward.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = decodeUtf8(s.substr(begin));
    if (d.length == 0 || !isWhiteSpace(d.rune)) break;
    begin += d.length;
  }
  // Trailing: white space is at most 3 bytes long; try each length that ends at `end`.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t found = 0;
    // Tries suffixes of 1, 2 and then 3 bytes, and stops at the first that decodes as exactly one
    // sequence; that is the last character, whether it is white space or not. For "a" E3 80 80,
    // the suffixes 80 and 80 80 fail, and E3 80 80 is U+3000, so 3 bytes are dropped.
    for (std::size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      const DecodedRune d = decodeUtf8(s.substr(end - len, len));
      if (d.length == len) {
        if (isWhiteSpace(d.rune)) found = len;
        break;
      }
    }
    if (found == 0) break;
    end -= found;
  }
  return s.substr(begin, end - begin);
}

std::string trimSpace(std::string_view s) {
  return std::string(trimSpaceView(s));
}

std::string quoteQ(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = decodeUtf8(s.substr(i));
    if (d.length == 0) {
      appendByteEscape(out, s[i]);
      ++i;
      continue;
    }
    // Quote and backslash are printable, so they are tested first; otherwise they could end the
    // quotes or read as an escape.
    if (d.rune == '"') {
      out += "\\\"";
    } else if (d.rune == '\\') {
      out += "\\\\";
    } else if (isPrintable(d.rune)) {
      out.append(s.substr(i, d.length));
    } else {
      appendEscape(out, d.rune);
    }
    i += d.length;
  }
  out += '"';
  return out;
}

std::string formatShortest(double v) {
  // Fixed notation of the largest double is 309 digits.
  char buf[400];
  // Fixed format with no precision gives the shortest text that reads back to the same value. If
  // the conversion fails, the result is an empty string.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return {};
  return std::string(buf, res.ptr);
}

}  // namespace ferolt
