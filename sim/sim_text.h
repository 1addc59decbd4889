// Wide text from the UTF-8 of scenario lines (error texts that hid_error returns).
#pragma once

#include <string>
#include <string_view>

namespace fsim::detail {

// Invalid UTF-8 becomes U+FFFD.
std::wstring wideFromUtf8(std::string_view text);

}  // namespace fsim::detail
