// Command-line numbers of the benchmark's own programs.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferolt::bench {

// argv[i] as a positive whole number; a wrong one ends the program with status 2.
inline std::int64_t positiveArgument(char** argv, int i) {
  std::int64_t value = 0;
  const char* text = argv[i];
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  if (ec != std::errc() || *end != '\0' || value <= 0) {
    std::fprintf(stderr, "bad argument: %s\n", text);
    std::_Exit(2);
  }
  return value;
}

}  // namespace ferolt::bench
