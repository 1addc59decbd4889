// Shared by the fuzz targets: a failing check that libFuzzer records as a crash, and a
// UTF-8 reader of their own so that the checks do not trust the code they check.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace ferolt::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view why) {
  fmt::print(stderr, "{}:{}: check failed: {}\n  {}\n", file, line, what, why);
  std::fflush(stderr);
  std::abort();
}

// One code point read from the front of `s`: its value and length, or nothing when the
// front is not a shortest-form UTF-8 sequence of a scalar value.
struct Rune {
  char32_t value;
  std::size_t length;
};

inline std::optional<Rune> readRune(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Rune{b0, 1};
  std::size_t length = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
  } else {
    return std::nullopt;
  }
  if (s.size() < length) return std::nullopt;
  char32_t value = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF) return std::nullopt;
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return Rune{value, length};
}

inline bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::optional<Rune> r = readRune(s);
    if (!r) return false;
    s.remove_prefix(r->length);
  }
  return true;
}

}  // namespace ferolt::fuzz

// Aborts with the condition and a message (a {fmt} format and its arguments).
#define FUZZ_CHECK(cond, ...)                                                               \
  do {                                                                                      \
    if (!(cond)) ::ferolt::fuzz::fail(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
  } while (0)
