/*
 * Decodes UTF-8 into a wide string one code point at a time. Each malformed piece becomes U+FFFD
 * and decoding carries on with the next byte or sequence, so the call never fails and empty input
 * gives an empty string.
 */
#include "sim_text.h"

#include <cstdint>

namespace fsim::detail {

std::wstring wideFromUtf8(std::string_view text) {
  std::wstring out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) break;
      cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    // A sequence is complete only if the loop took all `extra` continuation bytes. For example, C3
    // A9 gives (0x03 << 6) | 0x29 = 0xE9.
    const bool complete = j == i + 1 + static_cast<std::size_t>(extra);
    // Overlong forms (C0 80 gives 0, below the 0x80 minimum), values past U+10FFFF and surrogates
    // are all rejected.
    if (!complete || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(L'\uFFFD');
      // A complete but invalid sequence is skipped whole; a truncated one costs only its lead
      // byte, so the byte that broke it is read again as a new lead.
      i = complete ? j : i + 1;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i = j;
  }
  return out;
}

}  // namespace fsim::detail
