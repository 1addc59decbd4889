#include "cloud/cloud_url.h"

#include <fmt/format.h>

#include <optional>

namespace ferolt {
namespace {

bool isAlpha(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
int hexValue(char c) {
  if (isDigit(static_cast<unsigned char>(c))) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
bool isSegmentByte(unsigned char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}
bool isPathByte(unsigned char c) {
  return isSegmentByte(c) || c == '/';
}

// How a fault is told. A text with an "@" after its "//" may hold a password anywhere in
// between (a raw "/", "?" or "#" in it moves the authority's end before the "@"), so a
// fault there names its kind only, without the text it found.
struct FaultText {
  bool quote = true;

  // `kind`, the quoted `found` when allowed, then `where`.
  Error operator()(std::string_view kind, std::string_view found,
                   std::string_view where = {}) const {
    if (!quote) return Error(fmt::format("{}{}", kind, where));
    return Error(fmt::format("{} \"{}\"{}", kind, found, where));
  }
};

bool mayHoldPassword(std::string_view text) {
  const std::size_t slashes = text.find("//");
  return slashes != std::string_view::npos && text.find('@', slashes + 2) != std::string_view::npos;
}

// Every "%" in `s` must start a two-hex-digit escape.
Status checkEscapes(std::string_view s, FaultText fault) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
        !isHex(static_cast<unsigned char>(s[i + 2]))) {
      return fault("invalid URL escape", s.substr(i, 3));
    }
    i += 2;
  }
  return std::nullopt;
}

// Writes each byte of `s` that `keep` refuses as %XX; "%" escapes already in `s` stay.
template <class Keep>
std::string escapeExcept(std::string_view s, bool keepEscapes, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (keepEscapes && c == '%' && i + 2 < s.size() &&
        isHex(static_cast<unsigned char>(s[i + 1])) &&
        isHex(static_cast<unsigned char>(s[i + 2]))) {
      out.append(s.substr(i, 3));
      i += 2;
    } else if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Status checkUserinfo(std::string_view userinfo, FaultText fault) {
  for (unsigned char c : userinfo) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') {
      return Error("invalid userinfo");
    }
  }
  return checkEscapes(userinfo, fault);
}

// Host name bytes: RFC 3986 reg-name and IP literals, plus UTF-8 for international names.
Status checkHostName(std::string_view name, bool bracketed, FaultText fault) {
  for (unsigned char c : name) {
    const bool ok =
        isUnreserved(c) || isSubDelim(c) || c == '%' || c >= 0x80 || (bracketed && c == ':');
    if (!ok)
      return fault("invalid character", std::string(1, static_cast<char>(c)), " in host name");
  }
  return checkEscapes(name, fault);
}

// `port` includes its leading ":"; an empty port is allowed.
Status checkPort(std::string_view port, FaultText fault) {
  if (port.empty()) return std::nullopt;
  bool ok = port.front() == ':';
  for (std::size_t i = 1; ok && i < port.size(); ++i) {
    ok = isDigit(static_cast<unsigned char>(port[i]));
  }
  if (!ok) return fault("invalid port", port, " after host");
  return std::nullopt;
}

// Checks host and port; gives the host name without brackets and port.
Result<std::string_view> checkHostPort(std::string_view hostport, FaultText fault) {
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view name = hostport.substr(1, close - 1);
    if (Status s = checkHostName(name, true, fault)) return *s;
    if (Status s = checkPort(hostport.substr(close + 1), fault)) return *s;
    return name;
  }
  std::string_view name = hostport;
  const std::size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    if (Status s = checkPort(hostport.substr(colon), fault)) return *s;
    name = hostport.substr(0, colon);
  }
  if (Status s = checkHostName(name, false, fault)) return *s;
  return name;
}

}  // namespace

Result<ParsedUrl> parseUrl(std::string_view text) {
  ParsedUrl url;
  std::string_view rest = text;
  const FaultText fault{.quote = !mayHoldPassword(text)};

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (Status s = checkEscapes(url.fragment, fault)) return *s;
  }
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7F) return Error("invalid control character in URL");
  }
  if (rest.empty()) return url;

  // The scheme: letters first, then letters, digits, "+", "-", "."; anything else before
  // the first ":" means there is no scheme.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      for (std::size_t k = 0; k < i; ++k) {
        url.scheme.push_back(toLower(rest[k]));
      }
      rest = rest.substr(i + 1);
      break;
    }
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!url.scheme.empty() && !rest.empty() && rest.front() != '/') {
    url.opaque = std::string(rest);
    return url;
  }
  if (url.scheme.empty()) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  if (!url.scheme.empty() && rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (Status s = checkUserinfo(authority.substr(0, at), fault)) return *s;
      url.hasUserinfo = true;
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    Result<std::string_view> name = checkHostPort(authority, fault);
    if (!name) return name.error();
    url.host = std::string(authority);
    url.hostName = std::string(name.value());
  }

  if (Status s = checkEscapes(rest, fault)) return *s;
  url.rawPath = std::string(rest);
  return url;
}

std::string ParsedUrl::hostAndPathUrl() const {
  std::string out = scheme + "://";
  if (hasUserinfo) out += userinfo + "@";
  out += host;
  out += escapeExcept(rawPath, true, isPathByte);
  return out;
}

namespace {

struct Span {
  std::size_t at = 0;
  std::size_t length = 0;
};

// Where the password of `url`'s user information stands; nothing without one.
std::optional<Span> passwordSpan(std::string_view url) {
  const std::size_t slashes = url.find("://");
  if (slashes == std::string_view::npos) return std::nullopt;
  const std::size_t start = slashes + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon > at) return std::nullopt;
  return Span{start + colon + 1, at - colon - 1};
}

}  // namespace

std::string maskUrlPassword(std::string_view url) {
  std::string out(url);
  if (const std::optional<Span> password = passwordSpan(url)) {
    out.replace(password->at, password->length, "***");
  }
  return out;
}

std::vector<std::string> urlPasswords(std::string_view url) {
  const std::optional<Span> span = passwordSpan(url);
  if (!span || span->length == 0) return {};
  const std::string_view written = url.substr(span->at, span->length);
  std::string decoded;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const int hi = i + 2 < written.size() ? hexValue(written[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(written[i + 2]) : -1;
    if (written[i] == '%' && lo >= 0) {
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(written[i]);
    }
  }
  std::vector<std::string> forms{std::string(written)};
  if (decoded != written) forms.push_back(std::move(decoded));
  return forms;
}

std::string escapePathSegment(std::string_view segment) {
  return escapeExcept(segment, false, isSegmentByte);
}

}  // namespace ferolt
