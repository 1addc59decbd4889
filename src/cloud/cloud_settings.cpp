/*
 * Checks the cloud settings and builds the post URL. The device id and the token are checked byte
 * by byte against fixed character sets. The base URL is trimmed, parsed and written back by the
 * URL helpers, then gets "/state/" and the escaped device id appended; each failure returns its
 * own error text at once.
 */
#include "cloud/cloud_settings.h"

#include <string>

#include "cloud/cloud_url.h"
#include "core/text.h"

namespace ferolt {
namespace {

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Checked in order (empty, too long, then each byte); only the first failure is reported. Bytes
// are compared unsigned, so any non-ASCII byte fails the character check.
Status validateCloudDeviceID(std::string_view deviceId) {
  if (deviceId.empty()) return Error("device_id не должен быть пустым");
  if (deviceId.size() > kMaxCloudDeviceIdLength) {
    return Error("device_id должен быть не длиннее 64 байт");
  }
  for (unsigned char c : deviceId) {
    if (!isAsciiAlnum(c) && c != '_' && c != '-') {
      return Error("device_id может содержать только A-Z, a-z, 0-9, '_' и '-'");
    }
  }
  return std::nullopt;
}

Status validateCloudWriteToken(std::string_view token) {
  if (token.empty()) return Error("write_token не должен быть пустым");
  // An empty token is caught first for its own text; any other wrong length or prefix gives the
  // format text.
  if (token.size() != kCloudTokenLength || !token.starts_with(kCloudTokenPrefix)) {
    return Error("write_token должен иметь формат " + std::string(kCloudTokenPrefix) +
                 " + 86 символов base64url");
  }
  // Only the 86 characters after the prefix are checked against base64url, so "=" padding or "+"
  // and "/" are rejected.
  for (unsigned char c : token.substr(kCloudTokenPrefix.size())) {
    if (!isAsciiAlnum(c) && c != '-' && c != '_') {
      return Error("write_token содержит недопустимый символ");
    }
  }
  return std::nullopt;
}

Result<std::string> cloudStateEndpoint(std::string_view baseUrl, std::string_view deviceId) {
  // Surrounding white space is dropped, so a base URL of only spaces fails as empty.
  const std::string trimmed = trimSpace(baseUrl);
  if (trimmed.empty()) return Error("cloud URL не должен быть пустым");

  Result<ParsedUrl> parsed = parseUrl(trimmed);
  if (!parsed) return Error::wrap("неверный cloud URL", parsed.error());
  const ParsedUrl& url = parsed.value();

  if (url.scheme != "http" && url.scheme != "https") {
    return Error("cloud URL должен начинаться с http:// или https://");
  }
  if (url.hostName.empty()) return Error("cloud URL должен содержать host");
  // A query is refused whenever the parser saw one, even if its text is empty; a fragment only
  // when its text is non-empty.
  if (url.hasQuery || !url.fragment.empty()) {
    return Error("cloud URL не должен содержать query string или fragment");
  }

  std::string endpoint = url.hostAndPathUrl();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += "/state/";
  endpoint += escapePathSegment(deviceId);
  return endpoint;
}

}  // namespace ferolt
