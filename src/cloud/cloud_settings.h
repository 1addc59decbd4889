// The three cloud settings: device id and write token checks, and the state endpoint
// built from the base URL. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ferolt {

// Every write token starts with this.
inline constexpr std::string_view kCloudTokenPrefix = "skv1_";
// Prefix plus 86 base64url characters.
inline constexpr std::size_t kCloudTokenLength = 91;
inline constexpr std::size_t kMaxCloudDeviceIdLength = 64;

// 1 to 64 bytes of A-Z, a-z, 0-9, "_" and "-".
Status validateCloudDeviceID(std::string_view deviceId);

// kCloudTokenPrefix followed by 86 base64url characters (no "=" padding).
Status validateCloudWriteToken(std::string_view token);

// The base URL (trimmed, parsed, written back, trailing "/" removed) followed by "/state/"
// and the escaped device id. Only http and https with a host, no query, no fragment.
Result<std::string> cloudStateEndpoint(std::string_view baseUrl, std::string_view deviceId);

}  // namespace ferolt
