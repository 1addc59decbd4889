// Shared bits of the cloud tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ferolt::support {

// A well-formed token: the prefix and 86 base64url characters using the whole alphabet.
inline std::string validCloudToken() {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string t = "skv1_";
  for (std::size_t i = 0; t.size() < 91; ++i) t += alphabet[i % alphabet.size()];
  return t;
}

// `token` with `split` between every `every` characters of it: how a service may echo it
// so that a terminal still shows it whole.
inline std::string splitEvery(const std::string& token, std::size_t every, std::string_view split) {
  std::string out;
  for (std::size_t at = 0; at < token.size(); at += every) {
    if (at > 0) out += split;
    out += token.substr(at, every);
  }
  return out;
}

// `written` without the escapes the monitor writes for hidden characters (\xHH, \uHHHH,
// \UHHHHHHHH, \a \b \f \n \r \t \v): what a reader sees of it once those are skipped.
inline std::string withoutEscapes(std::string_view written) {
  const auto isHex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  const auto escapeLength = [&](std::string_view s) -> std::size_t {
    if (s.size() < 2 || s[0] != '\\') return 0;
    if (std::string_view("abfnrtv").find(s[1]) != std::string_view::npos) return 2;
    const std::size_t digits = s[1] == 'x' ? 2 : s[1] == 'u' ? 4 : s[1] == 'U' ? 8 : 0;
    if (digits == 0 || s.size() < 2 + digits) return 0;
    for (std::size_t i = 2; i < 2 + digits; ++i) {
      if (!isHex(s[i])) return 0;
    }
    return 2 + digits;
  };
  std::string out;
  for (std::size_t at = 0; at < written.size();) {
    if (const std::size_t n = escapeLength(written.substr(at)); n != 0) {
      at += n;
    } else {
      out += written[at++];
    }
  }
  return out;
}

// Whether `text`, as it stands or without its escapes, shows a piece of `secret` of 8
// characters (the whole of a shorter one), in any letter case.
inline bool showsSecretPiece(std::string_view text, std::string_view secret) {
  const auto lowered = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  const std::string low = lowered(secret);
  const std::size_t piece = std::min<std::size_t>(8, low.size());
  for (const std::string& reading : {lowered(text), lowered(withoutEscapes(text))}) {
    for (std::size_t at = 0; piece > 0 && at + piece <= low.size(); ++at) {
      if (reading.find(low.substr(at, piece)) != std::string::npos) return true;
    }
  }
  return false;
}

// The tests talk to servers on loopback addresses; a proxy from the environment must not
// stand in between.
inline void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace ferolt::support
