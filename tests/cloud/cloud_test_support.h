// Shared bits of the cloud tests.
#pragma once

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

// The tests talk to servers on loopback addresses; a proxy from the environment must not
// stand in between.
inline void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace ferolt::support
