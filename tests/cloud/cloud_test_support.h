// Shared bits of the cloud tests.
#pragma once

#include <cstdlib>
#include <string>

namespace ferolt::support {

// A well-formed token: the prefix and 86 base64url characters using the whole alphabet.
inline std::string validCloudToken() {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string t = "skv1_";
  for (std::size_t i = 0; t.size() < 91; ++i) t += alphabet[i % alphabet.size()];
  return t;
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
