// Text helpers shared by the whole program: trimming, the quoted rendering used in
// messages and the shortest exact decimal text of a number. All of them are pure,
// locale-free and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferolt {

// Removes leading and trailing characters with the Unicode White_Space property
// (UTF-8). White space inside stays; bytes that are not valid UTF-8 are never white space.
std::string trimSpace(std::string_view s);
// The same, as the part of `s` that it is (empty when `s` is white space alone).
std::string_view trimSpaceView(std::string_view s);

// The text in double quotes: printable characters of any script as they are;
// \a \b \f \n \r \t \v, \" and \\; other control characters below U+0080 and bytes
// that are not valid UTF-8 as \xHH; other non-printable code points as \uHHHH or
// \UHHHHHHHH (lower-case hex digits).
std::string quoteQ(std::string_view s);

// Text from outside (a service's answer, a library's error text) is shown in the console
// and the log file. Hidden there are the characters a terminal acts on or may not show, as
// Unicode classes them: the general categories Cc, Cf, Zl, Zp, Co and Cn, and the default
// ignorable code points; tab, line feed and the carriage return of a CR LF pair excepted.
// The classes are utf8proc's, of the Unicode version it carries: a character that a later
// version assigns is Cn to it until then, and shown escaped. Lone bytes 0x80 to 0x9F that
// are not part of valid UTF-8 are hidden too (the C1 controls they would be); other
// invalid bytes are not.
//
// The first character of `s`, a valid UTF-8 sequence or else one byte: its length (0 only
// for an empty `s`) and whether it is hidden.
struct TextUnit {
  std::size_t length = 0;
  bool hidden = false;
};
TextUnit frontUnit(std::string_view s);

// `s` with each hidden character escaped as quoteQ writes it (\x1b, \u200b, \r, ...);
// everything else, invalid UTF-8 and backslashes included, as it is.
std::string escapeHidden(std::string_view s);

// The shortest decimal text, in fixed notation, that reads back to the same double
// (60 -> "60", 0.5 -> "0.5"). Infinities and NaN as "inf", "-inf" and "nan".
std::string formatShortest(double v);

// One step of UTF-8 decoding: the code point and its length in bytes, or a length of 0
// when the bytes at the front are not a valid, shortest-form UTF-8 sequence.
struct DecodedRune {
  char32_t rune = 0;
  std::size_t length = 0;
};
DecodedRune decodeUtf8(std::string_view s);

}  // namespace ferolt
