// The number syntax of option values and environment variables: decimal or hexadecimal
// floating-point text with optional underscores between digits, or inf/infinity/nan.
// Pure and locale-free.
#pragma once

#include <string_view>

#include "core/error.h"

namespace ferolt {

// Error texts of parseNumber.
inline constexpr std::string_view kInvalidSyntax = "invalid syntax";
inline constexpr std::string_view kValueOutOfRange = "value out of range";

// The double nearest to the number in `text` (ties to even). Accepted, with an optional
// "+" or "-" in front:
//   decimal: digits with at most one point and at least one digit, then optionally
//            e|E, an optional sign and at least one digit (5, 5., .5, 1e-3);
//   hex:     0x|0X, hex digits with at most one point and at least one digit, then a
//            mandatory p|P, an optional sign and at least one decimal digit;
//   inf, infinity (signed or not) and nan (unsigned), in any letter case.
// An underscore may stand only between two digits or between "0x" and a digit. Nothing
// else is allowed, blanks included. A value beyond the largest finite double fails with
// kValueOutOfRange; one below the smallest subnormal becomes zero (keeping its sign).
Result<double> parseNumber(std::string_view text);

}  // namespace ferolt
