// Any cloud base URL, optionally with a device id after a NUL byte, through the state
// endpoint. An endpoint that comes out must be a clean http(s) URL that reads back to
// itself, and the device id must come back from its escaped segment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_settings.h"
#include "cloud/cloud_url.h"
#include "fuzz_support.h"

using namespace ferolt;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Bytes that may stand in one path segment as they are.
bool isSegmentByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view baseUrl = input.substr(0, nul);
  const std::string_view deviceId =
      nul == std::string_view::npos ? std::string_view("ferolt-1") : input.substr(nul + 1);

  const Result<std::string> got = cloudStateEndpoint(baseUrl, deviceId);
  if (!got) {
    FUZZ_CHECK(!got.error().text().empty(), "{:?}: an empty error", baseUrl);
    return 0;
  }
  const std::string& endpoint = got.value();
  FUZZ_CHECK(endpoint.starts_with("http://") || endpoint.starts_with("https://"), "{:?} gave {:?}",
             baseUrl, endpoint);
  for (unsigned char c : endpoint) {
    FUZZ_CHECK(c > 0x20 && c != 0x7F && c != '?' && c != '#', "{:?} gave {:?}", baseUrl, endpoint);
  }

  // The device id is the last segment, escaped so that it reads back unchanged.
  const std::size_t tail = endpoint.rfind("/state/");
  FUZZ_CHECK(tail != std::string::npos, "{:?} gave {:?}", baseUrl, endpoint);
  const std::string_view segment = std::string_view(endpoint).substr(tail + 7);
  for (unsigned char c : segment) {
    FUZZ_CHECK(isSegmentByte(c), "device id {:?} escaped as {:?}", deviceId, segment);
  }
  const std::optional<std::string> id = percentDecode(segment);
  FUZZ_CHECK(id && *id == deviceId, "device id {:?} escaped as {:?}", deviceId, segment);

  const Result<ParsedUrl> parsed = parseUrl(endpoint);
  FUZZ_CHECK(parsed, "{:?} gave {:?}, which does not parse: {}", baseUrl, endpoint,
             parsed ? "" : parsed.error().text());
  const ParsedUrl& url = parsed.value();
  FUZZ_CHECK((url.scheme == "http" || url.scheme == "https") && !url.hostName.empty() &&
                 !url.hasQuery && url.fragment.empty(),
             "{:?} gave {:?}", baseUrl, endpoint);

  // The endpoint's own base gives the same endpoint again. Not checked for a host with
  // bytes beyond ASCII: those may be white space (U+00A0 ...) that trimming the base
  // would take once the path behind them is gone.
  const bool asciiHost = std::all_of(url.hostName.begin(), url.hostName.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!asciiHost) return 0;
  const std::string_view base = std::string_view(endpoint).substr(0, tail);
  const Result<std::string> again = cloudStateEndpoint(base, deviceId);
  FUZZ_CHECK(again && again.value() == endpoint, "{:?} gave {:?}, its base {:?} gave {:?}", baseUrl,
             endpoint, base, again ? again.value() : again.error().text());
  return 0;
}
