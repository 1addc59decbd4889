// Any bytes through the quoting, the trimming and the escaping of hidden characters.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "fuzz_support.h"

using namespace ferolt;
using fuzz::readRune;

namespace {

bool isWhiteSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<std::uint32_t> readHex(std::string_view s, std::size_t digits) {
  if (s.size() < digits) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;  // the escapes use lower-case digits only
    }
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Reads a quoted text back; nothing when it is not one.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const char c = q[0];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      q.remove_prefix(1);
      continue;
    }
    if (q.size() < 2) return std::nullopt;
    const char e = q[1];
    q.remove_prefix(2);
    std::size_t digits = 0;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    const std::optional<std::uint32_t> v = readHex(q, digits);
    if (!v) return std::nullopt;
    q.remove_prefix(digits);
    if (digits == 2) {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, *v);
    }
  }
  return out;
}

void checkQuote(std::string_view s) {
  const std::string q = quoteQ(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', "{:?} quoted as {:?}", s, q);
  FUZZ_CHECK(fuzz::isValidUtf8(q), "{:?} quoted as invalid UTF-8 {:?}", s, q);
  for (std::string_view rest = q; !rest.empty();) {
    const auto r = readRune(rest);
    FUZZ_CHECK(r->value >= 0x20 && !(r->value >= 0x7F && r->value <= 0x9F),
               "{:?} quoted with raw control U+{:04X}", s, static_cast<std::uint32_t>(r->value));
    rest.remove_prefix(r->length);
  }
  const std::optional<std::string> back = unquote(q);
  FUZZ_CHECK(back && *back == s, "{:?} quoted as {:?} does not read back", s, q);
}

// The text without the white space at both ends, read front to back: a byte that
// starts no valid sequence is one character that is never white space.
std::string_view expectedTrim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // just past the last character that is not white space
  bool leading = true;
  for (std::size_t i = 0; i < s.size();) {
    const auto r = readRune(s.substr(i));
    const std::size_t length = r ? r->length : 1;
    const bool blank = r && isWhiteSpace(r->value);
    if (leading && blank) begin = i + length;
    if (!blank) {
      leading = false;
      end = i + length;
    }
    i += length;
  }
  return leading ? std::string_view() : s.substr(begin, end - begin);
}

void checkTrim(std::string_view s) {
  const std::string t = trimSpace(s);
  FUZZ_CHECK(t == expectedTrim(s), "{:?} trimmed to {:?}, not {:?}", s, t, expectedTrim(s));
}

// Whether the character at the front of `s` is one that a terminal acts on or may not
// show, as Unicode classes it (general categories Cc, Cf, Zl, Zp, Co, Cn and the default
// ignorable code points, which utf8proc marks where assigned); `length` gets its length.
// A byte that starts no valid sequence is hidden when it is 0x80 to 0x9F, the C1 control
// it would be.
bool hiddenAtFront(std::string_view s, std::size_t& length) {
  const auto r = readRune(s);
  if (!r) {
    length = 1;
    const auto b = static_cast<unsigned char>(s[0]);
    return b >= 0x80 && b <= 0x9F;
  }
  length = r->length;
  const char32_t v = r->value;
  if (v == '\t' || v == '\n' || (v == '\r' && s.size() > 1 && s[1] == '\n')) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(v));
  const auto c = static_cast<utf8proc_category_t>(p->category);
  return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF || c == UTF8PROC_CATEGORY_ZL ||
         c == UTF8PROC_CATEGORY_ZP || c == UTF8PROC_CATEGORY_CO || c == UTF8PROC_CATEGORY_CN ||
         p->ignorable;
}

bool holdsHidden(std::string_view s) {
  for (std::size_t length = 0; !s.empty(); s.remove_prefix(length)) {
    if (hiddenAtFront(s, length)) return true;
  }
  return false;
}

// No hidden character is left; a text without any stays as it is, and escaping twice
// changes nothing more.
void checkEscapeHidden(std::string_view s) {
  const std::string e = escapeHidden(s);
  FUZZ_CHECK(!holdsHidden(e), "{:?} escaped as {:?} keeps a hidden character", s, e);
  if (!holdsHidden(s)) FUZZ_CHECK(e == s, "{:?} escaped as {:?} with nothing hidden", s, e);
  FUZZ_CHECK(escapeHidden(e) == e, "{:?} escaped twice changes", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  checkQuote(s);
  checkTrim(s);
  checkEscapeHidden(s);
  return 0;
}
