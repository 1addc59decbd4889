// Keeps secrets (the write token, the password of the URL's user information) out of the
// texts from outside that reach the console and the log: a service or libcurl may echo
// what they were sent (the Authorization header, a redirect target the service made of
// it), whole, cut short, in pieces, or split by characters that are written as escapes.
// Pure functions, no state.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ferolt {

// Pieces of a secret shorter than this are left alone: they give too little away, and the
// token's fixed prefix alone is public. A shorter secret counts only whole.
inline constexpr std::size_t kSecretPieceMin = 8;

// `written`, a text as it is written out, with every span that holds a piece of one of
// `secrets` at least kSecretPieceMin long replaced by "***"; ASCII letter case is ignored,
// so a host name that was lower-cased on its way is caught too. A piece cut off at either
// end counts like any other. The text is read three ways, and a piece found in any of them
// masks its whole span, with what splits it:
// - as it stands;
// - without the escapes that escapeHidden writes (\xHH, \uHHHH, \UHHHHHHHH and \a \b \f
//   \n \r \t \v, hex digits in either case) and without hidden characters (frontUnit);
// - as a terminal would show what those stand for: escape sequences (ESC or a C1
//   introducer, up to their end) take no place, and a backspace takes back the character
//   before it.
//
// Only the first `keep` bytes are shown; the bytes after them are there so that a secret
// that the cut goes through is still recognised whole, however little of it is kept.
std::string scrubSecrets(std::string_view written, std::span<const std::string> secrets,
                         std::size_t keep = std::string_view::npos);

// Text from outside as the console and the log show it: `raw` with its hidden characters
// escaped (escapeHidden), then scrubbed of `secrets`. What is shown is the escaped first
// `keep` bytes of `raw`; the bytes after them are read only to recognise a secret that the
// cut goes through.
std::string shownOutsideText(std::string_view raw, std::span<const std::string> secrets,
                             std::size_t keep = std::string_view::npos);

}  // namespace ferolt
